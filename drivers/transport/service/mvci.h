// MVCI service layer: the request/reply engine of every VCI command, and the routing of
// unsolicited VCI messages to the service object of their sid.
//
// A request is (sid, cmd, payload); the reply is the next message with the same sid and
// cmd. Result byte of a reply: data[1] when longer than 1 byte, data[0] for one byte, 255
// for an empty or missing reply and for every local failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "transport/base/poolbuf.h"
#include "transport/service/drv211.h"
#include "transport/service/mvcisvc.h"

enum {
  MVCI_RESULT_OK = 0,      // result byte of success
  MVCI_RESULT_NONE = 255,  // result byte of no reply, or of a local failure
  MVCI_TIMEOUT_MS = 16000,
};

struct Mvci {
  uint32_t owner;     // the value its owner gave at creation; kept, not used here
  Drv211 *drv;        // not owned
  MvciSvc *device;    // sid 87, the device services
  MvciSvc *chan;      // sid 93, or null when the VCI did not list it
  MvciSvc *evt96;
  MvciSvc *evt98;
  // Last battery voltage read on this device (VciCmd_ReadVbatt).
  std::mutex vbattLock;
  uint32_t vbatt;
};

// Null for a null driver, or when the VCI does not send its service list within 80 ms
// (the driver is then left as it was). Hooks into the driver: unclaimed messages of the
// listed services go to their handlers, the rest to the driver's own callbacks.
Mvci *Mvci_Create(uint32_t owner, Drv211 *drv);
// Unhooks from the driver and frees the services; returns when no handler runs any more.
// Call it before closing the driver; the driver stays open.
void Mvci_Destroy(Mvci *mvci);

// The driver's hook functions.
int Mvci_OnDriverMsg(void *mvci, Drv211 *drv, Drv211Msg *msg);
void Mvci_OnDriverEvent(void *mvci, Drv211 *drv);

// Free the reply with Drv211_FreeMsg. A time-out below 1 ms means 16000 ms.
Drv211Msg *mvci_svc_reqresp(Drv211 *drv, uint8_t sid, uint8_t cmd, const uint8_t *payload, size_t length);
Drv211Msg *mvci_svc_reqresp_timeout(Drv211 *drv, uint8_t sid, uint8_t cmd, const uint8_t *payload, size_t length,
                                    int timeoutMs);
int mvci_svc_reqresp_result(Drv211 *drv, uint8_t sid, uint8_t cmd, const uint8_t *payload, size_t length);
// The chain stays the caller's.
int mvci_svc_reqresp_buf(Drv211 *drv, uint8_t sid, uint8_t cmd, const PoolBufChain *chain);

// Result byte of a reply (255 for null or empty).
int Mvci_ResultByte(const Drv211Msg *reply);

// Firmware version reply data in a pool buffer (release it), or null when there was no
// reply or it was empty. Readers check the length before reading fields.
PoolBuf *Mvci_ReadVersion(Mvci *mvci);
