/*
 * Misc driver: registers a driver type whose open, close, read and write forward by device name to
 * the process-wide hook table. Open and close run under the device lock and move the device
 * between closed and open. Open also hands the device to the port loop, and undoes the hook's open
 * when the loop refuses it. The gathering write sends each piece of a chain in turn through the
 * plain write.
 */
#include "transport/port/miscdrv.h"

#include <cstring>
#include <mutex>
#include <new>

#include "transport/base/conlog.h"
#include "transport/base/list.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/port/mischooks.h"
#include "transport/port/portloop.h"
#include "transport/base/poolbuf.h"

namespace {

const char *const kTag = "MISC_DRV";
// Descriptor number given to the port loop for every misc device.
const int kMiscFd = 255;


struct MiscRec {
  int attached;
};

void EmptyEventListener(PortDev *, int, int) {}

int MiscDrv_Attach(PortDev *dev) {
  // Write refuses while priv is null, so after release a write gives no bytes.
  dev->priv = new (std::nothrow) MiscRec{1};
  PortDev_AddEventListener(dev, EmptyEventListener);
  return DRV_ATTACH_OK;
}

void MiscDrv_Release(PortDev *dev) {
  PortDev_RemoveEventListener(dev, EmptyEventListener);
  delete static_cast<MiscRec *>(dev->priv);
  dev->priv = nullptr;
}

void Nop(PortDev *) {}
int Zero(PortDev *) { return PORTDEV_OK; }
int Match(PortDev *dev, int) { return dev->type == DRV_TYPE_MISC; }
int Info(PortDev *, int, void *) { return PORTDEV_OK; }

// Null when the device has no driver, its driver has no bus, or the bus's loop was cleared.
PortLoop *LoopOf(PortDev *dev) { return (dev->drv && dev->drv->bus) ? dev->drv->bus->loop.load() : nullptr; }

int MiscDrv_Open(PortDev *dev) {
  std::lock_guard<std::mutex> g(dev->lock);  // one opener or closer at a time
  int st = dev->state.load();
  // Opening an open device succeeds without calling the hook again; a device that is mid-open or
  // busy is left alone.
  if (st == PORTDEV_OPEN) return MISCDRV_OPEN_OK;
  if (st == PORTDEV_OPENING || st == PORTDEV_BUSY) return MISCDRV_OPEN_BUSY;
  int r = MiscHooks_Open(dev->name);
  if (r == MISCHOOKS_NO_HOOK) {
    LOGI(kTag, "open misc device %s failed,not support.\r\n", dev->name);
    return MISCDRV_OPEN_UNSUPPORTED;
  }
  if (r != MISCHOOKS_OK) {
    LOGI(kTag, "open misc device %s failed,err %d.\r\n", dev->name, r);
    return MISCDRV_OPEN_FAILED;
  }
  dev->state = PORTDEV_OPEN;
  dev->pumped = 1;
  // On refusal the state goes back to closed and the hook's open is undone, so a later open starts
  // over.
  int a = PortLoop_AddDevice(LoopOf(dev), dev, kMiscFd);
  if (a != PORTLOOP_ADD_OK) {
    // Nobody would read the port: an open that delivers nothing is a failed open.
    dev->state = PORTDEV_CLOSED;
    MiscHooks_Close(dev->name);
    LOGI(kTag, "open misc device %s failed,err %d.\r\n", dev->name, a);
    return MISCDRV_OPEN_FAILED;
  }
  LOGI(kTag, "misc device %s has been opened.\r\n", dev->name);
  return MISCDRV_OPEN_OK;
}

int MiscDrv_Close(PortDev *dev) {
  std::lock_guard<std::mutex> g(dev->lock);
  int st = dev->state.load();
  if (st == PORTDEV_CLOSED) return MISCDRV_CLOSE_OK;
  if (st == PORTDEV_OPENING || st == PORTDEV_BUSY) return MISCDRV_CLOSE_BUSY;
  // The loop lets go of the device before the hook closes its name.
  PortLoop_DetachDevice(LoopOf(dev), dev);
  MiscHooks_Close(dev->name);
  dev->state = PORTDEV_CLOSED;
  LOGI(kTag, "misc device %s has been closed.\r\n", dev->name);
  return MISCDRV_CLOSE_OK;
}

int MiscDrv_Read(PortDev *dev, uint8_t *buf, int cap) {
  if (dev->state.load() != PORTDEV_OPEN) return PORTDEV_NO_BYTES;
  return MiscHooks_Read(dev->name, buf, cap);
}

int MiscDrv_Write(PortDev *dev, const uint8_t *bytes, int count) {
  if (dev->state.load() != PORTDEV_OPEN || !dev->priv) return PORTDEV_NO_BYTES;
  return MiscHooks_Write(dev->name, bytes, count);
}

// A piece that is not taken whole ends the write as failed: what follows would be read as
// the rest of a packet.
int MiscDrv_WriteBuf(PortDev *dev, PoolBufChain *chain) {
  if (!chain) return PORTDEV_NO_BYTES;
  long sum = 0;
  // Example: pieces of 4, 0 and 6 bytes send 4 then 6 and return 10; if the hook takes only 3 of
  // the 6, the whole call gives no bytes.
  for (uint32_t i = 0; i < chain->count; i++) {
    PoolBuf *b = chain->bufs[i];
    if (!b || b->length == 0) continue;
    int r = MiscDrv_Write(dev, b->data, static_cast<int>(b->length));
    if (r != static_cast<int>(b->length)) return PORTDEV_NO_BYTES;
    sum += r;
  }
  return sum < 0 ? PORTDEV_NO_BYTES : static_cast<int>(sum);
}

// The hook table lives as long as a bus carries the misc driver.
int MiscDrv_Init(PortBus *bus, DrvReg *reg) {
  MiscHooks_Create();
  return PortBus_RegisterDriverType(bus, reg, DRV_TYPE_MISC, "MISC",
                                    DrvOps{MiscDrv_Attach, MiscDrv_Release, Nop, Zero, Zero, Match,
                                           MiscDrv_Open, Info, MiscDrv_Close, MiscDrv_Write, MiscDrv_WriteBuf, MiscDrv_Read},
                                    false);
}

void MiscDrv_Exit(DrvType *drv) {
  PortBus_FreeDriverType(drv);
  MiscHooks_Destroy();
}

}  // namespace

// Version 1 puts major 1 in the low half, so the bus logs it as 1.0.
const DrvModule MiscDrv_Module = {MiscDrv_Init, MiscDrv_Exit, "Pelko", "misc driver module", 1};
