/*
 * Helpers for the port drivers. LockDev takes a device lock without stalling a port loop,
 * GatherWrite coalesces a buffer chain into sends of at most DRVUTIL_GATHER bytes, Defer runs a
 * function from a zero-timeout libuv timer, and Dump formats bytes as hex lines. The loop is found
 * through the device's driver and bus.
 */
#include "transport/port/drvutil.h"

#include <uv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "transport/base/conlog.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/port/portloop.h"
#include "transport/base/poolbuf.h"
#include "transport/base/threadrole.h"
#include "transport/base/tracesink.h"

PortLoop *DrvUtil_LoopOf(PortDev *dev) {
  // The loop pointer is atomic on the bus and is read once.
  return (dev && dev->drv && dev->drv->bus) ? dev->drv->bus->loop.load() : nullptr;
}

std::unique_lock<std::mutex> DrvUtil_LockDev(PortDev *dev) {
  PortLoop *loop = DrvUtil_LoopOf(dev);
  // Without a known loop, the thread's registered role decides.
  bool onLoop = loop ? PortLoop_IsLoopThread(loop) : ThreadRole_IsLoopThread() != 0;
  if (!onLoop) return std::unique_lock<std::mutex>(dev->lock);
  // On a loop thread the lock is polled, running queued calls between tries and sleeping 50 µs
  // each time, so a holder waiting on this thread can finish.
  std::unique_lock<std::mutex> g(dev->lock, std::try_to_lock);
  while (!g.owns_lock()) {
    if (loop) PortLoop_RunQueuedCalls(loop);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    g.try_lock();
  }
  return g;
}

long DrvUtil_GatherWrite(const PoolBufChain *chain, DrvUtilSendFn send, void *ctx) {
  if (!chain) return DRVUTIL_SENT_NONE;
  uint8_t gather[DRVUTIL_GATHER];
  size_t fill = 0;
  long sum = 0;
  // A short or failed send returns false. Any positive partial count still goes into sum.
  auto flush = [&]() -> bool {
    if (fill == 0) return true;
    long r = send(ctx, gather, fill);
    if (r > 0) sum += r;
    bool ok = r == static_cast<long>(fill);
    fill = 0;
    return ok;
  };
  for (uint32_t i = 0; i < chain->count; i++) {
    const PoolBuf *b = chain->bufs[i];
    if (!b || b->length == 0 || !b->data) continue;
    size_t len = b->length;
    if (fill + len <= DRVUTIL_GATHER) {
      memcpy(gather + fill, b->data, len);
      fill += len;
      continue;
    }
    if (!flush()) return sum;
    if (len >= DRVUTIL_GATHER) {
      long r = send(ctx, b->data, len);
      if (r > 0) sum += r;
      if (r != static_cast<long>(len)) return sum;
    } else {
      memcpy(gather, b->data, len);
      fill = len;
    }
  }
  // The final flush's result is not checked; sum already holds what went out.
  flush();
  return sum;
}

namespace {

struct DeferRec {
  uv_timer_t timer;
  void (*fn)(void *);
  void *arg;
};

// The record owns the timer, so it may be deleted only once libuv has closed the timer.
void FreeTimer(uv_handle_t *h) { delete static_cast<DeferRec *>(h->data); }

void OnDeferred(uv_timer_t *t) {
  DeferRec *d = static_cast<DeferRec *>(t->data);
  d->fn(d->arg);
  uv_close(reinterpret_cast<uv_handle_t *>(&d->timer), FreeTimer);
}

}  // namespace

int DrvUtil_Defer(PortLoop *loop, void (*fn)(void *arg), void *arg) {
  if (!loop || !fn || !PortLoop_IsLoopThread(loop)) return DRVUTIL_NOT_SCHEDULED;
  DeferRec *d = new (std::nothrow) DeferRec;
  if (!d) return DRVUTIL_NOT_SCHEDULED;
  d->fn = fn;
  d->arg = arg;
  if (uv_timer_init(loop->loop, &d->timer) != 0) {
    delete d;
    return DRVUTIL_NOT_SCHEDULED;
  }
  d->timer.data = d;
  // A zero timeout with no repeat makes the timer fire once on a later loop iteration, never
  // inside the current callback.
  uv_timer_start(&d->timer, OnDeferred, 0, 0);
  return DRVUTIL_OK;
}

void DrvUtil_LinkLost(PortDev *dev) {
  if (dev && dev->drv && dev->drv->bus) PortBus_DispatchEvent(dev->drv->bus, dev, PORTBUS_EV_LINK_LOST);
}

void DrvUtil_Dump(const char *tag, const char *label, const uint8_t *bytes, int count, bool toConsole,
                  bool toTrace) {
  if (!toConsole && !toTrace) return;
  static const char kHex[] = "0123456789ABCDEF";
  // Example: a count of 100 gives two lines, (0->64) and (64->100). A count of zero or less prints
  // nothing.
  for (int off = 0; off < count; off += 64) {
    int end = off + 64 < count ? off + 64 : count;
    std::string hex;
    hex.reserve(static_cast<size_t>(end - off) * 3);
    for (int i = off; i < end; i++) {
      hex += kHex[bytes[i] >> 4];
      hex += kHex[bytes[i] & 15];
      hex += ' ';
    }
    char head[96];
    // An overlong label is truncated to fit head.
    snprintf(head, sizeof head, "%s(len=%3d):(%d->%d) [", label, count, off, end);
    std::string line = head + hex + "]\n";
    if (toConsole) LOGD(tag, "%s", line.c_str());
    if (toTrace) TraceSink_Line(tag, line.c_str());
  }
}
