// Which thread am I on? The port loop's thread marks itself, so that code that must never
// block it (waiting for a VCI reply that only this thread can deliver) can refuse at once.
#pragma once

void ThreadRole_SetLoopThread(int isLoop);
int ThreadRole_IsLoopThread();
