#include "transport/service/reqwait.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "transport/base/conlog.h"
#include "transport/service/drv211_int.h"
#include "transport/base/threadrole.h"

namespace {

// The communication system in which drivers create their links (ReqWait_GlobalInit).
std::mutex g_globalLock;
ComSys *g_comSys = nullptr;

// The tear-down this thread runs (ReqWaitTeardown): its depth and the end of its one time-out.
thread_local int t_teardownDepth = 0;
thread_local std::chrono::steady_clock::time_point t_teardownEnd;

// A waiting caller that found another reader at its link looks again after this long.
constexpr std::chrono::milliseconds kWaitSlice{4};

ReqWait *Queue(Drv211 *drv, uint8_t sid, uint8_t fid) {
  std::shared_ptr<ReqWait> own(new (std::nothrow) ReqWait);
  ReqWait *r = own.get();
  if (!r) return nullptr;
  r->self = std::move(own);
  r->drv = drv->shared_from_this();
  r->sid = sid;
  r->fid = fid;
  std::lock_guard<std::mutex> g(drv->pendLock);
  // A closed driver or a lost link answers nobody: refuse instead of letting the caller
  // wait out its time-out.
  if (drv->state == DRV211_CLOSED || !drv->linkUp) {
    r->self.reset();
    return nullptr;
  }
  // Queued before the send, so a reply that overtakes the send's return still finds it.
  List_Append(drv->pending, r);
  return r;
}

void Unqueue(ReqWait *r) {
  std::lock_guard<std::mutex> g(r->drv->pendLock);
  List_Remove(r->drv->pending, r);
}

// What ends a caller's wait: the reply, the end of the request, or a flow-control unit
// since seen. Called with req->lock held.
bool WaitOver(const ReqWait *req, uint32_t seen) { return req->resp || req->ended || req->flowGen != seen; }

struct LeadCheck {
  ReqWait *req;
  uint32_t seen;
};

// The waiting caller's own condition, looked at by the link it reads.
bool LeadDone(void *arg) {
  LeadCheck *c = static_cast<LeadCheck *>(arg);
  std::lock_guard<std::mutex> g(c->req->lock);
  return WaitOver(c->req, c->seen);
}

}  // namespace

void ReqWait_GlobalInit(ComSys *comSys) {
  {
    std::lock_guard<std::mutex> g(g_globalLock);
    g_comSys = comSys;
  }
  Drv211_SetAsideInherited();
}

ComSys *ReqWait_GetGlobal() {
  std::lock_guard<std::mutex> g(g_globalLock);
  return g_comSys;
}

void ReqWait_GlobalTeardown() {
  {
    std::lock_guard<std::mutex> g(g_globalLock);
    g_comSys = nullptr;
  }
  Drv211_CloseAll();
}

ReqWait *ReqWait_Create(Drv211 *drv, uint8_t sid, uint8_t fid, const uint8_t *data, size_t length) {
  if (!drv || length > DRV211_MAX_MSG) return nullptr;
  ReqWait *r = Queue(drv, sid, fid);
  if (!r) return nullptr;
  if (Drv211_Send(drv, r, sid, fid, data, length) != DRV211_OK) {
    ReqWait_Release(r, 0);
    return nullptr;
  }
  return r;
}

ReqWait *ReqWait_CreateFromBuf(Drv211 *drv, uint8_t sid, uint8_t fid, const PoolBufChain *chain) {
  if (!drv || PoolBufChain_TotalLength(chain) > DRV211_MAX_MSG) return nullptr;
  ReqWait *r = Queue(drv, sid, fid);
  if (!r) return nullptr;
  if (Drv211_SendBuf(drv, r, sid, fid, chain) != DRV211_OK) {
    ReqWait_Release(r, 0);
    return nullptr;
  }
  return r;
}

int ReqWait_Wait(ReqWait *req, int timeoutMs) {
  if (!req) return REQWAIT_ERR_NO_REQUEST;
  if (timeoutMs <= 0) return REQWAIT_OK;
  if (ThreadRole_IsLoopThread()) {
    // Replies are delivered by this very thread: waiting here could only time out.
    LOGE(DRV211_TAG, "request[sid:%d,fid:%d] can not wait for its reply on the port loop thread.\n", req->sid,
         req->fid);
    return REQWAIT_ERR_TIMEOUT;
  }
  using Clock = std::chrono::steady_clock;
  const auto span = std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> g(req->lock);
  if (t_teardownDepth > 0 && !req->resp && !req->ended && Drv211_IsUnanswered(req->drv.get())) {
    // The VCI left a request unanswered: the rest of a disconnect or close is sent without
    // waiting for replies that will not come.
    LOGD(DRV211_TAG, "request[sid:%d,fid:%d] sent without waiting: the vci left a request unanswered.\n",
         req->sid, req->fid);
    return REQWAIT_ERR_TIMEOUT;
  }
  // A tear-down as a whole waits at most one time-out, flow-control restarts included.
  auto cap = [](Clock::time_point t) { return t_teardownDepth > 0 ? std::min(t, t_teardownEnd) : t; };
  auto deadline = cap(Clock::now() + span);
  uint32_t seen = req->flowGen;
  for (;;) {
    auto pred = [req, seen] { return WaitOver(req, seen); };
    // While no other reader is active this caller reads the link itself, so its reply is
    // not handed over from the loop thread; otherwise (or when that ends early) it waits
    // for whoever reads to store the reply. Another reader at the link only for a moment (the
    // loop taking the session's acknowledgement, say) leaves it to this caller again at the
    // next wait slice. After a read that saw the condition or reached the deadline the wait
    // below returns at once.
    if (!pred()) {
      LeadCheck check{req, seen};
      // Time_MonoUs counts the same clock in microseconds.
      auto deadlineUs = std::chrono::ceil<std::chrono::microseconds>(deadline.time_since_epoch()).count();
      for (;;) {
        g.unlock();
        bool later = Drv211_Lead(req->drv.get(), static_cast<uint64_t>(deadlineUs), LeadDone, &check);
        g.lock();
        if (!later || pred()) break;
        if (req->cond.wait_until(g, std::min(deadline, Clock::now() + kWaitSlice), pred)) break;
        if (Clock::now() >= deadline) break;
      }
    }
    bool woken = req->cond.wait_until(g, deadline, pred);
    if (req->resp || req->ended) return REQWAIT_OK;
    if (!woken) break;
    // The VCI is still working on it: the full time-out starts again.
    seen = req->flowGen;
    deadline = cap(Clock::now() + span);
  }
  g.unlock();
  Drv211_NoteTimeout(req->drv.get());
  // Replies carry no transaction id: a reply that comes after this will be taken by the
  // next request with the same ids.
  LOGD(DRV211_TAG, "request[sid:%d,fid:%d] timed out after %d ms; a late reply goes to the next such request.\n",
       req->sid, req->fid, timeoutMs);
  return REQWAIT_ERR_TIMEOUT;
}

Drv211Msg *ReqWait_TakeResponse(ReqWait *req) {
  if (!req) return nullptr;
  std::lock_guard<std::mutex> g(req->lock);
  Drv211Msg *m = req->resp;
  req->resp = nullptr;
  return m;
}

void ReqWait_Release(ReqWait *req, int taken) {
  if (!req) return;
  req->taken = taken;
  Unqueue(req);
  // A reply the caller did not take goes with the request, whatever taken says.
  Drv211Msg *resp;
  {
    std::lock_guard<std::mutex> g(req->lock);
    resp = req->resp;
    req->resp = nullptr;
  }
  Drv211_FreeMsg(resp);
  // Freed here, or by a waker that is still notifying.
  std::shared_ptr<ReqWait> last = std::move(req->self);
}

ReqWaitTeardown::ReqWaitTeardown(int timeoutMs) {
  if (t_teardownDepth++ == 0)
    t_teardownEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

ReqWaitTeardown::~ReqWaitTeardown() { t_teardownDepth--; }
