// The wireless world of the fake netsh for one test: interfaces, networks in the air, the
// system's saved profiles and joins, in English or Chinese. Also a sleeper that only records,
// a recorder of the WiFi signals of the mediator in the order the GUI thread gets them, and
// the small helpers the WiFi tests share.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QObject>
#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "appplatform/wlan.h"
#include "apptest.h"
#include "consolescenario.h"
#include "core/apppaths.h"
#include "core/pooljobs.h"
#include "core/signalmediator.h"
#include "network/deviceconfig.h"
#include "network/wlanprofile.h"

class WlanWorld {
 public:
  explicit WlanWorld(ConsoleScenario &s, const std::vector<std::string> &interfaces,
                     const std::vector<std::string> &visible, bool chinese = false)
      : dir_(std::filesystem::path(s.path()) / "wlan") {
    std::filesystem::create_directories(dir_);
    writeLines("interfaces", interfaces);
    writeLines("visible", visible);
    std::ofstream(dir_ / "lang") << (chinese ? "zh" : "en");
  }

  // A profile the system already keeps, and a join it already has.
  void saved(const std::string &iface, const std::string &name, const std::string &xml) {
    append("P " + hex(iface) + " " + hex(name) + " " + hex(name) + " " + hex(xml));
  }
  void joined(const std::string &iface, const std::string &ssid) { append("C " + hex(iface) + " " + hex(ssid)); }
  // The network's pass phrase: a join with a profile of another key does not hold.
  void key(const std::string &ssid, const std::string &passPhrase) {
    std::ofstream(dir_ / "keys", std::ios::app) << hex(ssid) << " " << hex(passPhrase) << "\n";
  }

  struct Profile {
    std::string iface, name, ssid, xml;
  };
  std::vector<Profile> profiles() const {
    std::vector<Profile> out;
    for (const auto &f : records("P")) out.push_back({f[0], f[1], f[2], f[3]});
    return out;
  }
  // interface -> SSID
  std::vector<std::pair<std::string, std::string>> joins() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &f : records("C")) out.emplace_back(f[0], f[1]);
    return out;
  }

 private:
  void writeLines(const char *file, const std::vector<std::string> &lines) {
    std::ofstream f(dir_ / file, std::ios::binary);
    for (const std::string &l : lines) f << l << "\n";
  }
  void append(const std::string &line) { std::ofstream(dir_ / "state", std::ios::app) << line << "\n"; }
  static std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) out += std::string{d[c >> 4], d[c & 15]};
    return out.empty() ? "-" : out;
  }
  static std::string unhex(const std::string &s) {
    std::string out;
    if (s == "-") return out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
  }
  std::vector<std::vector<std::string>> records(const char *kind) const {
    std::vector<std::vector<std::string>> out;
    std::ifstream f(dir_ / "state");
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string k, field;
      in >> k;
      if (k != kind) continue;
      std::vector<std::string> fields;
      while (in >> field) fields.push_back(unhex(field));
      out.push_back(fields);
    }
    return out;
  }
  std::filesystem::path dir_;
};

// Records the pauses instead of making them.
class RecordingSleeper {
 public:
  RecordingSleeper() {
    WlanProfile::setSleeper([this](int ms) {
      std::lock_guard<std::mutex> g(lock_);
      sleeps_.push_back(ms);
    });
  }
  ~RecordingSleeper() { WlanProfile::setSleeper(nullptr); }
  std::vector<int> sleeps() const {
    std::lock_guard<std::mutex> g(lock_);
    return sleeps_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<int> sleeps_;
};

// The mediator's WiFi signals as the GUI thread receives them: "hidewifigif", "wifimessage(7)"...
class WifiSignals : public QObject {
 public:
  WifiSignals() {
    SignalMediator &m = SignalMediator::instance();
    connect(&m, &SignalMediator::hidewifigif, this, [this] { seen << QStringLiteral("hidewifigif"); });
    connect(&m, &SignalMediator::wifimessage, this,
            [this](int s) { seen << QStringLiteral("wifimessage(%1)").arg(s); });
    connect(&m, &SignalMediator::connectwifisuccesssign, this,
            [this] { seen << QStringLiteral("connectwifisuccesssign"); });
    connect(&m, &SignalMediator::wifi_interfaces_update, this,
            [this] { seen << QStringLiteral("wifi_interfaces_update"); });
  }
  QStringList seen;
};

// A WLAN layer that sees no interface.
class NoWlan : public Wlan {
 public:
  int open() override { return 0; }
  int enumInterfaces(QList<WlanInterface> *out) override {
    out->clear();
    return 0;
  }
  int scan(const WlanInterface &) override { return 0; }
};

// The tests drive the network checks themselves: the checks' scan timer stays off.
const bool kNoScanTimer = [] {
  deviceconfig::setScanTimerEnabled(false);
  return true;
}();

// The text of a file, or empty text when it cannot be read.
inline QString fileText(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The drivers' binding address in their settings file.
inline QString bindIp() {
  QSettings ini(AppPaths::driverIni(), QSettings::IniFormat);
  return ini.value(QStringLiteral("wifi/BINDIP")).toString();
}

// The add profile command as the fake logs it ('/' written as "%2F").
inline QString addLine(const QString &iface) {
  QString path = WlanProfile::path();
  path.replace(QLatin1Char('/'), QStringLiteral("%2F"));
  return QStringLiteral("netsh wlan add profile filename=%1 interface=%2").arg(path, iface);
}

inline QStringList repeat(const QString &s, int n) {
  QStringList l;
  for (int i = 0; i < n; ++i) l << s;
  return l;
}

// What the fake netsh prints for "wlan show interfaces" in a world of these interfaces and joins.
inline QByteArray statusOf(const std::vector<std::string> &interfaces,
                           const std::vector<std::pair<std::string, std::string>> &joins, bool chinese = false) {
  ConsoleScenario s;
  {
    WlanWorld w(s, interfaces, {}, chinese);
    for (const auto &j : joins) w.joined(j.first, j.second);
  }
  QProcess p;
  p.start(QString::fromStdString(s.path() + "/netsh"), {"wlan", "show", "interfaces"});
  p.waitForFinished(10000);
  return p.readAllStandardOutput();
}

// A join as the WiFi screen runs it: on a pool thread.
inline int joinOnPool(deviceconfig &config, const QString &ssid, const QString &key, const QString &iface) {
  std::promise<int> result;
  auto f = result.get_future();
  PoolJobs::start([&] { result.set_value(config.connectFromTempProfile(ssid, key, iface)); });
  EXPECT_TRUE(apptest::waitFor([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
  apptest::spin(30);  // queued signals and writes land
  return f.get();
}
