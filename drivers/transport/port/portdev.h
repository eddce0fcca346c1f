// Port device: the bus's record of one port (a serial port, a TCP endpoint, a pipe, a misc
// device). Its operations forward to the driver type that probed it; received data and
// events fan out to listeners.
//
// Lifetime: a device is reference counted. The creator holds the first reference; the bus
// takes its own when it lists the device, the port loop while it reads it, a stack entry
// while it is attached. PortDev_Destroy drops one reference; the last one frees.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

struct List;
struct DrvType;
struct StkEntry;
struct PoolBufChain;
struct PortDev;

enum PortDevState {
  PORTDEV_OPENING = 1,
  PORTDEV_OPEN = 2,
  PORTDEV_BUSY = 3,
  PORTDEV_CLOSED = 4,
};

// Results of the device operations and of the driver slots behind them. A driver's open
// and close give their own codes besides these (each driver's header names them).
enum PortDevResult {
  PORTDEV_OK = 0,         // done: opened, open already, closed, info taken, listener changed
  PORTDEV_NO_DRIVER = 1,  // open: no device, or no driver that opens it
  PORTDEV_BAD_ARGS = -1,  // listener calls: no device, list or function
};
// Byte counts of read and write: nothing read, or a write that failed (a write reports all
// its bytes or none).
constexpr int PORTDEV_NO_BYTES = 0;
// PortDev_EndBatch when nothing was gathered (or an inner batch ended).
enum { PORTDEV_BATCH_EMPTY = 1 };
// PortDev_Lead: what the caller waited for came, the deadline passed, the device could not
// be read by the caller (it waits the usual way then), or another reader was at it (the
// caller may read it itself later).
enum PortDevLead {
  PORTDEV_LEAD_DONE = 1,
  PORTDEV_LEAD_DEADLINE = 0,
  PORTDEV_LEAD_NOT_NOW = -1,
  PORTDEV_LEAD_BUSY = -2,
};

// Data listener: gets every chunk read from the port. The bytes are valid only during the
// call (the port loop reuses its buffer).
typedef int (*PortDevDataListener)(PortDev *dev, const uint8_t *bytes, int count);
// Event listener: read errors of a polled port (descriptor, library status).
typedef void (*PortDevEventListener)(PortDev *dev, int fd, int status);
typedef void (*PortDevDestroyCb)(PortDev *dev);

struct PortDev {
  std::atomic<int> state;  // PortDevState; other values belong to the driver type
  char *name;
  uint8_t type;            // class << 5 | index
  std::mutex lock;         // for the driver's own use
  DrvType *drv;            // set by the probe
  uint32_t number;         // given by the bus at the first probe
  PortDevDestroyCb destroyCb;
  void *priv;              // driver-private state, set by attach
  std::atomic<int> pumped; // 1: the port loop reads the device in its pass; 0: poll handle
  void *ctx;
  std::atomic<StkEntry *> stack;
  List *dataListeners;
  std::mutex dataLock;
  List *eventListeners;
  std::mutex eventLock;

  std::atomic<int> refs;
  // A write found the link gone (the peer went away or stopped reading): the loop reports
  // the loss once it reads the end, but the writer's caller knows it now. Cleared by open.
  std::atomic<bool> linkGone{false};
  // Reading by a waiting caller (PortDev_Lead); set by a driver that allows it, else null.
  int (*lead)(PortDev *dev, uint64_t deadlineUs, bool (*done)(void *arg), void *arg) = nullptr;
  // Held across one whole packet, so packets written by two threads never interleave on
  // the wire. Recursive: a framing layer holds it while it numbers and writes a packet.
  std::recursive_mutex writeLock;
  // The write batch of the thread that holds writeLock (PortDev_BeginBatch): packets written
  // meanwhile are gathered here and leave together in one write. Only that thread touches
  // these while it holds the lock.
  int batchDepth = 0;
  bool batchFailed = false;
  std::vector<uint8_t> batch;
};

PortDev *PortDev_Create(const char *name, void *ctx, int cls, int index, PortDevDestroyCb destroyCb);
PortDev *PortDev_Ref(PortDev *dev);
// Drops one reference; the last one calls the destroy callback and frees the record.
void PortDev_Destroy(PortDev *dev);

// 1 without a device or driver; 0 when already open; else the driver's open (which gives
// its own busy code while the device is being opened or busy).
int PortDev_Open(PortDev *dev);
// The driver's close; 0 without a driver.
int PortDev_Close(PortDev *dev);
int PortDev_Info(PortDev *dev, int option, void *value);
// Only in state open, else 0.
int PortDev_Read(PortDev *dev, uint8_t *buf, int cap);
int PortDev_Write(PortDev *dev, const uint8_t *bytes, int count);
int PortDev_WriteBuf(PortDev *dev, PoolBufChain *chain);

// The packet write lock. On the port-loop thread the wait keeps running the loop's queued
// calls, so a writer on another thread whose write goes through the loop can finish.
void PortDev_LockWrite(PortDev *dev);
void PortDev_UnlockWrite(PortDev *dev);

// A write batch: takes the packet write lock and holds it until PortDev_EndBatch, and the
// packets that this thread writes in between (PortDev_Write, PortDev_WriteBuf, which then
// report them written) are gathered and leave in one chained write of the driver at the end,
// in the order written. So the packets of one request are numbered and sent back to back,
// with one system call, and no other thread's packet lands between them. Batches nest.
void PortDev_BeginBatch(PortDev *dev);
// Ends the batch: the gathered bytes go out (at the outermost end). The byte count written,
// 0 when the write failed or a packet could not be gathered, 1 when nothing was gathered.
int PortDev_EndBatch(PortDev *dev);

// A caller that waits for something the device brings (done(arg) turns true) reads the
// device itself, on its own thread, while no other reader is active: what it reads goes
// to the listeners as the port loop would hand it up. PORTDEV_LEAD_DONE when done,
// PORTDEV_LEAD_DEADLINE at deadlineUs (monotonic), PORTDEV_LEAD_NOT_NOW when the device
// cannot be read so (not open, no such driver) or stopped early, PORTDEV_LEAD_BUSY when
// another reader is at it: the caller then waits the usual way.
int PortDev_Lead(PortDev *dev, uint64_t deadlineUs, bool (*done)(void *arg), void *arg);

int PortDev_AddDataListener(PortDev *dev, PortDevDataListener fn);
int PortDev_RemoveDataListener(PortDev *dev, PortDevDataListener fn);
int PortDev_AddEventListener(PortDev *dev, PortDevEventListener fn);
int PortDev_RemoveEventListener(PortDev *dev, PortDevEventListener fn);

// Calls every data listener in list order. The list is copied under its lock and the
// listeners run without it, so a listener may add or remove listeners.
void PortDev_NotifyListeners(PortDev *dev, const uint8_t *bytes, int count);
void PortDev_NotifyEventListeners(PortDev *dev, int fd, int status);
