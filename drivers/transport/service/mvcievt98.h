// Event service sid 98: one listener list; events whose data byte 0 is 0 reach it.
#pragma once

#include "transport/base/poolbuf.h"
#include "transport/service/mvcievt.h"

// (the Mvci, 0, the event bytes after byte 0, ctx); the buffer lives for the call.
typedef void (*MvciEvt98Fn)(void *owner, int code, PoolBuf *buf, void *ctx);

MvciSvc *MvciEvt98_Create(Mvci *mvci, Drv211 *drv);
void MvciEvt98_Destroy(MvciSvc *svc);
int MvciEvt98_OnMsg(MvciSvc *svc, Drv211Msg *msg);
// MvciEvtResult. Removing returns when no call of the listener runs on another thread.
int MvciEvt98_AddListener(MvciSvc *svc, MvciEvt98Fn fn, void *ctx);
void MvciEvt98_RemoveListener(MvciSvc *svc, MvciEvt98Fn fn, void *ctx);
