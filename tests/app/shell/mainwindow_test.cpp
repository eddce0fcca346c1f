// The main window's backend over scripted collaborators: the link icon, the page choice and its
// wait for the first link result, the language and text properties, the update marks, the
// mediator relays and their order, the screen actions, the WiFi join on the pool, the drivers'
// trace switch as the drivers' own reader sees it, and the log cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "apptest.h"
#include "j2534/j2534ini.h"
#include "core/apppaths.h"
#include "core/globals.h"
#include "core/logcache.h"
#include "shell/mainwindow.h"
#include "core/signalmediator.h"

using apptest::DebugCapture;
using apptest::waitFor;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

class FakeDevice : public MainwindowDevice {
 public:
  int clicks = 0;
  void handleConnectClick() override { ++clicks; }
};

// Records every call; a join may be held until the test lets it go.
class FakeWifi : public MainwindowWifi {
 public:
  struct State {
    std::mutex lock;
    std::condition_variable cv;
    QStringList calls;
    bool connected = false;
    bool holdJoin = false;
    bool joinRunning = false;
    bool joinDone = false;
    QThread *joinThread = nullptr;
  };
  explicit FakeWifi(std::shared_ptr<State> s) : m_s(std::move(s)) {}

  void runWidgetInit() override { note(QStringLiteral("runWidgetInit")); }
  bool checkWifiConnectStatus(const QString &ssid) override {
    note(QStringLiteral("checkWifiConnectStatus ") + ssid);
    std::lock_guard<std::mutex> g(m_s->lock);
    return m_s->connected;
  }
  void connectToWifi(const QString &ssid) override {
    std::unique_lock<std::mutex> g(m_s->lock);
    m_s->calls << QStringLiteral("connectToWifi ") + ssid;
    m_s->joinThread = QThread::currentThread();
    m_s->joinRunning = true;
    m_s->cv.notify_all();
    m_s->cv.wait(g, [&] { return !m_s->holdJoin; });
    m_s->joinDone = true;
  }
  void disconnectWifi(const QString &name) override { note(QStringLiteral("disconnectWifi ") + name); }
  void selectWirelessInterface() override { note(QStringLiteral("selectWirelessInterface")); }
  void openLocationSettings() override { note(QStringLiteral("openLocationSettings")); }

 private:
  void note(const QString &call) {
    std::lock_guard<std::mutex> g(m_s->lock);
    m_s->calls << call;
  }
  std::shared_ptr<State> m_s;
};

class MainwindowTest : public ::testing::Test {
 protected:
  // A backend whose timers are stopped: the tests call the timers' slots themselves.
  void make() {
    auto device = std::make_unique<FakeDevice>();
    dev = device.get();
    win = std::make_unique<mainwindow>(std::move(device), std::make_unique<FakeWifi>(wifi));
    for (QTimer *t : {win->statusIconTimer(), win->pageStatusTimer(), win->valueTimer(), win->languageTimer()})
      t->stop();
  }
  QStringList wifiCalls() {
    std::lock_guard<std::mutex> lock(wifi->lock);
    return wifi->calls;
  }

  Globals &g = globals();
  std::shared_ptr<FakeWifi::State> wifi = std::make_shared<FakeWifi::State>();
  FakeDevice *dev = nullptr;
  std::unique_ptr<mainwindow> win;
};

TEST_F(MainwindowTest, FourRepeatingTimersAndTheLanguageAtConstruction) {
  g.language_set = 1;
  auto w = std::make_unique<mainwindow>(std::make_unique<FakeDevice>(), std::make_unique<FakeWifi>(wifi));
  EXPECT_EQ(w->languageflag(), 1);
  EXPECT_EQ(w->connectstatus(), -1);
  EXPECT_EQ(w->pagestatus(), 0);
  const struct {
    QTimer *timer;
    int ms;
  } timers[] = {{w->statusIconTimer(), 1000}, {w->pageStatusTimer(), 2000}, {w->valueTimer(), 2000},
                {w->languageTimer(), 1000}};
  for (const auto &t : timers) {
    EXPECT_TRUE(t.timer->isActive());
    EXPECT_FALSE(t.timer->isSingleShot());
    EXPECT_EQ(t.timer->interval(), t.ms);
  }
}

// serial_was_up starts true: the first tick without a link leaves -1 for 0 and resets the DoIP
// controls once; losing the serial link again resets them again, a WiFi link alone does not.
TEST_F(MainwindowTest, LinkIconAndDoipResetOnSerialLoss) {
  make();
  QSignalSpy status(win.get(), &mainwindow::statusChanged);
  QSignalSpy doip(win.get(), &mainwindow::doipConnectWifi);
  g.doip_mode = 2;
  g.doip_status = true;

  struct Step {
    int port, wifi;
    int icon, statusSignals, doipSignals;
  };
  const Step steps[] = {
      {0, 0, 0, 1, 1},  // first tick: -1 -> 0, the DoIP reset once
      {0, 0, 0, 1, 1},  // nothing changes
      {1, 0, 1, 2, 1},  // serial link up
      {1, 1, 1, 2, 1},  // serial wins over WiFi
      {0, 1, 2, 3, 2},  // serial gone, WiFi stays: reset again
      {0, 1, 2, 3, 2},
      {0, 0, 0, 4, 2},  // WiFi gone too: no reset, the serial link was not up
  };
  int i = 0;
  for (const Step &s : steps) {
    if (i == 2 || i == 4) {
      g.doip_mode = 2;
      g.doip_status = true;
    }
    g.port_connect_flag = s.port;
    g.wifi_connect_flag = s.wifi;
    win->connect_status_iconchange();
    EXPECT_EQ(win->connectstatus(), s.icon) << "step " << i;
    EXPECT_EQ(status.count(), s.statusSignals) << "step " << i;
    EXPECT_EQ(doip.count(), s.doipSignals) << "step " << i;
    if (s.doipSignals > (i ? steps[i - 1].doipSignals : 0)) {
      EXPECT_EQ(g.doip_mode.load(), 1) << "step " << i;
      EXPECT_FALSE(g.doip_status.load()) << "step " << i;
    }
    ++i;
  }
  EXPECT_EQ(win->property("connectstatus").toInt(), 0);
}

// No link result ever: the connecting page for twelve calls, the wait ends on the twelfth
// (state_reflash once, the file log told), the disconnected page on the thirteenth.
TEST_F(MainwindowTest, NoVciEndsTheWaitOnCallTwelveAndShowsOfflineOnThirteen) {
  make();
  QSignalSpy page(win.get(), &mainwindow::pagestatusChanged);
  QSignalSpy reflash(&SignalMediator::instance(), &SignalMediator::state_reflash);
  const int logBefore = apptest::fileLogLines().size();
  for (int call = 1; call <= 11; ++call) {
    win->check_page_status();
    EXPECT_EQ(g.connect_flag.load(), 0) << call;
    EXPECT_EQ(g.page_status.load(), 0) << call;
    EXPECT_EQ(g.doip_allowed.load(), call >= 2) << call;
  }
  EXPECT_EQ(reflash.count(), 0);

  win->check_page_status();  // 12
  EXPECT_EQ(reflash.count(), 1);
  EXPECT_EQ(g.connect_flag.load(), 2);
  EXPECT_EQ(g.connect_count.load(), 1);
  EXPECT_EQ(win->pagestatus(), 0);
  EXPECT_EQ(page.count(), 0);
  EXPECT_EQ(apptest::fileLogLines().size(), logBefore + 1);

  win->check_page_status();  // 13
  EXPECT_EQ(win->pagestatus(), 2);
  EXPECT_EQ(page.count(), 1);
  EXPECT_EQ(g.page_state.load(), 2);
  EXPECT_FALSE(g.doip_allowed.load());

  win->check_page_status();
  EXPECT_EQ(page.count(), 1);
  EXPECT_EQ(reflash.count(), 1);
}

// A link while the controller has not finished its start step leaves the page alone; once
// page_ready is set the information page follows on the next call.
TEST_F(MainwindowTest, LinkWaitsForPageReady) {
  make();
  QSignalSpy page(win.get(), &mainwindow::pagestatusChanged);
  for (int i = 0; i < 4; ++i) win->check_page_status();
  g.connect_flag = 1;
  g.page_ready = 0;
  for (int i = 0; i < 6; ++i) win->check_page_status();
  EXPECT_EQ(win->pagestatus(), 0);
  EXPECT_EQ(page.count(), 0);
  EXPECT_EQ(g.connect_count.load(), 10);

  g.page_ready = 1;
  win->check_page_status();
  EXPECT_EQ(win->pagestatus(), 1);
  EXPECT_EQ(page.count(), 1);
  EXPECT_EQ(g.page_state.load(), 1);
  EXPECT_TRUE(g.doip_allowed.load());
  EXPECT_EQ(g.connect_count.load(), 1);
}

// A result known at once still waits out the first four calls before the page switches.
TEST_F(MainwindowTest, NoPageSwitchInTheFirstFourCalls) {
  make();
  QSignalSpy page(win.get(), &mainwindow::pagestatusChanged);
  g.connect_flag = 2;
  for (int call = 1; call <= 4; ++call) {
    win->check_page_status();
    EXPECT_EQ(g.page_status.load(), call >= 2 ? 2 : 0) << call;
  }
  EXPECT_EQ(page.count(), 0);
  win->check_page_status();
  EXPECT_EQ(page.count(), 1);
  EXPECT_EQ(win->pagestatus(), 2);
}

TEST_F(MainwindowTest, TextsAndLanguageSignalOnlyOnChange) {
  make();
  QSignalSpy sn(win.get(), &mainwindow::SNChanged);
  QSignalSpy ver(win.get(), &mainwindow::verChanged);
  QSignalSpy dll(win.get(), &mainwindow::dllverChanged);
  QSignalSpy lang(win.get(), &mainwindow::languageflagChanged);
  g.vci_SN = QStringLiteral("PK0012345");
  g.current_ver = QStringLiteral("2.3.4");
  g.dll_installed_ver = QStringLiteral("1.0.7");
  win->value_change();
  win->value_change();
  EXPECT_EQ(sn.count(), 1);
  EXPECT_EQ(ver.count(), 1);
  EXPECT_EQ(dll.count(), 1);
  EXPECT_EQ(win->property("snshow").toString(), QStringLiteral("PK0012345"));
  EXPECT_EQ(win->vershow(), QStringLiteral("2.3.4"));
  EXPECT_EQ(g.vci_fw_text, QStringLiteral("2.3.4"));
  EXPECT_EQ(win->dllvershow(), QStringLiteral("1.0.7"));

  g.current_ver.clear();
  win->value_change();
  EXPECT_EQ(ver.count(), 2);
  EXPECT_TRUE(g.vci_fw_text.isEmpty());
  EXPECT_EQ(sn.count(), 1);

  g.language_set = 1;
  win->check_language();
  win->check_language();
  g.language_set = 5;
  win->check_language();
  EXPECT_EQ(lang.count(), 2);
  EXPECT_EQ(win->languageflag(), 5);
}

// The screens read the properties (a getter of the same name is shadowed by its property in
// QML) and call logenable().
TEST_F(MainwindowTest, QmlReadsTheProperties) {
  make();
  g.vci_SN = QStringLiteral("PK0012345");
  g.allInterfaces = QStringList{QStringLiteral("wlan0")};
  win->value_change();
  win->setInterfaces();
  QQmlEngine engine;
  engine.rootContext()->setContextProperty(QStringLiteral("mainwindow"), win.get());
  const struct {
    const char *expr;
    QVariant value;
  } rows[] = {
      {"mainwindow.snshow", QStringLiteral("PK0012345")},
      {"mainwindow.interfaces[0]", QStringLiteral("wlan0")},
      {"mainwindow.logenabel", 0},
      {"mainwindow.logenable()", 0},
      {"mainwindow.connectstatus", -1},
  };
  for (const auto &r : rows) {
    QQmlExpression e(engine.rootContext(), nullptr, QLatin1String(r.expr));
    const QVariant v = e.evaluate();
    EXPECT_FALSE(e.hasError()) << r.expr << " " << e.error().toString().toStdString();
    EXPECT_EQ(v.toString(), r.value.toString()) << r.expr;
  }
}

TEST_F(MainwindowTest, UpdateMarks) {
  make();
  QSignalSpy ver(win.get(), &mainwindow::verUpdate);
  QSignalSpy dll(win.get(), &mainwindow::dllVerUpdate);
  const struct {
    bool updatePoint;
    const char *installed, *latest;
    int netError;
    bool verMark, dllMark;
  } rows[] = {
      {true, "1.0.7", "1.0.8", 0, true, true},
      {false, "1.0.8", "1.0.8", 0, false, false},
      {true, "1.0.7", "1.0.8", 1, false, false},  // the last cloud query failed
      {false, "", "1.0.8", 0, false, true},       // no driver installed yet
      {false, "1.0.7", "", 0, false, false},      // no latest version: nothing to offer
  };
  for (const auto &r : rows) {
    g.update_point = r.updatePoint;
    g.dll_installed_ver = QLatin1String(r.installed);
    g.dll_latest_ver = QLatin1String(r.latest);
    g.update_net_error = r.netError;
    win->verupdateshow();
    win->dllverupdateshow();
    ASSERT_EQ(ver.count(), 1);
    ASSERT_EQ(dll.count(), 1);
    EXPECT_EQ(ver.takeFirst().at(0).toBool(), r.verMark) << r.installed << " " << r.latest;
    EXPECT_EQ(dll.takeFirst().at(0).toBool(), r.dllMark) << r.installed << " " << r.latest;
  }
  // The value timer's slot ends with both marks.
  win->value_change();
  EXPECT_EQ(ver.count(), 1);
  EXPECT_EQ(dll.count(), 1);
}

// The undelayed relays arrive at once; the delayed ones in the order of their delays (100 ms
// list, 1 s location, 5 s source failure), the list read when it is delivered.
TEST_F(MainwindowTest, MediatorRelaysAndTheOrderOfTheirDelays) {
  make();
  QStringList seen;
  auto record = [&](const char *name) { return [&seen, name] { seen << QLatin1String(name); }; };
  QObject::connect(win.get(), &mainwindow::wifilistchanged, record("wifilist"));
  QObject::connect(win.get(), &mainwindow::checkLocation, record("location"));
  QObject::connect(win.get(), &mainwindow::getSourceFail, record("source"));
  QObject::connect(win.get(), &mainwindow::interfacesChanged, record("interfaces"));
  QObject::connect(win.get(), &mainwindow::showWifiLoading, record("show"));
  QObject::connect(win.get(), &mainwindow::hideWifiLoading, record("hide"));
  QObject::connect(win.get(), &mainwindow::wifiConnectFinish, record("finish"));
  QSignalSpy box(win.get(), &mainwindow::showWifiBox);

  SignalMediator &m = SignalMediator::instance();
  emit m.getsourcefail();
  emit m.check_location();
  emit m.wifilist_changed_by_interface();
  g.wifi_ssids = QStringList{QStringLiteral("PK_VCI_01"), QStringLiteral("Office")};
  g.allInterfaces = QStringList{QStringLiteral("wlan0"), QStringLiteral("wlan1")};
  emit m.wifi_interfaces_update();
  emit m.showwifigif();
  emit m.hidewifigif();
  emit m.wifimessage(6);
  emit m.wificonnectfinish();
  EXPECT_EQ(seen, (QStringList{"interfaces", "show", "hide", "finish"}));
  EXPECT_EQ(win->interfaces(), g.allInterfaces);
  ASSERT_EQ(box.count(), 1);
  EXPECT_EQ(box.at(0).at(0).toInt(), 6);
  EXPECT_TRUE(win->wifilist().isEmpty());

  ASSERT_TRUE(waitFor([&] { return seen.contains("source"); }, 8000));
  EXPECT_EQ(seen, (QStringList{"interfaces", "show", "hide", "finish", "wifilist", "location", "source"}));
  EXPECT_EQ(win->property("wifilist").toStringList(), g.wifi_ssids);
}

TEST_F(MainwindowTest, ScreenActionsReachTheirCollaborators) {
  make();
  QSignalSpy open(&SignalMediator::instance(), &SignalMediator::widgetopensign);
  QSignalSpy close(&SignalMediator::instance(), &SignalMediator::widgetclosesign);
  QSignalSpy pass(&SignalMediator::instance(), &SignalMediator::wifi_interface_pass);
  QSignalSpy list(win.get(), &mainwindow::wifilistchanged);

  win->wificonnect_init();
  win->wifi_reflash_click();
  win->check_wifiinterfaces();
  win->wifi_disconnect_click(QStringLiteral("wlan0"));
  win->openLocationfunc();
  win->tryconnect();
  win->widgetopen();
  win->widgetclose();
  win->getwifi_interfaces(QStringLiteral("wlan1"));
  win->portClose();
  EXPECT_EQ(wifiCalls(), (QStringList{"runWidgetInit", "runWidgetInit", "selectWirelessInterface",
                                      "disconnectWifi wlan0", "openLocationSettings"}));
  EXPECT_EQ(dev->clicks, 1);
  EXPECT_EQ(list.count(), 1);
  EXPECT_EQ(open.count(), 1);
  EXPECT_EQ(close.count(), 1);
  ASSERT_EQ(pass.count(), 1);
  EXPECT_EQ(pass.at(0).at(0).toString(), QStringLiteral("wlan1"));

  win->getdoipinfo(true, 2);
  EXPECT_TRUE(win->doipstatusreturn());
  EXPECT_EQ(win->doipmodereturn(), 2);
  win->get_error_info(QStringLiteral("E42"));
  EXPECT_EQ(g.error_text, QStringLiteral("E42"));
}

// Off WiFi the answer is false and the WiFi manager is not asked; on WiFi it decides.
TEST_F(MainwindowTest, WifiConnectedCheckAsksOnlyWhenOnWifi) {
  make();
  DebugCapture debug;
  wifi->connected = true;
  g.isconnectwifi = false;
  EXPECT_FALSE(win->check_wifi_isconnected(QStringLiteral("PK_VCI_01")));
  EXPECT_TRUE(wifiCalls().isEmpty());
  EXPECT_TRUE(debug.has("the globals.isconnectwifi is: false"));

  g.isconnectwifi = true;
  EXPECT_TRUE(win->check_wifi_isconnected(QStringLiteral("PK_VCI_01")));
  wifi->connected = false;
  EXPECT_FALSE(win->check_wifi_isconnected(QStringLiteral("PK_VCI_01")));
  EXPECT_EQ(wifiCalls(), (QStringList{"checkWifiConnectStatus PK_VCI_01", "checkWifiConnectStatus PK_VCI_01"}));
}

// The click shows the overlay and returns while the join runs on a pool thread; the backend
// going away waits for that join instead of pulling the WiFi manager from under it.
TEST_F(MainwindowTest, JoinRunsOnThePoolAndTheDestructorWaitsForIt) {
  make();
  QSignalSpy show(win.get(), &mainwindow::showWifiLoading);
  wifi->holdJoin = true;
  win->wifi_connect_click(QStringLiteral("PK_VCI_01"));
  EXPECT_EQ(show.count(), 1);
  {
    std::unique_lock<std::mutex> lock(wifi->lock);
    ASSERT_TRUE(wifi->cv.wait_for(lock, std::chrono::seconds(10), [&] { return wifi->joinRunning; }));
    EXPECT_NE(wifi->joinThread, QThread::currentThread());
    EXPECT_FALSE(wifi->joinDone);
  }

  std::thread release([state = wifi] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(state->lock);
    state->holdJoin = false;
    state->cv.notify_all();
  });
  win.reset();  // must not return before the join has ended
  {
    std::lock_guard<std::mutex> lock(wifi->lock);
    EXPECT_TRUE(wifi->joinDone);
    EXPECT_EQ(wifi->calls, QStringList{"connectToWifi PK_VCI_01"});
  }
  release.join();
}

// ---------------------------------------------------------------------------------------------
// The drivers' trace switch

// Keeps entries of the folder path from being added or removed until the guard ends: a
// read-only folder for a user, the immutable attribute for root (who ignores folder modes).
// Null when neither works here.
class FolderLock {
 public:
  static std::unique_ptr<FolderLock> on(const QString &path) {
    std::unique_ptr<FolderLock> l(new FolderLock(path));
    return l->m_ok ? std::move(l) : nullptr;
  }
  ~FolderLock() { apply(false); }

 private:
  explicit FolderLock(const QString &path) : m_path(QFile::encodeName(path)) { m_ok = apply(true); }
  bool apply(bool lock) {
    if (::geteuid() != 0) return ::chmod(m_path.constData(), lock ? 0555 : 0755) == 0;
    const int fd = ::open(m_path.constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = lock ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  QByteArray m_path;
  bool m_ok = false;
};


// The value of key as the drivers read the ini (the last pair wins), or null when absent.
QString driversValue(const char *key) {
  J2534IniFile ini{};
  QString value;
  if (!J2534Ini_Parse(&ini, QFile::encodeName(AppPaths::driverIni()).constData())) return value;
  for (uint32_t s = 0; s < ini.count; ++s)
    for (uint32_t p = 0; p < ini.sections[s].count; ++p)
      if (qstrcmp(ini.sections[s].pairs[p].key, key) == 0) value = QString::fromLatin1(ini.sections[s].pairs[p].value);
  J2534Ini_Free(&ini);
  return value;
}

// Writes the ini as the drivers' side might have it; each write gets a later time stamp so
// that no settings cache can take it for the previous one.
void writeIni(const QByteArray &text) {
  static int generation = 0;
  QDir().mkpath(AppPaths::appsDir());
  QFile f(AppPaths::driverIni());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
  f.flush();
  f.setFileTime(QDateTime::currentDateTime().addSecs(++generation), QFileDevice::FileModificationTime);
}

TEST_F(MainwindowTest, TraceSwitchIsWhatTheDriversReadAndKeepsTheBinding) {
  make();
  QSignalSpy changed(win.get(), &mainwindow::logenablechange);
  DebugCapture debug;
  writeIni("[wifi]\nBINDIP = 16.56.4.10\nBINDIFAC=esp0\n");

  win->set_ini_value(1);
  EXPECT_EQ(driversValue("log_enable"), QStringLiteral("1"));
  EXPECT_EQ(driversValue("BINDIP"), QStringLiteral("16.56.4.10"));
  EXPECT_EQ(driversValue("BINDIFAC"), QStringLiteral("esp0"));
  EXPECT_EQ(win->property("logenabel").toInt(), 1);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(debug.has("设置已成功保存到INI文件"));

  win->set_ini_value(0);
  EXPECT_EQ(driversValue("log_enable"), QStringLiteral("0"));
  EXPECT_EQ(driversValue("BINDIP"), QStringLiteral("16.56.4.10"));
  EXPECT_EQ(win->logenable(), 0);
  EXPECT_EQ(changed.count(), 2);

  // With no data root folder yet, the folder is made.
  QDir(AppPaths::appsDir()).removeRecursively();
  win->set_ini_value(1);
  EXPECT_EQ(driversValue("log_enable"), QStringLiteral("1"));
}

// An ini that cannot be written is reported as such, not as saved, and the switch goes back to
// what the drivers read.
TEST_F(MainwindowTest, TraceSwitchThatCannotBeWrittenIsNotReportedSaved) {
  make();
  writeIni("[wifi]\nBINDIP=16.56.4.10\n");
  win->log_init();
  auto lock = FolderLock::on(AppPaths::appsDir());
  if (!lock) GTEST_SKIP() << "no way to keep the ini from being written here";
  DebugCapture debug;
  win->set_ini_value(1);
  EXPECT_TRUE(debug.has("无法保存设置到INI文件"));
  EXPECT_FALSE(debug.has("设置已成功保存到INI文件"));
  EXPECT_EQ(win->logenable(), 0);
  lock.reset();
  EXPECT_TRUE(driversValue("log_enable").isNull());
}

// Whatever the ini holds, the switch shows on exactly when the drivers trace.
TEST_F(MainwindowTest, TraceSwitchReadsTheIniAsTheDriversDo) {
  make();
  const struct {
    const char *ini;
    int shown;
  } rows[] = {
      {"[api_j2534]\nlog_enable=1\n", 1},
      {"[api_j2534]\nlog_enable=0\n", 0},
      {"[api_j2534]\nlog_enable = 1 \n[wifi]\nBINDIP=16.56.4.10\n", 1},
      {"[wifi]\nBINDIP=16.56.4.10\n", 0},
      {"[api_j2534]\nlog_enable=yes\n", 0},
      {"[api_j2534]\nlog_enable=01\n", 0},
      {"[api_j2534]\nlog_enable=+1\n", 0},
      {"[api_j2534]\nlog_enable=2\n", 2},
      {"", 0},
  };
  for (const auto &r : rows) {
    writeIni(r.ini);
    win->log_init();
    EXPECT_EQ(win->logenable(), r.shown) << r.ini;
    EXPECT_EQ(g.log_enable.load(), r.shown == 1) << r.ini;
    EXPECT_EQ(win->logenable() == 1, driversValue("log_enable") == QLatin1String("1")) << r.ini;
  }
  QFile::remove(AppPaths::driverIni());
  win->log_init();
  EXPECT_EQ(win->logenable(), 0);
}

// ---------------------------------------------------------------------------------------------
// The log cache

using apptest::sparseFile;

void removeCacheFolders() {
  QDir(AppPaths::logsDir()).removeRecursively();
  QDir(AppPaths::reportLogDir()).removeRecursively();
}

TEST_F(MainwindowTest, CacheOfTwoGibibytesOrMoreAsksToBeCleared) {
  make();
  QSignalSpy ask(win.get(), &mainwindow::deleteLogCache);
  const struct {
    qint64 logs, report;
    bool asks;
  } rows[] = {
      {1024 * kMiB, 1024 * kMiB - 1, false},
      {1024 * kMiB, 1024 * kMiB, true},  // exactly 2048 MiB
      {0, 2048 * kMiB, true},
      {3000 * kMiB, 0, true},
  };
  DebugCapture debug;
  for (const auto &r : rows) {
    removeCacheFolders();
    if (r.logs) apptest::allocatedFile(AppPaths::logsDir() + "/j2534_20261212_101010.tra", r.logs);
    if (r.report) apptest::allocatedFile(AppPaths::reportLogDir() + "/2026-12-12/report.log", r.report);
    debug.clear();
    win->logcache_check();
    ASSERT_TRUE(waitFor([&] { return debug.has("Total file size111:"); }));
    EXPECT_EQ(ask.count(), r.asks ? 1 : 0) << r.logs << " + " << r.report;
    ask.clear();
  }
  removeCacheFolders();
}

// A file's length is not what it takes: a sparse 3 GB trace holds almost no blocks and does not
// ask for a clearing.
TEST_F(MainwindowTest, ASparseFileCountsTheBlocksItHolds) {
  make();
  removeCacheFolders();
  sparseFile(AppPaths::logsDir() + "/j2534_20261212_101010.tra", 3000 * kMiB);
  QSignalSpy ask(win.get(), &mainwindow::deleteLogCache);
  DebugCapture debug;
  win->logcache_check();
  ASSERT_TRUE(waitFor([&] { return debug.has("Total file size111:"); }));
  EXPECT_EQ(ask.count(), 0);
  removeCacheFolders();
}

// The first window asks for the size: the walk of a large cache runs on the thread pool and
// the answer comes later. The walk is held at its first file; the call returns all the same.
TEST_F(MainwindowTest, TheCacheCheckDoesNotHoldUpTheCaller) {
  make();
  removeCacheFolders();
  apptest::allocatedFile(AppPaths::logsDir() + "/a.tra", 2048 * kMiB);
  std::mutex m;
  std::condition_variable cv;
  bool released = false, timedOut = false;
  LogCache::setEntryHook([&](const QString &) {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; })) timedOut = true;
  });
  QSignalSpy ask(win.get(), &mainwindow::deleteLogCache);
  win->logcache_check();
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_FALSE(timedOut) << "the call waited for the walk";
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(waitFor([&] { return ask.count() == 1; }));
  LogCache::setEntryHook(nullptr);
  removeCacheFolders();
}

// Both folders are emptied (read-only files too), their sub-folders stay, nothing outside is
// touched; the second folder is left alone when the first does not exist, as before.
TEST_F(MainwindowTest, DeleteLogEmptiesBothFoldersAndKeepsTheirFolders) {
  make();
  const QString logs = AppPaths::logsDir(), report = AppPaths::reportLogDir();
  const QString outside = apptest::scratchRoot() + "/outside";
  sparseFile(logs + "/j2534_20261212_101010.tra", 10);
  sparseFile(logs + "/ro.tra", 10);
  ASSERT_EQ(::chmod(QFile::encodeName(logs + "/ro.tra").constData(), 0444), 0);
  sparseFile(report + "/2026-12-12/nested/report.log", 10);
  sparseFile(outside + "/keep.txt", 10);
  ASSERT_TRUE(QFile::link(outside, report + "/outside-link"));

  QSignalSpy ok(win.get(), &mainwindow::cleanSuccess);
  QSignalSpy fail(win.get(), &mainwindow::cleanFail);
  win->deletelog();
  EXPECT_EQ(ok.count(), 0);  // reported after a short pause
  ASSERT_TRUE(waitFor([&] { return ok.count() == 1; }));
  EXPECT_EQ(fail.count(), 0);
  const auto filesIn = [](const QString &dir) {
    return QDir(dir).entryList(QDir::Files | QDir::System | QDir::Hidden);
  };
  EXPECT_TRUE(filesIn(logs).isEmpty());
  EXPECT_TRUE(QFileInfo(report + "/2026-12-12/nested").isDir());
  EXPECT_TRUE(filesIn(report + "/2026-12-12/nested").isEmpty());
  EXPECT_FALSE(QFileInfo(report + "/outside-link").isSymLink());
  EXPECT_TRUE(QFileInfo::exists(outside + "/keep.txt"));

  QDir(logs).removeRecursively();
  sparseFile(report + "/left.log", 10);
  win->deletelog();
  ASSERT_TRUE(waitFor([&] { return ok.count() == 2; }));
  EXPECT_TRUE(QFileInfo::exists(report + "/left.log"));
  EXPECT_EQ(fail.count(), 0);
}

// A file that cannot be removed makes the result a failure; the rest still goes.
TEST_F(MainwindowTest, DeleteLogReportsAFileThatStayed) {
  make();
  const QString logs = AppPaths::logsDir(), report = AppPaths::reportLogDir();
  sparseFile(logs + "/locked/stuck.tra", 10);
  sparseFile(logs + "/free.tra", 10);
  sparseFile(report + "/r.log", 10);
  auto lock = FolderLock::on(logs + "/locked");
  if (!lock) GTEST_SKIP() << "no way to keep a file from being removed here";

  QSignalSpy ok(win.get(), &mainwindow::cleanSuccess);
  QSignalSpy fail(win.get(), &mainwindow::cleanFail);
  win->deletelog();
  ASSERT_TRUE(waitFor([&] { return fail.count() == 1; }));
  EXPECT_EQ(ok.count(), 0);
  EXPECT_TRUE(QFileInfo::exists(logs + "/locked/stuck.tra"));
  EXPECT_FALSE(QFileInfo::exists(logs + "/free.tra"));
  EXPECT_FALSE(QFileInfo::exists(report + "/r.log"));
}

}  // namespace
