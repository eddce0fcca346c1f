// Running a function on a libuv loop's thread from any other thread.
//
// One async handle, created on the loop thread, plus a locked queue of call records. A
// caller queues its record, signals the handle and waits on its own condition until the
// loop thread has run the function. libuv allows only uv_async_send across threads, so no
// handle is ever initialised or closed from another thread through this.
#pragma once

#include <uv.h>

struct UvCall;

typedef int (*UvCallFn)(void *arg);

enum {
  UVCALL_NO_LOOP = -1,      // no caller record
  UVCALL_NOT_RUNNING = -2,  // the loop does not take calls (not started, stopping, closed)
  UVCALL_DEADLINE_MS = 5000,  // a queued call not begun by then is taken back
};

// On the loop thread: creates the record and its async handle; null on failure.
UvCall *UvCall_Open(uv_loop_t *loop);
// From a thread that is not the loop's: runs fn(arg) on the loop thread and returns its
// result; UVCALL_NOT_RUNNING when calls are refused, the call was failed by a shutdown, the
// loop thread had not begun it within the deadline (it is then taken back and never runs),
// or the record was opened in another process (a child of a fork, where no loop thread runs).
// A call the loop thread has begun is waited for to its end.
int UvCall_Run(UvCall *uc, UvCallFn fn, void *arg);
// The deadline of queued calls (tests); 0 restores UVCALL_DEADLINE_MS.
void UvCall_SetDeadline(int ms);
// On the loop thread: runs every queued call now.
void UvCall_RunQueued(UvCall *uc);
// Any thread: refuses further calls and fails the queued ones with UVCALL_NOT_RUNNING.
void UvCall_Shutdown(UvCall *uc);
// On the thread that runs the loop: refuses further calls and closes the async handle.
void UvCall_Close(UvCall *uc);
// Frees the record once the handle's close has completed (the loop ran after the close).
void UvCall_Free(UvCall *uc);
