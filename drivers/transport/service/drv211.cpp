#include "transport/service/drv211.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "transport/base/conlog.h"
#include "transport/base/procid.h"
#include "transport/port/portbus.h"
#include "transport/service/drv211_int.h"
#include "transport/base/time.h"

namespace {

// What a unit's send gives when the link is closing already (a link's own failures are
// below 1 as well).
constexpr int kSendLinkClosing = -3;
// The type that interface kind 4 asks for, which no port driver has.
constexpr int kDrvTypeNone16 = 16;

struct Module {
  std::mutex lock;
  std::vector<std::shared_ptr<Drv211>> drivers;
  Drv211LinkFactory factory = nullptr;
  void *factoryCtx = nullptr;
  // Drivers a child of a fork found listed: its parent's, never touched or freed here.
  std::vector<std::shared_ptr<Drv211>> inherited;
};

Module &Mod() {
  static Module *m = new Module;  // never destroyed: links may still call in during exit
  return *m;
}

std::shared_ptr<Drv211> FindByLink(void *handle) {
  Module &m = Mod();
  std::lock_guard<std::mutex> g(m.lock);
  for (auto &d : m.drivers) {
    if (d->link.handle == handle) return d;
  }
  return nullptr;
}

void Unregister(Drv211 *drv) {
  Module &m = Mod();
  std::lock_guard<std::mutex> g(m.lock);
  for (auto it = m.drivers.begin(); it != m.drivers.end(); ++it) {
    if (it->get() == drv) {
      m.drivers.erase(it);
      return;
    }
  }
}

// The hook running on this thread, so that a handler which removes the hook does not wait
// for itself.
thread_local const Drv211 *t_inHook = nullptr;

void NotifyLost(const std::shared_ptr<Drv211> &d);
void WakeAt(Drv211 *d, uint64_t dueUs);
int LoseIfIdle(const std::shared_ptr<Drv211> &d, uint64_t now);

constexpr uint64_t kIdleLimitUs = static_cast<uint64_t>(DRV211_IDLE_LIMIT_MS) * 1000;

// Notifies the waiters of the list (with no lock held) and empties it.
void WakeAll(ReqWaitWakeList &wake) {
  for (auto &r : wake) r->cond.notify_all();
  wake.clear();
}

uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void FreeLinkIfIdle(Drv211 *d) {
  bool doFree = false;
  {
    std::lock_guard<std::mutex> g(d->linkLock);
    if (d->linkFreed) return;
    d->linkClosing = true;
    if (d->sendsInFlight == 0) {
      d->linkFreed = true;
      doFree = true;
    } else {
      d->freePending = true;
    }
  }
  if (doFree) {
    int r = d->closeReason.load();
    d->link.ops->free(d->link.handle, r > 0 ? r : DRV211_REASON_LOCAL);
  }
}

// A message's sends hold the link: a close meanwhile leaves its free to the last send that
// leaves. False when the link is closing already.
bool BeginLinkUse(Drv211 *d) {
  std::lock_guard<std::mutex> g(d->linkLock);
  if (d->linkClosing || d->linkFreed) return false;
  d->sendsInFlight++;
  return true;
}

void EndLinkUse(Drv211 *d) {
  bool doFree = false;
  {
    std::lock_guard<std::mutex> g(d->linkLock);
    if (--d->sendsInFlight == 0 && d->freePending) {
      d->freePending = false;
      d->linkFreed = true;
      doFree = true;
    }
  }
  if (doFree) {
    int r = d->closeReason.load();
    d->link.ops->free(d->link.handle, r > 0 ? r : DRV211_REASON_LOCAL);
  }
}

// The units of one message, sent between Open and Close; the link may gather them into one
// write. Close's result below 1: the message did not leave whole.
struct MessageSend {
  Drv211 *d;
  bool held;
  bool batched;
  bool failed = false;
  bool linkGone = false;  // a unit failed because the link is gone (the link's state says so)
  explicit MessageSend(Drv211 *drv) : d(drv), held(BeginLinkUse(drv)), batched(false) {
    const Drv211LinkBatchOps *b = d->link.batch;
    batched = held && b && b->begin && b->end;
    if (batched) b->begin(d->link.handle);
  }
  int Unit(PoolBufChain *chain) {
    int r = held ? d->link.ops->send(d->link.handle, chain) : kSendLinkClosing;
    if (r < 1) failed = true;
    return r;
  }
  int Close() {
    int r = 1;
    if (batched) r = d->link.batch->end(d->link.handle);
    batched = false;
    if (r < 1) failed = true;
    if (held) {
      // Asked while the link is still held: a close meanwhile cannot free it under us.
      if (failed) linkGone = d->link.ops->state(d->link.handle) == DRV211_LINK_FAILED;
      EndLinkUse(d);
    }
    held = false;
    return r;
  }
  ~MessageSend() { Close(); }
};

void WriteHead(uint8_t *h, uint8_t sid, uint8_t fid, bool segmented, uint32_t len, uint32_t count, uint32_t num) {
  h[0] = sid;
  h[1] = fid;
  h[2] = segmented ? DRV211_FLAG_SEGMENTED : 0;
  h[3] = static_cast<uint8_t>(len >> 8);
  h[4] = static_cast<uint8_t>(len);
  if (segmented) {
    h[5] = static_cast<uint8_t>(count >> 8);
    h[6] = static_cast<uint8_t>(count);
    h[7] = static_cast<uint8_t>(num >> 8);
    h[8] = static_cast<uint8_t>(num);
  }
}

// Sends one segment as a chain {head, payload piece}; the payload is not copied.
int SendSegment(MessageSend &m, uint8_t sid, uint8_t fid, bool segmented, const uint8_t *piece, uint32_t len,
                uint32_t count, uint32_t num) {
  // Head, pieces and chain live on this stack: every layer below takes its own references
  // and drops them before the send returns.
  uint8_t headBytes[DRV211_HEAD_SEG];
  WriteHead(headBytes, sid, fid, segmented, len, count, num);
  PoolBuf head;
  head.kind = POOLBUF_BORROWED;
  head.length = segmented ? DRV211_HEAD_SEG : DRV211_HEAD;
  head.data = headBytes;
  head.refs = 1;
  PoolBuf body;
  body.kind = POOLBUF_BORROWED;
  body.length = len;
  body.data = const_cast<uint8_t *>(piece);
  body.refs = 1;
  PoolBuf *slots[2] = {&head, &body};
  PoolBufChain chain{2, slots};
  return m.Unit(&chain);
}

// Hands a complete message to its waiter, else to the hook and the message callback.
void Deliver(Drv211 *d, uint8_t sid, uint8_t fid, const uint8_t *data, uint32_t len) {
  std::shared_ptr<ReqWait> woken;
  {
    std::lock_guard<std::mutex> g(d->pendLock);
    for (ListNode *n = d->pending->head; n; n = n->next) {
      ReqWait *r = static_cast<ReqWait *>(n->elem);
      if (r->sid != sid || r->fid != fid || r->answered || r->ended) continue;
      Drv211Msg *m = static_cast<Drv211Msg *>(malloc(sizeof(Drv211Msg) + (len ? len : 1)));
      if (!m) {
        LOGE(DRV211_TAG, "no memory for reply[sid:%d,fid:%d] of %u bytes, dropped.\n", sid, fid, len);
        return;
      }
      m->sid = sid;
      m->fid = fid;
      m->length = len;
      m->data = reinterpret_cast<uint8_t *>(m + 1);
      if (len) memcpy(m->data, data, len);
      r->answered = true;
      d->unanswered = false;
      {
        std::lock_guard<std::mutex> w(r->lock);
        r->resp = m;
      }
      woken = r->shared_from_this();
      break;
    }
  }
  if (woken) {
    // Notified with no lock held: the caller wakes to a free lock and goes on at once.
    woken->cond.notify_all();
    return;
  }

  Drv211Msg msg{sid, fid, len, const_cast<uint8_t *>(data)};
  uint64_t t0 = Time_MonoUs();
  int consumed = 0;
  Drv211HookMsg hook;
  void *hookCtx;
  {
    std::lock_guard<std::mutex> g(d->hookLock);
    hook = d->hookMsg;
    hookCtx = d->hookCtx;
    if (hook) d->hookBusy++;
  }
  if (hook) {
    const Drv211 *outer = t_inHook;
    t_inHook = d;
    consumed = hook(hookCtx, d, &msg);
    t_inHook = outer;
    std::lock_guard<std::mutex> g(d->hookLock);
    if (--d->hookBusy == 0) d->hookIdle.notify_all();
  }
  if (!consumed && d->msgCb) d->msgCb(d, &msg);
  uint64_t us = Time_MonoUs() - t0;
  if (us > 10000) LOGW(DRV211_TAG, "process msg time %ldus exceeds 10ms.\n", static_cast<long>(us));
}

void DropPartial(Drv211 *d, const char *why) {
  if (d->inProgress) {
    LOGW(DRV211_TAG, "segmented msg[sid:%d,fid:%d] dropped (%s): %u bytes of %d segments gathered.\n", d->segSid,
         d->segFid, why, d->fill, d->segCount);
  }
  d->inProgress = false;
  d->fill = 0;
}

void OnFlowControl(Drv211 *d, uint8_t sid, uint8_t fid) {
  std::shared_ptr<ReqWait> woken;
  {
    std::lock_guard<std::mutex> g(d->pendLock);
    for (ListNode *n = d->pending->head; n; n = n->next) {
      ReqWait *r = static_cast<ReqWait *>(n->elem);
      if (r->sid != sid || r->fid != fid || r->answered || r->ended) continue;
      std::lock_guard<std::mutex> w(r->lock);
      r->flowGen++;
      woken = r->shared_from_this();
      break;
    }
  }
  if (woken) woken->cond.notify_all();
  else LOGW(DRV211_TAG, "anonymous[sid:%d,fid:%d] flow control msg.\n", sid, fid);
}

void OnUnit(Drv211 *d, const uint8_t *b, size_t n) {
  if (!b || n < DRV211_HEAD) {
    LOGW(DRV211_TAG, "unit of %zu bytes is shorter than a segment head, dropped.\n", b ? n : 0);
    return;
  }
  uint8_t sid = b[0], fid = b[1], flags = b[2];
  if (flags & DRV211_FLAG_FLOWCTRL) {
    OnFlowControl(d, sid, fid);
    return;
  }
  // The reassembly buffer and the message callback's view of it belong to one unit at a time.
  std::lock_guard<std::mutex> g(d->recvLock);
  if (!(flags & DRV211_FLAG_SEGMENTED)) {
    Deliver(d, sid, fid, b + DRV211_HEAD, static_cast<uint32_t>(n - DRV211_HEAD));
    return;
  }
  if (n < DRV211_HEAD_SEG) {
    LOGW(DRV211_TAG, "segment[sid:%d,fid:%d] of %zu bytes is shorter than its head, dropped.\n", sid, fid, n);
    return;
  }
  uint16_t count = Be16(b + 5), num = Be16(b + 7);
  const uint8_t *piece = b + DRV211_HEAD_SEG;
  uint32_t plen = static_cast<uint32_t>(n - DRV211_HEAD_SEG);
  if (count <= 1) {
    Deliver(d, sid, fid, piece, plen);
    return;
  }
  if (count > DRV211_MAX_SEGS) {
    DropPartial(d, "bad segment count");
    LOGW(DRV211_TAG, "segment[sid:%d,fid:%d] %d/%d: count above %d, dropped.\n", sid, fid, num, count,
         DRV211_MAX_SEGS);
    return;
  }
  if (num == 1) {
    DropPartial(d, "new message started");
    d->inProgress = true;
    d->segSid = sid;
    d->segFid = fid;
    d->segCount = count;
    d->segNext = 1;
    d->fill = 0;
  } else if (!d->inProgress || num != d->segNext || sid != d->segSid || fid != d->segFid || count != d->segCount) {
    DropPartial(d, "segment lost or out of order");
    LOGW(DRV211_TAG, "segment[sid:%d,fid:%d] %d/%d out of sequence, dropped.\n", sid, fid, num, count);
    return;
  }
  if (static_cast<uint64_t>(d->fill) + plen > static_cast<uint64_t>(count) * DRV211_MAX_SEG) {
    DropPartial(d, "overrun");
    LOGW(DRV211_TAG, "segment[sid:%d,fid:%d] %d/%d overruns the message, dropped.\n", sid, fid, num, count);
    return;
  }
  if (plen) memcpy(d->reasm + d->fill, piece, plen);
  d->fill += plen;
  d->segNext++;
  if (num < count) return;
  uint32_t len = d->fill;
  d->inProgress = false;
  d->fill = 0;
  Deliver(d, sid, fid, d->reasm, len);
}

// The link is down from now on: new requests are refused and every waiting one ends with no
// reply. The number that ended, or -1 when the link was already down (nothing to do).
int TakeLinkDown(Drv211 *d) {
  int ended;
  ReqWaitWakeList wake;
  {
    std::lock_guard<std::mutex> g(d->pendLock);
    if (!d->linkUp) return -1;
    d->linkUp = 0;
    ended = Drv211_EndPendingLocked(d, false, wake);
  }
  WakeAll(wake);
  return ended;
}

// A send found the link gone: the driver's callers learn it now (requests are refused and
// waiting ones end), before the loop reads the end of the stream and reports the loss.
void EndOnLinkGone(Drv211 *d) {
  const int ended = TakeLinkDown(d);
  if (ended >= 0) LOGW(DRV211_TAG, "send found the link gone, %d waiting requests end with no reply.\n", ended);
}

bool ConnectPhase(Drv211 *d, std::chrono::milliseconds span) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + span;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(d->connLock);
      // Short slices: a link that fails without telling us is still seen quickly.
      d->connCond.wait_until(g, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)),
                             [d] { return d->connState != DRV211_CONN_WAITING; });
      if (d->connState != DRV211_CONN_WAITING) return true;
    }
    int st = d->link.ops->state(d->link.handle);
    if (st == DRV211_LINK_CONNECTED || st == DRV211_LINK_FAILED) {
      std::lock_guard<std::mutex> g(d->connLock);
      if (d->connState == DRV211_CONN_WAITING)
        d->connState = st == DRV211_LINK_CONNECTED ? DRV211_CONN_UP : DRV211_CONN_FAILED;
      return true;
    }
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace

Drv211::~Drv211() {
  List_Destroy(pending);
  List_Destroy(closeHooks);
  free(reasm);
}

void Drv211_SetLinkFactory(Drv211LinkFactory factory, void *factoryCtx) {
  Module &m = Mod();
  std::lock_guard<std::mutex> g(m.lock);
  m.factory = factory;
  m.factoryCtx = factoryCtx;
}

int Drv211_ReplaceLinkFactory(Drv211LinkFactory expected, Drv211LinkFactory factory, void *factoryCtx) {
  Module &m = Mod();
  std::lock_guard<std::mutex> g(m.lock);
  const bool replace = m.factory == expected;
  if (replace) {
    m.factory = factory;
    m.factoryCtx = factoryCtx;
  }
  return replace;
}

int Drv211_DrvTypeForKind(int kind) {
  switch (kind) {
    case DRV211_KIND_SERIAL:
    case DRV211_KIND_SERIAL_ALIAS: return DRV_TYPE_TTY;
    case DRV211_KIND_TCP: return DRV_TYPE_SOCK;
    case DRV211_KIND_TYPE16: return kDrvTypeNone16;
    case DRV211_KIND_MISC: return DRV_TYPE_MISC;
    case DRV211_KIND_PIPE: return DRV_TYPE_PIPE;
    default: return DRV211_NO_DRV_TYPE;
  }
}

Drv211 *Drv211_Open(int kind, const char *name, Drv211MsgCb msgCb, Drv211LinkCb linkCb, void *ctx, int sockOpt) {
  int type = Drv211_DrvTypeForKind(kind);
  if (type < 0 || !name) return nullptr;
  Drv211LinkFactory factory;
  void *factoryCtx;
  {
    Module &m = Mod();
    std::lock_guard<std::mutex> g(m.lock);
    factory = m.factory;
    factoryCtx = m.factoryCtx;
  }
  Drv211Link link{};
  if (!factory || factory(factoryCtx, type, name, kind == DRV211_KIND_TCP ? sockOpt : 0, &link) != 0 || !link.ops) {
    LOGI(DRV211_TAG, "can not create sock on %s\n", name);
    return nullptr;
  }
  return Drv211_OpenLink(&link, msgCb, linkCb, ctx);
}

Drv211 *Drv211_OpenLink(const Drv211Link *link, Drv211MsgCb msgCb, Drv211LinkCb linkCb, void *ctx) {
  if (!link || !link->ops) return nullptr;
  std::shared_ptr<Drv211> d(new (std::nothrow) Drv211);
  if (d) {
    d->pending = List_Create(nullptr);
    d->closeHooks = List_Create(nullptr);
    d->reasm = static_cast<uint8_t *>(calloc(1, DRV211_MAX_MSG));
  }
  if (!d || !d->pending || !d->closeHooks || !d->reasm) {
    LOGE(DRV211_TAG, "no memory for a driver.\n");
    link->ops->free(link->handle, DRV211_REASON_OPEN_FAILED);
    return nullptr;
  }
  d->link = *link;
  d->pid = ProcId_Self();
  d->ctx = ctx;
  d->msgCb = msgCb;
  d->linkCb = linkCb;
  {
    // Listed before connecting, so that a connect event that comes at once finds us.
    Module &m = Mod();
    std::lock_guard<std::mutex> g(m.lock);
    m.drivers.push_back(d);
  }

  int rc = d->link.ops->connect(d->link.handle, DRV211_VCI_LISTEN_NODE);
  bool up = false;
  if (rc == 0) {
    if (!ConnectPhase(d.get(), std::chrono::seconds(3)) &&
        d->link.ops->state(d->link.handle) == DRV211_LINK_CONNECTING) {
      ConnectPhase(d.get(), std::chrono::seconds(3));
    }
    std::lock_guard<std::mutex> g(d->connLock);
    up = d->connState == DRV211_CONN_UP;
  }
  if (!up) {
    LOGI(DRV211_TAG, "connect vci failed, code %d, state %d.\n", rc, d->link.ops->state(d->link.handle));
    Unregister(d.get());
    d->state = DRV211_CLOSED;
    // Once the connect request went out the VCI holds a node for us: a local close frees it.
    d->closeReason = rc == 0 ? DRV211_REASON_LOCAL : DRV211_REASON_OPEN_FAILED;
    FreeLinkIfIdle(d.get());
    return nullptr;
  }
  bool startRecv;
  {
    std::lock_guard<std::mutex> g(d->connLock);
    startRecv = !d->recvStarted;
    d->recvStarted = true;
  }
  if (startRecv) d->link.ops->startRecv(d->link.handle);
  int expected = DRV211_OPENING;
  if (!d->state.compare_exchange_strong(expected, DRV211_OPEN)) return nullptr;
  // Lost before we were open: nobody was told, so the open fails instead.
  if (!d->linkUp) {
    LOGI(DRV211_TAG, "link lost while opening.\n");
    Drv211_Close(d.get());
    return nullptr;
  }
  return d.get();
}

void Drv211_Close(Drv211 *drv) {
  // Only a listed driver is touched: a second close (or a stray pointer) finds nothing.
  std::shared_ptr<Drv211> self;
  {
    Module &m = Mod();
    std::lock_guard<std::mutex> g(m.lock);
    for (auto it = m.drivers.begin(); it != m.drivers.end(); ++it) {
      if (it->get() == drv) {
        self = *it;
        m.drivers.erase(it);
        break;
      }
    }
  }
  if (!self || self->state.exchange(DRV211_CLOSED) == DRV211_CLOSED) return;
  FreeLinkIfIdle(drv);
  ReqWaitWakeList wake;
  {
    std::lock_guard<std::mutex> g(drv->pendLock);
    Drv211_EndPendingLocked(drv, true, wake);
  }
  WakeAll(wake);
  {
    std::lock_guard<std::mutex> g(drv->closeHookLock);
    for (ListNode *n = drv->closeHooks->head; n; n = n->next) {
      reinterpret_cast<Drv211CloseHook>(n->elem)(drv);
    }
    List_Clear(drv->closeHooks);
  }
  // The memory goes with the last reference (a request still held, a receive in progress).
}

int Drv211_EndPendingLocked(Drv211 *drv, bool remove, ReqWaitWakeList &wake) {
  int n = 0;
  for (ListNode *node = drv->pending->head; node; node = node->next) {
    ReqWait *r = static_cast<ReqWait *>(node->elem);
    std::lock_guard<std::mutex> w(r->lock);
    if (!r->resp && !r->ended) n++;
    r->ended = true;
    wake.push_back(r->shared_from_this());
  }
  if (remove) List_Clear(drv->pending);
  return n;
}

int Drv211_Send(Drv211 *drv, void *req, uint8_t sid, uint8_t fid, const uint8_t *data, size_t length) {
  (void)req;
  if (length > DRV211_MAX_MSG) return DRV211_ERR_TOO_LONG;
  if (!drv || (length && !data)) return DRV211_ERR_SEND;
  uint32_t len = static_cast<uint32_t>(length);
  uint32_t count = len ? (len + DRV211_MAX_SEG - 1) / DRV211_MAX_SEG : 1;
  bool segmented = len > DRV211_MAX_SEG;
  // A close on another thread must not free the driver under a send in progress.
  std::shared_ptr<Drv211> keep = drv->shared_from_this();
  std::lock_guard<std::mutex> g(drv->sendLock);
  MessageSend m(drv);
  int rc = 1;
  for (uint32_t i = 0; i < count && rc >= 1; i++) {
    uint32_t off = i * DRV211_MAX_SEG;
    uint32_t plen = std::min<uint32_t>(DRV211_MAX_SEG, len - off);
    rc = SendSegment(m, sid, fid, segmented, data ? data + off : nullptr, plen, count, i + 1);
  }
  // The units gathered so far leave even when a later one was refused, as they would have
  // one by one.
  int sent = m.Close();
  if (rc >= 1) rc = sent;
  if (rc < 1) {
    LOGI(DRV211_TAG, "send failed: %d\n", rc);
    if (m.linkGone) EndOnLinkGone(drv);
    return DRV211_ERR_SEND;
  }
  return DRV211_OK;
}

int Drv211_SendBuf(Drv211 *drv, void *req, uint8_t sid, uint8_t fid, const PoolBufChain *chain) {
  if (PoolBufChain_TotalLength(chain) > DRV211_MAX_MSG) return DRV211_ERR_TOO_LONG;
  if (!drv) return DRV211_ERR_SEND;
  uint32_t count = 0, pieces = 0;
  for (uint32_t i = 0; chain && i < chain->count; i++) {
    const PoolBuf *b = chain->bufs[i];
    if (!b) continue;
    pieces++;
    count += (b->length + DRV211_MAX_SEG - 1) / DRV211_MAX_SEG;
  }
  if (count == 0) return Drv211_Send(drv, req, sid, fid, nullptr, 0);
  bool segmented = count > 1 || pieces > 1;
  std::shared_ptr<Drv211> keep = drv->shared_from_this();
  std::lock_guard<std::mutex> g(drv->sendLock);
  MessageSend m(drv);
  uint32_t num = 0;
  int rc = 1;
  for (uint32_t i = 0; i < chain->count && rc >= 1; i++) {
    const PoolBuf *b = chain->bufs[i];
    if (!b) continue;
    for (uint32_t off = 0; off < b->length && rc >= 1; off += DRV211_MAX_SEG) {
      uint32_t plen = std::min<uint32_t>(DRV211_MAX_SEG, b->length - off);
      rc = SendSegment(m, sid, fid, segmented, b->data + off, plen, count, ++num);
    }
  }
  int sent = m.Close();
  if (rc >= 1) rc = sent;
  if (rc < 1) {
    LOGI(DRV211_TAG, "[%llu] send failed:%d\n", static_cast<unsigned long long>(Time_NowUs()), rc);
    if (m.linkGone) EndOnLinkGone(drv);
    return DRV211_ERR_SEND;
  }
  return DRV211_OK;
}

bool Drv211_Lead(Drv211 *drv, uint64_t deadlineUs, bool (*done)(void *), void *arg) {
  if (!drv || !drv->link.lead || !drv->link.lead->lead || drv->state != DRV211_OPEN) return false;
  if (!BeginLinkUse(drv)) return false;
  bool later = drv->link.lead->lead(drv->link.handle, deadlineUs, done, arg);
  EndLinkUse(drv);
  return later;
}

void Drv211_FreeMsg(Drv211Msg *msg) { free(msg); }

void *Drv211_GetContext(const Drv211 *drv) { return drv ? drv->ctx : nullptr; }

int Drv211_IsLinkUp(const Drv211 *drv) { return drv && drv->linkUp.load() != 0; }

void Drv211_AddCloseHook(Drv211 *drv, Drv211CloseHook hook) {
  if (!drv || !hook) return;
  std::lock_guard<std::mutex> g(drv->closeHookLock);
  List_Append(drv->closeHooks, reinterpret_cast<void *>(hook));
}

int Drv211_SetHook(Drv211 *drv, Drv211HookMsg onMsg, Drv211HookLink onLink, void *hookCtx) {
  if (!drv) return DRV211_ERR_NO_DRIVER;
  std::lock_guard<std::mutex> g(drv->hookLock);
  if (drv->hookMsg || drv->hookLink) return DRV211_ERR_HOOK_TAKEN;
  drv->hookMsg = onMsg;
  drv->hookLink = onLink;
  drv->hookCtx = hookCtx;
  return DRV211_OK;
}

void Drv211_ClearHook(Drv211 *drv) {
  if (!drv) return;
  std::unique_lock<std::mutex> g(drv->hookLock);
  drv->hookMsg = nullptr;
  drv->hookLink = nullptr;
  drv->hookCtx = nullptr;
  int own = t_inHook == drv ? 1 : 0;
  drv->hookIdle.wait(g, [drv, own] { return drv->hookBusy <= own; });
}

void Drv211_LinkRecv(void *link, const uint8_t *bytes, size_t count) {
  std::shared_ptr<Drv211> d = FindByLink(link);
  if (!d || d->state == DRV211_CLOSED) return;
  d->silentSinceUs = 0;  // the VCI speaks
  OnUnit(d.get(), bytes, count);
}

void Drv211_LinkEvent(void *link, int code) {
  std::shared_ptr<Drv211> d = FindByLink(link);
  if (!d) return;
  bool startRecv = false;
  {
    std::lock_guard<std::mutex> g(d->connLock);
    if (d->connState == DRV211_CONN_WAITING) d->connState = code == 0 ? DRV211_CONN_UP : DRV211_CONN_FAILED;
    if (code == 0 && !d->recvStarted) {
      d->recvStarted = true;
      startRecv = true;
    }
  }
  d->connCond.notify_all();
  if (startRecv) d->link.ops->startRecv(d->link.handle);
}

void Drv211_LinkClosed(void *link, int reason) {
  std::shared_ptr<Drv211> d = FindByLink(link);
  if (!d) return;
  d->closeReason = reason;
  {
    std::lock_guard<std::mutex> g(d->connLock);
    if (d->connState == DRV211_CONN_WAITING) d->connState = DRV211_CONN_FAILED;
  }
  d->connCond.notify_all();
  int ended;
  ReqWaitWakeList wake;
  {
    std::lock_guard<std::mutex> g(d->pendLock);
    d->linkUp = 0;
    // Nobody sits out a full time-out on a dead link.
    ended = Drv211_EndPendingLocked(d.get(), false, wake);
  }
  WakeAll(wake);
  if (ended) LOGW(DRV211_TAG, "link lost, %d waiting requests end with no reply.\n", ended);
  if (d->state != DRV211_OPEN) return;
  NotifyLost(d);
}

namespace {

// The interceptor's and the owner's link callbacks, for an open driver whose link is gone.
void NotifyLost(const std::shared_ptr<Drv211> &d) {
  Drv211HookLink hook;
  void *hookCtx;
  {
    std::lock_guard<std::mutex> g(d->hookLock);
    hook = d->hookLink;
    hookCtx = d->hookCtx;
    if (hook) d->hookBusy++;
  }
  if (hook) {
    const Drv211 *outer = t_inHook;
    t_inHook = d.get();
    hook(hookCtx, d.get());
    t_inHook = outer;
    std::lock_guard<std::mutex> g(d->hookLock);
    if (--d->hookBusy == 0) d->hookIdle.notify_all();
  }
  // The callback may close the driver; our reference keeps it alive until we return.
  if (d->linkCb) d->linkCb(d.get());
}

void WakeAt(Drv211 *d, uint64_t dueUs) {
  const Drv211LinkTimerOps *t = d->link.timer;
  if (!t || !t->wakeAt || !BeginLinkUse(d)) return;  // held as a send holds it
  t->wakeAt(d->link.handle, dueUs);
  EndLinkUse(d);
}

// The idle watch of one open driver at now: lost when a time-out was followed by no unit for
// the idle limit. Waiting requests end before the link callbacks run.
int LoseIfIdle(const std::shared_ptr<Drv211> &d, uint64_t now) {
  if (d->state != DRV211_OPEN) return DRV211_IDLE_ALIVE;
  const uint64_t since = d->silentSinceUs.load();
  if (!since || now < since || now - since < kIdleLimitUs) return DRV211_IDLE_ALIVE;
  const int ended = TakeLinkDown(d.get());
  if (ended < 0) return DRV211_IDLE_ALIVE;
  LOGW(DRV211_TAG, "no byte from the vci for %d ms after a request timed out: link lost, %d waiting requests end.\n",
       static_cast<int>(DRV211_IDLE_LIMIT_MS), ended);
  NotifyLost(d);
  return DRV211_IDLE_LOST;
}

}  // namespace

void Drv211_NoteTimeout(Drv211 *drv) {
  if (!drv) return;
  drv->unanswered = true;
  uint64_t none = 0;
  const uint64_t since = std::max<uint64_t>(Time_MonoUs(), 1);
  if (!drv->silentSinceUs.compare_exchange_strong(none, since)) return;
  // One deadline, kept by the loop: callers blocked on this driver (reads included) learn
  // of the loss when it happens, not when the next call comes.
  WakeAt(drv, since + kIdleLimitUs);
  // Its reply, if any, goes to the message callback like any unclaimed message.
  int probe = drv->probe.load();
  if (probe) Drv211_Send(drv, nullptr, static_cast<uint8_t>(probe >> 8), static_cast<uint8_t>(probe), nullptr, 0);
}

void Drv211_SetProbe(Drv211 *drv, uint8_t sid, uint8_t fid) {
  if (drv) drv->probe = sid << 8 | fid;
}

int Drv211_IsUnanswered(const Drv211 *drv) { return drv && drv->unanswered.load(); }

void Drv211_EndWaits(Drv211 *drv) {
  if (!drv) return;
  ReqWaitWakeList wake;
  int n;
  {
    std::lock_guard<std::mutex> g(drv->pendLock);
    n = Drv211_EndPendingLocked(drv, false, wake);
  }
  WakeAll(wake);
  if (n) LOGW(DRV211_TAG, "%d waiting requests end with no reply: the vci left a request unanswered.\n", n);
}

int Drv211_CheckIdle(Drv211 *drv) {
  if (!drv) return DRV211_IDLE_ALIVE;
  // Only a listed driver of this process, and nothing read through the pointer before it is
  // found: a driver closed meanwhile (its memory may be gone) or a stray pointer finds nothing.
  std::shared_ptr<Drv211> d;
  {
    Module &m = Mod();
    std::lock_guard<std::mutex> g(m.lock);
    for (auto &x : m.drivers) {
      if (x.get() == drv && x->pid == ProcId_Self()) d = x;
    }
  }
  return d ? LoseIfIdle(d, Time_MonoUs()) : DRV211_IDLE_ALIVE;
}

void Drv211_Tick(void) {
  std::vector<std::shared_ptr<Drv211>> mine;
  {
    Module &m = Mod();
    std::lock_guard<std::mutex> g(m.lock);
    const pid_t self = ProcId_Self();
    for (auto &d : m.drivers) {
      if (d->pid == self && d->silentSinceUs.load()) mine.push_back(d);
    }
  }
  const uint64_t now = Time_MonoUs();
  for (auto &d : mine) {
    if (LoseIfIdle(d, now) == DRV211_IDLE_LOST) continue;
    // Still within the limit (or silent again since): its own deadline, asked for anew.
    const uint64_t since = d->silentSinceUs.load();
    if (since && d->linkUp && d->state == DRV211_OPEN) WakeAt(d.get(), since + kIdleLimitUs);
  }
}

void Drv211_SetAsideInherited() {
  Module &m = Mod();
  std::lock_guard<std::mutex> g(m.lock);
  pid_t self = ProcId_Self();
  auto foreign = std::stable_partition(m.drivers.begin(), m.drivers.end(),
                                       [self](const std::shared_ptr<Drv211> &d) { return d->pid == self; });
  m.inherited.insert(m.inherited.end(), foreign, m.drivers.end());
  m.drivers.erase(foreign, m.drivers.end());
}

void Drv211_CloseAll() {
  std::vector<std::shared_ptr<Drv211>> open;
  {
    Module &m = Mod();
    std::lock_guard<std::mutex> g(m.lock);
    open = m.drivers;
  }
  for (auto &d : open) Drv211_Close(d.get());
}
