// The WiFi screen's join and leave, end to end: the real WiFi manager and the real join over the
// stateful fake netsh, the user's steps as the screen makes them (pick the interface, click
// connect on a network, click disconnect).
#include <gtest/gtest.h>

#include <QFile>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "apptest.h"
#include "j2534/j2534ini.h"
#include "network/deviceconfig.h"
#include "core/pooljobs.h"
#include "network/wificonnect.h"
#include "core/apppaths.h"
#include "appplatform/consoletool.h"
#include "appplatform/locationsettings.h"
#include "core/globals.h"
#include "core/signalmediator.h"
#include "wlanworld.h"

namespace {

const QString kVci = QStringLiteral("PK0123456789012");
const std::string kVciS = kVci.toStdString();

// The flow's pauses and the mediator's signals in the order the flow makes them: both are
// recorded on the thread that makes them, under one lock. A pause may be held (gate) so that
// a test can act while a join is under way.
class FlowLog : public QObject {
 public:
  FlowLog() {
    SignalMediator &m = SignalMediator::instance();
    auto on = [this, &m](auto signal, const char *name) {
      connect(&m, signal, this, [this, name] { add(QString::fromLatin1(name)); }, Qt::DirectConnection);
    };
    on(&SignalMediator::hidewifigif, "hidewifigif");
    on(&SignalMediator::showwifigif, "showwifigif");
    on(&SignalMediator::connectwifisuccesssign, "connectwifisuccesssign");
    on(&SignalMediator::wificonnectfinish, "wificonnectfinish");
    on(&SignalMediator::check_location, "check_location");
    connect(&m, &SignalMediator::wifimessage, this, [this](int s) { add(QStringLiteral("wifimessage(%1)").arg(s)); },
            Qt::DirectConnection);
    WlanProfile::setSleeper([this](int ms) {
      add(QStringLiteral("sleep %1").arg(ms));
      std::unique_lock<std::mutex> g(lock_);
      if (ms == holdOn_) {
        held_ = true;
        changed_.wait(g, [this, ms] { return holdOn_ != ms; });
      }
    });
  }
  ~FlowLog() override {
    release();
    WlanProfile::setSleeper(nullptr);
  }
  QStringList events() const {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    events_.clear();
  }
  // The next pause of ms waits until release().
  void holdPause(int ms) {
    std::lock_guard<std::mutex> g(lock_);
    holdOn_ = ms;
    held_ = false;
  }
  bool held() const {
    std::lock_guard<std::mutex> g(lock_);
    return held_;
  }
  void release() {
    std::lock_guard<std::mutex> g(lock_);
    holdOn_ = -1;
    changed_.notify_all();
  }

 private:
  void add(const QString &e) {
    std::lock_guard<std::mutex> g(lock_);
    events_ << e;
  }
  mutable std::mutex lock_;
  std::condition_variable changed_;
  QStringList events_;
  int holdOn_ = -1;
  bool held_ = false;
};

// The pauses of a join up to its verdict: before it, before the connect, the five checks.
QStringList joinPauses() { return QStringList{"sleep 5000", "sleep 2000"} + repeat("sleep 1000", 5); }

const QString kShowInterfaces = QStringLiteral("netsh wlan show interfaces");
QString networksLine(const QString &iface) { return QStringLiteral("netsh wlan show networks interface=%1").arg(iface); }
QString disconnectLine(const QString &iface) { return QStringLiteral("netsh wlan disconnect interface=%1").arg(iface); }

QString bindIpAsTheDriversReadIt() {
  J2534IniFile ini{};
  QString ip;
  if (!J2534Ini_Parse(&ini, QFile::encodeName(AppPaths::driverIni()).constData())) return ip;
  for (uint32_t s = 0; s < ini.count; ++s) {
    if (QLatin1String(ini.sections[s].name) != QLatin1String("wifi")) continue;
    for (uint32_t p = 0; p < ini.sections[s].count; ++p)
      if (QLatin1String(ini.sections[s].pairs[p].key) == QLatin1String("BINDIP"))
        ip = QString::fromLatin1(ini.sections[s].pairs[p].value);
  }
  J2534Ini_Free(&ini);
  return ip;
}

class WifiFlow : public ::testing::Test {
 protected:
  WifiFlow() { Wlan::setCurrent(std::make_shared<NoWlan>()); }
  ~WifiFlow() override { Wlan::setCurrent(nullptr); }
  void SetUp() override {
    ConsoleTool::setTimeoutMs(5000);
    deviceconfig::setBindingRetry(0, 1);  // a join to the VCI's network looks its address up once
    Globals &g = globals();
    g.vci_SN = kVci;
    g.isconnectedinterfaces.clear();
    g.isconnectwifi = false;
    g.wifi_connect_flag = 0;
    g.location_checked = true;
  }
  void TearDown() override { ConsoleTool::setTimeoutMs(ConsoleTool::kDefaultTimeoutMs); }

  // The user picks the interface on the screen (its list and checks run), then the calls made
  // from here on are the flow's.
  void pick(const QString &iface) {
    emit SignalMediator::instance().wifi_interface_pass(iface);
    callsBefore_ = tools.calls().size();
    log.clear();
  }
  QStringList flowCalls() const { return tools.calls().mid(callsBefore_); }

  // The connect click: the join runs on the pool, as the main window starts it.
  std::future<void> click(Wificonnect &w, const QString &ssid) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    PoolJobs::start([&w, ssid, done] {
      w.connectToWifi(ssid);
      done->set_value();
    });
    return f;
  }
  void finish(std::future<void> &f) {
    EXPECT_TRUE(apptest::waitFor([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    apptest::spin(30);  // queued writes of the record land
  }
  void join(Wificonnect &w, const QString &ssid) {
    std::future<void> f = click(w, ssid);
    finish(f);
  }

  ConsoleScenario tools;
  FlowLog log;
  int callsBefore_ = 0;
};

// The user leaves the home network for the VCI's: the whole sequence, the join's pauses, the
// finish 3 s after the join's message, the flag, and the binding the drivers read.
TEST_F(WifiFlow, UserJoinsTheVciNetwork) {
  WlanWorld world(tools, {"Wi-Fi"}, {"HomeNet", kVciS});
  world.joined("Wi-Fi", "HomeNet");
  Wificonnect w;
  pick(QStringLiteral("Wi-Fi"));
  ASSERT_EQ(globals().wifi_ssids, (QStringList{kVci, QStringLiteral("HomeNet")}));  // the VCI's first
  tools.answer("ipconfig", 1, ConsoleScenario::fixtureBytes("ipconfig_en.txt"));

  join(w, kVci);

  QString profile = WlanProfile::path();
  profile.replace(QLatin1Char('/'), QStringLiteral("%2F"));
  const QStringList expected = QStringList{kShowInterfaces, kShowInterfaces, networksLine("Wi-Fi"), disconnectLine("Wi-Fi"),
                                           QStringLiteral("netsh wlan show profiles interface=Wi-Fi"),
                                           QStringLiteral("netsh wlan add profile filename=%1 interface=Wi-Fi").arg(profile),
                                           QStringLiteral("netsh wlan connect name=%1 interface=Wi-Fi").arg(kVci)} +
                               repeat(kShowInterfaces, 5) + QStringList{QStringLiteral("ipconfig")};
  EXPECT_EQ(flowCalls(), expected);
  // The join itself records the binding the drivers read.
  EXPECT_EQ(bindIpAsTheDriversReadIt(), QStringLiteral("16.56.4.2"));
  EXPECT_EQ(log.events(), joinPauses() + QStringList({"hidewifigif", "wifimessage(6)", "connectwifisuccesssign",
                                                     "sleep 3000", "wificonnectfinish"}));
  Globals &g = globals();
  EXPECT_EQ(g.wifi_connect_flag, 1);
  EXPECT_EQ(g.isconnectedinterfaces, QStringLiteral("Wi-Fi"));
  EXPECT_TRUE(g.isconnectwifi);
  EXPECT_EQ(world.joins(), (std::vector<std::pair<std::string, std::string>>{{"Wi-Fi", kVciS}}));
  // The pass phrase is the VCI's.
  ASSERT_EQ(world.profiles().size(), 1u);
  EXPECT_NE(world.profiles()[0].xml.find("<keyMaterial>47193062</keyMaterial>"), std::string::npos);
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("User input SSID: %1").arg(kVci)), 1);
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Location services are turned on.")), 2);  // pick and join

  // The device controller then records the binding for the drivers, from what the join left.
  QFile::remove(AppPaths::driverIni());
  deviceconfig config;
  config.write_ipv4();
  apptest::spin(30);
  EXPECT_EQ(bindIpAsTheDriversReadIt(), QStringLiteral("16.56.4.2"));
  // The screen now shows the network as joined on the chosen interface.
  EXPECT_TRUE(w.checkWifiConnectStatus(kVci));
}

// The record names another interface as the one on the VCI (an earlier join): that one leaves
// its network first, then the chosen one joins.
TEST_F(WifiFlow, OtherInterfaceLeavesFirst) {
  WlanWorld world(tools, {"Wi-Fi", "Wi-Fi 2"}, {kVciS});
  world.joined("Wi-Fi 2", "Lab");
  globals().isconnectedinterfaces = QStringLiteral("Wi-Fi 2");
  Wificonnect w;
  pick(QStringLiteral("Wi-Fi"));

  join(w, kVci);

  const QStringList calls = flowCalls();
  EXPECT_EQ(calls.mid(0, 5), (QStringList{disconnectLine("Wi-Fi 2"), kShowInterfaces, kShowInterfaces,
                                          networksLine("Wi-Fi"), disconnectLine("Wi-Fi")}));
  EXPECT_EQ(world.joins(), (std::vector<std::pair<std::string, std::string>>{{"Wi-Fi", kVciS}}));
  EXPECT_EQ(globals().isconnectedinterfaces, QStringLiteral("Wi-Fi"));
}

// Ends before the join: each with the overlay taken down and one message, and the network the
// interface is on kept (the only disconnect is the one that hangs; no pause, no join).
TEST_F(WifiFlow, EndsBeforeTheJoin) {
  const QByteArray locationHint = ConsoleScenario::fixtureBytes("netsh_networks_location_en.txt");
  const QByteArray noInterfaces = "\r\nThere are no wireless interfaces in the system.\r\n";
  const QStringList checks{kShowInterfaces, kShowInterfaces, networksLine("Wi-Fi")};
  struct Row {
    const char *name;
    QString ssid;
    const char *joinedTo;  // Wi-Fi's network before the click
    QString scripted;      // an argument line answered from the script instead of the world
    QByteArray answer;
    bool hangs;            // the scripted tool never ends
    QStringList events;
    QStringList calls;     // the flow's first calls
  };
  const Row rows[] = {
      {"already joined", kVci, kVciS.c_str(), {}, {}, false, {"hidewifigif", "wifimessage(1)"}, {kShowInterfaces}},
      // "PK0123456789012" is part of the name heard, not the name: not visible.
      {"not visible", kVci, "HomeNet", {}, {}, false, {"hidewifigif", "wifimessage(4)"}, checks},
      {"location off", kVci, "HomeNet", networksLine("Wi-Fi"), locationHint, false, {"hidewifigif", "check_location"}, checks},
      {"empty ssid", QString(), "HomeNet", {}, {}, false, {"hidewifigif", "wifimessage(4)"}, {}},
      {"refused name", QStringLiteral("Home\"Net"), "HomeNet", {}, {}, false, {"hidewifigif", "wifimessage(7)"}, {}},
      {"interfaces not read", kVci, "HomeNet", kShowInterfaces, {}, true, {"hidewifigif", "wifimessage(0)"},
       {kShowInterfaces}},
      {"no interface", kVci, "HomeNet", kShowInterfaces, noInterfaces, false, {"hidewifigif", "wifimessage(2)"},
       {kShowInterfaces, kShowInterfaces}},
      {"networks not read", kVci, "HomeNet", networksLine("Wi-Fi"), {}, true,
       {"hidewifigif", "wifimessage(3)"}, checks},
      {"disconnect hangs", QStringLiteral("HomeNet"), "Lab", disconnectLine("Wi-Fi"), {}, true, {"hidewifigif", "wifimessage(5)"},
       checks + QStringList{disconnectLine("Wi-Fi")}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    globals().isconnectedinterfaces.clear();
    globals().isconnectwifi = false;
    ConsoleScenario s;
    WlanWorld world(s, {"Wi-Fi"}, {"HomeNet", kVciS + "9"});
    world.joined("Wi-Fi", r.joinedTo);
    Wificonnect w;
    pick(QStringLiteral("Wi-Fi"));
    if (!r.scripted.isEmpty()) s.answer(r.scripted.toStdString(), 1, r.answer, 0, r.hangs ? 60000 : 0);
    if (r.hangs) ConsoleTool::setTimeoutMs(300);
    callsBefore_ = s.calls().size();

    join(w, r.ssid);
    ConsoleTool::setTimeoutMs(5000);

    EXPECT_EQ(log.events(), r.events);
    const QStringList calls = s.calls().mid(callsBefore_);
    EXPECT_EQ(calls.mid(0, r.calls.size()), r.calls);
    EXPECT_EQ(calls.contains(disconnectLine("Wi-Fi")), r.calls.contains(disconnectLine("Wi-Fi")));
    EXPECT_EQ(world.joins(), (std::vector<std::pair<std::string, std::string>>{{"Wi-Fi", r.joinedTo}}));
    EXPECT_EQ(globals().wifi_connect_flag, 0);
    // Already joined: the interfaces are read again for the screen.
    if (QString::fromLatin1(r.name) == QLatin1String("already joined")) {
      EXPECT_TRUE(apptest::waitFor([&] { return s.calls().mid(callsBefore_).count(kShowInterfaces) == 3; }));
    }
  }
}

// The system took the request but the interface never shows the network: code 7, the flag
// stays, the location check is to be made again, and no finish.
TEST_F(WifiFlow, VerificationFails) {
  WlanWorld world(tools, {"Wi-Fi"}, {"HomeNet", kVciS});
  world.joined("Wi-Fi", "HomeNet");
  Wificonnect w;
  pick(QStringLiteral("Wi-Fi"));
  // The connect is answered but changes nothing.
  tools.answer(QStringLiteral("netsh wlan connect name=%1 interface=Wi-Fi").arg(kVci).toStdString(), 1,
               "Connection request was completed successfully.\r\n");

  join(w, kVci);

  EXPECT_EQ(log.events(), joinPauses() + QStringList({"hidewifigif", "wifimessage(7)"}));
  EXPECT_EQ(globals().wifi_connect_flag, 0);
  EXPECT_FALSE(globals().location_checked);
  // The network left is not joined again.
  EXPECT_TRUE(world.joins().empty());
}

// A second click while a join runs (a double click) changes nothing and is logged; the running
// join's end takes the overlay down and tells the user once.
TEST_F(WifiFlow, SecondClickWhileAJoinRuns) {
  WlanWorld world(tools, {"Wi-Fi"}, {"HomeNet", kVciS});
  Wificonnect w;
  pick(QStringLiteral("Wi-Fi"));
  log.holdPause(5000);
  std::future<void> first = click(w, kVci);
  ASSERT_TRUE(apptest::waitFor([this] { return log.held(); }, 20000));
  std::future<void> second = click(w, QStringLiteral("HomeNet"));
  EXPECT_TRUE(apptest::waitFor([] { return apptest::fileLogCount(QStringLiteral("A Wi-Fi join is already running")) == 1; }));
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);  // the overlay stays
  log.release();
  finish(first);
  finish(second);

  const QStringList events = log.events();
  EXPECT_EQ(events.count(QStringLiteral("wifimessage(6)")), 1);
  EXPECT_EQ(events.filter(QStringLiteral("wifimessage")).size(), 1);
  EXPECT_EQ(events.last(), QStringLiteral("hidewifigif"));
  EXPECT_EQ(flowCalls().filter(QStringLiteral("wlan connect")).size(), 1);
  EXPECT_EQ(world.joins(), (std::vector<std::pair<std::string, std::string>>{{"Wi-Fi", kVciS}}));
}

// The disconnect click leaves the network and reads the interfaces again; a tool that never
// ends leaves everything as it was.
TEST_F(WifiFlow, DisconnectClick) {
  WlanWorld world(tools, {"Wi-Fi"}, {kVciS});
  world.joined("Wi-Fi", kVciS);
  globals().isconnectwifi = true;
  Wificonnect w;
  int rescans = 0;
  QObject::connect(&w, &Wificonnect::updateInterfaceList, [&rescans] { ++rescans; });

  w.disconnectWifi(QStringLiteral("Wi-Fi"));
  EXPECT_TRUE(world.joins().empty());
  EXPECT_FALSE(globals().isconnectwifi);
  EXPECT_EQ(globals().wifi_disconnected, 1);
  EXPECT_TRUE(apptest::waitFor([&] { return rescans == 1; }, 20000));

  ConsoleScenario stuck;
  stuck.answer(disconnectLine("Wi-Fi").toStdString(), 1, "", 0, 60000);
  ConsoleTool::setTimeoutMs(300);
  globals().isconnectwifi = true;
  w.disconnectWifi(QStringLiteral("Wi-Fi"));
  EXPECT_TRUE(globals().isconnectwifi);
  apptest::spin(100);
  EXPECT_EQ(rescans, 1);
}

TEST_F(WifiFlow, LocationPageThroughTheLayer) {
  Wificonnect w;
  w.openLocationSettings();  // Linux has no such page
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Failed to open location settings.")), 1);
  RecordingLocationSettings page;
  LocationSettings::setCurrent(&page);
  w.openLocationSettings();
  LocationSettings::setCurrent(nullptr);
  EXPECT_EQ(page.calls, 1);
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Location settings opened successfully.")), 1);
}

TEST(NetworkNames, ExactNamesInOutputOrder) {
  const QString text = QStringLiteral(
      "\r\nInterface name : Wi-Fi \r\nThere are 3 networks currently visible. \r\n\r\n"
      "SSID 1 : Lab: 2\r\n    Network type            : Infrastructure\r\n\r\n"
      "SSID 2 : \r\n\r\nSSID 3 : PK0123456789012\r\n    Authentication          : WPA2-Personal\r\n");
  EXPECT_EQ(Wificonnect::networkNames(text), (QStringList{QStringLiteral("Lab: 2"), kVci}));
  EXPECT_FALSE(Wificonnect::asksForLocation(text));
}

}  // namespace
