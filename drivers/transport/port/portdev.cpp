/*
 * Implements the port device record: creation with one reference, forwarding of open, close, info,
 * read, lead and write to the probed driver's slots, and fan-out of received data and events to
 * listeners. Writes are serialized by the recursive write lock. Between PortDev_BeginBatch and
 * PortDev_EndBatch, the same thread's writes are appended to the batch vector instead of reaching
 * the driver. The outermost end then sends them as one borrowed piece through the driver's chained
 * write. Listener lists are copied under their own locks before any listener runs.
 */
#include "transport/port/portdev.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "transport/base/list.h"
#include "transport/base/poolbuf.h"
#include "transport/port/portbus.h"
#include "transport/base/threadrole.h"

PortDev *PortDev_Create(const char *name, void *ctx, int cls, int index, PortDevDestroyCb destroyCb) {
  PortDev *dev = new (std::nothrow) PortDev();
  if (!dev) return nullptr;
  dev->state = PORTDEV_CLOSED;
  dev->name = strdup(name ? name : "");
  // The class fills the top three bits and the index the low five, so cls 2 with index 3 gives
  // (2<<5)|3 = 67. Larger values are masked, so index 35 becomes 3.
  dev->type = static_cast<uint8_t>(((cls & 7) << 5) | (index & 31));
  dev->drv = nullptr;
  dev->number = 0;
  dev->destroyCb = destroyCb;
  dev->priv = nullptr;
  dev->pumped = 1;
  dev->ctx = ctx;
  dev->stack = nullptr;
  dev->dataListeners = List_Create(nullptr);
  dev->eventListeners = List_Create(nullptr);
  dev->refs = 1;
  // If any of the three allocations failed, the ones that succeeded are released and no record is
  // returned.
  if (!dev->name || !dev->dataListeners || !dev->eventListeners) {
    free(dev->name);
    List_Destroy(dev->dataListeners);
    List_Destroy(dev->eventListeners);
    delete dev;
    return nullptr;
  }
  return dev;
}

PortDev *PortDev_Ref(PortDev *dev) {
  if (dev) dev->refs.fetch_add(1, std::memory_order_relaxed);
  return dev;
}

void PortDev_Destroy(PortDev *dev) {
  if (!dev) return;
  // Only the call that takes the count from 1 to 0 goes on to free. The acq_rel order makes the
  // other holders' earlier writes visible before teardown.
  if (dev->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  List_Destroy(dev->dataListeners);
  List_Destroy(dev->eventListeners);
  // The callback runs after the listener lists are gone but while the name is still allocated.
  if (dev->destroyCb) dev->destroyCb(dev);
  free(dev->name);
  delete dev;
}

int PortDev_Open(PortDev *dev) {
  if (!dev || !dev->drv || !dev->drv->ops.open) return PORTDEV_NO_DRIVER;
  // A device already open is reported as opened without calling the driver again. Any other state,
  // opening or busy included, goes to the driver.
  if (dev->state.load() == PORTDEV_OPEN) return PORTDEV_OK;
  return dev->drv->ops.open(dev);
}

int PortDev_Close(PortDev *dev) {
  if (!dev || !dev->drv || !dev->drv->ops.close) return PORTDEV_OK;
  return dev->drv->ops.close(dev);
}

int PortDev_Info(PortDev *dev, int option, void *value) {
  if (!dev || !dev->drv || !dev->drv->ops.info) return PORTDEV_OK;
  return dev->drv->ops.info(dev, option, value);
}

int PortDev_Read(PortDev *dev, uint8_t *buf, int cap) {
  if (!dev || !dev->drv || !dev->drv->ops.read || dev->state.load() != PORTDEV_OPEN) return PORTDEV_NO_BYTES;
  return dev->drv->ops.read(dev, buf, cap);
}

int PortDev_Lead(PortDev *dev, uint64_t deadlineUs, bool (*done)(void *arg), void *arg) {
  if (!dev || !dev->lead || dev->state.load() != PORTDEV_OPEN) return PORTDEV_LEAD_NOT_NOW;
  return dev->lead(dev, deadlineUs, done, arg);
}

void PortDev_LockWrite(PortDev *dev) {
  if (!dev) return;
  // Off the loop thread, nothing the holder needs runs here, so a plain blocking wait is enough.
  if (!ThreadRole_IsLoopThread()) {
    dev->writeLock.lock();
    return;
  }
  // On the loop thread: the holder may be waiting for this very thread to run its write
  // (writes that go through the loop). Keep serving the loop's calls until the lock is free.
  while (!dev->writeLock.try_lock()) {
    ThreadRole_Serve();
    // The short sleep keeps the retry from spinning at full speed while the holder finishes.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void PortDev_UnlockWrite(PortDev *dev) {
  if (dev) dev->writeLock.unlock();
}

namespace {

// A batch gathered more than this gives its memory back once it has left, so that one large
// message does not keep a megabyte per device.
const size_t kBatchKeep = 65536;

// Called with the write lock held by the batch's thread.
int Gather(PortDev *dev, const uint8_t *bytes, size_t count) {
  // An empty packet adds nothing and reports no bytes, the same result a failed write gives.
  if (count == 0) return PORTDEV_NO_BYTES;
  try {
    dev->batch.insert(dev->batch.end(), bytes, bytes + count);
  } catch (const std::bad_alloc &) {
    // The failure is remembered for the whole batch, so PortDev_EndBatch reports 0 even if the
    // rest was sent.
    dev->batchFailed = true;
    return PORTDEV_NO_BYTES;
  }
  return static_cast<int>(count);
}

}  // namespace

int PortDev_Write(PortDev *dev, const uint8_t *bytes, int count) {
  if (!dev || !dev->drv || !dev->drv->ops.write || dev->state.load() != PORTDEV_OPEN) return PORTDEV_NO_BYTES;
  PortDev_LockWrite(dev);
  // Inside a batch, the bytes are only appended and reported written at once. A null buffer or a
  // count of zero or less reports 0.
  int r = dev->batchDepth > 0 ? (bytes && count > 0 ? Gather(dev, bytes, static_cast<size_t>(count)) : PORTDEV_NO_BYTES)
                              : dev->drv->ops.write(dev, bytes, count);
  PortDev_UnlockWrite(dev);
  return r;
}

int PortDev_WriteBuf(PortDev *dev, PoolBufChain *chain) {
  if (!dev || !dev->drv || !dev->drv->ops.writeBuf || dev->state.load() != PORTDEV_OPEN) return PORTDEV_NO_BYTES;
  PortDev_LockWrite(dev);
  int r;
  if (dev->batchDepth > 0) {
    r = 0;
    // Each piece's gathered count is added, so a failed gather adds 0. Empty or null pieces are
    // skipped.
    for (uint32_t i = 0; chain && i < chain->count; i++) {
      const PoolBuf *b = chain->bufs[i];
      if (b && b->length && b->data) r += Gather(dev, b->data, b->length);
    }
  } else {
    r = dev->drv->ops.writeBuf(dev, chain);
  }
  PortDev_UnlockWrite(dev);
  return r;
}

void PortDev_BeginBatch(PortDev *dev) {
  if (!dev) return;
  PortDev_LockWrite(dev);
  // Only the outermost begin clears the gathered bytes and the failure flag. An inner begin just
  // takes the recursive lock once more, which its matching end releases.
  if (dev->batchDepth++ == 0) {
    dev->batch.clear();
    dev->batchFailed = false;
  }
}

int PortDev_EndBatch(PortDev *dev) {
  if (!dev) return PORTDEV_NO_BYTES;
  // An inner end releases only its own hold of the lock and sends nothing.
  if (--dev->batchDepth > 0) {
    PortDev_UnlockWrite(dev);
    return PORTDEV_BATCH_EMPTY;
  }
  int r = PORTDEV_BATCH_EMPTY;
  if (!dev->batch.empty()) {
    // One piece over the gathered bytes: the driver's chained write sends it in one go.
    PoolBuf piece;
    piece.kind = POOLBUF_BORROWED;
    piece.length = static_cast<uint32_t>(dev->batch.size());
    piece.data = dev->batch.data();
    piece.refs = 1;
    PoolBuf *slot = &piece;
    PoolBufChain chain{1, &slot};
    r = 0;
    // The device may have closed or lost its write slot during the batch. In that case nothing is
    // sent and the result stays 0.
    if (dev->drv && dev->drv->ops.writeBuf && dev->state.load() == PORTDEV_OPEN)
      r = dev->drv->ops.writeBuf(dev, &chain);
    // A partial write counts as a failure, to keep the all-or-none rule. For example, 300 gathered
    // bytes of which the driver took 200 gives 0.
    if (r != static_cast<int>(piece.length)) r = 0;
    dev->batch.clear();
    // Swapping with an empty vector gives the storage back, which clear alone would keep.
    if (dev->batch.capacity() > kBatchKeep) std::vector<uint8_t>().swap(dev->batch);
  }
  if (dev->batchFailed) r = 0;
  dev->batchFailed = false;
  PortDev_UnlockWrite(dev);
  return r;
}

template <typename Fn>
static int AddFn(List *list, std::mutex &lock, Fn fn) {
  if (!list || !fn) return PORTDEV_BAD_ARGS;
  std::lock_guard<std::mutex> g(lock);
  List_Append(list, reinterpret_cast<void *>(fn));
  return PORTDEV_OK;
}

template <typename Fn>
static int RemoveFn(List *list, std::mutex &lock, Fn fn) {
  if (!list || !fn) return PORTDEV_BAD_ARGS;
  std::lock_guard<std::mutex> g(lock);
  List_Remove(list, reinterpret_cast<void *>(fn));
  return PORTDEV_OK;
}

template <typename Fn>
static std::vector<Fn> Snapshot(List *list, std::mutex &lock) {
  std::vector<Fn> out;
  std::lock_guard<std::mutex> g(lock);
  // Listeners are stored as data pointers and cast back to the list's function type.
  for (ListNode *n = list ? list->head : nullptr; n; n = n->next) out.push_back(reinterpret_cast<Fn>(n->elem));
  return out;
}

int PortDev_AddDataListener(PortDev *dev, PortDevDataListener fn) {
  return dev ? AddFn(dev->dataListeners, dev->dataLock, fn) : PORTDEV_BAD_ARGS;
}
int PortDev_RemoveDataListener(PortDev *dev, PortDevDataListener fn) {
  return dev ? RemoveFn(dev->dataListeners, dev->dataLock, fn) : PORTDEV_BAD_ARGS;
}
int PortDev_AddEventListener(PortDev *dev, PortDevEventListener fn) {
  return dev ? AddFn(dev->eventListeners, dev->eventLock, fn) : PORTDEV_BAD_ARGS;
}
int PortDev_RemoveEventListener(PortDev *dev, PortDevEventListener fn) {
  return dev ? RemoveFn(dev->eventListeners, dev->eventLock, fn) : PORTDEV_BAD_ARGS;
}

void PortDev_NotifyListeners(PortDev *dev, const uint8_t *bytes, int count) {
  if (!dev) return;
  // The copy is iterated, so listeners added or removed during a call take effect from the next
  // notification.
  for (PortDevDataListener fn : Snapshot<PortDevDataListener>(dev->dataListeners, dev->dataLock)) fn(dev, bytes, count);
}

void PortDev_NotifyEventListeners(PortDev *dev, int fd, int status) {
  if (!dev) return;
  for (PortDevEventListener fn : Snapshot<PortDevEventListener>(dev->eventListeners, dev->eventLock)) fn(dev, fd, status);
}
