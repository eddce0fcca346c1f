// USB devices present on the machine, by vendor and product id, through libusb.
// One table of calls so tests can put a fake bus in its place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct UsbIds {
  uint16_t vendor;
  uint16_t product;
  // Where the device sits: bus and port chain as the kernel names the device ("1-2.3"),
  // so two adapters with the same ids can be told apart. Empty when not known.
  std::string path = std::string();
};

struct UsbEnumOps {
  int (*init)();   // 0 when the USB library is usable
  void (*exit)();
  // Fills ids with one entry per device whose descriptor could be read; returns the
  // number of devices whose descriptor could not be read, or -1 when no list was had.
  int (*list)(std::vector<UsbIds> *ids);
};

const UsbEnumOps *UsbEnum_Ops();
void UsbEnum_SetOps(const UsbEnumOps *ops);  // null restores libusb
