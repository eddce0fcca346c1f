// The WiFi code against a PC in use: networks the system has already saved (with the right key
// or a stale one), and the interface choice as the file log records it.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <future>

#include "apptest.h"
#include "network/deviceconfig.h"
#include "core/pooljobs.h"
#include "network/wificonnect.h"
#include "core/apppaths.h"
#include "appplatform/consoletool.h"
#include "scratch.h"
#include "core/globals.h"
#include "core/signalmediator.h"
#include "wlanworld.h"

namespace {

const QString kVci = QStringLiteral("PK0123456789012");
const std::string kVciS = kVci.toStdString();
const QString kKey = QString::fromLatin1(Wificonnect::kVciPassPhrase);

const QString kShowInterfaces = QStringLiteral("netsh wlan show interfaces");

class SavedNetworks : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleTool::setTimeoutMs(5000);
    deviceconfig::setBindingRetry(0, 1);
    globals().vci_SN = kVci;
  }
  void TearDown() override { ConsoleTool::setTimeoutMs(ConsoleTool::kDefaultTimeoutMs); }

  int joinOnPool(const QString &ssid, const QString &iface) { return ::joinOnPool(config, ssid, kKey, iface); }

  scratch::EnvVar vciHost{"PELKO_VCI_HOST", "16.56.4.254"};
  RecordingSleeper sleeper;
  WifiSignals signals_;
  deviceconfig config;
};

// The system already keeps a profile named like the network. The VCI's own network (its SSID is
// the serial number read last, its key the program's) always gets the program's profile, so a
// stale key is mended and the file that the binding and the next start read is there; the
// binding follows the verified join. Another network's saved profile is used as it stands.
TEST_F(SavedNetworks, VciProfileReplacedOthersKept) {
  const std::string home = "<WLANProfile><name>HomeNet</name><keyMaterial>home-secret</keyMaterial></WLANProfile>";
  struct Row {
    const char *name;
    std::string ssid;
    std::string savedXml;  // what the system keeps under the SSID on Wi-Fi
    std::string networkKey;
    int result;
    bool added;  // the program's profile went to the system (and its file is there)
  };
  const Row rows[] = {
      {"vci network saved with its key", kVciS, WlanProfile::text(kVci, kKey).toStdString(), kKey.toStdString(), 0, true},
      {"vci network saved with a stale key", kVciS,
       "<WLANProfile><name>" + kVciS + "</name><keyMaterial>stale-key</keyMaterial></WLANProfile>", kKey.toStdString(), 0,
       true},
      {"another network saved", "HomeNet", home, "home-secret", 0, false},
      {"another network saved with a stale key", "HomeNet", home, "home-new-secret", deviceconfig::kNotJoined, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const QString ssid = QString::fromStdString(r.ssid);
    QFile::remove(WlanProfile::path());
    QFile::remove(AppPaths::driverIni());
    ConsoleScenario s;
    WlanWorld world(s, {"Wi-Fi"}, {"HomeNet", kVciS});
    world.saved("Wi-Fi", r.ssid, r.savedXml);
    world.key(r.ssid, r.networkKey);
    s.answer("ipconfig", 1, ConsoleScenario::fixtureBytes("ipconfig_en.txt"));
    signals_.seen.clear();

    EXPECT_EQ(joinOnPool(ssid, QStringLiteral("Wi-Fi")), r.result);

    QStringList calls{QStringLiteral("netsh wlan show profiles interface=Wi-Fi")};
    if (r.added) calls << addLine(QStringLiteral("Wi-Fi"));
    calls << QStringLiteral("netsh wlan connect name=%1 interface=Wi-Fi").arg(ssid) << repeat(kShowInterfaces, 5);
    if (r.added) calls << QStringLiteral("ipconfig");
    EXPECT_EQ(s.calls(), calls);
    ASSERT_EQ(world.profiles().size(), 1u);
    if (r.added) {
      EXPECT_EQ(fileText(WlanProfile::path()), WlanProfile::text(kVci, kKey));
      EXPECT_EQ(QString::fromStdString(world.profiles()[0].xml), WlanProfile::text(kVci, kKey));
      EXPECT_EQ(bindIp(), QStringLiteral("16.56.4.2"));
      EXPECT_EQ(signals_.seen, (QStringList{QStringLiteral("hidewifigif"), QStringLiteral("wifimessage(6)"),
                                            QStringLiteral("connectwifisuccesssign")}));
    } else {
      EXPECT_EQ(world.profiles()[0].xml, r.savedXml);
      EXPECT_FALSE(QFile::exists(WlanProfile::path()));
      EXPECT_EQ(bindIp(), QString());
    }
    EXPECT_EQ(world.joins().size(), r.result == 0 ? 1u : 0u);
  }
}

// What the join left is what the device controller's binding reads afterwards.
TEST_F(SavedNetworks, BindingReadsWhatTheJoinLeft) {
  ConsoleScenario s;
  WlanWorld world(s, {"Wi-Fi"}, {kVciS});
  world.saved("Wi-Fi", kVciS, WlanProfile::text(kVci, QStringLiteral("stale-key")).toStdString());
  world.key(kVciS, kKey.toStdString());
  s.answer("ipconfig", 1, ConsoleScenario::fixtureBytes("ipconfig_en.txt"));
  ASSERT_EQ(joinOnPool(kVci, QStringLiteral("Wi-Fi")), 0);
  QFile::remove(AppPaths::driverIni());

  apptest::DebugCapture debug;
  config.write_ipv4();
  apptest::spin(30);
  EXPECT_FALSE(debug.has(QStringLiteral("Temporary profile file does not exist")));
  EXPECT_EQ(bindIp(), QStringLiteral("16.56.4.2"));
}

// The user clicks the VCI's network on the WiFi screen while the system keeps a profile of it
// with a stale key: the join holds, the screen hears so, and the drivers get their binding.
TEST_F(SavedNetworks, ScreenJoinMendsAStaleKey) {
  Wlan::setCurrent(std::make_shared<NoWlan>());
  ConsoleScenario s;
  WlanWorld world(s, {"Wi-Fi"}, {"HomeNet", kVciS});
  world.key(kVciS, kKey.toStdString());
  world.saved("Wi-Fi", kVciS, WlanProfile::text(kVci, QStringLiteral("stale-key")).toStdString());
  world.joined("Wi-Fi", "HomeNet");
  s.answer("ipconfig", 1, ConsoleScenario::fixtureBytes("ipconfig_en.txt"));
  Globals &g = globals();
  g.wifi_connect_flag = 0;
  {
    Wificonnect w;
    emit SignalMediator::instance().wifi_interface_pass(QStringLiteral("Wi-Fi"));
    signals_.seen.clear();
    std::promise<void> done;
    auto f = done.get_future();
    PoolJobs::start([&] {
      w.connectToWifi(kVci);
      done.set_value();
    });
    EXPECT_TRUE(apptest::waitFor([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    apptest::spin(30);
  }
  Wlan::setCurrent(nullptr);
  EXPECT_EQ(signals_.seen.filter(QStringLiteral("wifimessage")), QStringList{QStringLiteral("wifimessage(6)")});
  EXPECT_EQ(g.wifi_connect_flag, 1);
  EXPECT_EQ(world.joins(), (std::vector<std::pair<std::string, std::string>>{{"Wi-Fi", kVciS}}));
  EXPECT_EQ(bindIp(), QStringLiteral("16.56.4.2"));
}

// The automatic join (next start, or the switch from USB to WiFi) with the file a join left: for
// the VCI's network the file goes to the system again, so a stale key there is mended; another
// network's saved profile is used as it stands.
TEST_F(SavedNetworks, AutomaticJoinMendsTheVciProfileOnly) {
  const std::string home = "<WLANProfile><name>HomeNet</name><keyMaterial>home-secret</keyMaterial></WLANProfile>";
  struct Row {
    const char *name;
    QString ssid;
    std::string savedXml, networkKey;
    bool added;
  };
  const Row rows[] = {
      {"vci network, stale key", kVci,
       WlanProfile::text(kVci, QStringLiteral("stale-key")).toStdString(), kKey.toStdString(), true},
      {"another network", QStringLiteral("HomeNet"), home, "home-secret", false},
  };
  Globals &g = globals();
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    QFile::remove(AppPaths::driverIni());
    ASSERT_TRUE(WlanProfile::write(WlanProfile::text(r.ssid, kKey)));
    ConsoleScenario s;
    WlanWorld world(s, {"Wi-Fi"}, {"HomeNet", kVciS});
    world.saved("Wi-Fi", r.ssid.toStdString(), r.savedXml);
    world.key(r.ssid.toStdString(), r.networkKey);
    s.answer("ipconfig", 1, ConsoleScenario::fixtureBytes("ipconfig_en.txt"));
    g.wifi_state = 0;

    config.connectWithExistingProfile();
    apptest::spin(20);

    QStringList calls{kShowInterfaces, QStringLiteral("netsh wlan show profiles interface=Wi-Fi")};
    if (r.added) calls << addLine(QStringLiteral("Wi-Fi"));
    calls << QStringLiteral("netsh wlan connect name=%1 interface=Wi-Fi").arg(r.ssid) << repeat(kShowInterfaces, 5)
          << QStringLiteral("ipconfig");
    EXPECT_EQ(s.calls(), calls);
    ASSERT_EQ(world.profiles().size(), 1u);
    EXPECT_EQ(QString::fromStdString(world.profiles()[0].xml),
              r.added ? WlanProfile::text(kVci, kKey) : QString::fromStdString(home));
    EXPECT_EQ(g.wifi_state, 2);
    EXPECT_EQ(world.joins(), (std::vector<std::pair<std::string, std::string>>{{"Wi-Fi", r.ssid.toStdString()}}));
  }
}

// ---- the interface choice in the file log ----

class ChoiceLog : public ::testing::Test {
 protected:
  ChoiceLog() { Wlan::setCurrent(std::make_shared<NoWlan>()); }
  ~ChoiceLog() override { Wlan::setCurrent(nullptr); }
  void SetUp() override {
    ConsoleTool::setTimeoutMs(5000);
    globals().vci_SN = kVci;
  }
  void TearDown() override { ConsoleTool::setTimeoutMs(ConsoleTool::kDefaultTimeoutMs); }
};

// Each line names the interfaces it met and the one it picked: idle before busy.
TEST_F(ChoiceLog, LinesOfTheChoice) {
  struct Row {
    const char *name;
    QByteArray status;
    QStringList lines;   // present once each
    QStringList absent;  // not written
  };
  const Row rows[] = {
      {"one idle, one busy", statusOf({"Wi-Fi", "Wi-Fi 2"}, {{"Wi-Fi", "HomeNet"}}),
       {"Current interface name: Wi-Fi", "Current interface name: Wi-Fi 2", "Found disconnected interface: Wi-Fi 2",
        "THE idle interface: Wi-Fi 2", "Selected idle interface: Wi-Fi 2", "Selected interface: Wi-Fi 2"},
       {"Found disconnected interface: Wi-Fi", "Selected busy interface: Wi-Fi"}},
      {"both busy", statusOf({"Wi-Fi", "Wi-Fi 2"}, {{"Wi-Fi", "HomeNet"}, {"Wi-Fi 2", "Lab"}}),
       {"Current interface name: Wi-Fi", "Current interface name: Wi-Fi 2", "Selected busy interface: Wi-Fi 2",
        "Selected interface: Wi-Fi 2"},
       {"Found disconnected interface: Wi-Fi", "Found disconnected interface: Wi-Fi 2", "Selected idle interface: Wi-Fi 2"}},
      {"chinese, two idle", statusOf({"WLAN", "WLAN 2"}, {}, true),
       {"Current interface name: WLAN", "Current interface name: WLAN 2", "Found disconnected interface: WLAN",
        "Found disconnected interface: WLAN 2", "THE idle interface: WLAN, WLAN 2", "Selected idle interface: WLAN 2"},
       {"Selected busy interface: WLAN 2"}},
      {"busy one on the vci's network", statusOf({"Wi-Fi", "Wi-Fi 2"}, {{"Wi-Fi", kVciS}}),
       {"Found disconnected interface: Wi-Fi 2", "Selected idle interface: Wi-Fi 2", "Selected interface: Wi-Fi"}, {}},
  };
  Wificonnect w;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ConsoleScenario s;
    s.answer("netsh wlan show interfaces", 1, r.status);
    QMap<QString, int> before;
    for (const QString &l : r.lines + r.absent) before[l] = apptest::fileLogLineCount(l);
    w.selectWirelessInterface();
    for (const QString &l : r.lines) EXPECT_EQ(apptest::fileLogLineCount(l) - before[l], 1) << l.toStdString();
    for (const QString &l : r.absent) EXPECT_EQ(apptest::fileLogLineCount(l) - before[l], 0) << l.toStdString();
  }
}

// The interface on the VCI's network is known from the first reading: a second reading that
// never ends keeps it, from the GUI thread or from the pool.
TEST_F(ChoiceLog, SecondReadingTimesOut) {
  const QByteArray onVci = statusOf({"Wi-Fi", "Wi-Fi 2"}, {{"Wi-Fi 2", kVciS}});
  ConsoleTool::setTimeoutMs(300);
  for (bool pool : {false, true}) {
    SCOPED_TRACE(pool ? "pool" : "gui thread");
    ConsoleScenario s;
    s.answer("netsh wlan show interfaces", 1, onVci);
    s.answer("netsh wlan show interfaces", 2, QByteArray(), 0, 60000);
    Globals &g = globals();
    g.isconnectedinterfaces.clear();
    g.isconnectwifi = false;
    Wificonnect w;
    if (pool) {
      bool listed = false;
      QObject::connect(&w, &Wificonnect::updateInterfaceList, [&listed] { listed = true; });
      w.runWidgetInit();
      EXPECT_TRUE(apptest::waitFor([&] { return listed; }, 20000));
    } else {
      w.selectWirelessInterface();
    }
    apptest::spin(20);
    EXPECT_EQ(s.calls().size(), 2);
    EXPECT_EQ(g.isconnectedinterfaces, QStringLiteral("Wi-Fi 2"));
    EXPECT_TRUE(g.isconnectwifi);
  }
}

}  // namespace
