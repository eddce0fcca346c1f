#include "appplatform/osversion.h"

#include <mutex>

namespace {

class LinuxOsVersion : public OsVersion {
 public:
  Status query(OsVersionInfo *info) override {
    *info = OsVersionInfo{};
    return Status::CallFailed;
  }
};

std::mutex g_lock;
std::shared_ptr<OsVersion> g_layer;

}  // namespace

std::shared_ptr<OsVersion> OsVersion::current() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_layer) g_layer = std::make_shared<LinuxOsVersion>();
  return g_layer;
}

void OsVersion::setCurrent(std::shared_ptr<OsVersion> layer) {
  std::lock_guard<std::mutex> g(g_lock);
  g_layer = std::move(layer);
}
