#include "transport/port/ttydrv.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/serialport.h"
#include "transport/base/conlog.h"
#include "transport/port/drvutil.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/port/portloop.h"
#include "transport/base/poolbuf.h"
#include "transport/base/tracesink.h"

namespace {

const char *const kTag = "TTY_DRV";

const int kBauds[] = {50,      75,      110,     134,     150,     200,     300,     600,     1200,
                      1800,    2400,    4800,    9600,    14400,   19200,   38400,   56000,   57600,
                      115200,  128000,  230400,  256000,  460800,  500000,  576000,  921600,  1000000,
                      1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

// Lives as long as the device's attach, and as long as a deferred close still needs it.
struct TtyRec {
  std::atomic<int> refs;
  int baud;
  std::string name;
  std::atomic<int> fd;     // -1 when closed; changed under the device lock
  std::atomic<int> gen;    // counts opens, so a late deferred close spares a newer one
  PortDev *dev;
  std::atomic<bool> lost;  // the loss of this opening was logged and reported
};

TtyRec *Rec(PortDev *dev) { return dev ? static_cast<TtyRec *>(dev->priv) : nullptr; }

void Unref(TtyRec *rec) {
  if (rec->refs.fetch_sub(1) == 1) delete rec;
}

void Nop(PortDev *) {}
int Zero(PortDev *) { return PORTDEV_OK; }
int Match(PortDev *dev, int) { return dev->type == DRV_TYPE_TTY; }

int TtyDrv_Attach(PortDev *dev) {
  TtyRec *rec = new (std::nothrow) TtyRec();
  if (!rec) return DRV_ATTACH_REFUSED;
  rec->refs = 1;
  rec->baud = TTYDRV_BAUD;
  rec->name = dev->name ? dev->name : "";
  rec->fd = -1;
  rec->gen = 0;
  rec->dev = dev;
  rec->lost = false;
  dev->pumped = 1;
  dev->priv = rec;
  return DRV_ATTACH_OK;
}

int TtyDrv_Open(PortDev *dev) {
  TtyRec *rec = Rec(dev);
  if (!rec) return TTYDRV_OPEN_NOT_OPENED;
  auto g = DrvUtil_LockDev(dev);
  int st = dev->state.load();
  if (st == PORTDEV_OPEN) return TTYDRV_OPEN_OK;
  if (st == PORTDEV_OPENING || st == PORTDEV_BUSY) return TTYDRV_OPEN_BUSY;
  if (!TtyDrv_IsValidBaud(rec->baud)) {
    LOGE(kTag, "invalid baudrate.\r\n");
    return TTYDRV_OPEN_BAD_BAUD;
  }
  std::string path = SerialPort_PathForName(rec->name.c_str());
  int sysErr = 0;
  int fd = path.empty() ? SERIALPORT_ERR_OPEN : SerialPort_Ops()->open(path.c_str(), rec->baud, &sysErr);
  if (path.empty()) sysErr = ENOENT;
  if (fd < 0) {
    switch (fd) {
      case SERIALPORT_ERR_PARAMS: LOGE(kTag, "set tty param failed.\r\n"); return TTYDRV_OPEN_PARAMS;
      case SERIALPORT_ERR_FLUSH: LOGE(kTag, "purge tty failed.\r\n"); return TTYDRV_OPEN_PURGE;
      default:
        LOGE(kTag, "opend %s failed,error code %d, %s\r\n", rec->name.c_str(), sysErr, strerror(sysErr));
        return TTYDRV_OPEN_NOT_OPENED;
    }
  }
  rec->fd = fd;
  rec->gen++;
  rec->lost = false;
  dev->state = PORTDEV_OPEN;
  // Read as bytes arrive; a port whose descriptor cannot be polled is left to the pass.
  dev->pumped = SerialPort_Ops()->pollable ? 0 : 1;
  int a = PortLoop_AddDevice(DrvUtil_LoopOf(dev), dev, fd);
  if (a != PORTLOOP_ADD_OK) {
    // Nobody would read the port: an open that delivers nothing is a failed open.
    dev->state = PORTDEV_CLOSED;
    SerialPort_Ops()->close(fd);
    rec->fd = -1;
    LOGE(kTag, "opend %s failed,error code %d, %s\r\n", rec->name.c_str(), a, "port loop not running");
    return TTYDRV_OPEN_NOT_OPENED;
  }
  LOGI(kTag, "tty device %s has been opened.\r\n", rec->name.c_str());
  return TTYDRV_OPEN_OK;
}

// Detaches the port from the loop, closes the descriptor, state 4. Under the device lock;
// not from inside a loop pass (detaching needs the pass to be over).
void CloseNow(PortDev *dev, TtyRec *rec) {
  PortLoop_DetachDevice(DrvUtil_LoopOf(dev), dev);
  int fd = rec->fd.exchange(-1);
  if (fd >= 0) SerialPort_Ops()->close(fd);
  dev->state = PORTDEV_CLOSED;
  LOGI(kTag, "tty device %s has been closed.\r\n", rec->name.c_str());
}

struct Deferred {
  PortDev *dev;  // a reference
  TtyRec *rec;   // a reference
  int gen;       // the opening it closes
  bool report;   // raise bus event 5 after the close
};

void RunDeferredClose(void *arg) {
  Deferred *d = static_cast<Deferred *>(arg);
  {
    auto g = DrvUtil_LockDev(d->dev);
    int st = d->dev->state.load();
    if (d->rec->gen.load() == d->gen && (st == PORTDEV_OPEN || st == PORTDEV_BUSY)) {
      if (d->rec->fd.load() >= 0) CloseNow(d->dev, d->rec);
      else d->dev->state = PORTDEV_CLOSED;
    }
  }
  if (d->report) DrvUtil_LinkLost(d->dev);
  Unref(d->rec);
  PortDev_Destroy(d->dev);
  delete d;
}

// Loop thread: the close (and the report) run once the current pass is over. 0, or -1
// when nothing could be scheduled.
int DeferClose(PortDev *dev, TtyRec *rec, bool report) {
  Deferred *d = new (std::nothrow) Deferred{PortDev_Ref(dev), rec, rec->gen.load(), report};
  if (!d) {
    PortDev_Destroy(dev);
    return DRVUTIL_NOT_SCHEDULED;
  }
  rec->refs.fetch_add(1);
  if (DrvUtil_Defer(DrvUtil_LoopOf(dev), RunDeferredClose, d) == DRVUTIL_OK) return DRVUTIL_OK;
  Unref(rec);
  PortDev_Destroy(dev);
  delete d;
  return DRVUTIL_NOT_SCHEDULED;
}

int TtyDrv_Close(PortDev *dev) {
  TtyRec *rec = Rec(dev);
  if (!rec) return TTYDRV_CLOSE_OK;
  auto g = DrvUtil_LockDev(dev);
  int st = dev->state.load();
  if (st == PORTDEV_CLOSED) return TTYDRV_CLOSE_OK;
  if (st == PORTDEV_OPENING || st == PORTDEV_BUSY) return TTYDRV_CLOSE_BUSY;
  if (rec->fd < 0) return TTYDRV_CLOSE_OK;
  PortLoop *loop = DrvUtil_LoopOf(dev);
  if (loop && PortLoop_IsLoopThread(loop)) {
    // Busy (no writes, no opens) until the close runs after the current pass.
    if (DeferClose(dev, rec, false) == DRVUTIL_OK) {
      dev->state = PORTDEV_BUSY;
      return TTYDRV_CLOSE_OK;
    }
    // Not deferred: the pass reads nothing from a port that is not open.
    int fd = rec->fd.exchange(-1);
    if (fd >= 0) SerialPort_Ops()->close(fd);
    dev->state = PORTDEV_CLOSED;
    return TTYDRV_CLOSE_OK;
  }
  CloseNow(dev, rec);
  return TTYDRV_CLOSE_OK;
}

void TtyDrv_Release(PortDev *dev) {
  TtyRec *rec = Rec(dev);
  if (!rec) return;
  PortLoop *loop = DrvUtil_LoopOf(dev);
  if (dev->state.load() == PORTDEV_OPEN) TtyDrv_Close(dev);
  if (dev->state.load() == PORTDEV_BUSY && !(loop && PortLoop_IsLoopThread(loop))) {
    // A deferred close is pending: close now, so the port does not outlive its device.
    auto g = DrvUtil_LockDev(dev);
    if (rec->fd.load() >= 0) CloseNow(dev, rec);
  }
  dev->priv = nullptr;
  Unref(rec);
}

int TtyDrv_Info(PortDev *dev, int option, void *out) {
  TtyRec *rec = Rec(dev);
  if (!rec || option != TTYDRV_INFO_HANDLE || !out) return PORTDEV_OK;
  *static_cast<int *>(out) = rec->fd;
  return PORTDEV_OK;
}

// Loop thread, from the pass: the port is gone. Logged and reported once; the close and
// the report run after the pass.
void PortGone(PortDev *dev, TtyRec *rec, int err) {
  if (rec->lost.exchange(true)) return;
  LOGE(kTag, "tty device %s lost,error %d, %s\r\n", rec->name.c_str(), err, strerror(err));
  if (DeferClose(dev, rec, true) != 0) DrvUtil_LinkLost(dev);
}

// Only a read that got bytes is traced: a port polled while idle leaves no line.
int TtyDrv_Read(PortDev *dev, uint8_t *buf, int cap) {
  TtyRec *rec = Rec(dev);
  if (!rec || dev->state.load() != PORTDEV_OPEN) return PORTDEV_NO_BYTES;
  if (rec->fd < 0) return PORTDEV_NO_BYTES;
  if (rec->lost || !buf || cap <= 0) return PORTDEV_NO_BYTES;
  const SerialPortOps *ops = SerialPort_Ops();
  int avail = ops->available(rec->fd);
  if (avail < 0) {
    if (SerialPort_IsGone(-avail)) PortGone(dev, rec, -avail);
    return PORTDEV_NO_BYTES;
  }
  if (avail == 0) return PORTDEV_NO_BYTES;
  ssize_t n = ops->read(rec->fd, buf, static_cast<size_t>(avail < cap ? avail : cap));
  if (n < 0) {
    if (SerialPort_IsGone(static_cast<int>(-n))) PortGone(dev, rec, static_cast<int>(-n));
    return PORTDEV_NO_BYTES;
  }
  TraceSink_HexDump("ttyR", buf, static_cast<size_t>(n));
  return static_cast<int>(n);
}

// Every byte, or 0: a part of a packet is never reported as written.
int WriteLocked(PortDev *dev, TtyRec *rec, const uint8_t *bytes, int count) {
  if (dev->state.load() != PORTDEV_OPEN || rec->fd < 0 || !bytes || count <= 0) return PORTDEV_NO_BYTES;
  int timeoutMs = TTYDRV_WRITE_CONST_MS + TTYDRV_WRITE_PER_BYTE_MS * count;
  ssize_t r = SerialPort_Ops()->write(rec->fd, bytes, static_cast<size_t>(count), timeoutMs);
  if (r == count) return count;
  LOGE(kTag, "write failed,error %d.\r\n", r < 0 ? static_cast<int>(-r) : 0);
  return PORTDEV_NO_BYTES;
}

int TtyDrv_WriteRaw(PortDev *dev, const uint8_t *bytes, int count) {
  TtyRec *rec = Rec(dev);
  if (!rec) return PORTDEV_NO_BYTES;
  auto g = DrvUtil_LockDev(dev);
  return WriteLocked(dev, rec, bytes, count);
}

int TtyDrv_Write(PortDev *dev, PoolBufChain *chain) {
  TtyRec *rec = Rec(dev);
  if (!rec || !chain) return PORTDEV_NO_BYTES;
  size_t total = PoolBufChain_TotalLength(chain);
  if (total == 0 || total > 0x7FFFFFFF) return PORTDEV_NO_BYTES;
  std::vector<uint8_t> all;
  all.reserve(total);
  for (uint32_t i = 0; i < chain->count; i++) {
    const PoolBuf *b = chain->bufs[i];
    if (b && b->length && b->data) all.insert(all.end(), b->data, b->data + b->length);
  }
  // Traced before the device lock: the loop thread needs that lock, never the trace file.
  TraceSink_HexDump("ttyW", all.data(), all.size());
  auto g = DrvUtil_LockDev(dev);
  int r = WriteLocked(dev, rec, all.data(), static_cast<int>(all.size()));
  return r == static_cast<int>(total) ? r : PORTDEV_NO_BYTES;
}

int TtyDrv_Init(PortBus *bus, DrvReg *reg) {
  return PortBus_RegisterDriverType(bus, reg, DRV_TYPE_TTY, "TTY",
                                    DrvOps{TtyDrv_Attach, TtyDrv_Release, Nop, Zero, Zero, Match,
                                           TtyDrv_Open, TtyDrv_Info, TtyDrv_Close, TtyDrv_WriteRaw, TtyDrv_Write, TtyDrv_Read},
                                    false);
}

}  // namespace

const DrvModule TtyDrv_Module = {TtyDrv_Init, TtyDrv_Exit, "Pelko", "tty driver module", 1};

void TtyDrv_Exit(DrvType *drv) { PortBus_FreeDriverType(drv); }

bool TtyDrv_IsValidBaud(int baud) {
  for (int b : kBauds)
    if (b == baud) return true;
  return false;
}
