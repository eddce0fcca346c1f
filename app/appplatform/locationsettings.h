// The system's location-privacy page ("ms-settings:privacy-location"), where the user lets
// programs see WiFi networks. Linux has no such page: the system layer reports that it could
// not be opened. Tests put a RecordingLocationSettings in place.
#pragma once

class LocationSettings {
 public:
  virtual ~LocationSettings() = default;
  // Opens the page; false when it could not be opened.
  virtual bool open() = 0;

  // The layer the program uses: the system's unless a test set another (null restores it).
  static LocationSettings &current();
  static void setCurrent(LocationSettings *settings);
};

class SystemLocationSettings : public LocationSettings {
 public:
  bool open() override;
};

// The test double: counts the calls and answers as told.
class RecordingLocationSettings : public LocationSettings {
 public:
  bool result = true;
  int calls = 0;
  bool open() override {
    ++calls;
    return result;
  }
};
