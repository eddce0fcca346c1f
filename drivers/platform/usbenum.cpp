/*
 * Lists USB devices by vendor id, product id and port path through libusb's default context,
 * behind a replaceable table of operations. init has to succeed before list is used, and exit ends
 * the context.
 */
#include "platform/usbenum.h"

#include <libusb.h>

#include <atomic>
#include <cstdio>

namespace {

int SysInit() { return libusb_init(nullptr) == 0 ? 0 : -1; }
void SysExit() { libusb_exit(nullptr); }

// The kernel's name of a USB device: "BUS-PORT.PORT...", or "usbBUS" for a root hub.
std::string PathOf(libusb_device *dev) {
  uint8_t ports[8];
  int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  int bus = libusb_get_bus_number(dev);
  char text[64];
  // A negative count means the port chain did not fit in 8 entries, and the path is then left
  // empty.
  if (n < 0) return std::string();
  if (n == 0) {
    snprintf(text, sizeof text, "usb%d", bus);
    return text;
  }
  // Bus 1 with ports {2, 3} gives "1-2.3"; the loop stops once the text reaches 64 bytes.
  int len = snprintf(text, sizeof text, "%d-%d", bus, ports[0]);
  for (int i = 1; i < n && len > 0 && static_cast<size_t>(len) < sizeof text; i++)
    len += snprintf(text + len, sizeof text - static_cast<size_t>(len), ".%d", ports[i]);
  return text;
}

int SysList(std::vector<UsbIds> *ids) {
  libusb_device **devs = nullptr;
  ssize_t n = libusb_get_device_list(nullptr, &devs);
  if (n < 0 || !devs) return -1;
  int unreadable = 0;
  for (ssize_t i = 0; i < n; i++) {
    struct libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(devs[i], &desc) != 0) {
      unreadable++;
      continue;
    }
    ids->push_back(UsbIds{desc.idVendor, desc.idProduct, PathOf(devs[i])});
  }
  // Passing 1 drops the list's reference to each device once its ids have been copied.
  libusb_free_device_list(devs, 1);
  return unreadable;
}

const UsbEnumOps kLibusbOps = {SysInit, SysExit, SysList};
std::atomic<const UsbEnumOps *> g_ops{&kLibusbOps};

}  // namespace

const UsbEnumOps *UsbEnum_Ops() { return g_ops.load(std::memory_order_acquire); }
void UsbEnum_SetOps(const UsbEnumOps *ops) { g_ops.store(ops ? ops : &kLibusbOps, std::memory_order_release); }
