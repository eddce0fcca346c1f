// What the segmented message driver and the reply waiters share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/service/drv211.h"
#include "transport/base/list.h"

#define DRV211_TAG "211_DRV"

enum { DRV211_OPENING = 0, DRV211_OPEN = 1, DRV211_CLOSED = 2 };
enum { DRV211_CONN_WAITING = 0, DRV211_CONN_UP = 1, DRV211_CONN_FAILED = 2 };

struct Drv211 : std::enable_shared_from_this<Drv211> {
  Drv211Link link{};
  void *ctx = nullptr;
  Drv211MsgCb msgCb = nullptr;
  Drv211LinkCb linkCb = nullptr;
  std::atomic<int> linkUp{1};
  std::atomic<int> state{DRV211_OPENING};
  std::atomic<int> closeReason{0};
  pid_t pid = 0;  // the process that opened it; a child of a fork leaves it alone

  // Silence watch. unanswered: a request timed out and no reply has reached a waiting
  // request since (disconnects and closes then stop waiting). silentSinceUs: the time-out
  // after which no unit came from the VCI (0: a unit came since, or none timed out).
  std::atomic<bool> unanswered{false};
  std::atomic<uint64_t> silentSinceUs{0};
  // A request any live VCI answers, sent when a silence begins (sid and fid; 0: none).
  std::atomic<int> probe{0};

  // Pending requests in the order they were queued (elements are ReqWait *, owned by
  // their callers). Each request's waiter lock nests inside this one.
  std::mutex pendLock;
  List *pending = nullptr;

  // Held across all segments of one message so two messages never interleave.
  std::mutex sendLock;
  // Guards the link's life against sends in flight: a close during a send leaves the
  // free to the last send that leaves.
  std::mutex linkLock;
  int sendsInFlight = 0;
  bool linkClosing = false;
  bool linkFreed = false;
  bool freePending = false;

  // Reassembly of one segmented message at a time.
  std::mutex recvLock;
  uint8_t *reasm = nullptr;
  uint32_t fill = 0;
  bool inProgress = false;
  uint8_t segSid = 0, segFid = 0;
  uint16_t segCount = 0, segNext = 0;

  std::mutex closeHookLock;
  List *closeHooks = nullptr;

  // Opening: the link's connect outcome.
  std::mutex connLock;
  std::condition_variable connCond;
  int connState = DRV211_CONN_WAITING;
  bool recvStarted = false;

  // Interceptor slot of the service layer.
  std::mutex hookLock;
  std::condition_variable hookIdle;
  Drv211HookMsg hookMsg = nullptr;
  Drv211HookLink hookLink = nullptr;
  void *hookCtx = nullptr;
  int hookBusy = 0;

  ~Drv211();
};

// Shared ownership: the caller's (self, dropped by ReqWait_Release), and a waker's while it
// notifies after letting go of the locks, so that the woken caller never blocks on a lock
// the waker still holds and its release never frees a condition still being notified.
struct ReqWait : std::enable_shared_from_this<ReqWait> {
  std::shared_ptr<ReqWait> self;
  std::shared_ptr<Drv211> drv;
  uint8_t sid = 0;
  uint8_t fid = 0;
  int inUse = 1;
  int taken = 0;
  bool answered = false;  // a reply was stored (guarded by the driver's pending lock)

  // The waiter.
  std::mutex lock;
  std::condition_variable cond;
  Drv211Msg *resp = nullptr;
  bool ended = false;       // link lost or driver closed: no reply will come
  uint32_t flowGen = 0;     // bumped by each flow-control unit: restart the time-out
};

// Waiters to notify once the locks are let go.
typedef std::vector<std::shared_ptr<ReqWait>> ReqWaitWakeList;

// In a child of a fork the parent's drivers are still listed: they go aside, untouched, so
// that no close of this process sends on the parent's links.
void Drv211_SetAsideInherited();
// Closes every driver of this process still open.
void Drv211_CloseAll();

// The caller reads the driver's link itself until done(arg) or deadlineUs, while the link
// allows it (Drv211LinkLeadOps); the link is held meanwhile as a send holds it. Returns at
// once without a lead operation or with the link closing. True when the link could not be
// read by the caller now and may be later (another reader was at it).
bool Drv211_Lead(Drv211 *drv, uint64_t deadlineUs, bool (*done)(void *arg), void *arg);

// Ends every pending request of the driver with no reply; returns how many there were.
// Called with the pending lock held; remove = true also empties the list. The waiters are
// added to wake, to be notified after the pending lock is released.
int Drv211_EndPendingLocked(Drv211 *drv, bool remove, ReqWaitWakeList &wake);
