// Loop calls: running a function on the thread of a libuv loop from any thread.
//
// A LoopRef names the loop and the call queue (uvcall.h) that its thread drains. The thread
// that runs the loop marks itself with LoopCall_EnterThread, so a call made on that thread
// runs at once instead of queueing behind itself.
#pragma once

#include <uv.h>

#include <atomic>

#include "transport/port/uvcall.h"

struct LoopRef {
  uv_loop_t *loop;
  std::atomic<UvCall *> calls{nullptr};  // null while no thread takes calls
};

typedef int (*LoopCallFn)(void *arg);

enum {
  LOOPCALL_OK = 0,        // LoopCall_Post: the function ran
  LOOPCALL_NO_LOOP = -1,  // no loop, or nothing runs it
  LOOPCALL_FAILED = -2,   // the loop refused the call (stopping or stopped)
};

// Runs fn(arg) on the loop's thread and returns its result; the caller waits until it ran.
int LoopCall_Run(LoopRef *ref, LoopCallFn fn, void *arg);
// As LoopCall_Run, for functions whose result nobody reads: LOOPCALL_OK once it ran.
int LoopCall_Post(LoopRef *ref, LoopCallFn fn, void *arg);

// The running thread of the loop marks itself (null clears the mark).
void LoopCall_EnterThread(const LoopRef *ref);
bool LoopCall_OnThread(const LoopRef *ref);
