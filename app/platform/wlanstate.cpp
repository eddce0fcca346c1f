/*
 * Reports whether any wireless interface under sysfs has an operstate of up, through a replaceable
 * process-wide WlanState layer that is created on first use under a mutex.
 */
#include "platform/wlanstate.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;

namespace {

class SysfsWlanState : public WlanState {
 public:
  bool anyWirelessUp() override {
    const char *root = std::getenv("PELKO_SYSFS_ROOT");
    return anyWirelessUpUnder(root && *root ? root : "/sys");
  }
};

std::mutex g_lock;
std::shared_ptr<WlanState> g_layer;

}  // namespace

bool WlanState::anyWirelessUpUnder(const std::string &sysfsRoot) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(sysfsRoot) / "class/net", ec), end;
  // An iterator error, such as a missing class/net, ends the scan, so the result is false unless
  // an up interface was already found.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (!fs::exists(dir / "wireless", ec) && !fs::exists(dir / "phy80211", ec)) continue;
    std::ifstream state(dir / "operstate");
    std::string word;
    // Only the first word of operstate is compared; values such as dormant or unknown count as not
    // up.
    if (state >> word && word == "up") return true;
  }
  return false;
}

std::shared_ptr<WlanState> WlanState::current() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_layer) g_layer = std::make_shared<SysfsWlanState>();
  return g_layer;
}

void WlanState::setCurrent(std::shared_ptr<WlanState> layer) {
  std::lock_guard<std::mutex> g(g_lock);
  g_layer = std::move(layer);
}
