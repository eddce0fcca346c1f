#include "transport/port/portdev.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "transport/base/list.h"
#include "transport/port/portbus.h"
#include "transport/base/threadrole.h"

PortDev *PortDev_Create(const char *name, void *ctx, int cls, int index, PortDevDestroyCb destroyCb) {
  PortDev *dev = new (std::nothrow) PortDev();
  if (!dev) return nullptr;
  dev->state = PORTDEV_CLOSED;
  dev->name = strdup(name ? name : "");
  dev->type = static_cast<uint8_t>(((cls & 7) << 5) | (index & 31));
  dev->drv = nullptr;
  dev->num = 0;
  dev->destroyCb = destroyCb;
  dev->priv = nullptr;
  dev->pumped = 1;
  dev->ctx = ctx;
  dev->stack = nullptr;
  dev->dataListeners = List_Create(nullptr);
  dev->eventListeners = List_Create(nullptr);
  dev->refs = 1;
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
  if (dev->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  List_Destroy(dev->dataListeners);
  List_Destroy(dev->eventListeners);
  if (dev->destroyCb) dev->destroyCb(dev);
  free(dev->name);
  delete dev;
}

int PortDev_Open(PortDev *dev) {
  if (!dev || !dev->drv || !dev->drv->ops.open) return 1;
  if (dev->state.load() == PORTDEV_OPEN) return 0;
  return dev->drv->ops.open(dev);
}

int PortDev_Close(PortDev *dev) {
  if (!dev || !dev->drv || !dev->drv->ops.close) return 0;
  return dev->drv->ops.close(dev);
}

int PortDev_Info(PortDev *dev, int option, void *value) {
  if (!dev || !dev->drv || !dev->drv->ops.info) return 0;
  return dev->drv->ops.info(dev, option, value);
}

int PortDev_Read(PortDev *dev, uint8_t *buf, int cap) {
  if (!dev || !dev->drv || !dev->drv->ops.read || dev->state.load() != PORTDEV_OPEN) return 0;
  return dev->drv->ops.read(dev, buf, cap);
}

void PortDev_LockWrite(PortDev *dev) {
  if (!dev) return;
  if (!ThreadRole_IsLoopThread()) {
    dev->writeLock.lock();
    return;
  }
  // On the loop thread: the holder may be waiting for this very thread to run its write
  // (writes that go through the loop). Keep serving the loop's calls until the lock is free.
  while (!dev->writeLock.try_lock()) {
    ThreadRole_Serve();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void PortDev_UnlockWrite(PortDev *dev) {
  if (dev) dev->writeLock.unlock();
}

int PortDev_Write(PortDev *dev, const uint8_t *bytes, int count) {
  if (!dev || !dev->drv || !dev->drv->ops.write || dev->state.load() != PORTDEV_OPEN) return 0;
  PortDev_LockWrite(dev);
  int r = dev->drv->ops.write(dev, bytes, count);
  PortDev_UnlockWrite(dev);
  return r;
}

int PortDev_WriteBuf(PortDev *dev, PoolBufChain *chain) {
  if (!dev || !dev->drv || !dev->drv->ops.writeBuf || dev->state.load() != PORTDEV_OPEN) return 0;
  PortDev_LockWrite(dev);
  int r = dev->drv->ops.writeBuf(dev, chain);
  PortDev_UnlockWrite(dev);
  return r;
}

template <typename Fn>
static int AddFn(List *list, std::mutex &lock, Fn fn) {
  if (!list || !fn) return -1;
  std::lock_guard<std::mutex> g(lock);
  List_Append(list, reinterpret_cast<void *>(fn));
  return 0;
}

template <typename Fn>
static int RemoveFn(List *list, std::mutex &lock, Fn fn) {
  if (!list || !fn) return -1;
  std::lock_guard<std::mutex> g(lock);
  List_Remove(list, reinterpret_cast<void *>(fn));
  return 0;
}

template <typename Fn>
static std::vector<Fn> Snapshot(List *list, std::mutex &lock) {
  std::vector<Fn> out;
  std::lock_guard<std::mutex> g(lock);
  for (ListNode *n = list ? list->head : nullptr; n; n = n->next) out.push_back(reinterpret_cast<Fn>(n->elem));
  return out;
}

int PortDev_AddDataListener(PortDev *dev, PortDevDataListener fn) {
  return dev ? AddFn(dev->dataListeners, dev->dataLock, fn) : -1;
}
int PortDev_RemoveDataListener(PortDev *dev, PortDevDataListener fn) {
  return dev ? RemoveFn(dev->dataListeners, dev->dataLock, fn) : -1;
}
int PortDev_AddEventListener(PortDev *dev, PortDevEventListener fn) {
  return dev ? AddFn(dev->eventListeners, dev->eventLock, fn) : -1;
}
int PortDev_RemoveEventListener(PortDev *dev, PortDevEventListener fn) {
  return dev ? RemoveFn(dev->eventListeners, dev->eventLock, fn) : -1;
}

void PortDev_NotifyListeners(PortDev *dev, const uint8_t *bytes, int count) {
  if (!dev) return;
  for (PortDevDataListener fn : Snapshot<PortDevDataListener>(dev->dataListeners, dev->dataLock)) fn(dev, bytes, count);
}

void PortDev_NotifyEventListeners(PortDev *dev, int fd, int status) {
  if (!dev) return;
  for (PortDevEventListener fn : Snapshot<PortDevEventListener>(dev->eventListeners, dev->eventLock)) fn(dev, fd, status);
}
