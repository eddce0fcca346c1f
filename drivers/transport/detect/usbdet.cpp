/*
 * A USB sub-detector keeps a list of vendor and product pairs, and on each poll it reports the
 * serial ports of the connected devices that match one. Scan lists devices through UsbEnumOps,
 * copies the pairs under the private lock, and brackets SubDet_Seen calls between SubDet_BeginPass
 * and SubDet_EndPass. If listing fails, it calls SubDet_LoseAll instead. A process-wide reference
 * count initialises the USB library for the first sub-detector that acquires it and exits it with
 * the last.
 */
#include "transport/detect/usbdet.h"

#include <mutex>
#include <new>
#include <vector>

#include "platform/comports.h"
#include "transport/base/conlog.h"
#include "transport/detect/subdet.h"

namespace {

const char *const kTag = "USBDET";

struct UsbPair {
  uint16_t vendor;
  uint16_t product;
};

struct UsbDetPriv {
  std::mutex lock;  // pairs: added by the owner's thread, read by the polling thread
  std::vector<UsbPair> pairs;
  bool usbRef = false;  // holds a reference on the USB library
};

// One reference count for the process: the first user initialises the library, the last
// one leaves it, with the table that initialised it.
std::mutex g_usbLock;
int g_usbUsers = 0;
const UsbEnumOps *g_usbOps = nullptr;

bool UsbAcquire() {
  std::lock_guard<std::mutex> g(g_usbLock);
  if (g_usbUsers == 0) {
    const UsbEnumOps *ops = UsbEnum_Ops();
    // On failure nothing is counted, so a later acquire tries again.
    if (!ops || ops->init() != 0) return false;
    g_usbOps = ops;
  }
  g_usbUsers++;
  return true;
}

void UsbRelease() {
  std::lock_guard<std::mutex> g(g_usbLock);
  // Guards against releasing more than was acquired.
  if (g_usbUsers == 0) return;
  if (--g_usbUsers == 0) {
    // Exits through the table that did the init, not whatever UsbEnum_Ops returns now.
    if (g_usbOps && g_usbOps->exit) g_usbOps->exit();
    g_usbOps = nullptr;
  }
}

void Destroy(SubDet *sd) {
  UsbDetPriv *p = static_cast<UsbDetPriv *>(sd->priv);
  if (!p) return;
  if (p->usbRef) UsbRelease();
  delete p;
  sd->priv = nullptr;
}

void Poll(SubDet *sd) { UsbDet_Scan(sd); }

}  // namespace

SubDet *UsbDet_Create(ModDet *owner, uint16_t vendor, uint16_t product) {
  UsbDetPriv *p = new (std::nothrow) UsbDetPriv();
  if (!p) return nullptr;
  p->pairs.push_back({vendor, product});
  // This may fail; UsbDet_Scan then retries the acquire.
  p->usbRef = UsbAcquire();
  SubDet *sd = SubDet_New(DET_KIND_USB, owner, Poll, Destroy, p);
  if (!sd) {
    // Undoes both the reference and the private data, and returns null.
    if (p->usbRef) UsbRelease();
    delete p;
  }
  return sd;
}

void UsbDet_AddId(SubDet *sd, uint16_t vendor, uint16_t product) {
  if (!sd || sd->kind != DET_KIND_USB || !sd->priv) return;
  UsbDetPriv *p = static_cast<UsbDetPriv *>(sd->priv);
  std::lock_guard<std::mutex> g(p->lock);
  p->pairs.insert(p->pairs.begin(), UsbPair{vendor, product});
}

int UsbDet_FindComPort(const UsbIds &dev, std::string *portName) {
  const int r = dev.path.empty() ? ComPorts_FindByUsbId(dev.vendor, dev.product, portName)
                                 : ComPorts_FindByUsbPath(dev.path, portName);
  return r == 0 ? USBDET_OK : USBDET_ERR_NO_PORT;
}

void UsbDet_Scan(SubDet *sd) {
  if (!sd || !sd->priv) return;
  UsbDetPriv *p = static_cast<UsbDetPriv *>(sd->priv);
  // The library may have been unusable when the sub-detector was made.
  if (!p->usbRef) p->usbRef = UsbAcquire();
  const UsbEnumOps *ops = UsbEnum_Ops();
  std::vector<UsbIds> devs;
  // The list result is the number of unreadable descriptors, and a negative value means the list
  // failed.
  int unreadable = (p->usbRef && ops) ? ops->list(&devs) : -1;
  if (unreadable < 0) {
    SubDet_LoseAll(sd);
    return;
  }
  std::vector<UsbPair> pairs;
  {
    std::lock_guard<std::mutex> g(p->lock);
    // Copied under the lock so that matching runs without it while UsbDet_AddId may add pairs.
    pairs = p->pairs;
  }
  SubDet_BeginPass(sd);
  for (int i = 0; i < unreadable; i++) LOGW(kTag, "failed to get usb descriptor.\r\n");
  for (const UsbIds &dev : devs) {
    bool match = false;
    for (const UsbPair &pair : pairs) {
      if (pair.vendor == dev.vendor && pair.product == dev.product) {
        match = true;
        break;
      }
    }
    if (!match) continue;
    std::string port;
    // Devices with no port, or an empty port name, are not reported.
    if (UsbDet_FindComPort(dev, &port) == USBDET_OK && !port.empty()) SubDet_Seen(sd, port.c_str());
  }
  SubDet_EndPass(sd);
}
