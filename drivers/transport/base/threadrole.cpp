/*
 * Keeps per-thread role state: a loop-thread flag and a serve entry that ThreadRole_Serve calls
 * with its argument.
 */
#include "transport/base/threadrole.h"

namespace {
thread_local int t_isLoop = 0;
thread_local ThreadRoleServe t_serve = {nullptr, nullptr};
}

void ThreadRole_SetLoopThread(int isLoop) { t_isLoop = isLoop ? 1 : 0; }
int ThreadRole_IsLoopThread() { return t_isLoop; }

ThreadRoleServe ThreadRole_SetServe(ThreadRoleServe serve) {
  ThreadRoleServe old = t_serve;
  t_serve = serve;
  return old;
}

void ThreadRole_Serve() {
  ThreadRoleServe s = t_serve;
  if (s.fn) s.fn(s.arg);
}
