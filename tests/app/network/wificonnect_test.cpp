// The WiFi manager (interfaces, scans, status, connection mode) and the WiFi configuration's
// timer slots and gates.
#include <gtest/gtest.h>

#include <QProcess>
#include <QSettings>
#include <QTextCodec>
#include <QTimer>
#include <future>
#include <thread>

#include "apptest.h"
#include "network/deviceconfig.h"
#include "core/pooljobs.h"
#include "network/wificonnect.h"
#include "core/apppaths.h"
#include "appplatform/consoletool.h"
#include "core/globals.h"
#include "wlanworld.h"

namespace {

// The serial number every test here writes into globals().vci_SN; an interface whose SSID equals
// it counts as the one on the VCI, which the rows check through isconnectedinterfaces and
// isconnectwifi.
const QString kVci = QStringLiteral("PK0123456789012");

// A Wlan whose open result, interface list and scan results are all set by the test; each scan
// records the interface id, so a test can check which interfaces were scanned and in what order.
class FakeWlan : public Wlan {
 public:
  // Returned by open(); ScansAndHandle sets 87 and then expects the manager to report no handle
  // and to scan nothing.
  int openError = 0;
  QList<WlanInterface> list;
  // Ids whose scan returns 1168 instead of 0; every other id scans successfully.
  QStringList failing;
  // Held while scan() appends to scanned, so appends from callers on different threads do not
  // race.
  std::mutex lock;
  QStringList scanned;
  int open() override { return openError; }
  // Hands back the test's list and always succeeds; an empty list is how the no-interface case is
  // made.
  int enumInterfaces(QList<WlanInterface> *out) override {
    *out = list;
    return 0;
  }
  int scan(const WlanInterface &i) override {
    std::lock_guard<std::mutex> g(lock);
    scanned << i.id;
    return failing.contains(i.id) ? 1168 : 0;
  }
};

// Each test gets a fresh FakeWlan installed as the current Wlan, a 5000 ms console timeout and its
// own recorders.
class WifiManager : public ::testing::Test {
 protected:
  // The Wlan is installed in the constructor, so it is already current when the test body builds a
  // Wificonnect; the destructor clears it again.
  WifiManager() { Wlan::setCurrent(wlan); }
  ~WifiManager() override { Wlan::setCurrent(nullptr); }
  void SetUp() override { ConsoleTool::setTimeoutMs(5000); }
  // Tests that cut the timeout to 300 ms rely on this to put the default back for the next test.
  void TearDown() override { ConsoleTool::setTimeoutMs(ConsoleTool::kDefaultTimeoutMs); }

  // The interface choice as the screen starts it: on the pool, the list handed back later.
  QStringList chooseOnPool(Wificonnect &w) {
    // got and done are captured by reference, so the connection must be cut before they go out of
    // scope; the disconnect below does this.
    QStringList got;
    bool done = false;
    QMetaObject::Connection c = QObject::connect(&w, &Wificonnect::updateInterfaceList, [&](QStringList l) {
      got = l;
      done = true;
    });
    w.runWidgetInit();
    // If the list never arrives within 20000 ms, the expectation fails and an empty list is
    // returned.
    EXPECT_TRUE(apptest::waitFor([&] { return done; }, 20000));
    QObject::disconnect(c);
    return got;
  }

  // Shared, so the pointer handed to Wlan::setCurrent and the one the test body changes are the
  // same object.
  std::shared_ptr<FakeWlan> wlan = std::make_shared<FakeWlan>();
  ConsoleScenario tools;
  // sleeps() lists the pause lengths the code asked for: ConnectStatus expects none on the GUI
  // thread and {100, 100} from a pool thread.
  RecordingSleeper sleeper;
  // seen collects the names of the emitted signals; InterfaceChoice counts wifi_interfaces_update
  // in it.
  WifiSignals signals_;
};

// The tool's text for interfaces in the given states, none on a network; GB18030 in Chinese.
QByteArray statesText(const std::vector<std::pair<const char *, const char *>> &interfaces, bool chinese) {
  // Header, then one Name line and one State line per interface and no SSID line; for example,
  // {{"Wi-Fi", "disconnecting"}} gives a count of 1 and a single two-line block.
  QString t = chinese ? QStringLiteral("\r\n系统上有 %1 个接口:\r\n").arg(interfaces.size())
                      : QStringLiteral("\r\nThere are %1 interfaces on the system:\r\n").arg(interfaces.size());
  for (const auto &i : interfaces)
    t += QStringLiteral("\r\n    %1                   : %2\r\n    %3                  : %4\r\n")
             .arg(chinese ? QStringLiteral("名称") : QStringLiteral("Name"), QString::fromUtf8(i.first),
                  chinese ? QStringLiteral("状态") : QStringLiteral("State"), QString::fromUtf8(i.second));
  // The Chinese text goes out as GB18030 bytes, so the program's console decoding has to turn it
  // back; English goes out as UTF-8.
  return chinese ? QTextCodec::codecForName("GB18030")->fromUnicode(t) : t.toUtf8();
}

TEST_F(WifiManager, InterfaceChoice) {
  Globals &g = globals();
  g.vci_SN = kVci;
  const std::string vci = kVci.toStdString();
  struct Row {
    const char *name;
    QByteArray status;
    QStringList list;
    // The interface expected in isconnectedinterfaces; an empty string means none, and then
    // isconnectwifi must be false.
    const char *onVci;
  };
  // The first rows fix the order: the interface on the VCI's network leads the list; otherwise an
  // idle interface comes before one that is on another network.
  const Row rows[] = {
      {"idle one first", statusOf({"Wi-Fi", "Wi-Fi 2"}, {{"Wi-Fi", "HomeNet"}}), {"Wi-Fi 2", "Wi-Fi"}, ""},
      {"the one on the vci wins", statusOf({"Wi-Fi", "Wi-Fi 2"}, {{"Wi-Fi", vci}}), {"Wi-Fi", "Wi-Fi 2"}, "Wi-Fi"},
      {"chinese", statusOf({"WLAN", "WLAN 2"}, {{"WLAN 2", "HomeNet"}}, true), {"WLAN", "WLAN 2"}, ""},
      {"a colon in the name", statusOf({"Lab:1", "Lab:2"}, {{"Lab:2", vci}}), {"Lab:2", "Lab:1"}, "Lab:2"},
      {"no interface", statusOf({}, {}), {}, ""},
      // Only a disconnected interface is idle: one on its way in or out of a network is busy.
      {"disconnecting and associating are busy", statesText({{"Wi-Fi", "disconnecting"}, {"Wi-Fi 2", "associating"}}, false),
       {"Wi-Fi 2", "Wi-Fi"}, ""},
      {"disconnected before authenticating", statesText({{"Wi-Fi", "disconnected"}, {"Wi-Fi 2", "authenticating"}}, false),
       {"Wi-Fi", "Wi-Fi 2"}, ""},
      {"disconnected before discovering", statesText({{"Lab 1", "disconnected"}, {"Lab 2", "discovering"}}, false),
       {"Lab 1", "Lab 2"}, ""},
      {"chinese disconnected before disconnecting", statesText({{"WLAN", "已断开连接"}, {"WLAN 2", "正在断开连接"}}, true),
       {"WLAN", "WLAN 2"}, ""},
      {"chinese associating and authenticating are busy",
       statesText({{"WLAN", "正在关联"}, {"WLAN 2", "正在进行身份验证"}}, true), {"WLAN 2", "WLAN"}, ""},
  };
  // One Wificonnect serves every row. Each row's list differs from the one before it, so a row's
  // first choice is always announced and its repeat never is.
  Wificonnect w;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // A new scenario for each row answers the status command with that row's text, and its calls()
    // count only this row's runs.
    ConsoleScenario s;
    s.answer("netsh wlan show interfaces", 1, r.status);
    // Reset, so that a row which finds no interface on the VCI is not credited with the previous
    // row's.
    g.isconnectwifi = false;
    g.isconnectedinterfaces.clear();
    signals_.seen.clear();
    EXPECT_EQ(chooseOnPool(w), r.list);
    EXPECT_EQ(g.allInterfaces, r.list);
    EXPECT_EQ(g.isconnectedinterfaces, QString::fromUtf8(r.onVci));
    EXPECT_EQ(g.isconnectwifi.load(), *r.onVci != 0);
    // One interface choice runs the status command twice.
    EXPECT_EQ(s.calls().size(), 2);
    // A changed list is announced once; the same list again is not.
    EXPECT_EQ(signals_.seen.count(QStringLiteral("wifi_interfaces_update")), 1);
    signals_.seen.clear();
    EXPECT_EQ(chooseOnPool(w), r.list);
    EXPECT_EQ(signals_.seen.count(QStringLiteral("wifi_interfaces_update")), 0);
  }

  // A tool that never finishes leaves the list as it was.
  ConsoleScenario stuck;
  // The answer takes 60000 ms while the timeout is 300 ms, so the read times out.
  stuck.answer("netsh wlan show interfaces", 1, QByteArray(), 0, 60000);
  ConsoleTool::setTimeoutMs(300);
  apptest::DebugCapture debug;
  const QStringList before = g.allInterfaces;
  w.selectWirelessInterface();
  EXPECT_EQ(g.allInterfaces, before);
  EXPECT_TRUE(debug.has(QStringLiteral("Failed to scan wireless interfaces.")));
}

// Pool jobs choosing interfaces while the GUI thread reads the list they publish.
TEST_F(WifiManager, PoolJobsAndGuiReadsMeet) {
  Globals &g = globals();
  const QByteArray two = statusOf({"Wi-Fi", "Wi-Fi 2"}, {{"Wi-Fi", "HomeNet"}});
  const QByteArray three = statusOf({"Wi-Fi", "Wi-Fi 2", "Wi-Fi 3"}, {});
  ConsoleScenario s;
  s.answer("netsh wlan show interfaces", 1, two);
  s.answer("netsh wlan show interfaces", 2, three);
  Wificonnect w;
  std::atomic<int> lists{0};
  QObject::connect(&w, &Wificonnect::updateInterfaceList, [&](QStringList) { ++lists; });
  // Six choices queued together; the first answer lists two interfaces and the second lists three,
  // and at the end the list must hold three.
  for (int i = 0; i < 6; ++i) w.runWidgetInit();
  int reads = 0;
  EXPECT_TRUE(apptest::waitFor([&] {
    // Reads the globals on this thread while the jobs write them, so that concurrent reads and
    // writes are actually exercised; reads > 0 shows that they happened.
    reads += g.allInterfaces.size() + g.isconnectedinterfaces.size();
    return lists == 6;
  }, 30000));
  EXPECT_EQ(g.allInterfaces.size(), 3);
  EXPECT_GT(reads, 0);
}

TEST_F(WifiManager, ScansAndHandle) {
  wlan->list = {{"wlan0", "Intel wlan0"}, {"wlan1", "USB wlan1"}};
  wlan->failing = QStringList{"wlan0"};
  apptest::DebugCapture debug;
  {
    Wificonnect w;
    w.scanWifi();
  }
  // A failure on wlan0 does not stop the loop: wlan1 is still scanned, in list order.
  EXPECT_EQ(wlan->scanned, (QStringList{"wlan0", "wlan1"}));
  EXPECT_TRUE(debug.has(QStringLiteral("WlanScan failed with error: 1168  on interface Intel wlan0")));
  EXPECT_TRUE(debug.has(QStringLiteral("WiFi scan triggered successfully on interface USB wlan1")));
  // One successful scan is enough to avoid the all-failed message.
  EXPECT_FALSE(debug.has(QStringLiteral("No WiFi scans were successful.")));

  wlan->failing = QStringList{"wlan0", "wlan1"};
  {
    Wificonnect w;
    w.scanWifi();
  }
  EXPECT_TRUE(debug.has(QStringLiteral("No WiFi scans were successful.")));

  wlan->list.clear();
  {
    Wificonnect w;
    w.scanWifi();
  }
  EXPECT_TRUE(debug.has(QStringLiteral("No wireless network interfaces found or pIfList is NULL.")));

  // The open error is set before the Wificonnect is built because hasWlanHandle() is already false
  // right after construction; scanned is cleared so the test can show that nothing was scanned.
  wlan->openError = 87;
  wlan->scanned.clear();
  {
    Wificonnect w;
    EXPECT_FALSE(w.hasWlanHandle());
    w.scanWifi();
  }
  EXPECT_TRUE(debug.has(QStringLiteral("WlanOpenHandle failed with error: 87")));
  EXPECT_TRUE(debug.has(QStringLiteral("WLAN client handle is not initialized.")));
  EXPECT_TRUE(wlan->scanned.isEmpty());
}

TEST_F(WifiManager, ConnectStatus) {
  Globals &g = globals();
  Wificonnect w;
  // Sets the chosen interface to Wi-Fi; only rows whose connected interface is Wi-Fi can count as
  // joined.
  w.handleUpdateInterfaceList(QStringLiteral("Wi-Fi"));  // the user's choice (its commands have no answers)
  struct Row {
    const char *name;
    QString vci, connected, ssid;
    int flag;
    bool joined;
  };
  // Joined only when the serial number is set, the interface in use is the chosen one, the SSID
  // equals the serial number and the flag is 1; each other row breaks exactly one of these.
  const Row rows[] = {
      {"joined", kVci, "Wi-Fi", kVci, 1, true},
      {"other ssid", kVci, "Wi-Fi", "HomeNet", 1, false},
      {"serial link", kVci, "Wi-Fi", kVci, 0, false},
      {"other interface", kVci, "Wi-Fi 2", kVci, 1, false},
      {"no interface in use", kVci, "", kVci, 1, false},
      {"no serial number", "", "Wi-Fi", kVci, 1, false},
  };
  apptest::DebugCapture debug;
  for (const Row &r : rows) {
    g.vci_SN = r.vci;
    g.isconnectedinterfaces = r.connected;
    g.wifi_connect_flag = r.flag;
    debug.clear();
    EXPECT_EQ(w.checkWifiConnectStatus(r.ssid), r.joined) << r.name;
    const bool empty = r.vci.isEmpty() || r.connected.isEmpty();
    // When the serial number or the interface in use is empty and there is no join, three attempts
    // are logged; every other case is decided on the first attempt.
    EXPECT_EQ(debug.count(QStringLiteral("检查 WiFi 连接状态 - 尝试 ")), empty && !r.joined ? 3 : 1) << r.name;
  }
  EXPECT_TRUE(sleeper.sleeps().empty());  // no pause on the GUI thread

  // From a pool thread: the values are fetched on the GUI thread, pauses between attempts.
  g.vci_SN = kVci;
  g.isconnectedinterfaces.clear();
  std::promise<bool> result;
  auto f = result.get_future();
  PoolJobs::start([&] { result.set_value(w.checkWifiConnectStatus(kVci)); });
  ASSERT_TRUE(apptest::waitFor([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000));
  EXPECT_FALSE(f.get());
  EXPECT_EQ(sleeper.sleeps(), (std::vector<int>{100, 100}));
}

TEST_F(WifiManager, ConnectionModeTable) {
  WlanWorld world(tools, {"Wi-Fi"}, {kVci.toStdString()});
  Wificonnect w;
  // There is no profile file yet, so there is nothing to change.
  EXPECT_FALSE(w.setConnectionMode(QStringLiteral("manual"), QStringLiteral("Wi-Fi")));  // no profile yet
  ASSERT_TRUE(WlanProfile::write(WlanProfile::text(kVci, QStringLiteral("47193062"))));
  struct Row {
    const char *mode;
    bool result;
    const char *fileMode;
    int calls;
  };
  // "Auto", and "auto" while the file already says auto, change nothing and run no tool. Each real
  // change rewrites the file, adds one call and returns true, and repeating "manual" returns
  // false.
  const Row rows[] = {
      {"Auto", false, "auto", 0}, {"auto", false, "auto", 0}, {"manual", true, "manual", 1},
      {"manual", false, "manual", 1}, {"auto", true, "auto", 2},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.mode);
    EXPECT_EQ(w.setConnectionMode(QString::fromLatin1(r.mode), QStringLiteral("Wi-Fi")), r.result);
    QFile f(WlanProfile::path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_TRUE(text.contains(QByteArray("<connectionMode>") + r.fileMode + "</connectionMode>"));
    // The tools count is cumulative over the rows: 0, 0, 1, 1, 2.
    EXPECT_EQ(tools.calls().size(), r.calls);
    if (r.calls) {
      // After a change, the world holds exactly one profile, and its text is the file's.
      ASSERT_EQ(world.profiles().size(), 1u);
      EXPECT_EQ(world.profiles()[0].xml, text.toStdString());
    }
  }
  QString path = WlanProfile::path();
  // In the command line this answer is keyed on, each '/' of the path is written as %2F.
  path.replace(QLatin1Char('/'), QStringLiteral("%2F"));
  // A failing answer with "Access is denied." on the error stream, so the change to manual now
  // fails.
  tools.answer(QStringLiteral("netsh wlan add profile filename=%1 interface=Wi-Fi").arg(path).toStdString(), 1, QByteArray(), 1,
               0, "Access is denied.\r\n");
  EXPECT_FALSE(w.setConnectionMode(QStringLiteral("manual"), QStringLiteral("Wi-Fi")));
}

// ---- the WiFi configuration's timer slots and gates ----

class WifiGates : public ::testing::Test {
 protected:
  // Invokes the scan timer's slot by name on this thread, so each call is one tick without waiting
  // 2000 ms.
  void tick(deviceconfig &c) { QMetaObject::invokeMethod(&c, "pushButton_scan_clicked_slot"); }
};

// A port lister whose ports() blocks until released and counts its calls, so a test can see that a
// connection check started and is still running.
class SlowPorts : public SerialPortLister {
 public:
  mutable std::mutex lock;
  mutable std::condition_variable cv;
  mutable int calls = 0;
  mutable bool release = false;
  QList<SerialPortEntry> ports() const override {
    std::unique_lock<std::mutex> l(lock);
    ++calls;
    // Blocks until release is set and the condition is notified; the test must do this before the
    // deviceconfig is destroyed, since its destructor waits for the check.
    cv.wait(l, [this] { return release; });
    return {};
  }
};

TEST_F(WifiGates, FirstObjectOnlyTicksAndStoresTheVersion) {
  // The timer is enabled only while the two objects are built; of the two, only first gets an
  // active 2000 ms timer.
  deviceconfig::setScanTimerEnabled(true);
  deviceconfig first;
  deviceconfig second;
  deviceconfig::setScanTimerEnabled(false);
  auto active = [](deviceconfig &c) {
    int n = 0;
    // Counts this object's child timers that are active with the 2000 ms tick interval.
    for (QTimer *t : c.findChildren<QTimer *>()) n += t->isActive() && t->interval() == 2000;
    return n;
  };
  EXPECT_EQ(active(first), 1);
  EXPECT_EQ(active(second), 0);
  // Lets queued work run, so the version is stored before it is read.
  apptest::spin(20);
  EXPECT_EQ(globals().windows_ver, QStringLiteral("Unknown"));
  int lines = 0;
  for (const QString &l : apptest::fileLogLines()) lines += l.contains(QStringLiteral("THE windows ver is: Unknown"));
  // Two objects are built but the version line is logged once.
  EXPECT_EQ(lines, 1);
}

TEST_F(WifiGates, ScanConnectRequest) {
  Globals &g = globals();
  deviceconfig c;
  WifiSignals seen;
  // With a run already counted, the request only sets setup state 3 and mode 1 and emits nothing.
  g.wifi_run_count = 1;
  emit SignalMediator::instance().wifi_scan_connect();
  apptest::spin(20);
  EXPECT_EQ(g.wifi_setup_state, 3);
  EXPECT_EQ(g.wifi_setup_mode, 1);
  EXPECT_TRUE(seen.seen.isEmpty());

  g.wifi_run_count = 0;
  g.close_wifi_changewidget = false;
  emit SignalMediator::instance().wifi_scan_connect();
  // A count of 0 lets the request start the job and raise the count to 1; with no profile left,
  // the job closes the change screen and emits connectwifisuccesssign.
  EXPECT_EQ(g.wifi_run_count, 1);
  ASSERT_TRUE(apptest::waitFor([&] { return g.close_wifi_changewidget.load(); }));  // the job ran: no profile left
  EXPECT_EQ(seen.seen, QStringList{QStringLiteral("connectwifisuccesssign")});
}

// The third tick starts the automatic join unless the serial link is up; a connection check
// still running makes the next tick skip it.
TEST_F(WifiGates, TicksAndJoinGate) {
  Globals &g = globals();
  auto ports = std::make_shared<SlowPorts>();
  deviceconfig::setPortLister(ports);
  apptest::DebugCapture debug;
  {
    // Scoped, so its destructor, which waits for the blocked check, runs while the lister is still
    // installed and after release has been set.
    deviceconfig c;
    g.port_connect_flag = 1;
    g.wifi_setup_state = 0;
    for (int i = 0; i < 3; ++i) tick(c);
    EXPECT_EQ(g.wifi_setup_state, 3);
    // Three ticks from state 0 reach state 3, each logging its flag; one port check starts, and
    // the automatic join does not run because the serial link is up.
    EXPECT_EQ(debug.count(QStringLiteral("wifi flag:")), 3);
    ASSERT_TRUE(apptest::waitFor([&] {
      std::lock_guard<std::mutex> l(ports->lock);
      return ports->calls == 1;
    }));
    EXPECT_EQ(debug.count(QStringLiteral("Temporary profile file does not exist.")), 0);

    g.port_connect_flag = 0;
    // From state 2 with the link down, one tick reaches the join, which finds no profile file.
    g.wifi_setup_state = 2;
    tick(c);
    EXPECT_TRUE(apptest::waitFor([&] { return debug.has(QStringLiteral("Temporary profile file does not exist.")); }));
    {
      std::lock_guard<std::mutex> l(ports->lock);
      EXPECT_EQ(ports->calls, 1);  // the first check still runs: no second one
      // release is set under the lock and the notify follows; the predicate in wait() rechecks
      // release, so the wake-up cannot be lost.
      ports->release = true;
    }
    ports->cv.notify_all();
  }  // the destructor waits for the check
  // Removes the slow lister, so later tests do not block in ports().
  deviceconfig::setPortLister(nullptr);
}

}  // namespace
