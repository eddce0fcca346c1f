#include "transport/port/portloop.h"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <system_error>
#include <vector>

#include "transport/base/conlog.h"
#include "transport/base/list.h"
#include "transport/port/portdev.h"
#include "transport/base/threadrole.h"
#include "transport/base/time.h"
#include "transport/port/uvcall.h"

namespace {

const char *const kTag = "PORT_POLL";
const int kPassPumpedMs = 4;
const int kThreadAttempts = 10;
const int kStartWaitMs = 5000;

thread_local const PortLoop *t_loop = nullptr;
// The loop whose work this thread holds as a caller (PortLoop_EnterWork), and whether it
// ran anything meanwhile that the sleeping loop thread must look at.
thread_local PortLoop *t_work = nullptr;
thread_local bool t_workTouched = false;

struct LoopEntry {
  int fd;
  PortDev *dev;  // holds a reference
  PortLoop *loop;
  uv_poll_t *poll;
};

void DestroyEntry(ListNode *node) {
  LoopEntry *e = static_cast<LoopEntry *>(node->elem);
  PortDev_Destroy(e->dev);
  delete e;
}

LoopEntry *FindEntry(List *list, PortDev *dev) {
  for (ListNode *n = list ? list->head : nullptr; n; n = n->next) {
    LoopEntry *e = static_cast<LoopEntry *>(n->elem);
    if (e->dev == dev) return e;
  }
  return nullptr;
}

void FreeHandleCb(uv_handle_t *h) { free(h); }

int ReadAndNotify(PortLoop *pl, PortDev *dev) {
  int n = PortDev_Read(dev, pl->readBuf, PORTLOOP_READ_BUF);
  if (n > 0) PortDev_NotifyListeners(dev, pl->readBuf, n);
  return n;
}

// The pass over the pumped devices: only devices the loop cannot poll, and only while there
// is one. The list lock is held only to copy the list: the devices are read and their
// listeners run without it, so a listener may add or detach devices (a driver closing its
// port on a link-loss path does).
void Pass(uv_timer_t *timer) {
  PortLoop *pl = static_cast<PortLoop *>(timer->data);
  std::vector<PortDev *> devs;
  {
    std::lock_guard<std::mutex> g(pl->listLock);
    if (!pl->running.load()) return;
    for (ListNode *n = pl->pumped->head; n; n = n->next) devs.push_back(PortDev_Ref(static_cast<LoopEntry *>(n->elem)->dev));
  }
  for (PortDev *dev : devs) {
    bool attached;
    {
      std::lock_guard<std::mutex> g(pl->listLock);
      attached = pl->running.load() && FindEntry(pl->pumped, dev) != nullptr;
    }
    if (attached) ReadAndNotify(pl, dev);
    PortDev_Destroy(dev);
  }
  bool none;
  {
    std::lock_guard<std::mutex> g(pl->listLock);
    none = List_Count(pl->pumped) == 0;
  }
  if (none) uv_timer_stop(timer);
}

// Loop thread: the pass runs from now on, every kPassPumpedMs, until no device is pumped.
void StartPass(PortLoop *pl) {
  if (!pl->passTimer || uv_is_active(reinterpret_cast<uv_handle_t *>(pl->passTimer))) return;
  uv_timer_start(pl->passTimer, Pass, 0, static_cast<uint64_t>(kPassPumpedMs));
}

void OnTick(uv_timer_t *timer) {
  PortLoop *pl = static_cast<PortLoop *>(timer->data);
  pl->tickDueUs = 0;
  if (pl->running.load() && pl->tick) pl->tick(pl->tickArg);
}

// Loop thread: the tick timer fires at dueUs unless it is armed for an earlier time.
void ArmTick(PortLoop *pl, uint64_t dueUs) {
  if (!pl->tickTimer || !pl->running.load()) return;
  if (pl->tickDueUs != 0 && pl->tickDueUs <= dueUs) return;
  pl->tickDueUs = dueUs;
  uint64_t now = Time_MonoUs();
  uint64_t ms = dueUs > now ? (dueUs - now + 999) / 1000 : 0;
  uv_update_time(pl->loop);
  uv_timer_start(pl->tickTimer, OnTick, ms, 0);
}

void OnTickWake(uv_async_t *h) {
  PortLoop *pl = static_cast<PortLoop *>(h->data);
  uint64_t due = pl->tickAsked.exchange(0);
  if (due) ArmTick(pl, due);
}

void CloseTick(PortLoop *pl) {
  {
    std::lock_guard<std::mutex> g(pl->tickLock);
    pl->tickOpen = false;
  }
  if (pl->tickWake) {
    uv_close(reinterpret_cast<uv_handle_t *>(pl->tickWake), FreeHandleCb);
    pl->tickWake = nullptr;
  }
  if (pl->tickTimer) {
    uv_close(reinterpret_cast<uv_handle_t *>(pl->tickTimer), FreeHandleCb);
    pl->tickTimer = nullptr;
  }
  pl->tickDueUs = 0;
}

// A descriptor that reports a hang-up and nothing to read: polling it again would only spin.
bool OnlyHungUp(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN);
}

void OnPoll(uv_poll_t *h, int status, int events) {
  LoopEntry *e = static_cast<LoopEntry *>(h->data);
  if (!e) return;
  PortDev *dev = PortDev_Ref(e->dev);
  if (status < 0) {
    // libuv has stopped the handle. A hung-up serial port ends here: its driver's read
    // finds the port gone and reports it, as it would on any read.
    LOGW(kTag, "error occured when read port,code :%s\n", uv_strerror(status));
    PortDev_NotifyEventListeners(dev, e->fd, status);
    if (static_cast<LoopEntry *>(h->data) == e) ReadAndNotify(e->loop, dev);
  } else if (events & UV_READABLE) {
    // The driver's read finds a port that is gone and reports it; the entry stays until the
    // driver detaches it, but is not polled any more.
    if (ReadAndNotify(e->loop, dev) <= 0 && static_cast<LoopEntry *>(h->data) == e && OnlyHungUp(e->fd)) {
      LOGD(kTag, "port %s hung up, no longer polled.\n", dev->name);
      uv_poll_stop(h);
    }
  }
  PortDev_Destroy(dev);
}

void ClosePoll(LoopEntry *e) {
  if (!e->poll) return;
  int r = uv_poll_stop(e->poll);
  if (r != 0) LOGD(kTag, "close uv_poll failed, err %d.\n", r);
  e->poll->data = nullptr;
  uv_close(reinterpret_cast<uv_handle_t *>(e->poll), FreeHandleCb);
  e->poll = nullptr;
}

void ServeQueued(void *arg) {
  if (t_work) t_workTouched = true;
  PortLoop_RunQueuedCalls(static_cast<PortLoop *>(arg));
}

// The loop thread's passes: each runs the due callbacks under the work lock; between two
// passes the thread sleeps on the loop's descriptor without it, so that a waiting caller
// may take the work meanwhile (PortLoop_EnterWork).
void RunLoop(PortLoop *pl, uv_async_t *tickWake) {
  std::unique_lock<std::mutex> w(pl->work);
  OnTickWake(tickWake);  // ticks asked for before the thread came up
  const int backend = uv_backend_fd(pl->loop);
  for (;;) {
    int alive = uv_run(pl->loop, UV_RUN_NOWAIT);
    if (pl->stopAsked.load() || !alive) break;
    int timeout = uv_backend_timeout(pl->loop);
    if (timeout == 0) continue;
    pl->sleepUntilMs = timeout < 0 ? UINT64_MAX : uv_now(pl->loop) + static_cast<uint64_t>(timeout);
    pl->sleeping = true;
    w.unlock();
    struct pollfd p = {backend, POLLIN, 0};
    ::poll(&p, 1, timeout);
    w.lock();
    pl->sleeping = false;
  }
}

void ThreadMain(PortLoop *pl) {
  t_loop = pl;
  ThreadRole_SetLoopThread(1);
  ThreadRole_SetServe({ServeQueued, pl});
  UvCall *uc = UvCall_Open(pl->loop);
  uv_timer_t *timer = static_cast<uv_timer_t *>(calloc(1, sizeof(uv_timer_t)));
  if (timer && uv_timer_init(pl->loop, timer) != 0) {
    free(timer);
    timer = nullptr;
  }
  uv_timer_t *tickTimer = static_cast<uv_timer_t *>(calloc(1, sizeof(uv_timer_t)));
  if (tickTimer && uv_timer_init(pl->loop, tickTimer) != 0) {
    free(tickTimer);
    tickTimer = nullptr;
  }
  uv_async_t *tickWake = static_cast<uv_async_t *>(calloc(1, sizeof(uv_async_t)));
  if (tickWake && uv_async_init(pl->loop, tickWake, OnTickWake) != 0) {
    free(tickWake);
    tickWake = nullptr;
  }
  if (timer) timer->data = pl;
  if (tickTimer) tickTimer->data = pl;
  if (tickWake) tickWake->data = pl;
  bool serve;
  {
    std::lock_guard<std::mutex> g(pl->startLock);
    pl->calls = uc;
    pl->passTimer = timer;
    pl->tickTimer = tickTimer;
    pl->tickWake = tickWake;
    // running was cleared when the starter gave up waiting: do not serve behind its back.
    serve = uc && timer && tickTimer && tickWake && pl->running.load();
    if (!serve) pl->running = 0;
    pl->started = serve ? 1 : -1;
  }
  {
    std::lock_guard<std::mutex> g(pl->tickLock);
    pl->tickOpen = serve;
  }
  pl->startCv.notify_all();
  if (serve) {
    // Nothing runs periodically: the loop sleeps until a port has data, a call comes in, or
    // a deadline falls due.
    RunLoop(pl, tickWake);
  }
  ThreadRole_SetServe({nullptr, nullptr});
  ThreadRole_SetLoopThread(0);
  t_loop = nullptr;
}

// Last call on the loop thread: detach every device, refuse further calls, close the
// loop's own handles and make uv_run return.
int StopOnLoop(void *arg) {
  PortLoop *pl = static_cast<PortLoop *>(arg);
  {
    std::lock_guard<std::mutex> g(pl->listLock);
    pl->running = 0;
    for (ListNode *n = pl->polled->head; n; n = n->next) ClosePoll(static_cast<LoopEntry *>(n->elem));
    List_Clear(pl->polled);
    List_Clear(pl->pumped);
  }
  UvCall_Close(pl->calls.load());
  if (pl->passTimer) {
    uv_close(reinterpret_cast<uv_handle_t *>(pl->passTimer), FreeHandleCb);
    pl->passTimer = nullptr;
  }
  CloseTick(pl);
  pl->stopAsked = true;
  if (t_work == pl) t_workTouched = true;
  uv_stop(pl->loop);
  return PORTLOOP_OK;
}

void LogHandle(uv_handle_t *h, void *) {
  if (uv_is_closing(h)) return;
  uv_os_fd_t fd = -1;
  uv_fileno(h, &fd);
  LOGD(kTag, "this handle exists in loop:\n");
  LOGD(kTag, "handle: %p\n", static_cast<void *>(h));
  LOGD(kTag, "  type: %d\n", static_cast<int>(h->type));
  LOGD(kTag, "    fd: %d\n", static_cast<int>(fd));
  LOGD(kTag, " flags: %d\n", uv_is_active(h));
}

void CloseLeftover(uv_handle_t *h, void *) {
  if (!uv_is_closing(h)) uv_close(h, nullptr);
}

struct PollArgs {
  PortLoop *pl;
  PortDev *dev;
  int fd;
};

int AddOnLoop(void *arg) {
  PollArgs *a = static_cast<PollArgs *>(arg);
  PortLoop *pl = a->pl;
  {
    std::lock_guard<std::mutex> g(pl->listLock);
    if (!pl->running.load()) return PORTLOOP_ADD_NOT_RUNNING;
    if (FindEntry(pl->polled, a->dev) || FindEntry(pl->pumped, a->dev)) return PORTLOOP_ADD_OK;
  }
  if (!a->dev->pumped.load()) {
    uv_poll_t *poll = static_cast<uv_poll_t *>(calloc(1, sizeof(uv_poll_t)));
    if (!poll) return PORTLOOP_ADD_BAD_ARGS;
    int r = uv_poll_init(pl->loop, poll, a->fd);
    if (r == 0) {
      LoopEntry *e = new LoopEntry{a->fd, PortDev_Ref(a->dev), pl, poll};
      poll->data = e;
      uv_poll_start(poll, UV_READABLE, OnPoll);
      std::lock_guard<std::mutex> g(pl->listLock);
      List_Append(pl->polled, e);
      return PORTLOOP_ADD_OK;
    }
    free(poll);
    LOGD(kTag, "port %s can not be polled (%s), read by the pass.\n", a->dev->name, uv_strerror(r));
  }
  {
    std::lock_guard<std::mutex> g(pl->listLock);
    List_Append(pl->pumped, new LoopEntry{a->fd, PortDev_Ref(a->dev), pl, nullptr});
  }
  StartPass(pl);
  return PORTLOOP_ADD_OK;
}

void DetachNow(PortLoop *pl, PortDev *dev, bool onLoop) {
  std::lock_guard<std::mutex> g(pl->listLock);
  if (LoopEntry *e = FindEntry(pl->pumped, dev)) {
    List_Remove(pl->pumped, e);
    // The last pumped port gone: nothing is left for the pass to read.
    if (onLoop && List_Count(pl->pumped) == 0 && pl->passTimer) uv_timer_stop(pl->passTimer);
  }
  if (LoopEntry *e = FindEntry(pl->polled, dev)) {
    if (onLoop) {
      ClosePoll(e);
    } else if (e->poll) {
      e->poll->data = nullptr;  // the loop's close closes the handle
      e->poll = nullptr;
    }
    List_Remove(pl->polled, e);
  }
}

struct DetachArgs {
  PortLoop *pl;
  PortDev *dev;
};

int DetachOnLoop(void *arg) {
  DetachArgs *a = static_cast<DetachArgs *>(arg);
  DetachNow(a->pl, a->dev, true);
  return PORTLOOP_OK;
}

}  // namespace

PortLoop *PortLoop_Create() {
  PortLoop *pl = new (std::nothrow) PortLoop();
  if (!pl) return nullptr;
  pl->loop = static_cast<uv_loop_t *>(calloc(1, sizeof(uv_loop_t)));
  pl->polled = List_Create(DestroyEntry);
  pl->pumped = List_Create(DestroyEntry);
  pl->readBuf = static_cast<uint8_t *>(malloc(PORTLOOP_READ_BUF));
  if (!pl->loop || !pl->polled || !pl->pumped || !pl->readBuf || uv_loop_init(pl->loop) != 0) {
    free(pl->loop);
    List_Destroy(pl->polled);
    List_Destroy(pl->pumped);
    free(pl->readBuf);
    delete pl;
    return nullptr;
  }
  pl->running = 0;
  pl->started = 0;
  pl->calls = nullptr;
  pl->passTimer = nullptr;
  pl->threadDone = true;
  pl->tick = nullptr;
  pl->tickArg = nullptr;
  pl->tickTimer = nullptr;
  pl->tickDueUs = 0;
  pl->tickWake = nullptr;
  pl->tickAsked = 0;
  pl->tickOpen = false;
  return pl;
}

int PortLoop_StartThread(PortLoop *pl) {
  if (!pl) return PORTLOOP_START_FAILED;
  if (pl->running.load()) return PORTLOOP_OK;
  if (pl->thread.joinable()) return PORTLOOP_START_FAILED;  // stopped once: a loop does not restart
  pl->running = 1;
  pl->started = 0;
  for (int attempt = 0; attempt < kThreadAttempts; attempt++) {
    try {
      pl->thread = std::thread(ThreadMain, pl);
      break;
    } catch (const std::system_error &) {
      LOGD(kTag, "create port loop thread failed,retring...\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!pl->thread.joinable()) {
    pl->running = 0;
    return PORTLOOP_START_FAILED;
  }
  pl->threadDone = false;
  std::unique_lock<std::mutex> g(pl->startLock);
  bool up = pl->startCv.wait_for(g, std::chrono::milliseconds(kStartWaitMs), [&] { return pl->started.load() != 0; });
  if (up && pl->started.load() > 0) return PORTLOOP_OK;
  pl->running = 0;
  g.unlock();
  pl->thread.join();
  pl->threadDone = true;
  return PORTLOOP_START_FAILED;
}

bool PortLoop_IsLoopThread(const PortLoop *pl) { return pl && t_loop == pl; }

bool PortLoop_EnterWork(PortLoop *pl) {
  if (!pl || t_loop || t_work || !pl->running.load() || pl->threadDone.load()) return false;
  pl->work.lock();
  if (!pl->running.load() || pl->stopAsked.load()) {
    pl->work.unlock();
    return false;
  }
  t_work = pl;
  t_workTouched = false;
  // Refused above on any loop's thread: this thread had no loop role to keep.
  t_loop = pl;
  ThreadRole_SetLoopThread(1);
  ThreadRole_SetServe({ServeQueued, pl});
  return true;
}

void PortLoop_LeaveWork(PortLoop *pl) {
  if (!pl || t_work != pl) return;
  bool wake = t_workTouched;
  if (!wake && pl->sleeping) {
    // A timer armed or a handle closed meanwhile: due before the loop thread would look.
    int timeout = uv_backend_timeout(pl->loop);
    wake = timeout >= 0 && (pl->sleepUntilMs == UINT64_MAX || uv_now(pl->loop) + static_cast<uint64_t>(timeout) < pl->sleepUntilMs);
  }
  // With no tick asked for the tick wake-up only wakes the loop thread. The stop closes it
  // under the work lock (held here) and has woken the loop thread with its own call.
  if (wake && pl->sleeping && pl->tickWake) uv_async_send(pl->tickWake);
  ThreadRole_SetServe({nullptr, nullptr});
  ThreadRole_SetLoopThread(0);
  t_loop = nullptr;
  t_work = nullptr;
  t_workTouched = false;
  pl->work.unlock();
}

int PortLoop_Call(PortLoop *pl, int (*fn)(void *arg), void *arg) {
  if (!pl || !pl->loop) return PORTLOOP_NO_LOOP;
  if (PortLoop_IsLoopThread(pl)) {
    if (t_work == pl) t_workTouched = true;
    return fn(arg);
  }
  UvCall *uc = pl->calls.load();
  if (!pl->running.load() || !uc) return UVCALL_NOT_RUNNING;
  return UvCall_Run(uc, fn, arg);
}

void PortLoop_TickAt(PortLoop *pl, uint64_t dueUs) {
  if (!pl) return;
  if (dueUs == 0) dueUs = 1;
  if (PortLoop_IsLoopThread(pl)) {
    if (t_work == pl) t_workTouched = true;
    ArmTick(pl, dueUs);
    return;
  }
  uint64_t cur = pl->tickAsked.load();
  while ((cur == 0 || dueUs < cur) && !pl->tickAsked.compare_exchange_weak(cur, dueUs)) {
  }
  std::lock_guard<std::mutex> g(pl->tickLock);
  if (pl->tickOpen) uv_async_send(pl->tickWake);
}

void PortLoop_RunQueuedCalls(PortLoop *pl) {
  if (PortLoop_IsLoopThread(pl) && pl->calls.load()) UvCall_RunQueued(pl->calls.load());
}

int PortLoop_AddDevice(PortLoop *pl, PortDev *dev, int fd) {
  if (!pl || !dev || fd < 1) return PORTLOOP_ADD_BAD_ARGS;
  if (!pl->running.load()) return PORTLOOP_ADD_NOT_RUNNING;
  // On the loop thread: the pass and poll handles belong to it.
  PollArgs a{pl, dev, fd};
  int r = PortLoop_Call(pl, AddOnLoop, &a);
  return r < 0 ? PORTLOOP_ADD_NOT_RUNNING : r;
}

void PortLoop_DetachDevice(PortLoop *pl, PortDev *dev) {
  if (!pl || !dev) return;
  if (PortLoop_IsLoopThread(pl)) {
    DetachNow(pl, dev, true);
    return;
  }
  // Run on the loop thread, so that no pass is reading the device when this returns.
  DetachArgs a{pl, dev};
  if (PortLoop_Call(pl, DetachOnLoop, &a) < 0) DetachNow(pl, dev, pl->threadDone);
}

void PortLoop_Close(PortLoop *pl) {
  if (!pl) return;
  if (PortLoop_IsLoopThread(pl)) {
    LOGE(kTag, "port loop can not be closed from its own thread.\n");
    return;
  }
  if (pl->thread.joinable()) {
    if (PortLoop_Call(pl, StopOnLoop, pl) < 0) {
      // Stopped already (start failed): nothing runs the loop any more.
    }
    pl->thread.join();
  }
  pl->running = 0;
  pl->threadDone = true;
  {
    std::lock_guard<std::mutex> g(pl->listLock);
    for (ListNode *n = pl->polled->head; n; n = n->next) {
      LoopEntry *e = static_cast<LoopEntry *>(n->elem);
      if (e->poll) e->poll->data = nullptr;
    }
    List_Clear(pl->polled);
    List_Clear(pl->pumped);
  }
  // The thread is gone: this thread now owns the loop. Close what is left and let the
  // close callbacks run before the loop is closed.
  t_loop = pl;
  int wasLoopThread = ThreadRole_IsLoopThread();
  ThreadRole_SetLoopThread(1);
  ThreadRoleServe wasServe = ThreadRole_SetServe({ServeQueued, pl});
  if (pl->calls.load()) UvCall_Close(pl->calls.load());
  if (pl->passTimer) {
    uv_close(reinterpret_cast<uv_handle_t *>(pl->passTimer), FreeHandleCb);
    pl->passTimer = nullptr;
  }
  CloseTick(pl);
  uv_run(pl->loop, UV_RUN_NOWAIT);
  if (uv_loop_alive(pl->loop)) {
    LOGE(kTag, "loop busy.\n");
    uv_walk(pl->loop, LogHandle, nullptr);
    uv_walk(pl->loop, CloseLeftover, nullptr);
  }
  uv_run(pl->loop, UV_RUN_DEFAULT);
  bool closed = false;
  for (int i = 0; i < 10 && !closed; i++) {
    closed = uv_loop_close(pl->loop) != UV_EBUSY;
    if (closed) break;
    LOGE(kTag, "loop is busy. waiting for pending handles to close .....\n");
    uv_walk(pl->loop, CloseLeftover, nullptr);
    uv_run(pl->loop, UV_RUN_DEFAULT);
  }
  ThreadRole_SetServe(wasServe);
  ThreadRole_SetLoopThread(wasLoopThread);
  t_loop = nullptr;
  LOGI(kTag, "port loop closed.\n");
  UvCall_Free(pl->calls.load());
  List_Destroy(pl->polled);
  List_Destroy(pl->pumped);
  free(pl->readBuf);
  if (closed) free(pl->loop);  // a loop that would not close is left to its handles
  delete pl;
}

