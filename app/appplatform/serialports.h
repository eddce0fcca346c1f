// The serial ports of this PC, read from sysfs: the tty devices under <root>/class/tty with the
// ids, product and maker strings of their USB devices. The root is $PELKO_SYSFS_ROOT, else /sys,
// as for the drivers' port search.
#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>
#include <memory>

// One serial port as the system lists it.
struct SerialPortEntry {
  QString portName;        // what the port is opened by (on Linux the device path)
  QString description;
  QString manufacturer;
  QString systemLocation;  // the device path
  bool hasProductIdentifier = false;
  quint16 productIdentifier = 0;
  bool hasVendorIdentifier = false;
  quint16 vendorIdentifier = 0;
};

// Ports in name order. A tty of a USB device is listed with its ids; a tty of the serial core
// (ttyS*, ttyAMA*) only when the kernel found a UART behind it, and without ids; a tty without a
// device (virtual consoles, pty masters) never. portName and systemLocation are both the device
// node, "/dev/" + the DEVNAME of the tty's uevent ("pts/3" gives /dev/pts/3).
QList<SerialPortEntry> listSysfsSerialPorts(const QString &sysfsRoot);

// Lists the present serial ports in the system's order. On Linux: the tty devices under the
// sysfs root ($PELKO_SYSFS_ROOT, else /sys) with the ids of their USB devices. Tests give a
// double that lists a pty.
class SerialPortLister {
 public:
  virtual ~SerialPortLister() = default;
  virtual QList<SerialPortEntry> ports() const = 0;
  static std::unique_ptr<SerialPortLister> system();
};
