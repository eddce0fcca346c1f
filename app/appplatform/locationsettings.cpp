#include "appplatform/locationsettings.h"

#include <atomic>

namespace {
std::atomic<LocationSettings *> g_current{nullptr};
}  // namespace

// No location page exists on Linux: WiFi scans need no permission there.
bool SystemLocationSettings::open() { return false; }

LocationSettings &LocationSettings::current() {
  static SystemLocationSettings system;
  LocationSettings *s = g_current.load();
  return s ? *s : system;
}

void LocationSettings::setCurrent(LocationSettings *settings) { g_current = settings; }
