// Port bus: the registry of transport driver types and of the port devices they drive.
// A device is created by name and probed: the bus finds the driver type that claims it and
// lets that driver take it. Bus events go to registered listeners.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "transport/port/portdev.h"

struct List;
struct PortBus;
struct PortLoop;
struct ComSys;
struct DrvType;
struct DrvReg;
struct StkEntry;

enum PortBusEvent {
  PORTBUS_EV_DEV_PROBED = 1,
  PORTBUS_EV_DEV_REMOVED = 2,
  PORTBUS_EV_DRV_ADDED = 3,
  PORTBUS_EV_DRV_REMOVED = 4,
  PORTBUS_EV_LINK_LOST = 5,  // raised by a driver whose device lost its link
};

enum PortBusProbeResult {
  PORTBUS_PROBE_OK = 0,
  PORTBUS_PROBE_HAS_DRIVER = 1,
  PORTBUS_PROBE_NO_DRIVER = 2,
  PORTBUS_PROBE_REFUSED = 3,
};

// Results of the bus's calls.
enum PortBusResult {
  PORTBUS_OK = 0,
  PORTBUS_BAD_ARGS = -1,         // no bus, module, driver, device or function, or no memory
  PORTBUS_NOT_FOUND = -2,        // the device or listener is not on the bus
  PORTBUS_DRIVER_EXISTS = -3,    // a driver type with that type byte is registered already
  PORTBUS_REGISTER_FAILED = -4,  // a driver type could not be built or added
};

// A driver's attach: 0 takes the device, anything else refuses it.
enum DrvAttachResult { DRV_ATTACH_OK = 0, DRV_ATTACH_REFUSED = 1 };

// Type bytes of the driver types (class << 5 | index).
enum DrvTypeByte {
  DRV_TYPE_TTY = 10,
  DRV_TYPE_SOCK = 14,
  DRV_TYPE_MISC = 17,
  DRV_TYPE_PIPE = 19,
};

enum DrvTypeState { DRVTYPE_REGISTERED = 1, DRVTYPE_REMOVING = 2 };

// The twelve operation slots of a driver type; each takes the port device first.
struct DrvOps {
  int (*attach)(PortDev *dev);                          // 0: take the device; nonzero refuses
  void (*release)(PortDev *dev);                        // 1: free what attach allocated
  // Slots 2 to 4 have no role: every driver fills 2 with a no-op and 3, 4 with functions
  // that return 0, and nothing calls them.
  void (*reserved2)(PortDev *dev);                      // 2
  int (*reserved3)(PortDev *dev);                       // 3
  int (*reserved4)(PortDev *dev);                       // 4
  int (*match)(PortDev *dev, int probeArg);             // 5: nonzero when this driver handles dev
                                                        //    (the probe passes 0)
  int (*open)(PortDev *dev);                            // 6
  int (*info)(PortDev *dev, int option, void *value);   // 7
  int (*close)(PortDev *dev);                           // 8
  int (*write)(PortDev *dev, const uint8_t *bytes, int count);  // 9
  int (*writeBuf)(PortDev *dev, PoolBufChain *chain);   // 10
  int (*read)(PortDev *dev, uint8_t *buf, int cap);     // 11
};

// Static record of a driver module.
struct DrvModule {
  int (*init)(PortBus *bus, DrvReg *reg);  // builds the driver type and calls PortBus_AddDriver
  void (*exit)(DrvType *drv);             // frees the driver type (already unlinked by the bus)
  char author[32];
  char name[32];
  uint32_t version;  // major in the low 16 bits, minor in the high 16 bits
};

// Registration record: four words, the first holds the module.
struct DrvReg {
  const DrvModule *module;
  void *reserved[3];
};

struct DrvType {
  PortBus *bus;
  DrvReg *reg;
  uint8_t type;
  DrvOps ops;
  char name[21];
  std::atomic<int> state;
  List *devs;           // driver-private device list (socket and pipe drivers)
  std::mutex devLock;
};

typedef void (*PortBusListener)(PortBus *bus, void *obj, int event, void *ctx);

struct PortBus {
  List *devices;  // element destructor drops the bus's reference on the device
  List *drivers;
  uint32_t nextNum;
  std::mutex lock;  // guards devices, drivers and nextNum
  List *listeners;
  std::mutex listenerLock;
  std::condition_variable listenerIdle;  // signalled when a listener call returns
  std::atomic<PortLoop *> loop;  // none once the loop was stopped
  PortDevDataListener dataListener;  // given to every probed device
  ComSys *owner;
};

// Creates the bus, registers the first listener when fn is given and initialises the
// driver modules given, in their order. The bus knows no driver of its own: whoever
// assembles the system hands it the modules (PortDrivers_Standard for the port drivers).
PortBus *PortBus_Create(PortLoop *loop, const DrvModule *const *modules, int moduleCount, PortBusListener fn,
                        void *ctx);
// Removes every driver type (and so every device) and frees the bus.
void PortBus_Deinit(PortBus *bus);

int PortBus_InitDriverModule(PortBus *bus, const DrvModule *module);
int PortBus_AddDriver(PortBus *bus, DrvType *drv);
// What a driver module's init does: builds its driver type (with a private device list when
// withDevList) and adds it to the bus. 0, or 1 when it could not be built or added.
int PortBus_RegisterDriverType(PortBus *bus, DrvReg *reg, uint8_t type, const char *name, const DrvOps &ops,
                               bool withDevList);
// Frees a driver type built by PortBus_RegisterDriverType (a module's exit).
void PortBus_FreeDriverType(DrvType *drv);
void PortBus_RemoveDriver(DrvType *drv);

// A new reference on the device with exactly that name (drop it with PortDev_Destroy), or
// null.
PortDev *PortBus_FindDevice(PortBus *bus, const char *name);
int PortBus_ProbeDevice(PortBus *bus, PortDev *dev);
// Closes when open, releases, raises event 2, detaches the device's stack entry and unlinks
// it from the bus. 0, or -1 when the device is not on the bus.
int PortBus_RemoveDevice(PortBus *bus, PortDev *dev);
// What takes a device's stack entry off it when the bus takes the device down. The stack
// registry sets it (StkReg_Create); the bus knows stack entries only by their address.
typedef void (*PortBusStackDetachFn)(StkEntry *entry);
void PortBus_SetStackDetach(PortBusStackDetachFn fn);
// Removes every device as above; the driver types stay. Used to take ports down while the
// port loop still runs.
void PortBus_RemoveAllDevices(PortBus *bus);

int PortBus_AddListener(PortBus *bus, PortBusListener fn, void *ctx);
// Removes the first entry equal in both words. When the listener is running on another
// thread, waits until that call has returned, so the context can be freed afterwards.
int PortBus_RemoveListener(PortBus *bus, PortBusListener fn, void *ctx);
// Calls every listener registered when the dispatch starts or added while it runs, exactly
// once, never under the listener lock.
void PortBus_DispatchEvent(PortBus *bus, void *obj, int event);
void PortBus_Notify(PortBus *bus, void *obj, int event);
