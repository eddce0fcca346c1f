/*
 * Reads the entry's device under its lock and, through the device, reaches its port loop to
 * schedule ticks.
 */
#include "transport/stack/stkentry.h"

#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/port/portloop.h"

PortDev *StkEntry_GetDev(StkEntry *entry) {
  if (!entry) return nullptr;
  std::lock_guard<std::mutex> g(entry->devLock);
  return PortDev_Ref(entry->dev);
}

bool StkEntry_TickAt(StkEntry *entry, uint64_t dueUs) {
  PortDev *dev = StkEntry_GetDev(entry);
  PortLoop *loop = (dev && dev->drv && dev->drv->bus) ? dev->drv->bus->loop.load() : nullptr;
  if (loop) PortLoop_TickAt(loop, dueUs);
  PortDev_Destroy(dev);
  // Reports whether a loop was asked, after the temporary reference is dropped.
  return loop != nullptr;
}
