// The settings page end to end over the program's own link objects and cloud client: the DoIP
// switch and both modes against the simulated VCI on its pty (listed in a fake sysfs tree as the
// VCI's serial port), through the page alone and through the settings window's own QML, with the
// VCI refusing or ignoring each step; clicks that meet another exchange's wait; and a new
// application offered by the fake cloud, confirmed, fetched and handed to the (recording) launcher.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTimer>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "apptest.h"
#include "qmlwindow.h"
#include "screenmocks.h"
#include "cloud/getresourfile.h"
#include "cloudtest.h"
#include "cmdsim.h"
#include "core/apppaths.h"
#include "appplatform/launcher.h"
#include "scratch.h"
#include "shell/deviceinfo.h"
#include "core/log.h"
#include "core/globals.h"
#include "shell/settings.h"
#include "vci/comchannel.h"
#include "vci/serialportmanager.h"

using cmdsim::Bytes;
using cmdsim::CmdAction;
using namespace std::chrono_literals;

namespace {

Settings::Timings fast() {
  Settings::Timings t;
  t.versionCheck = 50;
  return t;
}

using Frames = std::vector<std::pair<uint16_t, Bytes>>;

class SettingsDoipE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // The VCI's pty, listed in a fake sysfs tree as the VCI's USB serial adapter.
    const std::string pty = sim.ServePty();
    ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty << sim.LastError();
    scratch::AddUsbTty(sysfs.path(), "ttyUSB0", "1-2", "4844", "0094", pty.substr(5));
    Globals &g = globals();
    g.link_awake = true;
    g.wifi_connect_flag = 0;
    g.port_connect_flag = 1;
    g.doip_allowed = true;
    read_allinfo_enabled = true;
  }
  void TearDown() override {
    SerialPortManager::instance().closePort();
    const cmdsim::CmdStatus st = sim.Status();
    EXPECT_TRUE(st.anomalies.empty()) << st.anomalies.front();
  }
  // The requests since the last call, and the records cleared.
  Frames take() {
    Frames out;
    for (const cmdsim::CmdRecord &r : sim.Records()) out.emplace_back(r.code, r.data);
    sim.ClearRecords();
    return out;
  }

  scratch::TempDir sysfs{"pelko-sysfs"};
  scratch::EnvVar sysfsEnv{"PELKO_SYSFS_ROOT", sysfs.path()};
  cmdsim::CmdSim sim;
  Settings s{fast()};
  QSignalSpy success{&s, &Settings::sendSuccess};
  QSignalSpy error{&s, &Settings::sendError};
  QSignalSpy close{&s, &Settings::doipClose};
};

}  // namespace

// On (which is mode 1), mode 2 and off: each action's frames in order, sendSuccess only once the
// VCI is in DoIP, and the serial port closed after each action.
TEST_F(SettingsDoipE2e, OnModeOneModeTwoOff) {
  SerialPortManager &port = SerialPortManager::instance();
  bool connectedAtSuccess = false;
  QObject::connect(&s, &Settings::sendSuccess, &s, [&] { connectedAtSuccess = sim.Status().doipConnected; });
  s.setting_init();
  s.on_doippushButton_clicked();
  EXPECT_EQ(success.size(), 1);
  EXPECT_TRUE(connectedAtSuccess);
  EXPECT_TRUE(globals().doip_enabled);
  EXPECT_EQ(take(), (Frames{{cmdsim::kVersion, {}},
                            {cmdsim::kEnterApp, {}},
                            {cmdsim::kDoipChange, {0x1A, 0x01}},
                            {cmdsim::kDoipChange2, {0x00}},
                            {cmdsim::kDoipConnect, {0x01}}}));
  EXPECT_TRUE(sim.Status().doipConnected);
  EXPECT_FALSE(port.isOpen());

  s.handleRadioButton2Selected();
  EXPECT_EQ(take(), (Frames{{cmdsim::kEnterApp, {}},
                            {cmdsim::kDoipChange, {0x1A, 0x01}},
                            {cmdsim::kDoipSpecial, {0x00, 0x8C, 0x64}},
                            {cmdsim::kDoipChange2, {0x00}},
                            {cmdsim::kDoipConnect, {0x01}}}));
  EXPECT_FALSE(port.isOpen());

  s.on_doippushButton_clicked();
  EXPECT_EQ(close.size(), 1);
  EXPECT_FALSE(globals().doip_enabled);
  EXPECT_FALSE(globals().doip_status);
  EXPECT_EQ(take(), (Frames{{cmdsim::kVersion, {}}, {cmdsim::kDoipConnect, {0x00}}}));
  EXPECT_FALSE(sim.Status().doipConnected);
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(error.size(), 0);
  EXPECT_EQ(apptest::fileLogLineCount("Successfully opened doip1."), 1);
  EXPECT_EQ(apptest::fileLogLineCount("Successfully opened doip2"), 1);
  EXPECT_EQ(apptest::fileLogLineCount("Successfully closed DOIP."), 1);
}

// Clicks and a window opening that come while another exchange waits for the VCI (the wait runs
// the event loop): the clicks are refused at once without a frame, the port is left open for the
// waiting exchange, and that exchange still gets its reply.
TEST_F(SettingsDoipE2e, ActionsDuringAnotherExchangesWait) {
  sim.Script(cmdsim::kVersion, CmdAction::Default().Delay(400ms).Times(1));
  QTimer::singleShot(100, &s, [this] {
    s.on_doippushButton_clicked();
    s.handleRadioButton2Selected();
    s.setting_init();
  });
  QString version;
  ASSERT_TRUE(ComChannel::instance().readVersion(version));
  EXPECT_EQ(version, "2.5");
  EXPECT_EQ(error.size(), 2);
  EXPECT_EQ(success.size(), 0);
  EXPECT_FALSE(globals().doip_enabled);
  EXPECT_EQ(take(), (Frames{{cmdsim::kVersion, {}}}));
  EXPECT_TRUE(SerialPortManager::instance().isOpen());
}

// ---- the settings window's QML over the real page and the simulated VCI ------------------------

static void initQml() { Q_INIT_RESOURCE(qml); }

namespace {

// What the settings window shows and keeps of DoIP, and what the VCI is in.
struct DoipState {
  bool on;
  int mode;  // the checked entry: 1, 2, or 0 for none
  bool stored;
  int storedMode;
  bool page;  // the page's own DoIP flag
  bool vci;   // the simulated VCI in DoIP
  bool operator==(const DoipState &o) const {
    return on == o.on && mode == o.mode && stored == o.stored && storedMode == o.storedMode && page == o.page &&
           vci == o.vci;
  }
};

std::ostream &operator<<(std::ostream &os, const DoipState &st) {
  return os << "{on " << st.on << ", mode " << st.mode << ", stored " << st.stored << "/" << st.storedMode << ", page "
            << st.page << ", vci " << st.vci << "}";
}

class SettingWindowDoipE2e : public SettingsDoipE2e {
 protected:
  void SetUp() override {
    SettingsDoipE2e::SetUp();
    if (HasFatalFailure()) return;
    initQml();
    w = std::make_unique<apptest::QmlWindow>(
        "qrc:/Setting.qml", QMap<QString, QObject *>{{"mainwindow", &main}, {"settings", &s}, {"Log", &Log::instance()}});
    ASSERT_TRUE(w->window);
    w->window->setProperty("doipRest", 1);
    apptest::spin(30);
  }
  void TearDown() override {
    w.reset();
    SettingsDoipE2e::TearDown();
  }

  using State = DoipState;
  State state() {
    QObject *stored = w->window->property("doipState").value<QObject *>();
    const bool on = w->window->property("doipOn").toBool();
    EXPECT_EQ(w->visible("doipModes"), on);
    EXPECT_EQ(w->find("doipSwitchImage")->property("source").toUrl().toString().endsWith(on ? "/turn_on.svg" : "/turn_off.svg"),
              true);
    const int mode = w->find("doipMode1")->property("checked").toBool()   ? 1
                     : w->find("doipMode2")->property("checked").toBool() ? 2
                                                                          : 0;
    return {on, mode, stored->property("doipEnabled").toBool(), stored->property("selectedMode").toInt(),
            globals().doip_enabled, sim.Status().doipConnected};
  }
  // A click as the user makes it; whether the window showed its wait while the VCI was asked.
  bool click(const char *name) {
    bool waited = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { waited = waited || w->waiting(); });
    probe.start(100);
    QObject *lock = w->find("doipLock");
    EXPECT_TRUE(apptest::waitFor([&] { return !lock->property("running").toBool(); }, 3000));  // the switch's rest
    w->mouseClick(name);
    probe.stop();
    EXPECT_FALSE(w->waiting()) << name;
    return waited;
  }
  // Closes the message box; a click right behind it would still meet its modal overlay.
  void closeMessage() {
    if (w->message().first.isEmpty()) return;
    w->click("messageOk");
    apptest::spin(50);
  }
  // Brings window and VCI to DoIP on (in mode 1) or off through the switch, with a willing VCI.
  void bringTo(bool on) {
    sim.ClearScript();
    if (state().on != on) click("doipSwitch");
    closeMessage();
    ASSERT_EQ(state().on, on);
    if (on && state().mode != 1) click("doipMode1");
    sim.ClearRecords();
  }

  MockMainwindow main;
  std::unique_ptr<apptest::QmlWindow> w;
};

}  // namespace

// Each step of each action refused or left unanswered by the VCI: the switch, the mode entries,
// the stored state and the page's flag stay as the VCI last confirmed them (and as the VCI is),
// the message says what failed, and a silent VCI shows the window's wait. A willing VCI then
// takes each action, and the window shows and keeps it.
TEST_F(SettingWindowDoipE2e, EveryRefusedStepShowsTheStateTheVciIsIn) {
  const QString base = "The DOIP mode switch fails, check the VCI connection\n";
  const State off{false, 1, false, 1, false, false};
  const State onMode1{true, 1, true, 1, true, true};
  const CmdAction refuse = CmdAction::Refuse(0x11).Times(1);
  const CmdAction silent = CmdAction::Silent();
  const struct Case {
    const char *name;
    bool startOn;
    const char *click;
    uint16_t code;
    CmdAction action;
    const char *what;
  } cases[] = {
      {"on, version unanswered", false, "doipSwitch", cmdsim::kVersion, silent, "Reading the VCI failed: the VCI did not answer."},
      {"on, 60C9 refused", false, "doipSwitch", cmdsim::kEnterApp, refuse, "Switching DOIP on failed: the VCI refused the command."},
      {"on, 6005 refused", false, "doipSwitch", cmdsim::kDoipChange, refuse, "Switching DOIP on failed: the VCI refused the command."},
      {"on, 6122 refused", false, "doipSwitch", cmdsim::kDoipChange2, refuse, "Switching DOIP on failed: the VCI refused the command."},
      {"on, 6119 refused", false, "doipSwitch", cmdsim::kDoipConnect, refuse, "Switching DOIP on failed: the VCI refused the command."},
      {"on, 6119 unanswered", false, "doipSwitch", cmdsim::kDoipConnect, silent, "Switching DOIP on failed: the VCI did not answer."},
      {"off, version unanswered", true, "doipSwitch", cmdsim::kVersion, silent, "Reading the VCI failed: the VCI did not answer."},
      {"off, 6119 refused", true, "doipSwitch", cmdsim::kDoipConnect, refuse, "Switching DOIP off failed: the VCI refused the command."},
      {"mode 2, 60C9 refused", true, "doipMode2", cmdsim::kEnterApp, refuse,
       "Switching to pin communication mode 2 failed: the VCI refused the command."},
      {"mode 2, 6001 refused", true, "doipMode2", cmdsim::kDoipSpecial, refuse,
       "Switching to pin communication mode 2 failed: the VCI refused the command."},
      {"mode 2, 6119 refused", true, "doipMode2", cmdsim::kDoipConnect, refuse,
       "Switching to pin communication mode 2 failed: the VCI refused the command."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bringTo(c.startOn);
    if (HasFatalFailure()) return;
    const State before = state();
    EXPECT_EQ(before, c.startOn ? onMode1 : off);
    const int told = main.calls.filter("getdoipinfo").size();
    sim.Script(c.code, c.action);
    const bool waited = click(c.click);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(w->message().first, "Error");
    EXPECT_EQ(w->message().second.toStdString(), (base + c.what).toStdString());
    EXPECT_EQ(main.calls.filter("getdoipinfo").size(), told);
    if (c.action.kind == CmdAction::Kind::Silent) {
      EXPECT_TRUE(waited);
    }
    closeMessage();
  }

  // A willing VCI: on, mode 2, off, each shown, kept and told to the main window.
  bringTo(false);
  click("doipSwitch");
  EXPECT_EQ(state(), onMode1);
  EXPECT_EQ(main.calls.filter("getdoipinfo").last(), "getdoipinfo true 1");
  click("doipMode2");
  EXPECT_EQ(state(), (State{true, 2, true, 2, true, true}));
  EXPECT_EQ(main.calls.filter("getdoipinfo").last(), "getdoipinfo true 2");
  click("doipSwitch");
  EXPECT_EQ(state().on, false);
  EXPECT_FALSE(state().stored);
  EXPECT_FALSE(globals().doip_enabled);
  EXPECT_FALSE(sim.Status().doipConnected);
  EXPECT_EQ(w->message(), qMakePair(QString(), QString()));
}

// ---- the self-update against the fake cloud ---------------------------------------------------

namespace {

QByteArray zipOf(const QString &entry, const QByteArray &content) {
  const QString path = apptest::tempDir() + "/made.zip";
  QFile::remove(path);
  QuaZip zip(path);
  if (!zip.open(QuaZip::mdCreate)) return {};
  QuaZipFile out(&zip);
  if (!out.open(QIODevice::WriteOnly, QuaZipNewInfo(entry))) return {};
  out.write(content);
  out.close();
  zip.close();
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// The cloud offers 1.2.0: the first confirmation asks for the offer, the check button then
// offers it and the red mark shows; the second confirmation fetches the package into a fresh
// private folder and hands its program to the launcher. An archive lying in the update folder
// beside it is never unpacked or started.
TEST(SettingsUpdateE2e, OfferedConfirmedFetchedAndStarted) {
  cloudtest::CloudFixture f(true);
  ASSERT_TRUE(f.ok);
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.addCaCertificate(f.cloud.caCertificate());
  QSslConfiguration::setDefaultConfiguration(conf);
  RecordingLauncher launcher;
  Launcher::setCurrent(&launcher);
  const QByteArray program = "#!/bin/sh\necho new\n";
  f.cloud.addFile("/apps/pk.zip", zipOf("PK-J2534_ToolBox", program));
  f.cloud.setRoute("POST", QString(fakecloud::kPrefix) + "pcapp/getLatest",
                   cloudtest::answer(200, fakecloud::FakeCloud::envelope(
                                              0, QString(R"({"Version":"1.2.0","Name":"pk.zip","Url":"%1/apps/"})")
                                                     .arg(f.cloud.baseUrl())
                                                     .toUtf8())));
  // Someone else's archive in the update folder.
  AppPaths::makeDir(AppPaths::updateDir(), AppPaths::kPrivateMode);
  {
    QFile planted(AppPaths::updateDir() + "/planted.zip");
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.write(zipOf("PK-J2534_ToolBox", "#!/bin/sh\necho planted\n"));
  }

  globals().vci_SN = "PK2305000017";
  Settings s(fast());
  QSignalSpy flag(&s, &Settings::updateFlag);
  QSignalSpy mark(&s, &Settings::showUpdate);
  QSignalSpy waiting(&s, &Settings::updateWaiting);
  QSignalSpy fail(&s, &Settings::netWorkFail);
  s.setting_init();
  s.on_check_boxver_clicked();  // nothing offered yet
  s.get_exefile();              // no address yet: the query
  ASSERT_TRUE(apptest::waitFor([] { return !globals().app_url.isEmpty(); }));
  EXPECT_EQ(waiting.size(), 0);
  const QList<fakecloud::Request> reqs = f.cloud.requests();
  ASSERT_EQ(reqs.size(), 1);
  EXPECT_TRUE(reqs[0].form.contains({"sno", "PK2305000017"}));

  s.on_check_boxver_clicked();
  ASSERT_EQ(flag.size(), 1);
  EXPECT_EQ(flag[0][0].toString(), "1.2.0");
  ASSERT_TRUE(apptest::waitFor([&] { return mark.size() > 0; }));

  s.get_exefile();
  EXPECT_EQ(waiting.size(), 1);
  ASSERT_TRUE(apptest::waitFor([&] { return !launcher.started.isEmpty(); }));
  const QString folder = GetResourFile::updateFolder();
  EXPECT_TRUE(folder.startsWith(AppPaths::updateDir() + "/pkg-")) << folder.toStdString();
  EXPECT_EQ(launcher.started, QStringList{folder + "/PK-J2534_ToolBox"});
  QFile started(launcher.started.value(0));
  ASSERT_TRUE(started.open(QIODevice::ReadOnly));
  EXPECT_EQ(started.readAll(), program);
  EXPECT_EQ(launcher.quits, 1);
  EXPECT_EQ(fail.size(), 0);
  EXPECT_EQ(QDir(AppPaths::updateDir()).entryList(QDir::Files), QStringList{"planted.zip"});

  // A package that is not there: one network failure on the page, nothing started.
  launcher.started.clear();
  globals().app_url = f.cloud.baseUrl() + "/apps/none.zip";
  s.get_exefile();
  ASSERT_TRUE(apptest::waitFor([&] { return fail.size() == 1; }));
  apptest::spin(100);
  EXPECT_TRUE(launcher.started.isEmpty());
  Launcher::setCurrent(nullptr);
}

// The update's wait against a cloud that sends nothing of the package: Esc, the title bar's close
// and the window's own close each cancel the download (the request cut, the part file and its
// folder gone) and end the wait with the message of a failed download; the window stays to show
// it. Without an update Esc closes the window as before, and a package the cloud sends then is
// fetched and started.
TEST(SettingsUpdateE2e, TheUpdateWaitIsLeftByEscOrClose) {
  initQml();
  cloudtest::CloudFixture f(true);
  ASSERT_TRUE(f.ok);
  cloudtest::authorize(f.cloud);
  CloudConfig::setTransferTimeoutMs(60000);  // only the user ends the wait here
  GetResourFile::Timings t;
  t.failureLatch = 1;
  GetResourFile::setTimings(t);
  RecordingLauncher launcher;
  Launcher::setCurrent(&launcher);
  fakecloud::Route stall;
  stall.neverAnswer = true;
  f.cloud.setRoute("GET", "/apps/stall.zip", stall);
  f.cloud.addFile("/apps/pk.zip", zipOf("PK-J2534_ToolBox", "#!/bin/sh\necho new\n"));
  globals().vci_SN = "PK2305000017";
  globals().app_latest_ver = "9.9.9";

  MockMainwindow main;
  Settings s(fast());
  QSignalSpy netFail(&s, &Settings::netWorkFail);
  apptest::QmlWindow w("qrc:/Setting.qml",
                       QMap<QString, QObject *>{{"mainwindow", &main}, {"settings", &s}, {"Log", &Log::instance()}});
  ASSERT_TRUE(w.window);
  w.window->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.window.get(), 5000));
  const struct {
    const char *name;
    std::function<void()> leave;
  } ways[] = {
      {"Esc", [&] { QTest::keyClick(w.window.get(), Qt::Key_Escape); }},
      {"the title bar's close", [&] { EXPECT_TRUE(w.mouseClick("closeButton")); }},
      {"the window's close", [&] { w.window->close(); }},
  };
  for (const auto &way : ways) {
    SCOPED_TRACE(way.name);
    globals().app_url = f.cloud.baseUrl() + "/apps/stall.zip";
    const int asked = f.cloud.count("GET", "/apps/stall.zip");
    const int failed = netFail.size();
    const int logged = apptest::fileLogCount("EXE file downloaded fail：");
    s.get_exefile();
    EXPECT_TRUE(w.waiting());
    const QString folder = GetResourFile::updateFolder();
    ASSERT_TRUE(apptest::waitFor([&] { return f.cloud.count("GET", "/apps/stall.zip") == asked + 1; }));
    EXPECT_TRUE(QFileInfo::exists(folder + "/d2534uzev.zip.part"));
    way.leave();
    EXPECT_FALSE(w.waiting());
    EXPECT_TRUE(w.window->isVisible());
    EXPECT_TRUE(apptest::waitFor([&] { return f.cloud.openConnections() == 0; }));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_EQ(apptest::fileLogCount("EXE file downloaded fail：") - logged, 1);
    ASSERT_TRUE(apptest::waitFor([&] { return !w.message().first.isEmpty(); }, 5000));
    EXPECT_EQ(w.message(), qMakePair(QString("Error"), QString("Please check your network connection!")));
    EXPECT_EQ(netFail.size() - failed, 1);
    w.click("messageOk");
    apptest::spin(50);
  }
  EXPECT_TRUE(launcher.started.isEmpty());

  QTest::keyClick(w.window.get(), Qt::Key_Escape);
  EXPECT_FALSE(w.window->isVisible());

  globals().app_url = f.cloud.baseUrl() + "/apps/pk.zip";
  s.get_exefile();
  ASSERT_TRUE(apptest::waitFor([&] { return !launcher.started.isEmpty(); }));
  EXPECT_EQ(launcher.started, QStringList{GetResourFile::updateFolder() + "/PK-J2534_ToolBox"});
  EXPECT_EQ(netFail.size(), 3);
  Launcher::setCurrent(nullptr);
  GetResourFile::setTimings({});
}
