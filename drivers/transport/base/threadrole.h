// Which thread am I on? The port loop's thread marks itself, so that code that must never
// block it (waiting for a VCI reply that only this thread can deliver) can refuse at once.
#pragma once

void ThreadRole_SetLoopThread(int isLoop);
int ThreadRole_IsLoopThread();

// How a loop thread runs the calls other threads queued for it. Code below the port loop
// that must wait on the loop thread (for a lock whose holder waits for this very thread)
// keeps serving them through this, without knowing the loop.
struct ThreadRoleServe {
  void (*fn)(void *arg);
  void *arg;
};
// Sets this thread's serve function (none: {nullptr, nullptr}); returns the one it replaces.
ThreadRoleServe ThreadRole_SetServe(ThreadRoleServe serve);
// Runs this thread's serve function once; nothing on a thread without one.
void ThreadRole_Serve();
