// The PC's wireless interfaces and scans, as the WiFi manager needs them: a client handle, the
// list of wireless interfaces, and a scan request per interface (answers come later, in the
// network lists).
//
// On Linux: the kernel's wireless interfaces (a "wireless" or "phy80211" entry under
// class/net/NAME of the sysfs root, $PELKO_SYSFS_ROOT or /sys), and scans asked of
// NetworkManager's command-line client when it is installed (platform/nmcli.h).
// No interface, or no NetworkManager, is a normal answer. Tests put a double in its place.
#pragma once

#include <QList>
#include <QString>
#include <memory>

struct WlanInterface {
  QString id;           // what a scan names the interface by (on Linux its name)
  QString description;  // what the log shows
};

class Wlan {
 public:
  virtual ~Wlan() = default;
  // 0, or the error of opening a client handle.
  virtual int open() = 0;
  // 0 with the interfaces, or an error.
  virtual int enumInterfaces(QList<WlanInterface> *out) = 0;
  // 0 when a scan was asked for, or an error.
  virtual int scan(const WlanInterface &iface) = 0;

  static std::shared_ptr<Wlan> current();
  static void setCurrent(std::shared_ptr<Wlan> layer);

  // The wireless interfaces under one sysfs root, sorted by name.
  static QList<WlanInterface> interfacesUnder(const QString &sysfsRoot);
};
