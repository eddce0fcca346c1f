// Serial ports of USB devices, found through sysfs: the stand-in for asking the
// system's device manager which COM port a USB adapter with given ids owns.
// The sysfs root is $PELKO_SYSFS_ROOT, else /sys, so tests can build a small tree.
#pragma once

#include <cstdint>
#include <string>

// Looks for a tty whose USB device has the given ids. Returns 0 and the port name
// (the tty's device name under /dev, e.g. "ttyUSB0"; when several match, the last in
// name order), or -1 when none matches or the tree cannot be read.
int ComPorts_FindByUsbId(uint16_t vendor, uint16_t product, std::string *portName);

// Looks for a tty of the USB device with that kernel name ("1-2.3", see UsbIds::path).
// Returns 0 and the port name as above, or -1 when it has none.
int ComPorts_FindByUsbPath(const std::string &usbPath, std::string *portName);

std::string ComPorts_SysfsRoot();
