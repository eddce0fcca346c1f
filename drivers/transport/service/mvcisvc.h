// Service records of the MVCI service layer (mvci.h): the VCI lists the services it offers,
// and each listed service that receives unsolicited messages gets a record whose handler
// takes the messages of its sid.
#pragma once

#include "transport/base/poolbuf.h"
#include "transport/service/drv211.h"

enum {
  MVCI_SID_DEVICE = 87,
  MVCI_SID_LINK = 89,
  MVCI_SID_SETUP = 90,
  MVCI_SID_CHANNEL = 93,
  MVCI_SID_EVT96 = 96,
  MVCI_SID_EVT98 = 98,
  MVCI_CMD_EVENT = 255,  // cmd of the event services' unsolicited messages
  MVCI_SVCLIST_TIMEOUT_MS = 80,
};

struct Mvci;
struct MvciSvc;

// What a service handler (and the driver's hook) says of a message.
enum { MVCI_MSG_DECLINED = 0, MVCI_MSG_CONSUMED = 1 };

// MVCI_MSG_CONSUMED, or MVCI_MSG_DECLINED to pass the message on.
typedef int (*MvciSvcHandler)(MvciSvc *svc, Drv211Msg *msg);

struct MvciSvc {
  MvciSvcHandler handler;
  Drv211 *drv;  // the driver the service listens on
  void *priv;   // service specific, may be null
  Mvci *mvci;   // passed to handlers' callbacks as their owner context
};

// The sid-87 record: its handler declines every message.
MvciSvc *MvciSvc_NewDefault(Mvci *mvci, Drv211 *drv);
void MvciSvc_Free(MvciSvc *svc);
// A copy of a reply's payload in a pool buffer, or null when none is free.
PoolBuf *MvciSvc_CopyReply(const Drv211Msg *reply);
// The VCI's service list (sid 87 cmd 7, 80 ms) in a pool buffer, or null.
PoolBuf *MvciSvc_QueryList(Drv211 *drv);
