#include "transport/stack/xsock.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "transport/stack/comsys.h"
#include "transport/base/conlog.h"
#include "transport/stack/icap.h"
#include "transport/stack/km4410t.h"
#include "transport/base/list.h"
#include "transport/stack/pelkoframe.h"
#include "transport/stack/pelkosess.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/port/portloop.h"
#include "transport/port/sockdrv.h"
#include "transport/stack/raw.h"
#include "transport/stack/stkbldr.h"
#include "transport/base/threadrole.h"

namespace {

const char *const kTag = "SOCK";
const int kIcapConnectMs = 5000;
const int kNoStackId = -1;

// Results of the node work that runs on the loop thread (OnLoop). Never negative: a negative
// result of the loop call means it did not run.
const int kNodeDone = 0;
const int kNodeFailed = 1;   // no node could be made
const int kNoNode = 0;       // RemovePelkoNode: the socket had none
const int kNodeRemoved = 1;  // RemovePelkoNode: the socket's node was removed

std::mutex g_registerLock;  // one find-or-create of a device at a time

struct ListenRec {
  StkEntry *stack;
  SessNode *node;
};
std::mutex g_listenLock;
std::vector<ListenRec> *g_listens = nullptr;
int g_listenUsers = 0;

std::mutex g_socksLock;
std::vector<Xsock *> g_socks;  // sockets not yet freed by their owner

int StackIdOfMode(int mode) {
  switch (mode) {
    case XSOCK_MODE_PELKO_SESS: return STACK_PELKO_SESS;
    case XSOCK_MODE_ICAP_KM4410T: return STACK_ICAP_KM4410T;
    case XSOCK_MODE_RAW: return STACK_RAW;
    default: return kNoStackId;
  }
}

int Low(uint32_t w) { return static_cast<int>(w & 0xF); }
int Mode(uint32_t w) { return static_cast<int>((w >> 4) & 0xF); }

// A connect that found the socket not new: fine when it is connected already.
int ConnectedOr(Xsock *s, int otherwise) { return Low(s->state.load()) == XSOCK_CONNECTED ? XSOCK_OK : otherwise; }

bool CasLow(Xsock *s, int from, int to) {
  uint32_t w = s->state.load();
  do {
    if (Low(w) != from) return false;
  } while (!s->state.compare_exchange_weak(w, (w & ~0xFu) | static_cast<uint32_t>(to)));
  return true;
}

void SetLow(Xsock *s, int to) {
  uint32_t w = s->state.load();
  while (!s->state.compare_exchange_weak(w, (w & ~0xFu) | static_cast<uint32_t>(to))) {
  }
}

void Unref(Xsock *s) {
  if (s->refs.fetch_sub(1) != 1) return;
  List_Destroy(s->closeHooks);
  PortDev_Destroy(s->dev);
  delete s;
}

ComSys *SysOf(Xsock *s) {
  std::lock_guard<std::mutex> g(s->lock);
  return s->sys;
}

PortLoop *LoopOf(ComSys *sys) { return sys ? sys->loop.load() : nullptr; }

SessNode *ListenFind(StkEntry *stack) {
  std::lock_guard<std::mutex> g(g_listenLock);
  if (!g_listens) return nullptr;
  for (const ListenRec &r : *g_listens)
    if (r.stack == stack) return r.node;
  return nullptr;
}

void ListenAdd(StkEntry *stack, SessNode *node) {
  std::lock_guard<std::mutex> g(g_listenLock);
  if (!g_listens) return;
  for (const ListenRec &r : *g_listens)
    if (r.node == node) return;
  g_listens->push_back(ListenRec{stack, node});
}

void OnListenDestroy(SessNode *node) {
  std::lock_guard<std::mutex> g(g_listenLock);
  if (!g_listens) return;
  g_listens->erase(std::remove_if(g_listens->begin(), g_listens->end(), [&](const ListenRec &r) { return r.node == node; }),
                   g_listens->end());
}

// Waits until no send is using the pair node. On a loop thread the wait keeps serving the
// loop's calls: a sender's write may be waiting for this very thread.
void WaitSendsDone(Xsock *s) {
  if (ThreadRole_IsLoopThread()) {
    PortLoop *loop = LoopOf(SysOf(s));
    for (;;) {
      {
        std::lock_guard<std::mutex> g(s->lock);
        if (s->sending == 0) return;
      }
      if (loop) PortLoop_RunQueuedCalls(loop);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  std::unique_lock<std::mutex> g(s->lock);
  s->idle.wait(g, [&] { return s->sending == 0; });
}

// Runs the close hooks (once each) and the close callback, at most once per socket.
void CloseNotify(Xsock *s, int reason) {
  std::vector<XsockCloseCb> hooks;
  XsockCloseCb cb;
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->notified) return;
    s->notified = true;
    s->closeReason = reason;
    for (ListNode *n = s->closeHooks->head; n; n = n->next) hooks.push_back(reinterpret_cast<XsockCloseCb>(n->elem));
    List_Clear(s->closeHooks);
    cb = s->closeCb;
  }
  for (XsockCloseCb h : hooks) h(s, reason);
  if (cb) cb(s, reason);
}

// The link under the socket is gone (device removed, or its driver lost the link). The
// socket fails and tells its owner; it stays allocated until the owner frees it.
void LinkLost(Xsock *s, int reason) {
  {
    std::lock_guard<std::mutex> g(s->lock);
    int st = Low(s->state.load());
    if (s->notified || st == XSOCK_CLOSING) return;
    SetLow(s, XSOCK_FAILED);
  }
  if (Mode(s->state.load()) == XSOCK_MODE_ICAP_KM4410T && s->stack) Icap_ResetLink(s->stack->framing.load());
  CloseNotify(s, reason);
}

void OnBusEvent(PortBus *, void *obj, int event, void *ctx) {
  Xsock *s = static_cast<Xsock *>(ctx);
  if (event != PORTBUS_EV_DEV_REMOVED && event != PORTBUS_EV_LINK_LOST) return;
  if (obj != s->dev) return;
  LinkLost(s, XSOCK_REASON_LINK_LOST);
}

void AddBusListener(Xsock *s, ComSys *sys) {
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->listening || !sys) return;
    s->listening = true;
  }
  PortBus_AddListener(sys->bus, OnBusEvent, s);
}

void RemoveBusListener(Xsock *s, ComSys *sys) {
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (!s->listening) return;
    s->listening = false;
  }
  if (sys) PortBus_RemoveListener(sys->bus, OnBusEvent, s);
}

void OnNodeRecv(SessNode *node, const uint8_t *data, int len) {
  Xsock *s = static_cast<Xsock *>(node->priv);
  if (!s) return;
  XsockRecvCb cb;
  {
    std::lock_guard<std::mutex> g(s->lock);
    cb = s->recvCb;
  }
  if (cb) cb(s, data, len);
}

void OnNodeClose(SessNode *node, int reason) {
  LOGD(kTag, "km4410t_comm_node_close\n");
  Xsock *s = static_cast<Xsock *>(node->priv);
  if (!s) {
    Km4410t_CloseNode(node, reason);  // a node the VCI opened and nobody owns
    return;
  }
  // The other side closed the connection: sends on it can only fail from here on.
  {
    std::lock_guard<std::mutex> g(s->lock);
    int st = Low(s->state.load());
    if (st == XSOCK_CONNECTING || st == XSOCK_CONNECTED) SetLow(s, XSOCK_FAILED);
  }
  CloseNotify(s, reason);
}

void OnNodeConnect(SessNode *node, int result) {
  Xsock *s = static_cast<Xsock *>(node->priv);
  if (!s) return;
  if (result == 0) {
    if (!CasLow(s, XSOCK_CONNECTING, XSOCK_CONNECTED)) return;
    XsockEventCb cb;
    {
      std::lock_guard<std::mutex> g(s->lock);
      cb = s->eventCb;
    }
    if (cb) cb(s, 0);
  } else {
    LOGI(kTag, "km4410t pair node %d connect failed,reason %d.\n", node->id, result);
    CasLow(s, XSOCK_CONNECTING, XSOCK_FAILED);
  }
}

void OnPairDestroy(SessNode *node) {
  Xsock *s = static_cast<Xsock *>(node->priv);
  node->priv = nullptr;
  if (!s) return;
  bool notify;
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->node == node) s->node = nullptr;
    int st = Low(s->state.load());
    notify = !s->notified && (st == XSOCK_CONNECTING || st == XSOCK_CONNECTED);
    if (notify) SetLow(s, XSOCK_FAILED);
  }
  WaitSendsDone(s);  // a sender may still hold the node
  if (notify) CloseNotify(s, XSOCK_REASON_LINK_LOST);
  Unref(s);  // the node's reference
}

// PELKO-SESS pair nodes (mode 0).
void OnPelkoClose(SessNode *node, int reason) {
  LOGI(kTag, "pelko sess pair node %d closed.\n", node->id);
  Xsock *s = static_cast<Xsock *>(node->priv);
  if (!s) return;
  {
    std::lock_guard<std::mutex> g(s->lock);
    int st = Low(s->state.load());
    if (st == XSOCK_CONNECTING || st == XSOCK_CONNECTED) SetLow(s, XSOCK_FAILED);
  }
  CloseNotify(s, reason);
}

void OnPelkoConnect(SessNode *node, int result) {
  Xsock *s = static_cast<Xsock *>(node->priv);
  if (!s) return;
  if (result != PELKOSESS_CONNECT_OK) {
    LOGI(kTag, "pelko sess pair node %d connect failed,reason %d.\n", node->id, result);
    CasLow(s, XSOCK_CONNECTING, XSOCK_FAILED);
    return;
  }
  if (!CasLow(s, XSOCK_CONNECTING, XSOCK_CONNECTED)) return;
  XsockEventCb cb;
  {
    std::lock_guard<std::mutex> g(s->lock);
    cb = s->eventCb;
  }
  if (cb) cb(s, 0);
}

// The node's hold on the socket is the socket's own reference, not a plain allocation.
void OnPelkoPairDestroy(SessNode *node) {
  Xsock *s = static_cast<Xsock *>(node->priv);
  node->priv = nullptr;
  if (!s) return;
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->node == node) s->node = nullptr;
  }
  Unref(s);
}

int CreatePelkoNodes(void *p) {
  Xsock *s = static_cast<Xsock *>(p);
  SessNode *listen = PelkoSess_AddListenNode(s->stack->session.load(), OnNodeRecv, OnPelkoClose, OnPelkoConnect);
  SessNode *pair = listen ? PelkoSess_AddPairNode(listen, s) : nullptr;
  if (!pair) return kNodeFailed;
  // The listen node may have been made by another owner of the stack: this node is ours.
  pair->recvCb = OnNodeRecv;
  pair->closeCb = OnPelkoClose;
  pair->connectCb = OnPelkoConnect;
  pair->destroyCb = OnPelkoPairDestroy;
  s->refs.fetch_add(1);
  std::lock_guard<std::mutex> g(s->lock);
  s->node = pair;
  return kNodeDone;
}

// The session has no connect exchange: a pair node is connected once its port is open.
int ReportPelkoConnected(void *p) {
  Xsock *s = static_cast<Xsock *>(p);
  SessNode *node;
  {
    std::lock_guard<std::mutex> g(s->lock);
    node = s->node;
  }
  if (node && node->connectCb) node->connectCb(node, PELKOSESS_CONNECT_OK);
  return kNodeDone;
}

struct PelkoRemoveArgs {
  Xsock *s;
  int reason;
  bool quiet;  // no close notification
};

// kNodeRemoved, or kNoNode when the socket had none.
int RemovePelkoNode(void *p) {
  PelkoRemoveArgs *a = static_cast<PelkoRemoveArgs *>(p);
  SessNode *node;
  {
    std::lock_guard<std::mutex> g(a->s->lock);
    node = a->s->node;
  }
  if (!node) return kNoNode;
  if (a->quiet) node->closeCb = nullptr;
  PelkoSess_RemovePairNode(node, a->reason);
  return kNodeRemoved;
}

// RAW stack (mode 2): the layer remembers the socket it feeds.
void OnRawRecv(ProtoLayer *layer, const uint8_t *bytes, int count) {
  Xsock *s = static_cast<Xsock *>(Raw_RecvContext(layer));
  if (!s) return;
  XsockRecvCb cb;
  {
    std::lock_guard<std::mutex> g(s->lock);
    cb = s->recvCb;
  }
  if (cb) cb(s, bytes, count);
}

// On the loop thread, so no receive is running into the socket while the layer lets it go.
// The entry leaves the device (and waits for reuse) unless another socket took the layer.
int ReleaseRaw(void *p) {
  Xsock *s = static_cast<Xsock *>(p);
  ProtoLayer *raw = s->stack->framing.load();
  if (Raw_RecvContext(raw) != s) return kNodeDone;
  Raw_SetRecvCallback(raw, nullptr, nullptr);
  StkReg_Detach(s->stack);
  return kNodeDone;
}

struct NodeArgs {
  Xsock *s;
  int remoteListenId;  // the VCI's listen node to connect to
};

// kNodeDone, or kNodeFailed.
int CreateNodes(void *p) {
  NodeArgs *a = static_cast<NodeArgs *>(p);
  Xsock *s = a->s;
  ProtoLayer *km = s->stack->session.load();
  SessNode *listen = ListenFind(s->stack);
  if (listen) {
    LOGD(kTag, "reuse dummy listen node for new connection.\n");
  } else {
    listen = Km4410t_AddListenNode(km, 0, OnNodeRecv, OnNodeClose, OnNodeConnect);
    if (!listen) return kNodeFailed;
    listen->destroyCb = OnListenDestroy;
    ListenAdd(s->stack, listen);
  }
  SessNode *pair = Km4410t_AddPairNode(listen, km, s, a->remoteListenId);
  if (!pair) return kNodeFailed;
  pair->destroyCb = OnPairDestroy;
  s->refs.fetch_add(1);
  std::lock_guard<std::mutex> g(s->lock);
  s->node = pair;
  return kNodeDone;
}

struct CloseArgs {
  Xsock *s;
  int reason;
};

int CloseOwnNode(void *p) {
  CloseArgs *a = static_cast<CloseArgs *>(p);
  SessNode *node;
  {
    std::lock_guard<std::mutex> g(a->s->lock);
    node = a->s->node;
  }
  if (!node) return kNodeDone;
  node->closeCb = nullptr;  // our own close: no notification back to us
  Km4410t_CloseNode(node, a->reason);
  return kNodeDone;
}

// Node work belongs to the loop thread; with no loop running nobody else touches the
// layer, so it runs here.
int OnLoop(ComSys *sys, int (*fn)(void *), void *arg) {
  int r = PortLoop_Call(LoopOf(sys), fn, arg);
  return r < 0 ? fn(arg) : r;
}

SessNode *BeginUse(Xsock *s) {
  std::lock_guard<std::mutex> g(s->lock);
  if (!s->node) return nullptr;
  s->sending++;
  return s->node;
}

void EndUse(Xsock *s) {
  std::lock_guard<std::mutex> g(s->lock);
  if (--s->sending == 0) s->idle.notify_all();
}

void LogSessionOpen(IcapSession *, int result) {
  if (result == 0) LOGI(kTag, "an icap session opened.\n");
  else LOGI(kTag, "an icap session open failed, code: %d.\n", result);
}

// Opens the device and the ICAP session. A device opened here was closed before: the
// session state the stack remembers belongs to the old link.
bool OpenLink(Xsock *s) {
  ProtoLayer *icap = s->stack->framing.load();
  std::lock_guard<std::mutex> g(s->stack->linkLock);
  bool wasClosed = s->dev->state.load() == PORTDEV_CLOSED;
  if (PortDev_Open(s->dev) != 0) return false;
  if (wasClosed) Icap_ResetLink(icap);
  if (Icap_SessionState(icap) == ICAP_SESS_ESTABLISHED) return true;
  return Icap_Connect(icap, kIcapConnectMs) == ICAP_OK;
}

}  // namespace

void Xsock_ListenListCreate() {
  std::lock_guard<std::mutex> g(g_listenLock);
  if (g_listens) {
    // One communication system per driver: a second one shares the list.
    LOGE(kTag, "listen node list exists: more than one communication system.\n");
  } else {
    g_listens = new std::vector<ListenRec>();
  }
  g_listenUsers++;
}

void Xsock_ListenListDestroy() {
  std::lock_guard<std::mutex> g(g_listenLock);
  if (g_listenUsers > 0 && --g_listenUsers == 0) {
    delete g_listens;
    g_listens = nullptr;
  }
}

Xsock *Xsock_RegisterDevice(ComSys *sys, int mode, int drvType, const char *name, XsockCloseCb closeCb,
                            XsockEventCb eventCb) {
  if (!sys || !name) return nullptr;
  std::lock_guard<std::mutex> reg(g_registerLock);
  PortDev *dev = PortBus_FindDevice(sys->bus, name);
  if (!dev) {
    dev = PortDev_Create(name, nullptr, (drvType >> 5) & 7, drvType & 31, nullptr);
    if (!dev) return nullptr;
    int r = PortBus_ProbeDevice(sys->bus, dev);
    if (r > 1) {
      LOGI(kTag, "register device %s failed in sock,code %d.\n", name, r);
      PortDev_Destroy(dev);
      LOGW(kTag, "build stack failed.\n");
      return nullptr;
    }
  }
  int wantId = StackIdOfMode(mode);
  StkEntry *cur = dev->stack.load();
  StkEntry *entry = nullptr;
  if (wantId == kNoStackId || (cur && cur->id != wantId)) {
    LOGW(kTag, "build stack failed.\n");
    PortDev_Destroy(dev);
    return nullptr;
  }
  if (cur && !StkReg_IsNew(cur)) {
    entry = cur;
  } else {
    entry = StkBldr_Build(sys->reg, dev, wantId, STACK_OWNER_SOCKET,
                          mode == XSOCK_MODE_ICAP_KM4410T ? LogSessionOpen : nullptr);
    if (!entry) {
      LOGW(kTag, "build stack failed.\n");
      PortDev_Destroy(dev);
      return nullptr;
    }
  }
  Xsock *s = new (std::nothrow) Xsock();
  if (!s) {
    PortDev_Destroy(dev);
    return nullptr;
  }
  s->stack = entry;
  s->state = static_cast<uint32_t>((mode & 0xF) << 4);
  s->eventCb = eventCb;
  s->closeCb = closeCb;
  s->recvCb = nullptr;
  s->closeHooks = List_Create(nullptr);
  s->node = nullptr;
  s->sys = sys;
  s->closeReason = XSOCK_NO_CLOSE_REASON;
  s->sending = 0;
  s->notified = false;
  s->listening = false;
  s->refs = 1;
  s->dev = dev;  // keeps the reference taken above
  if (mode == XSOCK_MODE_RAW) Raw_SetRecvCallback(entry->framing.load(), OnRawRecv, s);
  std::lock_guard<std::mutex> g(g_socksLock);
  g_socks.push_back(s);
  return s;
}

namespace {

int ConnectPelko(Xsock *s) {
  if (!s->stack->session.load()) return XSOCK_ERR_INVALID;
  if (!CasLow(s, XSOCK_NEW, XSOCK_CONNECTING)) return ConnectedOr(s, XSOCK_ERR_STATE);
  ComSys *sys = SysOf(s);
  if (!sys || OnLoop(sys, CreatePelkoNodes, s) != kNodeDone) {
    SetLow(s, XSOCK_NEW);
    return XSOCK_ERR_INVALID;
  }
  s->state.fetch_or(XSOCK_PHASE_OPEN);
  if (PortDev_Open(s->dev) != 0) {
    SetLow(s, XSOCK_FAILED);
    PelkoRemoveArgs ra{s, SESSNODE_CLOSE_COMM_ERROR, false};
    OnLoop(sys, RemovePelkoNode, &ra);
    return XSOCK_ERR_CONNECT;
  }
  // This side asks, the VCI answers.
  int mode = PELKO_MODE_REQUESTER;
  ProtoLayer *framing = s->stack->framing.load();
  framing->option(framing, PELKO_OPT_HEAD_MODE, &mode);
  AddBusListener(s, sys);
  OnLoop(sys, ReportPelkoConnected, s);
  return XSOCK_OK;
}

int ConnectRaw(Xsock *s) {
  if (!CasLow(s, XSOCK_NEW, XSOCK_CONNECTING)) return ConnectedOr(s, XSOCK_ERR_STATE);
  ComSys *sys = SysOf(s);
  if (!sys) {
    SetLow(s, XSOCK_NEW);
    return XSOCK_ERR_INVALID;
  }
  s->state.fetch_or(XSOCK_PHASE_OPEN);
  if (PortDev_Open(s->dev) != 0) {
    SetLow(s, XSOCK_FAILED);
    return XSOCK_ERR_CONNECT;
  }
  AddBusListener(s, sys);
  if (!CasLow(s, XSOCK_CONNECTING, XSOCK_CONNECTED)) return XSOCK_ERR_CONNECT;  // the link went down meanwhile
  XsockEventCb cb;
  {
    std::lock_guard<std::mutex> g(s->lock);
    cb = s->eventCb;
  }
  if (cb) cb(s, 0);
  return XSOCK_OK;
}

int ConnectIcap(Xsock *s, int remoteListenId) {
  if (!s->stack->session.load()) return XSOCK_ERR_INVALID;
  if (!CasLow(s, XSOCK_NEW, XSOCK_CONNECTING)) return ConnectedOr(s, XSOCK_ERR_STATE);
  ComSys *sys = SysOf(s);
  if (!sys) {
    SetLow(s, XSOCK_NEW);
    return XSOCK_ERR_INVALID;
  }
  // Connecting (1) from here, so a second connect is refused and a connect reply that
  // overtakes the request's return still finds the socket waiting for it.
  NodeArgs na{s, remoteListenId};
  if (OnLoop(sys, CreateNodes, &na) != kNodeDone) {
    SetLow(s, XSOCK_NEW);
    return XSOCK_ERR_INVALID;
  }
  s->state.fetch_or(XSOCK_PHASE_OPEN);
  AddBusListener(s, sys);
  bool ok = OpenLink(s);
  if (ok) {
    SessNode *node = BeginUse(s);
    ok = node && Km4410t_Connect(node, remoteListenId) == KM4410T_OK;
    if (node) EndUse(s);
  }
  if (ok) return XSOCK_OK;
  SetLow(s, XSOCK_FAILED);
  CloseArgs ca{s, SESSNODE_CLOSE_COMM_ERROR};
  OnLoop(sys, CloseOwnNode, &ca);
  RemoveBusListener(s, sys);
  return XSOCK_ERR_CONNECT;
}

}  // namespace

int Xsock_Connect(Xsock *s, int remoteListenId) {
  if (!s) return XSOCK_ERR_INVALID;
  uint32_t w = s->state.load();
  if (Low(w) == XSOCK_CONNECTED) return XSOCK_OK;
  if (!s->stack || !s->stack->framing.load()) return XSOCK_ERR_INVALID;
  if (Low(w) != XSOCK_NEW) return XSOCK_ERR_STATE;
  switch (Mode(w)) {
    case XSOCK_MODE_ICAP_KM4410T: return ConnectIcap(s, remoteListenId);
    case XSOCK_MODE_PELKO_SESS: return ConnectPelko(s);
    case XSOCK_MODE_RAW: return ConnectRaw(s);
    default: return XSOCK_ERR_CONNECT;
  }
}

int Xsock_Send(Xsock *s, PoolBufChain *chain) {
  if (!s || !chain) return XSOCK_ERR_INVALID;
  uint32_t w = s->state.load();
  if (Low(w) != XSOCK_CONNECTED) return XSOCK_ERR_STATE;
  if (Mode(w) != XSOCK_MODE_ICAP_KM4410T) return XSOCK_NOT_SENT;
  SessNode *node = BeginUse(s);
  if (!node) return XSOCK_ERR_STATE;
  int r = Low(s->state.load()) == XSOCK_CONNECTED ? Km4410t_Send(node, chain) : XSOCK_ERR_STATE;
  EndUse(s);
  return r;
}

void Xsock_BeginBatch(Xsock *s) {
  if (s) PortDev_BeginBatch(s->dev);
}

int Xsock_EndBatch(Xsock *s) { return s ? PortDev_EndBatch(s->dev) : XSOCK_NOT_SENT; }

int Xsock_Lead(Xsock *s, uint64_t deadlineUs, bool (*done)(void *), void *arg) {
  if (!s || Low(s->state.load()) != XSOCK_CONNECTED) return PORTDEV_LEAD_NOT_NOW;
  return PortDev_Lead(s->dev, deadlineUs, done, arg);
}

int Xsock_IsLinkGone(Xsock *s) { return s && s->dev && s->dev->linkGone.load() ? 1 : 0; }

void Xsock_TickAt(Xsock *s, uint64_t dueUs) {
  if (!s) return;
  // Under the lock the system cannot be released, nor its loop closed, meanwhile.
  std::lock_guard<std::mutex> g(s->lock);
  PortLoop *loop = s->sys ? s->sys->loop.load() : nullptr;
  if (loop) PortLoop_TickAt(loop, dueUs);
}

int Xsock_SetRecvCallback(Xsock *s, XsockRecvCb cb) {
  if (!s) return XSOCK_ERR_INVALID;
  std::lock_guard<std::mutex> g(s->lock);
  if (Low(s->state.load()) != XSOCK_CONNECTED) return XSOCK_ERR_STATE;
  s->recvCb = cb;
  return XSOCK_OK;
}

void Xsock_SetCloseCallback(Xsock *s, XsockCloseCb cb) {
  if (!s) return;
  std::lock_guard<std::mutex> g(s->lock);
  s->closeCb = cb;
}

void Xsock_SetEventCallback(Xsock *s, XsockEventCb cb) {
  if (!s) return;
  std::lock_guard<std::mutex> g(s->lock);
  s->eventCb = cb;
}

int Xsock_AddCloseHook(Xsock *s, XsockCloseCb hook) {
  if (!s || !hook) return XSOCK_ERR_INVALID;
  std::lock_guard<std::mutex> g(s->lock);
  List_Append(s->closeHooks, reinterpret_cast<void *>(hook));
  return XSOCK_OK;
}

int Xsock_SetOption(Xsock *s, int option, void *value) {
  if (!s) return XSOCK_ERR_INVALID;
  if (option == XSOCK_OPT_DRIVER) return PortDev_Info(s->dev, SOCKDRV_INFO_TEXT, value);
  return XSOCK_OK;
}

int Xsock_GetState(Xsock *s) { return s ? Low(s->state.load()) : XSOCK_ERR_NO_SOCKET; }

int Xsock_GetCloseReason(Xsock *s) {
  if (!s) return XSOCK_NO_CLOSE_REASON;
  std::lock_guard<std::mutex> g(s->lock);
  return s->closeReason;
}

void Xsock_Free(Xsock *s, int reason) {
  if (!s) return;
  int was;
  {
    std::lock_guard<std::mutex> g(s->lock);
    was = Low(s->state.load());
    if (was == XSOCK_CLOSING) {
      LOGD(kTag, "call sock cancelled.\n");
      return;
    }
    SetLow(s, XSOCK_CLOSING);
  }
  ComSys *sys = SysOf(s);
  RemoveBusListener(s, sys);
  WaitSendsDone(s);
  if (Mode(s->state.load()) == XSOCK_MODE_ICAP_KM4410T) {
    CloseArgs ca{s, reason};
    OnLoop(sys, CloseOwnNode, &ca);
    // The connect was never answered: the session the stack holds may be dead on the VCI.
    if (was == XSOCK_CONNECTING && s->stack) Icap_ResetLink(s->stack->framing.load());
    LOGD(kTag, "free xsock object.\n");
  } else if (Mode(s->state.load()) == XSOCK_MODE_PELKO_SESS) {
    // Removing the node tells the owner (its close callback), except for a failed socket.
    PelkoRemoveArgs ra{s, reason, was == XSOCK_FAILED};
    if (OnLoop(sys, RemovePelkoNode, &ra) != kNodeRemoved) CloseNotify(s, reason);
  } else {
    if (sys && s->stack) OnLoop(sys, ReleaseRaw, s);
    CloseNotify(s, reason);
  }
  {
    std::lock_guard<std::mutex> g(g_socksLock);
    g_socks.erase(std::remove(g_socks.begin(), g_socks.end(), s), g_socks.end());
  }
  Unref(s);
}

void Xsock_ReleaseSystem(ComSys *sys) {
  std::vector<Xsock *> mine;
  {
    std::lock_guard<std::mutex> g(g_socksLock);
    for (Xsock *s : g_socks) {
      if (SysOf(s) == sys) {
        s->refs.fetch_add(1);
        mine.push_back(s);
      }
    }
  }
  for (Xsock *s : mine) {
    RemoveBusListener(s, sys);
    {
      std::lock_guard<std::mutex> g(s->lock);
      s->sys = nullptr;
    }
    Unref(s);
  }
}
