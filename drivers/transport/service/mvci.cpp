/*
 * Wraps each VCI command in a reply waiter and builds the per-device service object.
 * mvci_svc_reqresp_timeout creates a waiter that sends the request, waits on it, then takes the
 * reply out of it before releasing it. The other request forms reduce that reply to its result
 * byte. Mvci_Create needs the device record first, since only with it does it ask the VCI for its
 * service list; it then creates one record per listed sid and only then installs Mvci_OnDriverMsg,
 * which routes each unclaimed message to the record of its sid.
 */
#include "transport/service/mvci.h"

#include <new>
#include <string>

#include "transport/base/conlog.h"
#include "transport/service/mvcichan.h"
#include "transport/service/mvcievt96.h"
#include "transport/service/mvcievt98.h"
#include "transport/service/reqwait.h"

namespace {

void FreeRecords(Mvci *m) {
  MvciSvc_Free(m->device);
  MvciChan_Destroy(m->chan);
  MvciEvt96_Destroy(m->evt96);
  MvciEvt98_Destroy(m->evt98);
  m->device = m->chan = m->evt96 = m->evt98 = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Request/reply

Drv211Msg *mvci_svc_reqresp_timeout(Drv211 *drv, uint8_t sid, uint8_t cmd, const uint8_t *payload, size_t length,
                                    int timeoutMs) {
  // Zero or any negative value, such as -5, becomes 16000 ms.
  if (timeoutMs < 1) timeoutMs = MVCI_TIMEOUT_MS;
  ReqWait *req = ReqWait_Create(drv, sid, cmd, payload, length);
  if (!req) {
    LOGD("MVCI_BASE", "request failed.\r\n");
    return nullptr;
  }
  // Only a time-out is handled here; any other wait result goes on to take the reply.
  if (ReqWait_Wait(req, timeoutMs) == REQWAIT_ERR_TIMEOUT) {
    LOGW("MVCI_BASE", "request timeout.\r\n");
    LOGW("MVCI_BASE", "%s,%d send sid=%d,cmd=%d,millisec=%d\n", "mvci_svc_reqresp_timeout", 69, sid, cmd, timeoutMs);
    std::string dump;
    // "%02X " writes three characters plus the terminator, so four bytes fit exactly; 0x0A dumps
    // as "0A ".
    char hex[4];
    for (size_t i = 0; i < length; i++) {
      snprintf(hex, sizeof hex, "%02X ", payload[i]);
      dump += hex;
    }
    dump += "\n";
    LOGW("MVCI_BASE", "%s", dump.c_str());
    ReqWait_Release(req, 0);
    return nullptr;
  }
  // The reply is taken out of the waiter before the waiter is released.
  Drv211Msg *reply = ReqWait_TakeResponse(req);
  ReqWait_Release(req, 1);
  return reply;
}

Drv211Msg *mvci_svc_reqresp(Drv211 *drv, uint8_t sid, uint8_t cmd, const uint8_t *payload, size_t length) {
  return mvci_svc_reqresp_timeout(drv, sid, cmd, payload, length, MVCI_TIMEOUT_MS);
}

int Mvci_ResultByte(const Drv211Msg *reply) {
  if (!reply || reply->length == 0 || !reply->data) return MVCI_RESULT_NONE;
  // A reply {0x07, 0x00} gives 0 from data[1]; a one-byte reply {0x03} gives 3.
  return reply->length > 1 ? reply->data[1] : reply->data[0];
}

int mvci_svc_reqresp_result(Drv211 *drv, uint8_t sid, uint8_t cmd, const uint8_t *payload, size_t length) {
  Drv211Msg *reply = mvci_svc_reqresp(drv, sid, cmd, payload, length);
  // A null reply from a failed request or a time-out reaches Mvci_ResultByte and yields 255.
  int r = Mvci_ResultByte(reply);
  Drv211_FreeMsg(reply);
  return r;
}

int mvci_svc_reqresp_buf(Drv211 *drv, uint8_t sid, uint8_t cmd, const PoolBufChain *chain) {
  ReqWait *req = ReqWait_CreateFromBuf(drv, sid, cmd, chain);
  if (!req) {
    LOGD("MVCI_BASE", "request failed.\r\n");
    return MVCI_RESULT_NONE;
  }
  if (ReqWait_Wait(req, MVCI_TIMEOUT_MS) == REQWAIT_ERR_TIMEOUT) {
    LOGW("MVCI_BASE", "request timeout.\r\n");
    ReqWait_Release(req, 0);
    return MVCI_RESULT_NONE;
  }
  Drv211Msg *reply = ReqWait_TakeResponse(req);
  ReqWait_Release(req, 1);
  // The result is read from the reply after the waiter is gone, so it depends only on the taken
  // message.
  int r = Mvci_ResultByte(reply);
  Drv211_FreeMsg(reply);
  return r;
}

// ---------------------------------------------------------------------------------------
// The service object

Mvci *Mvci_Create(uint32_t owner, Drv211 *drv) {
  if (!drv) return nullptr;
  Mvci *m = new (std::nothrow) Mvci;
  if (!m) return nullptr;
  m->owner = owner;
  m->drv = drv;
  m->vbatt = 0;
  // FreeRecords destroys all four records, so these must be null before any failure path can reach
  // it.
  m->chan = m->evt96 = m->evt98 = nullptr;
  m->device = MvciSvc_NewDefault(m, drv);

  // Without a device record no list is asked for, and the same failure path is taken.
  PoolBuf *list = m->device ? MvciSvc_QueryList(drv) : nullptr;
  if (!list) {
    LOGD("MVCI", "no svc list items.\r\n");
    FreeRecords(m);
    delete m;
    return nullptr;
  }
  bool ok = true;
  // ok short-circuits: after one creation fails, the later ones are skipped. A list {87, 93, 93,
  // 96} creates chan once and evt96 once; 87 creates nothing here.
  for (uint32_t i = 0; i < list->length; i++) {
    // A repeated id must not create its record twice.
    switch (list->data[i]) {
      case MVCI_SID_CHANNEL:
        if (!m->chan) ok = ok && (m->chan = MvciChan_Create(m, drv)) != nullptr;
        break;
      case MVCI_SID_EVT96:
        if (!m->evt96) ok = ok && (m->evt96 = MvciEvt96_Create(m, drv)) != nullptr;
        break;
      case MVCI_SID_EVT98:
        if (!m->evt98) ok = ok && (m->evt98 = MvciEvt98_Create(m, drv)) != nullptr;
        break;
      default:
        break;  // 90 is served without an object; unknown ids create nothing
    }
  }
  // The list is released whether or not every record was created.
  PoolBuf_Release(list);
  // After a time-out the driver asks for the service list again: any live VCI answers it.
  Drv211_SetProbe(drv, MVCI_SID_DEVICE, 7);
  // Hooked only once every record exists, so handlers never see a half-built object.
  if (!ok || Drv211_SetHook(drv, Mvci_OnDriverMsg, Mvci_OnDriverEvent, m) != DRV211_OK) {
    LOGE("MVCI", "create mvci services failed.\r\n");
    FreeRecords(m);
    delete m;
    return nullptr;
  }
  return m;
}

void Mvci_Destroy(Mvci *mvci) {
  if (!mvci) return;
  // Unhooking comes before the frees so that no message can reach a record while it is destroyed.
  Drv211_ClearHook(mvci->drv);
  FreeRecords(mvci);
  delete mvci;
}

int Mvci_OnDriverMsg(void *ctx, Drv211 *drv, Drv211Msg *msg) {
  (void)drv;
  Mvci *m = static_cast<Mvci *>(ctx);
  if (!m || !msg) return MVCI_MSG_DECLINED;
  MvciSvc *svc = nullptr;
  // A sid whose record was never created leaves svc null, and the message is declined.
  switch (msg->sid) {
    case MVCI_SID_DEVICE: svc = m->device; break;
    case MVCI_SID_CHANNEL: svc = m->chan; break;
    case MVCI_SID_EVT96: svc = m->evt96; break;
    case MVCI_SID_EVT98: svc = m->evt98; break;
    default: break;
  }
  // Not consumed: the driver hands it to the device's own message callback.
  return svc && svc->handler ? svc->handler(svc, msg) : MVCI_MSG_DECLINED;
}

void Mvci_OnDriverEvent(void *ctx, Drv211 *drv) {
  // Nothing of our own to do: the driver calls the device's link callback right after.
  (void)ctx;
  (void)drv;
}

PoolBuf *Mvci_ReadVersion(Mvci *mvci) {
  if (!mvci) return nullptr;
  // Command 8 of the device service, sent with no payload.
  Drv211Msg *reply = mvci_svc_reqresp(mvci->drv, MVCI_SID_DEVICE, 8, nullptr, 0);
  PoolBuf *b = nullptr;
  // An empty or missing reply leaves b null.
  if (reply && reply->length > 0) b = MvciSvc_CopyReply(reply);
  Drv211_FreeMsg(reply);
  return b;
}
