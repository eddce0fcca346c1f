/*
 * Supplies the Linux Wlan layer and the process-wide slot that holds the current one. LinuxWlan
 * lists interfaces by asking WlanState which sysfs entries are wireless, and asks for a scan by
 * running the NetworkManager client under a time limit. Wlan::current and setCurrent read and
 * replace the layer kept in g_layer.
 */
#include "appplatform/wlan.h"
#include "appplatform/swappable.h"

#include "appplatform/nmcli.h"
#include "appplatform/wlanstate.h"
#include "platform/comports.h"

namespace {

constexpr int kNotSupported = 50;  // the system's "not supported" error number
// A scan request returns at once; a client that hangs is not waited for past this.
constexpr int kScanTimeoutMs = 15000;

class LinuxWlan : public Wlan {
 public:
  // No client handle is kept, so opening always succeeds.
  int open() override { return 0; }
  int enumInterfaces(QList<WlanInterface> *out) override {
    *out = interfacesUnder(QString::fromStdString(ComPorts_SysfsRoot()));
    return 0;
  }
  int scan(const WlanInterface &iface) override {
    const std::string nmcli = Nmcli_Path();
    // Without the NetworkManager client, scanning is not supported.
    if (nmcli.empty()) return kNotSupported;
    const ChildProcessResult r =
        Nmcli_Run(nmcli, {"device", "wifi", "rescan", "ifname", iface.id.toStdString()}, kScanTimeoutMs);
    // A client cut off by the time-out, or one that exits non-zero, counts as not supported.
    return r.finished && r.exitCode == 0 ? 0 : kNotSupported;
  }
};

SwappableShared<Wlan, LinuxWlan> g_layer;

}  // namespace

QList<WlanInterface> Wlan::interfacesUnder(const QString &root) {
  QList<WlanInterface> out;
  for (const std::string &name : WlanState::wirelessUnder(root.toStdString())) {
    const QString n = QString::fromStdString(name);
    out << WlanInterface{n, n};
  }
  return out;
}

std::shared_ptr<Wlan> Wlan::current() { return g_layer.current(); }

void Wlan::setCurrent(std::shared_ptr<Wlan> layer) { g_layer.setCurrent(std::move(layer)); }
