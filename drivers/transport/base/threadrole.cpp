#include "transport/base/threadrole.h"

namespace {
thread_local int t_isLoop = 0;
}

void ThreadRole_SetLoopThread(int isLoop) { t_isLoop = isLoop ? 1 : 0; }
int ThreadRole_IsLoopThread() { return t_isLoop; }
