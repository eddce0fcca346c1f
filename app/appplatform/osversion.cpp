/*
 * Makes LinuxOsVersion the default behind SwappableShared. Its query always zeroes the numbers and
 * reports CallFailed.
 */
#include "appplatform/osversion.h"
#include "appplatform/swappable.h"

namespace {

class LinuxOsVersion : public OsVersion {
 public:
  Status query(OsVersionInfo *info) override {
    *info = OsVersionInfo{};
    return Status::CallFailed;
  }
};

SwappableShared<OsVersion, LinuxOsVersion> g_layer;

}  // namespace

std::shared_ptr<OsVersion> OsVersion::current() { return g_layer.current(); }

void OsVersion::setCurrent(std::shared_ptr<OsVersion> layer) { g_layer.setCurrent(std::move(layer)); }
