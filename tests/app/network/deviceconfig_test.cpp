// The network checks and the drivers' binding, against the fake console tools.
#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>
#include <QtConcurrent>
#include <future>

#include "apptest.h"
#include "consolescenario.h"
#include "j2534/j2534ini.h"
#include "network/deviceconfig.h"
#include "core/pooljobs.h"
#include "network/wlanprofile.h"
#include "core/apppaths.h"
#include "appplatform/consoletool.h"
#include "appplatform/wlanstate.h"
#include "core/globals.h"
#include "wlanworld.h"

namespace {

// Fixture for checks that run through the fake console tools. Each test gets a 5000 ms tool
// timeout, and TearDown puts back kDefaultTimeoutMs, so a test that drops it to 300 ms does not
// carry that into later tests. tools answers commands for the whole test, and config is the object
// under test.
class NetworkChecks : public ::testing::Test {
 protected:
  void SetUp() override { ConsoleTool::setTimeoutMs(5000); }
  void TearDown() override { ConsoleTool::setTimeoutMs(ConsoleTool::kDefaultTimeoutMs); }
  ConsoleScenario tools;
  deviceconfig config;
};

// Each row is one netstat text checked against host 16.56.4.254. SYN_SENT and CLOSE_WAIT count as
// held, while TIME_WAIT counts as free. Tabs and single spaces both work as separators. A line
// missing the state, a port like 20x1, a line cut off mid-port, no colon, or unrelated text all
// count as free. The 'vci only as local address' row, with port 2021 only on the remote side,
// still counts as held.
TEST(NetstatParser, VciLinkHeldOrFree) {
  struct Row {
    const char *name;
    const char *text;
    bool free;
  };
  const Row rows[] = {
      {"established", "  TCP    16.56.4.2:50125        16.56.4.254:2021       ESTABLISHED     7788\r\n", false},
      {"syn sent", "  TCP    16.56.4.2:50125        16.56.4.254:2021       SYN_SENT        7788\r\n", false},
      {"time wait", "  TCP    16.56.4.2:50124        16.56.4.254:2021       TIME_WAIT       0\r\n", true},
      {"vci only as local address", "  TCP    16.56.4.254:50124      10.0.0.1:2021          ESTABLISHED     1\r\n", false},
      {"other port", "  TCP    16.56.4.2:50123        16.56.4.254:9999       ESTABLISHED     6120\r\n", true},
      {"odd spacing", "\tTCP 16.56.4.2:1  16.56.4.254:2021\t\tCLOSE_WAIT 5\n", false},
      {"too few fields", "  TCP    16.56.4.2:50125        16.56.4.254:2021\r\n", true},
      {"no colon", "  TCP    16.56.4.254            somewhere              ESTABLISHED     1\r\n", true},
      {"port not a number", "  TCP    16.56.4.2:1            16.56.4.254:20x1       ESTABLISHED     1\r\n", true},
      {"cut short", "  TCP    16.56.4.2:50125        16.56.4.254:20", true},
      {"empty", "", true},
      {"unknown lines", "Active Connections\r\n\r\ngarbage 16.56.4.254 here\r\n", true},
  };
  for (const Row &r : rows)
    EXPECT_EQ(deviceconfig::netstatShowsLinkFree(QString::fromLatin1(r.text), QStringLiteral("16.56.4.254")), r.free)
        << r.name;
}

// sendUdpDiscoveryAndCheckResponse returns false when the fixture shows the link held. It returns
// true for empty output, for a netstat that does not finish in time, and for one that cannot
// start. Each failure adds one file-log line.
TEST_F(NetworkChecks, BusyTestThroughTheTool) {
  scratch::EnvVar vci("PELKO_VCI_HOST", "16.56.4.254");
  tools.answerFixture("netstat -ano", "netstat_ano_en.txt");
  EXPECT_FALSE(config.sendUdpDiscoveryAndCheckResponse());

  // Answers now come from this newer scenario, as the expected true shows. Empty output for call 1
  // means no connection lines at all.
  ConsoleScenario empty;
  empty.answer("netstat -ano", 1, QByteArray());
  EXPECT_TRUE(config.sendUdpDiscoveryAndCheckResponse());

  // A tool that never finishes counts as free, with a warning in the file log.
  ConsoleScenario stuck;
  // This answer does not finish within the 300 ms set below. The check therefore hits the timeout
  // path, which the 'Failed to finish' line confirms.
  stuck.answer("netstat -ano", 1, ConsoleScenario::fixtureBytes("netstat_ano_en.txt"), 0, 60000);
  ConsoleTool::setTimeoutMs(300);
  EXPECT_TRUE(config.sendUdpDiscoveryAndCheckResponse());
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Failed to finish netstat.")), 1);

  // Pointing the tool directory at an empty temporary directory makes starting netstat fail. That
  // case also counts as free.
  scratch::TempDir none("pelko-notools");
  scratch::EnvVar noTools("PELKO_CONSOLE_TOOLS", none.path());
  EXPECT_TRUE(config.sendUdpDiscoveryAndCheckResponse());
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Failed to start netstat.")), 1);
}

// Rows pair an interface name with the IPv4 address expected from an English or a GB18030 ipconfig
// fixture. 'wi-fi' shows that the name match ignores case. 'Wi-Fi 9' and some listed adapters give
// an empty string.
TEST_F(NetworkChecks, FindTargetIpv4EnglishAndChinese) {
  struct Row {
    const char *fixture;
    const char *interfaceName;
    const char *ipv4;
  };
  const Row rows[] = {
      {"ipconfig_en.txt", "wi-fi", "16.56.4.2"},  // the name differs only in case
      {"ipconfig_en.txt", "Ethernet", "192.168.1.23"},
      {"ipconfig_en.txt", "Ethernet 2", "169.254.77.12"},
      {"ipconfig_en.txt", "Local Area Connection* 1", ""},
      {"ipconfig_en.txt", "Wi-Fi 9", ""},
      {"ipconfig_zh.gb18030", "wlan", "16.56.4.3"},
      {"ipconfig_zh.gb18030", "以太网", "192.168.1.23"},
      {"ipconfig_zh.gb18030", "本地连接* 1", ""},
  };
  for (const Row &r : rows) {
    ConsoleScenario s;
    s.answerFixture("ipconfig", r.fixture);
    EXPECT_EQ(config.findTargetIpv4(QString::fromUtf8(r.interfaceName)), QString::fromLatin1(r.ipv4))
        << r.fixture << " " << r.interfaceName;
  }
  // Earlier rows may already have logged this line, so only the rise caused by the timed-out
  // ipconfig is checked.
  const int before = apptest::fileLogCount(QStringLiteral("Failed to save IPv4"));
  tools.answer("ipconfig", 1, ConsoleScenario::fixtureBytes("ipconfig_en.txt"), 0, 60000);
  ConsoleTool::setTimeoutMs(300);
  EXPECT_TRUE(config.findTargetIpv4(QStringLiteral("Wi-Fi")).isEmpty());
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Failed to save IPv4")), before + 1);
}

// Values of three keys as the drivers' INI parser sees them. A key that is missing, or a failed
// parse, leaves the value empty.
struct IniValues {
  QString bindIp, bindIfac, logEnable;
};

// Parses the driver INI with the J2534Ini parser and walks every pair of every section. Assignment
// overwrites, so if a key occurs in several sections the last one wins. On a parse failure all
// values come back empty and J2534Ini_Free is not reached.
IniValues readBackWithDriversReader() {
  J2534IniFile ini{};
  IniValues v;
  // QFile::encodeName turns the path into local 8-bit bytes for the C parser.
  if (!J2534Ini_Parse(&ini, QFile::encodeName(AppPaths::driverIni()).constData())) return v;
  for (uint32_t s = 0; s < ini.count; ++s)
    for (uint32_t p = 0; p < ini.sections[s].count; ++p) {
      const J2534IniPair &pair = ini.sections[s].pairs[p];
      const QString key = QString::fromLatin1(pair.key);
      if (key == QLatin1String("BINDIP")) v.bindIp = QString::fromLatin1(pair.value);
      if (key == QLatin1String("BINDIFAC")) v.bindIfac = QString::fromLatin1(pair.value);
      if (key == QLatin1String("log_enable")) v.logEnable = QString::fromLatin1(pair.value);
    }
  J2534Ini_Free(&ini);
  return v;
}

// What is written is what the drivers read; an address that cannot be the PC's on the VCI's
// network never replaces a good binding.
TEST_F(NetworkChecks, SaveWifiBindingKeepsGoodValue) {
  scratch::EnvVar vci("PELKO_VCI_HOST", "16.56.4.254");
  AppPaths::makeDir(AppPaths::appsDir(), AppPaths::kSharedMode);
  // A key that already exists in the section must survive the binding write. The logEnable checks
  // below confirm it.
  scratch::WriteFile(AppPaths::driverIni().toStdString(), "[api_j2534]\nlog_enable=1\n");

  // A valid address on the VCI's network is written as BINDIP with BINDIFAC esp0. The save line
  // and the Chinese success line are each logged once.
  config.saveWifiBinding(QStringLiteral("16.56.4.3"));
  IniValues v = readBackWithDriversReader();
  EXPECT_EQ(v.bindIp, QStringLiteral("16.56.4.3"));
  EXPECT_EQ(v.bindIfac, QStringLiteral("esp0"));
  EXPECT_EQ(v.logEnable, QStringLiteral("1"));
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Save IPv4, save value as： 16.56.4.3")), 1);
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("wifi设置已成功保存到INI文件")), 1);

  for (const char *bad : {"", "169.254.77.12", "16.56.4", "0.0.0.0", "16.56.4.300"}) {
    config.saveWifiBinding(QString::fromLatin1(bad));
    EXPECT_EQ(readBackWithDriversReader().bindIp, QStringLiteral("16.56.4.3")) << bad;
  }
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Save IPv4 refused, the drivers' binding is kept")), 5);

  // An address off the VCI's network is still written, only with a warning line.
  config.saveWifiBinding(QStringLiteral("192.168.8.40"));
  EXPECT_EQ(readBackWithDriversReader().bindIp, QStringLiteral("192.168.8.40"));
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Warning: IPv4 192.168.8.40 is not on the VCI's network")), 1);
  EXPECT_EQ(readBackWithDriversReader().logEnable, QStringLiteral("1"));
}

// Right after a join DHCP may not be done: the link-local address is tried again, not saved.
TEST_F(NetworkChecks, JoinedInterfaceWaitsForItsLease) {
  scratch::EnvVar vci("PELKO_VCI_HOST", "16.56.4.254");
  const QByteArray leased = ConsoleScenario::fixtureBytes("ipconfig_en.txt");
  QByteArray pending = leased;
  pending.replace("   IPv4 Address. . . . . . . . . . . : 16.56.4.2",
                  "   Autoconfiguration IPv4 Address. . : 169.254.3.9");
  tools.answer("ipconfig", 1, pending);
  tools.answer("ipconfig", 2, pending);
  tools.answer("ipconfig", 3, leased);
  // The binding retry is set through a static call. The test puts 5000 and 1000 back at its end.
  deviceconfig::setBindingRetry(3000, 20);
  EXPECT_EQ(config.bindJoinedInterface(QStringLiteral("Wi-Fi")), QStringLiteral("16.56.4.2"));
  EXPECT_EQ(tools.calls().size(), 3);
  EXPECT_EQ(readBackWithDriversReader().bindIp, QStringLiteral("16.56.4.2"));

  ConsoleScenario never;
  // With only pending output, bindJoinedInterface gives up empty-handed, and the binding saved by
  // the first part is left as it was.
  never.answer("ipconfig", 1, pending);
  deviceconfig::setBindingRetry(200, 20);
  EXPECT_TRUE(config.bindJoinedInterface(QStringLiteral("Wi-Fi")).isEmpty());
  EXPECT_EQ(readBackWithDriversReader().bindIp, QStringLiteral("16.56.4.2"));
  deviceconfig::setBindingRetry(5000, 1000);
}

// Port source that returns whatever list the test put in it.
class FakePorts : public SerialPortLister {
 public:
  QList<SerialPortEntry> list;
  QList<SerialPortEntry> ports() const override { return list; }
};

// Wireless-state source whose answer is the up field.
class FakeWlan : public WlanState {
 public:
  bool up = false;
  bool anyWirelessUp() override { return up; }
};

// A negative pid means no product identifier. productIdentifier is then stored as 0 instead of a
// wrapped-around quint16.
SerialPortEntry port(const char *name, int pid) {
  SerialPortEntry e;
  e.portName = QString::fromLatin1(name);
  e.hasProductIdentifier = pid >= 0;
  e.productIdentifier = static_cast<quint16>(pid < 0 ? 0 : pid);
  return e;
}

// Runs on a pool thread, as the scan timer runs it, while the GUI thread keeps its own
// deploy.ini object.
TEST_F(NetworkChecks, CheckConnectionsPicksTheLink) {
  scratch::EnvVar vci("PELKO_VCI_HOST", "16.56.4.254");
  auto ports = std::make_shared<FakePorts>();
  auto wlan = std::make_shared<FakeWlan>();
  deviceconfig::setPortLister(ports);
  WlanState::setCurrent(wlan);
  tools.answerFixture("ipconfig /all", "ipconfig_all_en.txt");
  // The baud rate written here must still read 115200 after every row, so the check may not
  // overwrite other deploy settings.
  deploySettings().setValue(QStringLiteral("serialport.baudrate"), 115200);
  deploySettings().sync();
  Globals &g = globals();

  struct Row {
    const char *name;
    QList<SerialPortEntry> ports;
    bool wlanUp;
    const char *ipconfigAll;
    const char *portName;
    int portFlag, wifiFlag, linkRequest;
  };
  // When ports with product id 0x94 are present, the last one in the list is taken, with portFlag
  // 1 and linkRequest 1. With none, an up wireless on the VCI's network gives wifiFlag 1,
  // linkRequest 2 and wifi_state 2. Otherwise every flag is 0 and the port name ends up empty.
  const Row rows[] = {
      {"one vci port", {port("/dev/ttyS0", -1), port("/dev/ttyACM0", 0x94), port("/dev/ttyUSB0", 0x5740)}, true,
       "ipconfig_all_en.txt", "/dev/ttyACM0", 1, 0, 1},
      {"two vci ports: the last stays", {port("/dev/ttyACM0", 0x94), port("/dev/ttyACM1", 0x94)}, false,
       "ipconfig_all_en.txt", "/dev/ttyACM1", 1, 0, 1},
      {"wlan up on the vci's network", {port("/dev/ttyS0", -1)}, true, "ipconfig_all_en.txt", "", 0, 1, 2},
      {"wlan up elsewhere", {}, true, "ipconfig_all_other_en.txt", "", 0, 0, 0},
      {"wlan down", {}, false, "ipconfig_all_en.txt", "", 0, 0, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ConsoleScenario s;
    s.answerFixture("ipconfig /all", r.ipconfigAll);
    ports->list = r.ports;
    wlan->up = r.wlanUp;
    // Set to known values before each row, so the checks show only what this run wrote.
    g.port_name = QStringLiteral("stale");
    g.tcp_connect_tried = true;
    g.link_request = 0;
    std::promise<void> done;
    // The lambda captures by reference. That holds because the future's wait keeps this frame
    // alive until the pool job has set the promise.
    PoolJobs::start([&] {
      config.checkConnections();
      done.set_value();
    });
    done.get_future().wait();
    // The port name is written on the GUI thread, queued from the pool thread.
    if (r.wifiFlag != 1) {
      // Skipped in the wifi rows. Nothing writes the port name there, so the wait would only time
      // out.
      ASSERT_TRUE(apptest::waitFor([&] { return g.port_name != QLatin1String("stale"); }));
    }
    EXPECT_EQ(g.port_connect_flag.load(), r.portFlag);
    EXPECT_EQ(g.wifi_connect_flag.load(), r.wifiFlag);
    EXPECT_EQ(g.link_request.load(), r.linkRequest);
    if (r.wifiFlag == 1) {
      EXPECT_EQ(g.wifi_state.load(), 2);
      continue;  // the port name is left as it was
    }
    EXPECT_EQ(g.port_name, QString::fromLatin1(r.portName));
    // After a port is taken, tcp_connect_tried is cleared, wifi_state is 0 and the port name is
    // stored in deploy.ini. sync is called before reading so the pool thread's write is visible.
    if (r.portFlag) {
      EXPECT_FALSE(g.tcp_connect_tried.load());
      EXPECT_EQ(g.wifi_state.load(), 0);
      deploySettings().sync();
      EXPECT_EQ(deploySettings().value(QStringLiteral("serialport.name")).toString(), QString::fromLatin1(r.portName));
    }
    EXPECT_EQ(deploySettings().value(QStringLiteral("serialport.baudrate")).toInt(), 115200);
  }
  deviceconfig::setPortLister(nullptr);
  WlanState::setCurrent(nullptr);
}

// The WiFi link is taken only when a wireless interface is operational: the kernel's "up".
// One that waits for its network (dormant), whose driver does not tell (unknown), or that is
// down in any other way carries no link to the VCI; a wired interface that is up does not count.
TEST_F(NetworkChecks, OnlyAWirelessInterfaceThatIsUpCarriesTheLink) {
  scratch::EnvVar vci("PELKO_VCI_HOST", "16.56.4.254");
  // A temporary sysfs tree. With no WlanState fake set, the system check reads operstate files
  // under it.
  scratch::TempDir sysfs;
  scratch::EnvVar root("PELKO_SYSFS_ROOT", sysfs.path());
  WlanState::setCurrent(nullptr);  // the system's own check, over this sysfs
  tools.answerFixture("ipconfig /all", "ipconfig_all_en.txt");
  const std::filesystem::path net = std::filesystem::path(sysfs.path()) / "class/net";
  // eth0 is up but has no wireless marker, so it must never supply the link.
  scratch::WriteFile(net / "eth0/operstate", "up\n");
  // Two markers make an interface wireless: a wireless directory or a phy80211 directory. Every
  // state is tried on both interfaces.
  std::filesystem::create_directories(net / "wlan0/wireless");
  std::filesystem::create_directories(net / "wlp2s0/phy80211");
  const struct {
    const char *state;
    bool up;
  } cases[] = {
      {"up", true},          {"down", false},       {"unknown", false}, {"dormant", false},
      {"lowerlayerdown", false}, {"notpresent", false}, {"testing", false},
  };
  for (const char *wlan : {"wlan0", "wlp2s0"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(wlan) + " " + c.state);
      // Both wireless interfaces go back to down before the one under test gets its state, so an
      // 'up' from the previous case cannot carry over.
      scratch::WriteFile(net / "wlan0/operstate", "down\n");
      scratch::WriteFile(net / "wlp2s0/operstate", "down\n");
      scratch::WriteFile(net / wlan / "operstate", std::string(c.state) + "\n");
      // The direct sysfs query and checkNetworkConfigurations must agree, and only the exact state
      // 'up' passes.
      EXPECT_EQ(WlanState::anyWirelessUpUnder(sysfs.path()), c.up);
      EXPECT_EQ(config.checkNetworkConfigurations(QStringLiteral("16.56.4.254")), c.up);
    }
  }
  WlanState::setCurrent(nullptr);
}

// The binding of an interface already on the VCI's network, read from the profile the join
// left; on Chinese systems the network-type line after the SSID must not hide the match.
TEST_F(NetworkChecks, WriteIpv4BindsTheInterfaceOnTheVciNetwork) {
  scratch::EnvVar vci("PELKO_VCI_HOST", "16.56.4.254");
  const QString profile = WlanProfile::path();
  AppPaths::makeDir(AppPaths::wifiDir(), AppPaths::kPrivateMode);
  struct Row {
    const char *netsh;
    const char *ipconfig;
    const char *interfaceName;
    const char *ipv4;
  };
  const Row rows[] = {
      {"netsh_interfaces_en.txt", "ipconfig_en.txt", "Wi-Fi", "16.56.4.2"},
      {"netsh_interfaces_zh.gb18030", "ipconfig_zh.gb18030", "WLAN", "16.56.4.3"},
      {"netsh_interfaces_zh_bom.txt", "ipconfig_en.txt", "WLAN", ""},  // no such adapter in that ipconfig
  };
  // The profile's SSID is compared against the SSID line that netsh reports for each interface.
  scratch::WriteFile(profile.toStdString(),
                     "<?xml?>\n<WLANProfile>\n    <name>PK0123456789012</name>\n    <SSIDConfig><SSID><name>PK0123456789012"
                     "</name></SSID></SSIDConfig>\n    <keyMaterial>12345678</keyMaterial>\n</WLANProfile>");
  for (const Row &r : rows) {
    SCOPED_TRACE(r.netsh);
    ConsoleScenario s;
    s.answerFixture("netsh wlan show interfaces", r.netsh);
    s.answerFixture("ipconfig", r.ipconfig);
    globals().isconnectedinterfaces.clear();
    config.saveWifiBinding(QStringLiteral("16.56.4.77"));
    config.write_ipv4();
    EXPECT_EQ(globals().isconnectedinterfaces, QString::fromLatin1(r.interfaceName));
    EXPECT_EQ(readBackWithDriversReader().bindIp, QString::fromLatin1(*r.ipv4 ? r.ipv4 : "16.56.4.77"));
    // Each row runs netsh first and then ipconfig, exactly once each.
    EXPECT_EQ(s.calls(), (QStringList{QStringLiteral("netsh wlan show interfaces"), QStringLiteral("ipconfig")}));
  }

  // Another SSID on the interface: nothing is looked up.
  ConsoleScenario other;
  QByteArray elsewhere = ConsoleScenario::fixtureBytes("netsh_interfaces_en.txt");
  // With the SSID changed to one that differs from the profile, only netsh runs.
  elsewhere.replace("SSID                   : PK0123456789012", "SSID                   : HomeNet");
  other.answer("netsh wlan show interfaces", 1, elsewhere);
  config.write_ipv4();
  EXPECT_EQ(other.calls(), QStringList{QStringLiteral("netsh wlan show interfaces")});

  // An interface name with a ':' in it is the whole text after the label's colon.
  ConsoleScenario colon;
  QByteArray named = ConsoleScenario::fixtureBytes("netsh_interfaces_en.txt");
  named.replace("Name                   : Wi-Fi\r\n", "Name                   : Wi-Fi:3\r\n");
  colon.answer("netsh wlan show interfaces", 1, named);
  colon.answerFixture("ipconfig", "ipconfig_en.txt");
  globals().isconnectedinterfaces.clear();
  config.write_ipv4();
  EXPECT_EQ(globals().isconnectedinterfaces, QStringLiteral("Wi-Fi:3"));

  // Without the profile file, write_ipv4 runs no tool at all.
  QFile::remove(profile);
  ConsoleScenario none;
  config.write_ipv4();
  EXPECT_TRUE(none.calls().isEmpty());
}

}  // namespace
