#include "appplatform/locationsettings.h"
#include "appplatform/swappable.h"

// No location page exists on Linux: WiFi scans need no permission there.
bool SystemLocationSettings::open() { return false; }

namespace {
Swappable<LocationSettings, SystemLocationSettings> g_current;
}  // namespace

LocationSettings &LocationSettings::current() { return g_current.current(); }

void LocationSettings::setCurrent(LocationSettings *settings) { g_current.setCurrent(settings); }
