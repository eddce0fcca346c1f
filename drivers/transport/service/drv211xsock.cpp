#include "transport/service/drv211xsock.h"

#include <cstdio>

#include "transport/port/portdev.h"
#include "transport/service/drv211.h"
#include "transport/stack/comsys.h"
#include "transport/stack/xsock.h"

namespace {

Xsock *Sock(void *link) { return static_cast<Xsock *>(link); }

void OnEvent(Xsock *s, int code) { Drv211_LinkEvent(s, code); }
void OnClose(Xsock *s, int reason) { Drv211_LinkClosed(s, reason); }
void OnRecv(Xsock *s, const uint8_t *bytes, int count) {
  if (count > 0) Drv211_LinkRecv(s, bytes, static_cast<size_t>(count));
}

int Connect(void *link, int listenNode) { return Xsock_Connect(Sock(link), listenNode); }
// The state bits are one atomic word: safe to read on the opener's thread. A link a write
// found gone has failed, though the loop has yet to say so.
int State(void *link) { return Xsock_IsLinkGone(Sock(link)) ? DRV211_LINK_FAILED : Xsock_GetState(Sock(link)); }
void StartRecv(void *link) { Xsock_SetRecvCallback(Sock(link), OnRecv); }
int Send(void *link, PoolBufChain *chain) { return Xsock_Send(Sock(link), chain); }
void Free(void *link, int reason) { Xsock_Free(Sock(link), reason); }
void BeginBatch(void *link) { Xsock_BeginBatch(Sock(link)); }
int EndBatch(void *link) { return Xsock_EndBatch(Sock(link)); }

bool Lead(void *link, uint64_t deadlineUs, bool (*done)(void *), void *arg) {
  return Xsock_Lead(Sock(link), deadlineUs, done, arg) == PORTDEV_LEAD_BUSY;
}

void WakeAt(void *link, uint64_t dueUs) { Xsock_TickAt(Sock(link), dueUs); }

const Drv211LinkOps kOps = {Connect, State, StartRecv, Send, Free};
const Drv211LinkBatchOps kBatchOps = {BeginBatch, EndBatch};
const Drv211LinkLeadOps kLeadOps = {Lead};
const Drv211LinkTimerOps kTimerOps = {WakeAt};

}  // namespace

int Drv211Xsock_Factory(void *comSys, int drvType, const char *name, int sockOpt, Drv211Link *out) {
  if (!comSys || !name || !out) return DRV211XSOCK_ERR_NO_SOCKET;
  Xsock *s = Xsock_RegisterDevice(static_cast<ComSys *>(comSys), XSOCK_MODE_ICAP_KM4410T, drvType, name, OnClose,
                                  OnEvent);
  if (!s) return DRV211XSOCK_ERR_NO_SOCKET;
  if (sockOpt != 0) {
    char text[16];
    snprintf(text, sizeof text, "%d", sockOpt);
    Xsock_SetOption(s, XSOCK_OPT_DRIVER, text);
  }
  out->ops = &kOps;
  out->handle = s;
  out->batch = &kBatchOps;
  out->lead = &kLeadOps;
  out->timer = &kTimerOps;
  return DRV211XSOCK_OK;
}

void Drv211Xsock_Install(ComSys *comSys) {
  if (!comSys) return;
  ComSys_SetTickHook(comSys, Drv211_Tick);
  // In a child of a fork the parent's system may still be installed (nothing tore it down
  // here): links of this process go to this process's system.
  if (!Drv211_ReplaceLinkFactory(nullptr, Drv211Xsock_Factory, comSys))
    Drv211_ReplaceLinkFactory(Drv211Xsock_Factory, Drv211Xsock_Factory, comSys);
}

void Drv211Xsock_Remove() { Drv211_ReplaceLinkFactory(Drv211Xsock_Factory, nullptr, nullptr); }
