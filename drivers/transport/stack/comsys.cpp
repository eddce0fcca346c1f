#include "transport/stack/comsys.h"

#include <new>
#include <vector>

#include "transport/base/conlog.h"
#include "transport/stack/icap.h"
#include "transport/base/list.h"
#include "transport/base/mempool.h"
#include "transport/stack/pelkoframe.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/port/portdrivers.h"
#include "transport/port/portloop.h"
#include "transport/stack/stkbldr.h"
#include "transport/stack/stkreg.h"
#include "transport/stack/xsock.h"

namespace {

const char *const kTag = "COM_SYS";

const size_t kPendingMax = 8192;

// The first listener: a removed port's pending detection bytes go with it.
void OnBusEvent(PortBus *, void *obj, int event, void *ctx) {
  if (event != PORTBUS_EV_DEV_REMOVED || !ctx) return;
  ComSys *sys = static_cast<ComSys *>(ctx);
  std::lock_guard<std::mutex> g(sys->pendingLock);
  sys->pendingBytes.erase(static_cast<PortDev *>(obj));
}

ComSys *SysOfDev(PortDev *dev) { return (dev && dev->drv && dev->drv->bus) ? dev->drv->bus->owner : nullptr; }

void StopPorts(ComSys *sys) {
  // Ports go down while the loop still runs: drivers close their handles on it, and the
  // sockets on each port are told their link is gone.
  PortBus_RemoveAllDevices(sys->bus);
  sys->started = 0;
}

// Every pass of the port loop: the framing layer of each port checks how long its reader
// has been waiting for the rest of a packet.
void Tick(void *arg) {
  ComSys *sys = static_cast<ComSys *>(arg);
  PortBus *bus = sys->bus;
  if (!bus) return;
  std::vector<PortDev *> devs;
  {
    std::lock_guard<std::mutex> g(bus->lock);
    for (ListNode *n = bus->devices->head; n; n = n->next) devs.push_back(PortDev_Ref(static_cast<PortDev *>(n->elem)));
  }
  for (PortDev *dev : devs) {
    StkEntry *e = dev->stack.load();
    ProtoLayer *framing = e ? e->framing.load() : nullptr;
    if (framing && framing->event) framing->event(framing, PROTO_EVENT_TICK);
    PortDev_Destroy(dev);
  }
  if (void (*hook)() = sys->tickHook.load()) hook();
}

int NoOp(void *) { return COMSYS_OK; }

void CloseLoop(ComSys *sys) {
  PortLoop *loop = sys->loop.exchange(nullptr);
  sys->bus->loop = nullptr;
  PortLoop_Close(loop);
}

}  // namespace

ComSys *ComSys_Create(int autoDetect, ComSysDetectCb detectCb) {
  MemPool_Create();
  ComSys *sys = new (std::nothrow) ComSys();
  if (!sys) return nullptr;
  PortLoop *loop = PortLoop_Create();
  sys->loop = loop;
  sys->bus = loop ? PortBus_Create(loop, PortDrivers_Standard, PORTDRIVERS_COUNT, OnBusEvent, sys) : nullptr;
  sys->reg = StkReg_Create();
  if (!loop || !sys->bus || !sys->reg) {
    PortBus_Deinit(sys->bus);
    StkReg_Destroy(sys->reg);
    PortLoop_Close(loop);
    delete sys;
    return nullptr;
  }
  sys->bus->dataListener = ComSys_OnPortData;
  sys->bus->owner = sys;
  loop->tick = Tick;
  loop->tickArg = sys;
  sys->autoDetect = autoDetect;
  sys->detectCb = detectCb;
  sys->started = 0;
  sys->pending = 0;
  Xsock_ListenListCreate();
  return sys;
}

void ComSys_SetTickHook(ComSys *sys, void (*hook)()) {
  if (sys) sys->tickHook = hook;
}

int ComSys_Start(ComSys *sys) {
  if (!sys) return COMSYS_ERR_NOT_STARTED;
  std::lock_guard<std::mutex> g(sys->lifeLock);
  if (sys->started.load()) return COMSYS_OK;
  PortLoop *loop = sys->loop.load();
  if (!loop || PortLoop_StartThread(loop) != 0) return COMSYS_ERR_NOT_STARTED;
  sys->started = 1;
  return COMSYS_OK;
}

void ComSys_Stop(ComSys *sys) {
  if (!sys) return;
  std::lock_guard<std::mutex> g(sys->lifeLock);
  StopPorts(sys);
  CloseLoop(sys);
}

void ComSys_Destroy(ComSys *sys) {
  if (!sys) return;
  {
    std::lock_guard<std::mutex> g(sys->lifeLock);
    StopPorts(sys);
    // A pass that took a port before it went down has finished once the loop runs a call;
    // later passes find no port, so no tick reaches the layers freed below.
    PortLoop_Call(sys->loop.load(), NoOp, nullptr);
    // Entries were detached with their devices: the layers send nothing any more while
    // they are taken down (session layer first).
    StkReg_Destroy(sys->reg);
    sys->reg = nullptr;
    Xsock_ReleaseSystem(sys);
    CloseLoop(sys);
    PortBus_Deinit(sys->bus);
    sys->bus = nullptr;
  }
  delete sys;
  Xsock_ListenListDestroy();
  // Last: buffers still held by upper layers are returned to regions the pool keeps.
  MemPool_Destroy();
}

int ComSys_OnPortData(PortDev *dev, const uint8_t *bytes, int count) {
  ComSys *sys = SysOfDev(dev);
  StkEntry *e = dev->stack.load();
  std::string detected;
  if (!e && sys && sys->autoDetect) {
    // A first packet may arrive in pieces: probe everything this port sent so far, and
    // hand all of it to the stack that gets bound.
    std::string pending;
    {
      std::lock_guard<std::mutex> g(sys->pendingLock);
      std::string &p = sys->pendingBytes[dev];
      p.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(count));
      if (p.size() > kPendingMax) p.erase(0, p.size() - kPendingMax);
      pending = p;
    }
    e = ComSys_DetectStack(dev, reinterpret_cast<const uint8_t *>(pending.data()), static_cast<int>(pending.size()));
    bool keep = !e && sys->pending > 0;
    std::lock_guard<std::mutex> g(sys->pendingLock);
    if (!keep) sys->pendingBytes.erase(dev);
    if (e) detected.swap(pending);
  }
  if (e) {
    ProtoLayer *framing = e->framing.load();
    if (framing && framing->recv) {
      if (!detected.empty())
        return framing->recv(framing, reinterpret_cast<const uint8_t *>(detected.data()), static_cast<int>(detected.size()));
      return framing->recv(framing, bytes, count);
    }
    LOGI(kTag, "stack is invalid on port %s.\n", dev->name);
    if (sys && sys->autoDetect) LOGI(kTag, "continue detect protocol stack...\n");
    return COMSYS_DROPPED;
  }
  if (!sys || !sys->autoDetect) {
    LOGW(kTag, "msg lost,no stack bound on port %s.\n", dev->name);
    return COMSYS_DROPPED;
  }
  LOGI(kTag, "stack is invalid on port %s.\n", dev->name);
  LOGI(kTag, "continue detect protocol stack...\n");
  return COMSYS_DROPPED;
}

StkEntry *ComSys_DetectStack(PortDev *dev, const uint8_t *bytes, int count) {
  ComSys *sys = SysOfDev(dev);
  if (!sys) return nullptr;
  if (!sys->detectCb) {
    LOGI(kTag, "do auto detect, but no detect callback found, port:%s.\n", dev->name);
    return nullptr;
  }
  int maker = PelkoFrame_Probe(bytes, count);
  if (maker == PELKO_PROBE_MATCH) {
    StkEntry *e = StkBldr_BuildPelkoSess(sys->reg, dev, STACK_OWNER_DETECT);
    if (e) {
      LOGI(kTag, "detect pelko stack bound on port %s.\n", dev->name);
      sys->pending = 0;
      sys->detectCb(dev, e);
      return e;
    }
  }
  int icap = Icap_Probe(bytes, count);
  if (icap == ICAP_PROBE_MATCH) {
    StkEntry *e = StkBldr_BuildIcapKm4410t(sys->reg, dev, STACK_OWNER_DETECT, nullptr);
    if (e) {
      LOGI(kTag, "detect icap stack bound on port %s.\n", dev->name);
      sys->pending = 0;
      sys->detectCb(dev, e);
      return e;
    }
  }
  if (icap == ICAP_PROBE_NEED_MORE || maker == PELKO_PROBE_NEED_MORE) {
    sys->pending = count;  // the caller probes every byte still pending
    LOGI(kTag, "continue detect for port %s with data size %d.\n", dev->name, sys->pending);
    return nullptr;
  }
  sys->pending = 0;
  LOGI(kTag, "detect fault icap format on port %s.\n", dev->name);
  return nullptr;
}
