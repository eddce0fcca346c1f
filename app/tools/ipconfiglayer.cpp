/*
 * Builds the text of "ipconfig" and "ipconfig /all" from the kernel's interface list.
 * IpconfigLayer_SystemInterfaces walks getifaddrs once, grouping entries by interface name and
 * gathering IPv4, IPv6 and link-layer addresses, with the default gateway read from a
 * /proc/net/route text passed in. IpconfigLayer_Text then prints one block per interface in that
 * order, using \n throughout and passing the whole text through ToolText_Crlf once at the end.
 */
#include "ipconfiglayer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "tooltext.h"
#include "appplatform/wlanstate.h"

namespace {

// "   Label . . . . : value": a dot on every odd column after the label, the colon on column 37,
// as the tool prints it.
std::string row(const std::string &label, const std::string &value, bool /*all*/) {
  // Example: "   Host Name" is 12 characters; padding adds ' ' at even lengths and '.' at odd ones
  // until 37, giving "   Host Name . . . . . . . . . . . . : value".
  std::string s = "   " + label;
  while (s.size() < 37) s += (s.size() % 2) ? '.' : ' ';
  return s + ": " + value + "\n";
}

// Scans the route text for this interface's default route (destination 00000000) and returns its
// gateway as dotted text, or empty when there is none.
std::string gatewayOf(const std::string &routeTable, const std::string &name) {
  std::istringstream in(routeTable);
  std::string line;
  // The first line holds column titles and is skipped.
  std::getline(in, line);  // titles
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags;
    // Lines with fewer than four fields are skipped rather than failing the scan.
    if (!(f >> iface >> dest >> gw >> flags)) continue;
    if (iface != name || dest != "00000000") continue;
    in_addr a;
    // The kernel prints the gateway as the hex of the 32-bit value as stored, so putting strtoul's
    // result straight into s_addr restores the bytes: on a little-endian host "0101A8C0" becomes
    // 192.168.1.1.
    a.s_addr = static_cast<uint32_t>(strtoul(gw.c_str(), nullptr, 16));
    // A default route without a gateway reads 0 and is passed over in favour of a later line.
    if (a.s_addr == 0) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
  }
  return {};
}

}  // namespace

std::string IpconfigLayer_Text(const std::vector<IpconfigInterface> &interfaces, bool all, const std::string &hostName) {
  // The whole text is built with \n; ToolText_Crlf at the end gives the CRLF ends.
  std::string t = "\nWindows IP Configuration\n\n";
  if (all) {
    t += row("Host Name", hostName, true);
    t += row("Primary Dns Suffix ", "", true);
    t += row("Node Type", "Hybrid", true);
    t += row("IP Routing Enabled", "No", true);
    t += row("WINS Proxy Enabled", "No", true);
  }
  for (const IpconfigInterface &i : interfaces) {
    t += "\n" + std::string(i.wireless ? "Wireless LAN adapter " : "Ethernet adapter ") + i.name + ":\n\n";
    // A down interface prints only its media state (and, with /all, description and MAC); its
    // addresses are left out.
    if (!i.up) {
      t += row("Media State", "Media disconnected", all);
      t += row("Connection-specific DNS Suffix ", "", all);
      if (all) {
        t += row("Description", i.name, true);
        t += row("Physical Address", i.mac, true);
      }
      continue;
    }
    t += row("Connection-specific DNS Suffix ", "", all);
    if (all) {
      t += row("Description", i.name, true);
      t += row("Physical Address", i.mac, true);
      t += row("DHCP Enabled", "No", true);
      t += row("Autoconfiguration Enabled", "No", true);
    }
    // With /all each address carries "(Preferred) " directly after it, as the Windows tool prints
    // it.
    const char *preferred = all ? "(Preferred) " : "";
    for (const std::string &a : i.ipv6) t += row("Link-local IPv6 Address", a + preferred, all);
    for (const auto &a : i.ipv4) {
      t += row("IPv4 Address", a.first + preferred, all);
      t += row("Subnet Mask", a.second, all);
    }
    t += row("Default Gateway", i.gateway, all);
  }
  return ToolText_Crlf(t);
}

std::vector<IpconfigInterface> IpconfigLayer_SystemInterfaces(const std::string &sysfsRoot, const std::string &routeTable) {
  std::vector<IpconfigInterface> out;
  // Maps each name to its slot in out, so interfaces keep the order of their first getifaddrs
  // entry.
  std::map<std::string, size_t> index;
  ifaddrs *list = nullptr;
  // A failing getifaddrs yields no interfaces rather than an error.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs *a = list; a; a = a->ifa_next) {
    std::string name = a->ifa_name ? a->ifa_name : "";
    name = name.substr(0, name.find(':'));  // "eth0:1" labels belong to eth0
    if (name.empty()) continue;
    auto it = index.find(name);
    if (it == index.end()) {
      IpconfigInterface i;
      i.name = name;
      i.wireless = WlanState::isWireless(sysfsRoot, name);
      // The gateway is looked up once, when the interface is first seen.
      i.gateway = gatewayOf(routeTable, name);
      it = index.emplace(name, out.size()).first;
      out.push_back(i);
    }
    IpconfigInterface &i = out[it->second];
    // IFF_RUNNING on any one of the interface's entries marks it up.
    if (a->ifa_flags & IFF_RUNNING) i.up = true;
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ifa_addr->sa_family == AF_INET) {
      char mask[INET_ADDRSTRLEN] = "0.0.0.0";
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
      if (a->ifa_netmask) inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_netmask)->sin_addr, mask, sizeof mask);
      i.ipv4.emplace_back(text, mask);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto *s6 = reinterpret_cast<sockaddr_in6 *>(a->ifa_addr);
      inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
      std::string addr = text;
      // A scoped address such as a link-local one gets "%<index>", e.g. "fe80::1%2".
      if (s6->sin6_scope_id) addr += "%" + std::to_string(s6->sin6_scope_id);
      i.ipv6.push_back(addr);
    } else if (a->ifa_addr->sa_family == AF_PACKET) {
      auto *ll = reinterpret_cast<sockaddr_ll *>(a->ifa_addr);
      std::string mac;
      // sll_halen is capped at 8, the size of sll_addr; a six-byte address prints as
      // "A4-B1-C2-D3-E4-F5".
      for (int b = 0; b < ll->sll_halen && b < 8; ++b) {
        char hex[4];
        snprintf(hex, sizeof hex, b ? "-%02X" : "%02X", ll->sll_addr[b]);
        mac += hex;
      }
      i.mac = mac;
    }
  }
  // Nothing read from list is kept past this point: every field was copied into strings.
  freeifaddrs(list);
  return out;
}
