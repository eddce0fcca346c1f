#include "appplatform/wlan.h"

#include <mutex>

#include "platform/comports.h"
#include "appplatform/nmcli.h"
#include "appplatform/wlanstate.h"

namespace {

constexpr int kNotSupported = 50;  // the system's "not supported" error number
// A scan request returns at once; a client that hangs is not waited for past this.
constexpr int kScanTimeoutMs = 15000;

class LinuxWlan : public Wlan {
 public:
  int open() override { return 0; }
  int enumInterfaces(QList<WlanInterface> *out) override {
    *out = interfacesUnder(QString::fromStdString(ComPorts_SysfsRoot()));
    return 0;
  }
  int scan(const WlanInterface &iface) override {
    const std::string nmcli = Nmcli_Path();
    if (nmcli.empty()) return kNotSupported;
    const ChildProcessResult r =
        Nmcli_Run(nmcli, {"device", "wifi", "rescan", "ifname", iface.id.toStdString()}, kScanTimeoutMs);
    return r.finished && r.exitCode == 0 ? 0 : kNotSupported;
  }
};

std::mutex g_lock;
std::shared_ptr<Wlan> g_layer;

}  // namespace

QList<WlanInterface> Wlan::interfacesUnder(const QString &root) {
  QList<WlanInterface> out;
  for (const std::string &name : WlanState::wirelessUnder(root.toStdString())) {
    const QString n = QString::fromStdString(name);
    out << WlanInterface{n, n};
  }
  return out;
}

std::shared_ptr<Wlan> Wlan::current() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_layer) g_layer = std::make_shared<LinuxWlan>();
  return g_layer;
}

void Wlan::setCurrent(std::shared_ptr<Wlan> layer) {
  std::lock_guard<std::mutex> g(g_lock);
  g_layer = std::move(layer);
}
