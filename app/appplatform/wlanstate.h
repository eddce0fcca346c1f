// Whether the PC has a wireless network interface that is up: the one question the network
// check asks of the system's list of network configurations. On Linux: the kernel's wireless
// interfaces (those with a "wireless" or "phy80211" entry under /sys/class/net/NAME, the sysfs
// root being $PELKO_SYSFS_ROOT or /sys) whose operational state is "up". No wireless interface
// is a normal answer. Tests put a double in its place.
#pragma once

#include <memory>
#include <string>
#include <vector>

class WlanState {
 public:
  virtual ~WlanState() = default;
  virtual bool anyWirelessUp() = 0;

  static std::shared_ptr<WlanState> current();
  static void setCurrent(std::shared_ptr<WlanState> layer);

  // The sysfs answer for one root folder (for the layer and its tests).
  static bool anyWirelessUpUnder(const std::string &sysfsRoot);

  // The one reading of which interfaces are wireless, shared by the WLAN layer and the ipconfig
  // stand-in: NAME has a "wireless" or "phy80211" entry under class/net/NAME of sysfsRoot.
  static bool isWireless(const std::string &sysfsRoot, const std::string &name);
  // The wireless interfaces under sysfsRoot, sorted by name; none when it cannot be read.
  static std::vector<std::string> wirelessUnder(const std::string &sysfsRoot);
};
