// The operating system's version as the program's Windows-version lookup expects it: a system
// library, a version function in it, and the call's major, minor and build numbers.
//
// On Linux there is no such call: the layer reports the call as failed, so the program says
// "Unknown". The kernel's release is never given as a Windows version (6.1 would read as
// "Windows 7"). Tests put a double in its place.
#pragma once

#include <memory>

struct OsVersionInfo {
  unsigned long major = 0;
  unsigned long minor = 0;
  unsigned long build = 0;
};

class OsVersion {
 public:
  enum class Status {
    Ok,
    NoSystemLibrary,     // the system library is not loaded
    NoVersionFunction,   // it has no version function
    CallFailed,          // the call returned a failure status
  };

  virtual ~OsVersion() = default;
  virtual Status query(OsVersionInfo *info) = 0;

  // The process's layer; tests put their own (null restores the system's).
  static std::shared_ptr<OsVersion> current();
  static void setCurrent(std::shared_ptr<OsVersion> layer);
};
