// Scripted stand-ins for what the device controller stands on: a VCI that answers or not (and
// can hold a command open in a nested event loop, as the real link does while it waits), a
// serial port, the network checks and the cloud client. Each records what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>

#include "shell/deviceinfo.h"
#include "core/globals.h"

namespace fakes {

struct Vci : DeviceinfoVci {
  bool allInfoOk = true;
  bool connectOk = true;
  QString version = QStringLiteral("1.2.3.4"), sn = QStringLiteral("PK2024000123"), type = QStringLiteral("VCI-6");
  QString code = QStringLiteral("DC123"), voltage = QStringLiteral("12.3");
  int waitMs = 0;                      // each command waits this long in a nested loop
  std::function<void()> duringCommand; // runs inside that wait
  QStringList calls;
  int depth = 0, maxDepth = 0;

  void wait() {
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    if (waitMs > 0) {
      QEventLoop loop;
      QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
      if (duringCommand) QTimer::singleShot(0, duringCommand);
      loop.exec();
    } else if (duringCommand) {
      duringCommand();
    }
    --depth;
  }
  void identity(QString &v, QString &s, QString &t) {
    v = version;
    s = sn;
    t = type;
    globals().vci_SN = sn;  // as the command set stores them
    globals().vci_type = type;
  }
  bool readAllInfo(QString &v, QString &s, QString &t, QString &c, QString &volt) override {
    calls << QStringLiteral("readAllInfo");
    wait();
    if (!allInfoOk) return false;
    identity(v, s, t);
    c = code;
    volt = voltage;
    return true;
  }
  bool connectDevice(QString &v, QString &s, QString &t) override {
    calls << QStringLiteral("connectDevice");
    wait();
    if (!connectOk) return false;
    identity(v, s, t);
    return true;
  }
  bool gettoken(const QString &number) override {
    calls << QStringLiteral("gettoken:") + number;
    wait();
    return true;
  }
  int count(const QString &prefix) const {
    int n = 0;
    for (const QString &c : calls) n += c.startsWith(prefix);
    return n;
  }
};

struct Port : DeviceinfoPort {
  bool open = true;
  QStringList calls;
  std::function<bool()> duringExchange;  // set by tests: true while a VCI command runs
  int closedMidExchange = 0;
  bool isOpen() override { return open; }
  void closePort() override {
    calls << QStringLiteral("close");
    if (duringExchange && duringExchange()) ++closedMidExchange;
    open = false;
  }
  bool openTargetPort() override {
    calls << QStringLiteral("open");
    open = true;
    return true;
  }
};

struct Network : DeviceinfoNetwork {
  bool free = true;
  int busyTests = 0, bindings = 0;
  bool sendUdpDiscoveryAndCheckResponse() override {
    ++busyTests;
    return free;
  }
  void write_ipv4() override { ++bindings; }
};

struct Cloud : DeviceinfoCloud {
  QStringList calls;
  QMap<QString, QString> versions;  // path -> file version
  int answers = 0;                  // firmware queries the cloud answered
  void requestMvciUpdate(const QString &sno, const QString &appv, const QString &token, const QString &ver) override {
    calls << QStringLiteral("mvci|%1|%2|%3|%4").arg(sno, appv, token, ver);
  }
  void requestDllInfo(const QString &sno, const QString &appv, const QString &token) override {
    calls << QStringLiteral("dll|%1|%2|%3").arg(sno, appv, token);
  }
  void requestLatestApp(const QString &sno, const QString &ver) override {
    calls << QStringLiteral("app|%1|%2").arg(sno, ver);
  }
  void startBoxLogUpload() override { calls << QStringLiteral("boxlog"); }
  QString getDllFileVersion(const QString &path) override { return versions.value(path); }
  int firmwareAnswers() override { return answers; }
  int count(const QString &prefix) const {
    int n = 0;
    for (const QString &c : calls) n += c.startsWith(prefix);
    return n;
  }
};

// The four fakes, handed to a controller; the pointers stay valid while it lives.
struct Rig {
  std::unique_ptr<Vci> vciOwn = std::make_unique<Vci>();
  std::unique_ptr<Port> portOwn = std::make_unique<Port>();
  std::unique_ptr<Network> netOwn = std::make_unique<Network>();
  std::unique_ptr<Cloud> cloudOwn = std::make_unique<Cloud>();
  Vci *vci = vciOwn.get();
  Port *port = portOwn.get();
  Network *net = netOwn.get();
  Cloud *cloud = cloudOwn.get();
  DeviceinfoSeams seams() {
    DeviceinfoSeams s;
    s.vci = std::move(vciOwn);
    s.port = std::move(portOwn);
    s.network = std::move(netOwn);
    s.cloud = std::move(cloudOwn);
    return s;
  }
};

// The network stack loads bearer plugins from the library paths; they talk to the system bus
// on a thread of their own, which the geo-IP lookup does not need (and the thread checker
// cannot see into). The platform plugin is loaded by then.
class NoBearerPlugins : public ::testing::Environment {
 public:
  void SetUp() override { QCoreApplication::setLibraryPaths({}); }
};
inline const auto *g_noBearer = ::testing::AddGlobalTestEnvironment(new NoBearerPlugins);

}  // namespace fakes
