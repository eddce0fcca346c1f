#include "transport/port/uvcall.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "transport/base/conlog.h"
#include "transport/base/procid.h"

namespace {

std::atomic<int> g_deadlineMs{UVCALL_DEADLINE_MS};

// Lives on the caller's stack. The loop thread sets done under the record's lock and
// notifies after releasing it (so the woken caller does not block on the lock at once);
// released tells the caller that the loop thread no longer touches the record, which the
// caller waits for before its stack frame goes.
struct CallRec {
  UvCallFn fn;
  void *arg;
  int result = 0;
  bool done = false;
  std::atomic<bool> released{false};
  std::mutex m;
  std::condition_variable cv;
};

void Complete(CallRec *rec, int result) {
  {
    std::lock_guard<std::mutex> g(rec->m);
    rec->result = result;
    rec->done = true;
  }
  rec->cv.notify_all();
  rec->released.store(true, std::memory_order_release);
}

// The caller saw done: the completing thread is at most finishing its notify.
int Finish(CallRec &rec) {
  while (!rec.released.load(std::memory_order_acquire)) std::this_thread::yield();
  return rec.result;
}

}  // namespace

struct UvCall {
  uv_async_t async;
  pid_t pid;        // the process whose thread runs the loop
  std::mutex lock;  // guards accepting and queue
  bool accepting = true;
  std::deque<CallRec *> queue;
};

static void OnAsync(uv_async_t *h) { UvCall_RunQueued(static_cast<UvCall *>(h->data)); }

UvCall *UvCall_Open(uv_loop_t *loop) {
  UvCall *uc = new (std::nothrow) UvCall();
  if (!uc) return nullptr;
  if (uv_async_init(loop, &uc->async, OnAsync) != 0) {
    delete uc;
    return nullptr;
  }
  uc->async.data = uc;
  uc->pid = ProcId_Self();
  return uc;
}

int UvCall_Run(UvCall *uc, UvCallFn fn, void *arg) {
  if (!uc) return UVCALL_NO_LOOP;
  // A child of a fork has no loop thread: the record is the parent's, its lock may have been
  // held when the process was copied, and nothing would ever run the call.
  if (uc->pid != ProcId_Self()) return UVCALL_NOT_RUNNING;
  CallRec rec;
  rec.fn = fn;
  rec.arg = arg;
  {
    std::lock_guard<std::mutex> g(uc->lock);
    if (!uc->accepting) return UVCALL_NOT_RUNNING;
    uc->queue.push_back(&rec);
    // Under the lock: the handle is closed only after accepting was cleared.
    if (uv_async_send(&uc->async) != 0) {
      uc->queue.pop_back();
      return UVCALL_NOT_RUNNING;
    }
  }
  std::unique_lock<std::mutex> g(rec.m);
  if (rec.cv.wait_for(g, std::chrono::milliseconds(g_deadlineMs.load()), [&] { return rec.done; })) {
    g.unlock();
    return Finish(rec);
  }
  g.unlock();
  {
    // Not run in time (a loop thread that is stuck or gone): the call is taken back unless
    // the loop thread has begun it.
    std::lock_guard<std::mutex> q(uc->lock);
    auto it = std::find(uc->queue.begin(), uc->queue.end(), &rec);
    if (it != uc->queue.end()) {
      uc->queue.erase(it);
      LOGW("PORT_POLL", "loop call not run within %d ms, given up.\n", g_deadlineMs.load());
      return UVCALL_NOT_RUNNING;
    }
  }
  // Running now: the function works on the caller's arguments, so its end is awaited.
  g.lock();
  rec.cv.wait(g, [&] { return rec.done; });
  g.unlock();
  return Finish(rec);
}

void UvCall_SetDeadline(int ms) { g_deadlineMs = ms > 0 ? ms : static_cast<int>(UVCALL_DEADLINE_MS); }

void UvCall_RunQueued(UvCall *uc) {
  if (!uc) return;
  for (;;) {
    CallRec *rec;
    {
      std::lock_guard<std::mutex> g(uc->lock);
      if (uc->queue.empty()) return;
      rec = uc->queue.front();
      uc->queue.pop_front();
    }
    Complete(rec, rec->fn(rec->arg));
  }
}

void UvCall_Shutdown(UvCall *uc) {
  if (!uc) return;
  std::deque<CallRec *> failed;
  {
    std::lock_guard<std::mutex> g(uc->lock);
    uc->accepting = false;
    failed.swap(uc->queue);
  }
  for (CallRec *rec : failed) Complete(rec, UVCALL_NOT_RUNNING);
}

void UvCall_Close(UvCall *uc) {
  if (!uc) return;
  UvCall_Shutdown(uc);
  if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(&uc->async)))
    uv_close(reinterpret_cast<uv_handle_t *>(&uc->async), nullptr);
}

void UvCall_Free(UvCall *uc) { delete uc; }
