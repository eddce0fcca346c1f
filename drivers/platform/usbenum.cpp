#include "platform/usbenum.h"

#include <libusb.h>

#include <atomic>

namespace {

int SysInit() { return libusb_init(nullptr) == 0 ? 0 : -1; }
void SysExit() { libusb_exit(nullptr); }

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
    ids->push_back(UsbIds{desc.idVendor, desc.idProduct});
  }
  libusb_free_device_list(devs, 1);
  return unreadable;
}

const UsbEnumOps kLibusbOps = {SysInit, SysExit, SysList};
std::atomic<const UsbEnumOps *> g_ops{&kLibusbOps};

}  // namespace

const UsbEnumOps *UsbEnum_Ops() { return g_ops.load(std::memory_order_acquire); }
void UsbEnum_SetOps(const UsbEnumOps *ops) { g_ops.store(ops ? ops : &kLibusbOps, std::memory_order_release); }
