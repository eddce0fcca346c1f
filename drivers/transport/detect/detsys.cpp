/*
 * Runs device detection on a libuv loop owned by one work thread. DetSys_Create builds the record
 * and its VCI detector; DetSys_Start opens the loop and its wake-up handle and starts the thread
 * and detectors; DetSys_Poll lets each detector poll on the caller's thread; DetSys_Stop asks the
 * loop to stop and joins the thread; DetSys_Close tears everything down. One atomic state word
 * carries the active and polling bits beside the USB, UDP, list and pipe settings. Modules
 * reported online are filed in groups by their detector's id before the owner's callback runs.
 */
#include "transport/detect/detsys.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "transport/base/conlog.h"
#include "transport/detect/moddet.h"
#include "transport/detect/udpdet.h"

namespace {

const char *const kTag = "DETSYS";
// What a loop call whose result nobody reads gives.
constexpr int kNoResult = 0;

// The system whose pass runs on this thread (a close from inside it would wait for itself).
thread_local DetSys *t_polling = nullptr;

bool OnWorkThread(DetSys *ds) { return LoopCall_OnThread(&ds->loopRef); }

int StopLoop(void *arg) {
  // Posted to the loop by DetSys_Stop; it makes the running uv_run return.
  uv_stop(static_cast<uv_loop_t *>(arg));
  return kNoResult;
}

void CloseLeftHandle(uv_handle_t *h, void *) {
  if (uv_is_closing(h)) return;
  // UDP handles are closed by their driver; only other leftovers are warned about and closed bare.
  if (UdpDrv_CloseLoopHandle(h)) return;
  LOGW(kTag, "closing a handle of type %d left on the loop.\r\n", static_cast<int>(h->type));
  uv_close(h, nullptr);
}

// Only this thread runs and closes the loop: after uv_run returns it refuses further
// calls, closes what is still open, lets the close callbacks run and closes the loop.
void ThreadMain(DetSys *ds) {
  LoopCall_EnterThread(&ds->loopRef);
  ds->loopRunning.store(1);
  uv_run(&ds->loop, UV_RUN_DEFAULT);
  ds->loopRunning.store(0);
  UvCall_Close(ds->loopRef.calls.load());
  for (ModDet *md : ds->detectors) {
    if (md->udp) UdpDrv_Close(md->udp->ep);
  }
  // Whatever is still open after the UDP endpoints closed is closed here; the second uv_run runs
  // the close callbacks, which uv_loop_close needs before it can succeed.
  uv_walk(&ds->loop, CloseLeftHandle, nullptr);
  uv_run(&ds->loop, UV_RUN_DEFAULT);
  int r = uv_loop_close(&ds->loop);
  if (r != 0) LOGW(kTag, "loop close failed: %s.\r\n", uv_strerror(r));
  {
    std::lock_guard<std::mutex> g(ds->threadLock);
    // A failed close leaves loopOpen set, so Close tries again; a successful one makes the next
    // Start initialise the loop anew.
    ds->loopOpen = r != 0;
  }
  LoopCall_EnterThread(nullptr);
  LOGI(kTag, "work thread end!\r\n");
}

// Waits until the work thread has ended. One caller joins, others wait for it; the work
// thread itself does not wait.
void WaitWorker(DetSys *ds) {
  // A thread cannot join itself.
  if (OnWorkThread(ds)) return;
  std::unique_lock<std::mutex> g(ds->threadLock);
  if (ds->joining) {
    ds->threadCv.wait(g, [ds] { return !ds->joining; });
    return;
  }
  // No thread was started, or it has already been joined.
  if (!ds->threadLive) return;
  ds->joining = true;
  // The thread is moved out and joined with the lock released; other callers meanwhile wait on
  // joining through threadCv.
  std::thread t = std::move(ds->thread);
  g.unlock();
  t.join();
  g.lock();
  ds->threadLive = false;
  ds->joining = false;
  ds->threadCv.notify_all();
}

void WaitPollIdle(DetSys *ds) {
  std::unique_lock<std::mutex> g(ds->pollLock);
  ds->pollIdle.wait(g, [ds] { return (ds->state.load() & DETSYS_POLLING) == 0; });
}

DetGroup *GroupOf(DetSys *ds, uint32_t id, bool create) {
  for (auto &grp : ds->groups) {
    if (grp->id == id) return grp.get();
  }
  if (!create) return nullptr;
  // Called under groupLock: ids are searched linearly and a missing group is made only when create
  // is set.
  std::unique_ptr<DetGroup> grp(new (std::nothrow) DetGroup());
  if (!grp) return nullptr;
  grp->id = id;
  ds->groups.push_back(std::move(grp));
  return ds->groups.back().get();
}

}  // namespace

DetSys *DetSys_Create(void *owner, DetSysOnlineCb onlineCb, DetSysIfChangeCb ifChangeCb, DetSysCloseCb closeCb,
                      int usb, int udp, int pipe) {
  DetSys *ds = new (std::nothrow) DetSys();
  if (!ds) return nullptr;
  ds->owner = owner;
  ds->onlineCb = onlineCb;
  ds->ifChangeCb = ifChangeCb;
  ds->closeCb = closeCb;
  if (uv_loop_init(&ds->loop) != 0) {
    LOGE(kTag, "loop init failed.\r\n");
    delete ds;
    return nullptr;
  }
  ds->loopOpen = true;
  ds->loopRef.loop = &ds->loop;
  // Settings are packed beside the flag bits: usb 1, udp 1, pipe 0 give 0x1100; usb and udp keep
  // their low four bits, pipe its low eight.
  ds->state.store((static_cast<uint32_t>(usb & 0xF) << 8) | (static_cast<uint32_t>(udp & 0xF) << 12) |
                  (static_cast<uint32_t>(pipe & 0xFF) << 24));
  uint32_t state = ds->state.load();
  ModDetHost host = {ds,
                     (state & DETSYS_PIPE) != 0,
                     (state & DETSYS_USB) != 0,
                     (state & DETSYS_LIST) != 0,
                     (state & DETSYS_UDP) != 0,
                     DetSys_GetLoop(ds),
                     DetSys_IsActive,
                     DetSys_GetNameList,
                     DetSys_OnIfChange,
                     DetSys_OnModule};
  ModDet *md = ModDet_CreateVciDetector(host);
  // Without a detector the record is still returned, and Start, Poll and Stop then drive none.
  if (md) ds->detectors.push_back(md);
  return ds;
}

void DetSys_EnableListDetect(DetSys *ds, int flag) {
  if (!ds) return;
  uint32_t s = ds->state.load();
  uint32_t byte = static_cast<uint32_t>(flag & 0xFF) << 16;
  // Clears the DETSYS_LIST bits and stores flag's low byte at bit 16, so flag 1 gives 0x10000; a
  // failed exchange reloads s and retries.
  while (!ds->state.compare_exchange_weak(s, (s & ~DETSYS_LIST) | byte)) {
  }
}

void DetSys_SetBindIp(DetSys *ds, const char *addr) {
  if (!ds) return;
  for (ModDet *md : ds->detectors) {
    if (md->id == MODDET_VCI_ID && md->udp) UdpDet_SetBindIp(md->udp, addr);
  }
}

void DetSys_AddUsbId(DetSys *ds, uint16_t vendor, uint16_t product) {
  if (!ds) return;
  for (ModDet *md : ds->detectors) ModDet_AddUsbId(md, vendor, product);
}

void DetSys_SetUdpPorts(DetSys *ds, uint16_t remotePort, uint16_t localPort) {
  if (!ds) return;
  for (ModDet *md : ds->detectors) {
    if (md->udp) UdpDet_SetPorts(md->udp, remotePort, localPort);
  }
}

void DetSys_SetNameListProvider(DetSys *ds, DetSysNameListFn fn, void *ctx) {
  if (!ds) return;
  std::lock_guard<std::mutex> g(ds->nameListLock);
  ds->nameList = fn;
  ds->nameListCtx = ctx;
}

int DetSys_Start(DetSys *ds) {
  // Starting from the work thread or from inside this system's poll would wait on itself.
  if (!ds || OnWorkThread(ds) || t_polling == ds) return DETSYS_ERR_REFUSED;
  std::lock_guard<std::mutex> life(ds->lifeLock);
  if (ds->state.load() & DETSYS_ACTIVE) return DETSYS_OK;
  WaitWorker(ds);  // a worker of an earlier start that was stopped
  {
    std::lock_guard<std::mutex> g(ds->threadLock);
    // A loop closed by the last worker is initialised again.
    if (!ds->loopOpen) {
      if (uv_loop_init(&ds->loop) != 0) {
        LOGE(kTag, "loop init failed.\r\n");
        return DETSYS_ERR_LOOP;
      }
      ds->loopOpen = true;
    }
    // The wake-up handle is made here, before the thread that runs the loop exists.
    UvCall *old = ds->loopRef.calls.exchange(nullptr);
    // The handle of an earlier start is freed before a new one is opened on the loop.
    UvCall_Free(old);
    UvCall *uc = UvCall_Open(&ds->loop);
    if (!uc) {
      LOGE(kTag, "wake-up handle failed.\r\n");
      return DETSYS_ERR_LOOP;
    }
    ds->loopRef.calls.store(uc);
    // Sets bit 0, the active bit that is cleared again below if no thread starts.
    ds->state.fetch_or(1);
    try {
      ds->thread = std::thread(ThreadMain, ds);
    } catch (const std::system_error &) {
      LOGE(kTag, "work thread not started.\r\n");
      ds->state.fetch_and(~static_cast<uint32_t>(DETSYS_ACTIVE));
      UvCall_Close(uc);
      // One pass lets the wake-up handle's close finish, since no thread runs the loop.
      uv_run(&ds->loop, UV_RUN_NOWAIT);
      return DETSYS_ERR_THREAD;
    }
    ds->threadLive = true;
  }
  // Detectors start after threadLock is released, with lifeLock still held.
  for (ModDet *md : ds->detectors) ModDet_Start(md);
  return DETSYS_OK;
}

void DetSys_Poll(DetSys *ds) {
  if (!ds) return;
  uint32_t s = ds->state.load();
  do {
    if (!(s & DETSYS_ACTIVE) || (s & DETSYS_POLLING)) return;
  } while (!ds->state.compare_exchange_weak(s, s | 0x10));
  DetSys *outer = t_polling;
  // The previous mark is restored afterwards, so a nested poll of another system keeps its own.
  t_polling = ds;
  for (ModDet *md : ds->detectors) {
    // A stop from a callback ends the pass early.
    if (!DetSys_IsActive(ds)) break;
    ModDet_Poll(md);
  }
  t_polling = outer;
  {
    std::lock_guard<std::mutex> g(ds->pollLock);
    // Cleared under pollLock, where WaitPollIdle checks the bit, so its wait cannot miss the
    // notification.
    ds->state.fetch_and(~static_cast<uint32_t>(DETSYS_POLLING));
  }
  ds->pollIdle.notify_all();
}

void DetSys_Stop(DetSys *ds) {
  if (!ds) return;
  uint32_t s = ds->state.load();
  do {
    if (!(s & DETSYS_ACTIVE)) return;
  } while (!ds->state.compare_exchange_weak(s, s & ~static_cast<uint32_t>(DETSYS_ACTIVE)));
  for (ModDet *md : ds->detectors) ModDet_Stop(md);
  // Only asks the loop to stop: the work thread closes its handles and the loop itself.
  bool running = ds->loopRunning.load() != 0;
  LoopCall_Post(&ds->loopRef, StopLoop, &ds->loop);
  if (running)
    LOGD(kTag, "detsys loop closed,join thread end....\r\n");
  else
    LOGD(kTag, "detsys loop closed directly....\r\n");
  WaitWorker(ds);
}

void DetSys_Close(DetSys *ds) {
  if (!ds) return;
  if (OnWorkThread(ds) || t_polling == ds) {
    LOGE(kTag, "close from inside a detection callback refused.\r\n");
    return;
  }
  // The owner's close callback runs at most once, before anything is torn down.
  if (ds->closeCb && !ds->closeCalled.exchange(true)) ds->closeCb(ds);
  {
    // Released before the record is freed.
    std::lock_guard<std::mutex> life(ds->lifeLock);
    DetSys_Stop(ds);
    // A poll under way on another thread finishes before its detectors are destroyed.
    WaitPollIdle(ds);
    // A stop made on the work thread did not wait for it.
    WaitWorker(ds);
    {
      std::lock_guard<std::mutex> g(ds->threadLock);
      // Still open when no worker ran or its close failed; given one pass and closed here.
      if (ds->loopOpen) {
        uv_run(&ds->loop, UV_RUN_NOWAIT);
        uv_loop_close(&ds->loop);
        ds->loopOpen = false;
      }
    }
    // Detectors are destroyed only after the work thread has ended and the loop is closed.
    for (ModDet *md : ds->detectors) ModDet_Destroy(md);
    ds->detectors.clear();
    UvCall_Free(ds->loopRef.calls.exchange(nullptr));
    ds->groups.clear();
  }
  delete ds;
}

uint32_t DetSys_GetState(const DetSys *ds) { return ds ? ds->state.load() : 0; }

int DetSys_IsActive(const DetSys *ds) { return ds && (ds->state.load() & DETSYS_ACTIVE) != 0; }

void *DetSys_GetOwner(const DetSys *ds) { return ds ? ds->owner : nullptr; }

DetIface *DetSys_GetFirstModule(DetModule *module) {
  if (!module) return nullptr;
  std::lock_guard<std::mutex> g(module->lock);
  return module->ifaces.empty() ? nullptr : module->ifaces.front().get();
}

uint32_t DetSys_GetModuleType(const DetIface *iface) {
  DetGroup *grp = iface && iface->module ? iface->module->group.load() : nullptr;
  // MODDET_NO_ID when the interface has no module or the module is not filed in a group.
  if (!grp) return MODDET_NO_ID;
  return grp->id;
}

LoopRef *DetSys_GetLoop(DetSys *ds) { return ds ? &ds->loopRef : nullptr; }

int DetSys_GetNameList(DetSys *ds, std::vector<std::string> *names) {
  if (!ds || !names) return SUBDET_ERR_NO_NAMES;
  DetSysNameListFn fn;
  void *ctx;
  {
    std::lock_guard<std::mutex> g(ds->nameListLock);
    fn = ds->nameList;
    ctx = ds->nameListCtx;
  }
  // The provider is copied under nameListLock and called without it; only its DETSYS_OK counts as
  // a list.
  return fn && fn(ds, ctx, names) == DETSYS_OK ? SUBDET_OK : SUBDET_ERR_NO_NAMES;
}

void DetSys_OnModule(ModDet *md, DetModule *module, int event) {
  if (!md || !md->sys || !module) return;
  DetSys *ds = md->sys;
  {
    std::lock_guard<std::mutex> g(ds->groupLock);
    // An online module is pointed at its detector's group and appended to it; any other event
    // takes it out of the group it points at and leaves that pointer as it was.
    if (event == DET_MODULE_ONLINE) {
      DetGroup *grp = GroupOf(ds, md->id, true);
      if (!grp) return;
      module->group.store(grp);
      std::lock_guard<std::mutex> gg(grp->lock);
      grp->modules.push_back(module);
    } else {
      DetGroup *grp = module->group.load();
      if (grp) {
        std::lock_guard<std::mutex> gg(grp->lock);
        auto it = std::find(grp->modules.begin(), grp->modules.end(), module);
        if (it != grp->modules.end()) grp->modules.erase(it);
      }
    }
  }
  // The owner's callback runs after both locks are released.
  if (ds->onlineCb) ds->onlineCb(ds, module, event);
}

void DetSys_OnIfChange(ModDet *md, DetIface *iface, int flag) {
  if (!md || !md->sys || !iface) return;
  DetSys *ds = md->sys;
  if (ds->ifChangeCb) ds->ifChangeCb(ds, iface->module, iface, flag);
}
