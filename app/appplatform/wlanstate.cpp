/*
 * Reads a sysfs tree to tell which network interfaces are wireless and whether any of them is up.
 * wirelessUnder lists class/net and keeps the names that isWireless accepts. anyWirelessUpUnder
 * reads each kept name's operstate. SysfsWlanState applies this to the configured sysfs root, and
 * current/setCurrent swap the layer used across the process.
 */
#include "appplatform/wlanstate.h"
#include "appplatform/swappable.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/comports.h"

namespace fs = std::filesystem;

namespace {

class SysfsWlanState : public WlanState {
 public:
  bool anyWirelessUp() override { return anyWirelessUpUnder(ComPorts_SysfsRoot()); }
};

SwappableShared<WlanState, SysfsWlanState> g_layer;

}  // namespace

bool WlanState::isWireless(const std::string &sysfsRoot, const std::string &name) {
  std::error_code ec;
  const fs::path dir = fs::path(sysfsRoot) / "class/net" / name;
  // An error from exists counts as the entry being absent, so an unreadable folder means not
  // wireless.
  return fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
}

std::vector<std::string> WlanState::wirelessUnder(const std::string &sysfsRoot) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(fs::path(sysfsRoot) / "class/net", ec), end;
  // A failed open or a failed step ends the loop and keeps the names found so far. A missing
  // class/net folder gives an empty list.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (isWireless(sysfsRoot, name)) names.push_back(name);
  }
  // Directory order is not fixed, so the names are sorted to make the answer stable.
  std::sort(names.begin(), names.end());
  return names;
}

bool WlanState::anyWirelessUpUnder(const std::string &sysfsRoot) {
  for (const std::string &name : wirelessUnder(sysfsRoot)) {
    std::ifstream state(fs::path(sysfsRoot) / "class/net" / name / "operstate");
    std::string word;
    // Only the exact word "up" counts. An unreadable or empty operstate file, "down" or "dormant"
    // all leave that interface down.
    if (state >> word && word == "up") return true;
  }
  return false;
}

std::shared_ptr<WlanState> WlanState::current() { return g_layer.current(); }

void WlanState::setCurrent(std::shared_ptr<WlanState> layer) { g_layer.setCurrent(std::move(layer)); }
