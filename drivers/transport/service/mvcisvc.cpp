/*
 * Provides the default service record, whose handler declines every message, and the service-list
 * query: a sid-87 cmd-7 request with no payload, waited for up to MVCI_SVCLIST_TIMEOUT_MS, whose
 * reply payload is copied into a pool buffer.
 */
#include "transport/service/mvcisvc.h"

#include <cstring>
#include <new>

#include "transport/base/conlog.h"
#include "transport/service/reqwait.h"

namespace {

const uint8_t kCmdServiceList = 7;

int DeclineAll(MvciSvc *, Drv211Msg *) { return MVCI_MSG_DECLINED; }

}  // namespace

MvciSvc *MvciSvc_NewDefault(Mvci *mvci, Drv211 *drv) {
  return new (std::nothrow) MvciSvc{DeclineAll, drv, nullptr, mvci};
}

void MvciSvc_Free(MvciSvc *svc) { delete svc; }

PoolBuf *MvciSvc_CopyReply(const Drv211Msg *reply) {
  PoolBuf *b = PoolBuf_Alloc(reply->length);
  // A zero-length reply yields an empty buffer without a copy.
  if (b && reply->length) memcpy(b->data, reply->data, reply->length);
  return b;
}

PoolBuf *MvciSvc_QueryList(Drv211 *drv) {
  ReqWait *req = ReqWait_Create(drv, MVCI_SID_DEVICE, kCmdServiceList, nullptr, 0);
  if (!req) {
    LOGD("MVCI_SVC", "query service list failed.\r\n");
    return nullptr;
  }
  PoolBuf *list = nullptr;
  // Only a time-out counts as a failure here; REQWAIT_OK with no reply (link lost) leaves
  // TakeResponse null and the result null.
  if (ReqWait_Wait(req, MVCI_SVCLIST_TIMEOUT_MS) == REQWAIT_ERR_TIMEOUT) {
    LOGD("MVCI_SVC", "timeout\r\n");
  } else {
    Drv211Msg *reply = ReqWait_TakeResponse(req);
    if (reply) {
      list = MvciSvc_CopyReply(reply);
      Drv211_FreeMsg(reply);
    }
  }
  // Called with 0, so a reply stored but not taken is freed with the request.
  ReqWait_Release(req, 0);
  return list;
}
