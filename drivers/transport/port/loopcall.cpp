/*
 * Runs a function on the thread of a loop. Each loop thread marks itself with LoopCall_EnterThread
 * in a thread-local, and calls from that thread run directly, since waiting on itself could never
 * finish. Calls from other threads go through the loop's UvCall, and its failures are mapped to
 * LOOPCALL_FAILED.
 */
#include "transport/port/loopcall.h"

namespace {
// Each thread serves at most one loop.
thread_local const LoopRef *t_loopRef = nullptr;
}  // namespace

void LoopCall_EnterThread(const LoopRef *ref) { t_loopRef = ref; }

bool LoopCall_OnThread(const LoopRef *ref) { return ref && t_loopRef == ref; }

int LoopCall_Run(LoopRef *ref, LoopCallFn fn, void *arg) {
  if (!ref || !ref->loop || !fn) return LOOPCALL_NO_LOOP;
  if (LoopCall_OnThread(ref)) return fn(arg);
  // Read with acquire ordering, because the UvCall is published through an atomic pointer.
  UvCall *uc = ref->calls.load(std::memory_order_acquire);
  // Nothing would ever run a queued call: answer now instead of waiting for ever.
  if (!uc) return LOOPCALL_NO_LOOP;
  int r = UvCall_Run(uc, fn, arg);
  // Any other result is fn's own.
  return r == UVCALL_NOT_RUNNING || r == UVCALL_NO_LOOP ? LOOPCALL_FAILED : r;
}

namespace {
struct PostRec {
  LoopCallFn fn;
  void *arg;
};
int RunPosted(void *p) {
  PostRec *rec = static_cast<PostRec *>(p);
  rec->fn(rec->arg);
  return LOOPCALL_OK;
}
}  // namespace

int LoopCall_Post(LoopRef *ref, LoopCallFn fn, void *arg) {
  if (!fn) return LOOPCALL_NO_LOOP;
  // rec lives on this stack, so the call must have run before LoopCall_Run returns. fn's own
  // result is dropped, and LOOPCALL_OK comes back when it ran.
  PostRec rec{fn, arg};
  return LoopCall_Run(ref, RunPosted, &rec);
}
