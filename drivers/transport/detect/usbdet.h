// USB sub-detector (log tag "USBDET"): the serial ports of USB devices with known vendor
// and product ids. The USB library is shared by every USB sub-detector of the process.
#pragma once

#include <cstdint>
#include <string>

#include "platform/usbenum.h"

struct ModDet;
struct SubDet;

enum {
  USBDET_OK = 0,
  USBDET_ERR_NO_PORT = -1,  // UsbDet_FindComPort: no serial port for the device
};

SubDet *UsbDet_Create(ModDet *owner, uint16_t vendor, uint16_t product);
// Adds a pair in front of the others.
void UsbDet_AddId(SubDet *sd, uint16_t vendor, uint16_t product);
void UsbDet_Scan(SubDet *sd);
// The serial port of one USB device: by where it sits on the bus when that is known, so
// two adapters with the same ids each get their own port; else the last port with its
// ids. USBDET_OK and the name, or USBDET_ERR_NO_PORT.
int UsbDet_FindComPort(const UsbIds &dev, std::string *portName);
