// Port loop (log tag "PORT_POLL"): the one thread per communication system on which all
// port input is read and all protocol parsing, reply matching and message callbacks run.
// A libuv loop that wakes only for work: poll handles serve the ports whose descriptors can
// be polled (serial ports), drivers run their own handles (TCP, pipes) on it, and a pass
// pumps the ports that cannot be polled (misc), running only while there is one. The tick
// of the framing layers runs when one of them has a deadline to keep.
// Other threads reach the loop only through PortLoop_Call.
#pragma once

#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct List;
struct PortDev;
struct UvCall;

enum { PORTLOOP_READ_BUF = 8192 };

enum PortLoopResult {
  PORTLOOP_OK = 0,
  PORTLOOP_NO_LOOP = -1,       // PortLoop_Call without a loop (UVCALL_NOT_RUNNING, -2, when it
                               // does not run)
  PORTLOOP_START_FAILED = -3,  // the thread could not be started or did not come up in time
};

enum PortLoopAddResult {
  PORTLOOP_ADD_OK = 0,
  PORTLOOP_ADD_NOT_RUNNING = 2,
  PORTLOOP_ADD_BAD_ARGS = 3,
};

struct PortLoop {
  uv_loop_t *loop;
  std::thread thread;
  std::atomic<int> running;  // 1 from thread start until close
  std::atomic<int> started;  // set once the thread serves the loop
  List *polled;              // entries with a poll handle
  List *pumped;              // entries read by the pass
  std::mutex listLock;       // guards both lists
  uint8_t *readBuf;          // shared read buffer, loop thread only
  std::mutex startLock;
  std::condition_variable startCv;

  std::atomic<UvCall *> calls;  // created on the loop thread at start
  uv_timer_t *passTimer;        // loop thread (or the closing thread after the join); active
                                // only while a device is pumped
  std::atomic<bool> threadDone;  // joined (or never started)

  // Called on the loop thread when a tick asked for with PortLoop_TickAt is due; set before
  // the thread starts.
  void (*tick)(void *arg);
  void *tickArg;
  uv_timer_t *tickTimer;            // one-shot, armed for the earliest tick asked for
  uint64_t tickDueUs;               // when it fires (monotonic), 0 while not armed; loop thread
  uv_async_t *tickWake;             // brings ticks asked for on other threads to the loop;
                                    // also wakes it after a caller's work (PortLoop_LeaveWork)
  std::atomic<uint64_t> tickAsked;  // the earliest of those, 0 for none
  std::mutex tickLock;              // tickWake may be signalled only while tickOpen
  bool tickOpen;

  // The loop's work: held by whichever thread runs the loop's callbacks - the loop thread
  // around each pass of the loop (it lets go only while it sleeps for events), or a caller
  // that reads its device itself while it waits for a reply (PortLoop_EnterWork). So the
  // layers above a port see one thread at a time, as if all ran on the loop thread.
  std::mutex work;
  bool sleeping = false;       // the loop thread sleeps for events (guarded by work)
  uint64_t sleepUntilMs = 0;   // until then, loop time; UINT64_MAX: no deadline
  std::atomic<bool> stopAsked{false};
};

PortLoop *PortLoop_Create();
// Starts the loop thread once. PORTLOOP_OK when running, PORTLOOP_START_FAILED when the
// thread could not be started (a bounded number of attempts) or did not come up in time.
int PortLoop_StartThread(PortLoop *loop);
// Stops the thread, closes every handle left on the loop, closes the loop and frees the
// record. Devices should have been detached before.
void PortLoop_Close(PortLoop *loop);

// 0, 2 (loop not running), 3 (descriptor below 1 or no device). A device that asks to be
// polled and whose descriptor the loop cannot poll is pumped instead.
int PortLoop_AddDevice(PortLoop *loop, PortDev *dev, int fd);
// Removes the device's entry (closing a poll handle first). When it returns on another
// thread, no pass is reading the device any more.
void PortLoop_DetachDevice(PortLoop *loop, PortDev *dev);

// Runs fn(arg) on the loop thread and returns its result: directly on the loop thread,
// else queued while the caller waits. PORTLOOP_NO_LOOP without a loop, UVCALL_NOT_RUNNING
// when the loop does not run (or stopped before the call ran).
int PortLoop_Call(PortLoop *loop, int (*fn)(void *arg), void *arg);
// Asks for one call of the loop's tick at or after the monotonic time dueUs (Time_MonoUs);
// any thread. Asks for later times than one already pending are folded into it: the tick
// callback asks again for what it still waits for.
void PortLoop_TickAt(PortLoop *loop, uint64_t dueUs);
// True on this loop's thread, and on a thread that holds the loop's work
// (PortLoop_EnterWork).
bool PortLoop_IsLoopThread(const PortLoop *loop);

// A thread other than the loop's takes the loop's work: it waits until the loop thread is
// between two passes (asleep for events) and from then on acts as the loop thread (its
// callbacks, queued calls and libuv handles are this thread's to run) until
// PortLoop_LeaveWork. False on the loop thread itself or when the loop does not run.
bool PortLoop_EnterWork(PortLoop *loop);
// Gives the work back; wakes the loop thread when what was done meanwhile (a timer armed,
// a handle closed or started, a call run) needs it before it would wake by itself.
void PortLoop_LeaveWork(PortLoop *loop);
// On the loop thread: runs the calls queued by other threads now.
void PortLoop_RunQueuedCalls(PortLoop *loop);
