// "ipconfig" and "ipconfig /all" on Linux: a block per network interface in the Windows tool's
// layout and CRLF line ends, "Wireless LAN adapter NAME:" for wireless interfaces and "Ethernet
// adapter NAME:" for the others, NAME being the kernel's interface name, with the IPv4
// addresses, masks and the default gateway from the routing table.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct IpconfigInterface {
  std::string name;
  bool wireless = false;
  bool up = false;  // the link is running
  std::string mac;  // "A4-B1-C2-D3-E4-F5", empty when none
  std::vector<std::pair<std::string, std::string>> ipv4;  // address, mask
  std::vector<std::string> ipv6;
  std::string gateway;  // IPv4 default gateway, empty when none
};

std::string IpconfigLayer_Text(const std::vector<IpconfigInterface> &interfaces, bool all, const std::string &hostName);
// The interfaces of the running system, in the kernel's order. sysfsRoot: where "class/net"
// tells which interfaces are wireless.
std::vector<IpconfigInterface> IpconfigLayer_SystemInterfaces(const std::string &sysfsRoot,
                                                              const std::string &routeTable);
