// Reply waiters: a request is queued as pending before it is sent, its caller blocks on the
// request's own waiter, and the driver's receive path stores the reply there.
//
// One exchange: ReqWait_Create, ReqWait_Wait, on 0 ReqWait_TakeResponse, then always
// ReqWait_Release(req, 1) and Drv211_FreeMsg on the taken record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/service/drv211.h"

struct ComSys;
struct ReqWait;

// ReqWait_Wait.
enum ReqWaitResult {
  REQWAIT_OK = 0,               // a reply is there, or none will come (link lost, driver closed)
  REQWAIT_ERR_TIMEOUT = -1,     // no reply in time
  REQWAIT_ERR_NO_REQUEST = -2,  // no request
};

// Module state: keeps the communication system in which drivers create their links.
void ReqWait_GlobalInit(ComSys *comSys);
ComSys *ReqWait_GetGlobal();
// Closes every driver still open.
void ReqWait_GlobalTeardown();

// Null when the message is too long or could not be sent (nothing stays pending).
ReqWait *ReqWait_Create(Drv211 *drv, uint8_t sid, uint8_t fid, const uint8_t *data, size_t length);
ReqWait *ReqWait_CreateFromBuf(Drv211 *drv, uint8_t sid, uint8_t fid, const PoolBufChain *chain);

// REQWAIT_OK: a reply is there, or the link was lost or the driver closed (no reply then);
// REQWAIT_ERR_TIMEOUT: time-out, or called on the port loop's thread (which alone delivers
// replies); REQWAIT_ERR_NO_REQUEST. A flow-control unit from the VCI restarts the time-out.
// A time-out of 0 ms or less returns REQWAIT_OK at once.
int ReqWait_Wait(ReqWait *req, int timeoutMs);

// The reply, now owned by the caller; null when there is none.
Drv211Msg *ReqWait_TakeResponse(ReqWait *req);

// Unlinks and frees the request; taken = 0 frees an untaken reply with it.
void ReqWait_Release(ReqWait *req, int taken);

// A disconnect or close on this thread, for its lifetime: the waits of its requests end
// together within timeoutMs of its start, and once a request of a driver went unanswered
// (Drv211_IsUnanswered) its further requests are sent with no wait at all (a time-out at once).
// Nested scopes keep the outermost end.
class ReqWaitTeardown {
 public:
  explicit ReqWaitTeardown(int timeoutMs);
  ~ReqWaitTeardown();
  ReqWaitTeardown(const ReqWaitTeardown &) = delete;
  ReqWaitTeardown &operator=(const ReqWaitTeardown &) = delete;
};
