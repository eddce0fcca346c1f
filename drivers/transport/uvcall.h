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
};

// On the loop thread: creates the record and its async handle; null on failure.
UvCall *UvCall_Open(uv_loop_t *loop);
// From a thread that is not the loop's: runs fn(arg) on the loop thread and returns its
// result; UVCALL_NOT_RUNNING when calls are refused or the call was failed by a shutdown.
int UvCall_Run(UvCall *uc, UvCallFn fn, void *arg);
// On the loop thread: runs every queued call now.
void UvCall_RunQueued(UvCall *uc);
// Any thread: refuses further calls and fails the queued ones with UVCALL_NOT_RUNNING.
void UvCall_Shutdown(UvCall *uc);
// On the thread that runs the loop: refuses further calls and closes the async handle.
void UvCall_Close(UvCall *uc);
// Frees the record once the handle's close has completed (the loop ran after the close).
void UvCall_Free(UvCall *uc);
