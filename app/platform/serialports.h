// The serial ports of this PC, read from sysfs: the tty devices under <root>/class/tty with the
// ids, product and maker strings of their USB devices. The root is $PELKO_SYSFS_ROOT, else /sys,
// as for the drivers' port search.
#pragma once

#include <QList>
#include <QString>

#include "vci/serialportmanager.h"

// Ports in name order. A tty of a USB device is listed with its ids; a tty of the serial core
// (ttyS*, ttyAMA*) only when the kernel found a UART behind it, and without ids; a tty without a
// device (virtual consoles, pty masters) never. portName and systemLocation are both the device
// node, "/dev/" + the DEVNAME of the tty's uevent ("pts/3" gives /dev/pts/3).
QList<SerialPortEntry> listSysfsSerialPorts(const QString &sysfsRoot);
