/*
 * Port bus registry: driver modules register driver types, devices are probed onto the first
 * registered type that claims them, and removal takes devices down before their driver types.
 * bus->lock guards the device and driver lists and listenerLock guards the listeners. Neither lock
 * is held while a driver op or listener runs, since both may call back into the bus. Devices leave
 * the list under the lock with an extra reference and are taken down outside it. Listeners are
 * kept alive by a count of running calls, and a thread-local stack lets a listener remove itself
 * without waiting on its own call.
 */
#include "transport/port/portbus.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "transport/base/conlog.h"
#include "transport/base/list.h"
#include "transport/base/time.h"

namespace {

const char *const kTag = "PORT_BUS";

struct BusListener {
  PortBusListener fn;
  void *ctx;
  // Taken from a global counter: dispatch remembers listeners by seq, not address, so a new
  // listener at a freed one's address is still called.
  uint64_t seq;
  int active;     // calls in progress
  bool orphaned;  // removed from inside its own call: the last call frees it
};

std::atomic<uint64_t> g_listenerSeq{0};
std::atomic<PortBusStackDetachFn> g_stackDetach{nullptr};
// Listeners whose calls are running on this thread, innermost last.
thread_local std::vector<BusListener *> t_inCall;

void ReleaseListedDevice(ListNode *node) { PortDev_Destroy(static_cast<PortDev *>(node->elem)); }

// Takes down one device that is no longer listed; consumes the caller's reference.
void TakeDown(PortBus *bus, PortDev *dev) {
  // Order: close, let the driver free its data, tell listeners, detach the stack entry, then drop
  // the reference the caller took before unlinking.
  if (dev->state.load() != PORTDEV_CLOSED) PortDev_Close(dev);
  if (dev->drv && dev->drv->ops.release) dev->drv->ops.release(dev);
  PortBus_DispatchEvent(bus, dev, PORTBUS_EV_DEV_REMOVED);
  StkEntry *e = dev->stack.load();
  PortBusStackDetachFn detach = g_stackDetach.load();
  if (e && detach) detach(e);
  PortDev_Destroy(dev);
}

}  // namespace

PortBus *PortBus_Create(PortLoop *loop, const DrvModule *const *modules, int moduleCount, PortBusListener fn,
                        void *ctx) {
  PortBus *bus = new (std::nothrow) PortBus();
  if (!bus) return nullptr;
  bus->devices = List_Create(ReleaseListedDevice);
  bus->drivers = List_Create(nullptr);
  bus->listeners = List_Create(nullptr);
  // Numbers start at 1, so a device number of 0 means not yet numbered (see the probe).
  bus->nextNum = 1;
  bus->loop = loop;
  bus->dataListener = nullptr;
  bus->owner = nullptr;
  if (fn) PortBus_AddListener(bus, fn, ctx);
  LOGI(kTag, "%s PortBus init in static mode.\n", "PortBus_Create");
  uint64_t t0 = Time_MonoUs();
  // The result is ignored: a module whose init fails is skipped and the rest still load.
  for (int i = 0; modules && i < moduleCount; i++) PortBus_InitDriverModule(bus, modules[i]);
  LOGI(kTag, "PortBus init use time:%ldus.\n", static_cast<long>(Time_MonoUs() - t0));
  return bus;
}

int PortBus_InitDriverModule(PortBus *bus, const DrvModule *module) {
  if (!bus || !module || !module->init) return PORTBUS_BAD_ARGS;
  LOGI(kTag, "%s,%d Driver:\n", "_init_drv_module", __LINE__);
  LOGI(kTag, "  Author: %s\n", module->author);
  LOGI(kTag, "  Name: %s\n", module->name);
  // Example: version 1 gives low half 1 and high half 0, and logs as 1.0.
  LOGI(kTag, "  Version: %d.%d\n", static_cast<int>(module->version & 0xFFFF), static_cast<int>(module->version >> 16));
  DrvReg *reg = new (std::nothrow) DrvReg{module, {nullptr, nullptr, nullptr}};
  if (!reg) return PORTBUS_BAD_ARGS;
  int r = module->init(bus, reg);
  // On failure the record is freed here; on success the driver type keeps it, and
  // PortBus_RemoveDriver frees it after the module's exit.
  if (r != 0) {
    delete reg;
    return r;
  }
  LOGI(kTag, "driver %s is ready.\n", module->name);
  return PORTBUS_OK;
}

int PortBus_AddDriver(PortBus *bus, DrvType *drv) {
  if (!bus || !drv) return PORTBUS_BAD_ARGS;
  {
    std::lock_guard<std::mutex> g(bus->lock);
    for (ListNode *n = bus->drivers->head; n; n = n->next) {
      // Type bytes are unique on a bus: a second driver of the same type is refused, and the
      // caller frees it.
      if (static_cast<DrvType *>(n->elem)->type == drv->type) {
        LOGW(kTag, "driver type %d exists.\n", drv->type);
        return PORTBUS_DRIVER_EXISTS;
      }
    }
    drv->bus = bus;
    drv->state = DRVTYPE_REGISTERED;
    List_Append(bus->drivers, drv);
  }
  PortBus_DispatchEvent(bus, drv, PORTBUS_EV_DRV_ADDED);
  return PORTBUS_OK;
}

void PortBus_RemoveDriver(DrvType *drv) {
  if (!drv || !drv->bus) return;
  int expect = DRVTYPE_REGISTERED;
  // Only the caller that moves the state from registered to removing goes on, so a driver is
  // removed once; probes skip it from here on.
  if (!drv->state.compare_exchange_strong(expect, DRVTYPE_REMOVING)) return;
  PortBus *bus = drv->bus;
  // Collected under the lock, taken down outside it: listeners of event 2 free sockets
  // and may call back into the bus.
  std::vector<PortDev *> devs;
  {
    std::lock_guard<std::mutex> g(bus->lock);
    for (ListNode *n = bus->devices->head; n; n = n->next) {
      PortDev *d = static_cast<PortDev *>(n->elem);
      if (d->drv == drv) devs.push_back(PortDev_Ref(d));
    }
    for (PortDev *d : devs) List_Remove(bus->devices, d);
  }
  for (PortDev *d : devs) TakeDown(bus, d);
  {
    std::lock_guard<std::mutex> g(bus->lock);
    List_Remove(bus->drivers, drv);
  }
  PortBus_DispatchEvent(bus, drv, PORTBUS_EV_DRV_REMOVED);
  // reg is read before exit, since exit may free the driver type.
  DrvReg *reg = drv->reg;
  if (reg && reg->module && reg->module->exit) reg->module->exit(drv);
  delete reg;
}

void PortBus_Deinit(PortBus *bus) {
  if (!bus) return;
  // Devices go first, while their drivers still exist for close and release.
  PortBus_RemoveAllDevices(bus);
  std::vector<DrvType *> drvs;
  {
    std::lock_guard<std::mutex> g(bus->lock);
    for (ListNode *n = bus->drivers->head; n; n = n->next) drvs.push_back(static_cast<DrvType *>(n->elem));
  }
  for (DrvType *d : drvs) PortBus_RemoveDriver(d);
  List_Destroy(bus->devices);
  List_Destroy(bus->drivers);
  {
    std::unique_lock<std::mutex> g(bus->listenerLock);
    for (ListNode *n = bus->listeners->head; n; n = n->next) {
      BusListener *l = static_cast<BusListener *>(n->elem);
      // Each listener is freed only once no call to it is running.
      bus->listenerIdle.wait(g, [&] { return l->active == 0; });
      delete l;
    }
  }
  List_Destroy(bus->listeners);
  delete bus;
  LOGI(kTag, "port bus deinit.\n");
}

PortDev *PortBus_FindDevice(PortBus *bus, const char *name) {
  if (!bus || !name) return nullptr;
  std::lock_guard<std::mutex> g(bus->lock);
  for (ListNode *n = bus->devices->head; n; n = n->next) {
    PortDev *d = static_cast<PortDev *>(n->elem);
    // The new reference keeps the device alive after the lock is released.
    if (strcmp(d->name, name) == 0) return PortDev_Ref(d);
  }
  return nullptr;
}

int PortBus_ProbeDevice(PortBus *bus, PortDev *dev) {
  if (!bus || !dev) return PORTBUS_PROBE_NO_DRIVER;
  if (dev->drv) return PORTBUS_PROBE_HAS_DRIVER;
  DrvType *found = nullptr;
  {
    std::lock_guard<std::mutex> g(bus->lock);
    for (ListNode *n = bus->drivers->head; n && !found; n = n->next) {
      DrvType *d = static_cast<DrvType *>(n->elem);
      if (d->state.load() != DRVTYPE_REGISTERED) continue;
      // A driver claims the device by an equal type byte or by its match op; the first in
      // registration order wins.
      if (d->type == dev->type || (d->ops.match && d->ops.match(dev, 0))) found = d;
    }
    if (!found) {
      LOGW(kTag, "driver lost for device %s.\n", dev->name);
      return PORTBUS_PROBE_NO_DRIVER;
    }
    dev->drv = found;
    if (dev->number == 0) dev->number = bus->nextNum++;
    dev->state = PORTDEV_CLOSED;
    // The list holds its own reference; the caller's reference stays with the caller.
    List_Append(bus->devices, PortDev_Ref(dev));
  }
  if (bus->dataListener) PortDev_AddDataListener(dev, bus->dataListener);
  int r = found->ops.attach ? found->ops.attach(dev) : DRV_ATTACH_OK;
  if (r != 0) {
    LOGE(kTag, "can not probe %s,error %d\n", dev->name, r);
    // The caller destroys a refused device: the bus must not keep it.
    if (bus->dataListener) PortDev_RemoveDataListener(dev, bus->dataListener);
    {
      std::lock_guard<std::mutex> g(bus->lock);
      List_Remove(bus->devices, dev);
    }
    // Clearing drv lets a later probe try again, since a device that has a driver is not probed.
    dev->drv = nullptr;
    return PORTBUS_PROBE_REFUSED;
  }
  PortBus_DispatchEvent(bus, dev, PORTBUS_EV_DEV_PROBED);
  return PORTBUS_PROBE_OK;
}

int PortBus_RemoveDevice(PortBus *bus, PortDev *dev) {
  if (!bus || !dev) return PORTBUS_BAD_ARGS;
  {
    std::lock_guard<std::mutex> g(bus->lock);
    bool listed = false;
    // Membership is checked by address, so a device of another bus, or one already removed, gives
    // NOT_FOUND and is left untouched.
    for (ListNode *n = bus->devices->head; n && !listed; n = n->next) listed = n->elem == dev;
    if (!listed) return PORTBUS_NOT_FOUND;
    PortDev_Ref(dev);
    List_Remove(bus->devices, dev);
  }
  TakeDown(bus, dev);
  return PORTBUS_OK;
}

void PortBus_SetStackDetach(PortBusStackDetachFn fn) { g_stackDetach.store(fn); }

void PortBus_RemoveAllDevices(PortBus *bus) {
  if (!bus) return;
  std::vector<PortDev *> devs;
  {
    std::lock_guard<std::mutex> g(bus->lock);
    // A device unlinked here is no longer found by PortBus_RemoveDevice, so it is taken down only
    // once.
    for (ListNode *n = bus->devices->head; n; n = n->next) devs.push_back(PortDev_Ref(static_cast<PortDev *>(n->elem)));
    for (PortDev *d : devs) List_Remove(bus->devices, d);
  }
  for (PortDev *d : devs) TakeDown(bus, d);
}

int PortBus_AddListener(PortBus *bus, PortBusListener fn, void *ctx) {
  if (!bus || !fn) return PORTBUS_BAD_ARGS;
  BusListener *l = new (std::nothrow) BusListener{fn, ctx, 0, 0, false};
  if (!l) return PORTBUS_BAD_ARGS;
  std::lock_guard<std::mutex> g(bus->listenerLock);
  l->seq = ++g_listenerSeq;
  List_Append(bus->listeners, l);
  return PORTBUS_OK;
}

int PortBus_RemoveListener(PortBus *bus, PortBusListener fn, void *ctx) {
  if (!bus) return PORTBUS_BAD_ARGS;
  std::unique_lock<std::mutex> g(bus->listenerLock);
  BusListener *l = nullptr;
  for (ListNode *n = bus->listeners->head; n && !l; n = n->next) {
    BusListener *c = static_cast<BusListener *>(n->elem);
    if (c->fn == fn && c->ctx == ctx) l = c;
  }
  if (!l) return PORTBUS_NOT_FOUND;
  List_Remove(bus->listeners, l);
  // Only calls on this thread are counted: waiting for one of them would mean waiting on itself
  // forever.
  int own = static_cast<int>(std::count(t_inCall.begin(), t_inCall.end(), l));
  if (own > 0) {
    // Removed from inside its own call: that call frees it when it returns.
    l->orphaned = true;
    return PORTBUS_OK;
  }
  // The list entry is already gone, so no new dispatch picks it up while this waits.
  bus->listenerIdle.wait(g, [&] { return l->active == 0; });
  delete l;
  return PORTBUS_OK;
}

void PortBus_DispatchEvent(PortBus *bus, void *obj, int event) {
  if (!bus) return;
  std::vector<uint64_t> called;
  // Each round rescans the list for the first listener not yet called, so listeners added or
  // removed by a call are seen; n listeners take n rounds of up to n steps.
  for (;;) {
    BusListener *pick = nullptr;
    {
      std::lock_guard<std::mutex> g(bus->listenerLock);
      for (ListNode *n = bus->listeners->head; n && !pick; n = n->next) {
        BusListener *l = static_cast<BusListener *>(n->elem);
        if (std::find(called.begin(), called.end(), l->seq) == called.end()) pick = l;
      }
      if (!pick) return;
      called.push_back(pick->seq);
      // The running count keeps the listener from being freed while its call runs without the
      // lock.
      pick->active++;
    }
    t_inCall.push_back(pick);
    pick->fn(bus, obj, event, pick->ctx);
    t_inCall.pop_back();
    std::lock_guard<std::mutex> g(bus->listenerLock);
    pick->active--;
    // The orphan is already off the list, so after the delete this loop never reaches it again.
    if (pick->orphaned && pick->active == 0) delete pick;
    bus->listenerIdle.notify_all();
  }
}

void PortBus_Notify(PortBus *bus, void *obj, int event) { PortBus_DispatchEvent(bus, obj, event); }

int PortBus_RegisterDriverType(PortBus *bus, DrvReg *reg, uint8_t type, const char *name, const DrvOps &ops,
                               bool withDevList) {
  DrvType *drv = new (std::nothrow) DrvType();
  if (!drv) return PORTBUS_REGISTER_FAILED;
  drv->reg = reg;
  drv->type = type;
  snprintf(drv->name, sizeof drv->name, "%s", name);
  drv->ops = ops;
  drv->devs = withDevList ? List_Create(nullptr) : nullptr;
  // A failed build or add frees the driver type here but leaves reg to the caller.
  if ((withDevList && !drv->devs) || PortBus_AddDriver(bus, drv) != 0) {
    PortBus_FreeDriverType(drv);
    return PORTBUS_REGISTER_FAILED;
  }
  return PORTBUS_OK;
}

void PortBus_FreeDriverType(DrvType *drv) {
  if (!drv) return;
  List_Destroy(drv->devs);
  delete drv;
}
