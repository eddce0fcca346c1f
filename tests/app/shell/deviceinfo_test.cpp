// The device controller over scripted seams: its state after construction, the poll and its
// reconnects, the cloud queries and their token, sleep and resume, the port check, the connect
// button, and commands that overlap with ticks and mediator signals.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <memory>

#include "apptest.h"
#include "deviceinfo_fakes.h"
#include "deviceinfo_state.h"
#include "shell/deviceinfo.h"
#include "core/globals.h"
#include "core/signalmediator.h"

using apptest::DebugCapture;
using apptest::fileLogCount;
using apptest::fileLogLineCount;
using deviceinfo_state::tokenOf;
using apptest::spin;
using apptest::waitFor;

namespace {

class DeviceinfoTest : public ::testing::Test {
 protected:
  void SetUp() override { deviceinfo_state::reset(1); }
  void TearDown() override { dev.reset(); }

  // A controller whose delays are the real ones divided by div.
  void make(int div = 20) {
    Deviceinfo::Timings t = Deviceinfo::Timings().scaled(div);
    timings = t;
    dev = std::make_unique<Deviceinfo>(rig.seams(), t);
  }
  // Past the start-up resume: the poll runs.
  void resumed() { ASSERT_TRUE(waitFor([&] { return dev->finishCount() >= 1; }, 5000)); }

  fakes::Rig rig;
  Deviceinfo::Timings timings;
  std::unique_ptr<Deviceinfo> dev;
};

TEST_F(DeviceinfoTest, ConstructionStartsTimersConnectsOnceAndLeavesThePollToTheResume) {
  rig.vci->connectOk = false;
  const qint64 before = QDateTime::currentSecsSinceEpoch();
  DebugCapture dbg;
  dev = std::make_unique<Deviceinfo>(rig.seams());
  Globals &g = globals();

  EXPECT_FALSE(dev->readAllinfoTimer()->isActive());
  EXPECT_TRUE(dev->readAllinfoTimer()->isSingleShot());
  EXPECT_EQ(dev->updateFlagTimer()->interval(), 1000);
  EXPECT_TRUE(dev->updateFlagTimer()->isActive());
  EXPECT_EQ(dev->checkPortTimer()->interval(), 2000);
  EXPECT_TRUE(dev->checkPortTimer()->isActive());
  EXPECT_EQ(dev->doipOpenClrTimer()->interval(), 1000);
  EXPECT_EQ(dev->languageLabelTimer()->interval(), 2000);
  EXPECT_TRUE(dev->sleepTimer()->isSingleShot());
  EXPECT_FALSE(dev->sleepTimer()->isActive());
  EXPECT_EQ(rig.vci->calls, QStringList{QStringLiteral("connectDevice")});
  EXPECT_TRUE(read_allinfo_enabled);
  EXPECT_EQ(g.ip_country, QStringLiteral("Unknown"));
  EXPECT_GE(g.start_time.toLongLong(), before);
  EXPECT_LE(g.start_time.toLongLong(), QDateTime::currentSecsSinceEpoch());
  EXPECT_TRUE(dbg.has(QStringLiteral("pushButton_reconnect_clicked_slot")));
  EXPECT_EQ(fileLogCount(QStringLiteral("THE ip country is: Unknown")), 1);
}

TEST_F(DeviceinfoTest, WithoutAVciTheFirstPollFollowsTheResumeAndEachFailedPollMakesThreeConnects) {
  rig.vci->allInfoOk = false;
  rig.vci->connectOk = false;
  globals().port_connect_flag = 0;  // no VCI port either
  make(10);  // resume at 400 ms, poll every 200 ms, port check every 200 ms
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(waitFor([&] { return rig.vci->count(QStringLiteral("readAllInfo")) >= 1; }, 5000));
  const qint64 first = clock.elapsed();
  EXPECT_GE(first, 550);  // 400 + 200
  EXPECT_LT(first, 1500);
  // The port check gives up on the start phase on its third tick.
  EXPECT_TRUE(waitFor([] { return globals().connect_flag == 2; }, 1000));
  EXPECT_GE(check_port_ticks, 3);
  ASSERT_TRUE(waitFor([&] { return rig.vci->count(QStringLiteral("readAllInfo")) >= 3; }, 5000));
  const int polls = rig.vci->count(QStringLiteral("readAllInfo"));
  // One connect at construction, one at the resume, three per failed poll.
  EXPECT_EQ(rig.vci->count(QStringLiteral("connectDevice")), 2 + 3 * polls);
  EXPECT_EQ(rig.vci->maxDepth, 1);
}

TEST_F(DeviceinfoTest, SecondSuccessSendsTheQueriesOnceWithTheSerialNumbersToken) {
  globals().port_name = QStringLiteral("/dev/ttyUSB0");
  make();
  resumed();
  Globals &g = globals();
  ASSERT_TRUE(waitFor([&] { return rig.cloud->count(QStringLiteral("mvci")) >= 1; }, 3000));
  spin(timings.poll * 4);
  const QString token = tokenOf(rig.vci->sn);
  EXPECT_EQ(rig.cloud->count(QStringLiteral("mvci")), 1);
  EXPECT_TRUE(rig.cloud->calls.contains(QStringLiteral("mvci|PK2024000123|55306|%1|1.2.3.4").arg(token)))
      << rig.cloud->calls.join('\n').toStdString();
  EXPECT_TRUE(rig.cloud->calls.contains(QStringLiteral("dll|PK2024000123|55306|%1").arg(token)));
  EXPECT_EQ(rig.cloud->count(QStringLiteral("app|PK2024000123|")), 1);
  EXPECT_EQ(rig.vci->count(QStringLiteral("gettoken:") + g.start_time), 1);
  EXPECT_EQ(rig.vci->count(QStringLiteral("gettoken")), 1);
  EXPECT_EQ(network_thread_runs, 1);
  EXPECT_EQ(g.current_ver, QStringLiteral("1.2.3.4"));
  EXPECT_EQ(g.connect_flag, 1);
  EXPECT_EQ(dev->devCode(), QStringLiteral("DC123"));
  EXPECT_EQ(dev->devVoltage(), QStringLiteral("12.3"));
  // The page follows, then the box log once and the binding.
  ASSERT_TRUE(waitFor([&] { return g.page_ready == 1; }, 3000));
  ASSERT_TRUE(waitFor([&] { return rig.cloud->count(QStringLiteral("boxlog")) == 1; }, 3000));
  emit SignalMediator::instance().network_reget();
  spin(timings.boxLog * 2);
  EXPECT_EQ(rig.cloud->count(QStringLiteral("boxlog")), 1);
  EXPECT_EQ(rig.net->bindings, 2);
}

TEST_F(DeviceinfoTest, EmptySerialNumberSendsNoQueryAndMakesNoToken) {
  rig.vci->sn.clear();
  make();
  resumed();
  ASSERT_TRUE(waitFor([&] { return network_thread_runs == 1; }, 3000));
  globals().vci_type = QStringLiteral("VCI-9");  // a type change asks again: still nothing
  rig.vci->type = QStringLiteral("VCI-9");
  spin(timings.poll * 3);
  EXPECT_EQ(rig.cloud->count(QStringLiteral("mvci")), 0);
  EXPECT_EQ(rig.cloud->count(QStringLiteral("dll")), 0);
  EXPECT_GE(fileLogCount(QStringLiteral("No serial number read from the VCI")), 1);
  EXPECT_TRUE(waitFor([&] { return globals().page_ready == 1; }, 3000));
}

TEST_F(DeviceinfoTest, AChangedVciTypeAsksForFirmwareOncePerChange) {
  make();
  resumed();
  ASSERT_TRUE(waitFor([&] { return rig.cloud->count(QStringLiteral("mvci")) == 1; }, 3000));
  spin(timings.poll * 2);
  rig.vci->type = QStringLiteral("VCI-7");
  ASSERT_TRUE(waitFor([&] { return rig.cloud->count(QStringLiteral("mvci")) == 2; }, 3000));
  spin(timings.poll * 3);
  EXPECT_EQ(rig.cloud->count(QStringLiteral("mvci")), 2);
  EXPECT_EQ(rig.cloud->count(QStringLiteral("dll")), 1);
  EXPECT_EQ(globals().queried_vci_type, QStringLiteral("VCI-7"));
}

TEST_F(DeviceinfoTest, SleepTimerIntervalFollowsTheSetupMode) {
  struct Row {
    int mode;
    bool vciSeen;
    int interval;
    int modeAfter;
    const char *line;
  } rows[] = {
      {0, true, 8000, 0, "sleeptimer is start"},
      {1, false, 16000, 0, "unconnect pushbutton click1"},
      {2, false, 20000, 0, "unconnect pushbutton click2"},
      {2, true, 16000, 0, "unconnect pushbutton click3"},
      {5, true, 8000, 5, "sleeptimer is start"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.line);
    fakes::Rig rg;
    rg.vci->connectOk = r.vciSeen;
    dev = std::make_unique<Deviceinfo>(rg.seams());  // real delays: nothing fires here
    DebugCapture dbg;
    dev->onFirmwareUpdateFinished();
    EXPECT_FALSE(dev->sleepTimer()->isActive());  // never on the first resume
    globals().wifi_setup_mode = r.mode;
    dev->onFirmwareUpdateFinished();
    EXPECT_TRUE(dev->sleepTimer()->isActive());
    EXPECT_EQ(dev->sleepTimer()->interval(), r.interval);
    EXPECT_EQ(globals().wifi_setup_mode, r.modeAfter);
    EXPECT_TRUE(dbg.has(QString::fromLatin1(r.line)));
    dev.reset();
  }
}

TEST_F(DeviceinfoTest, UpdatePointComesOnlyFromAVersionJustRead) {
  make(1000);
  Globals &g = globals();
  g.update_flag_ver = QStringLiteral("1.3");
  g.new_ver = QStringLiteral("1.3");  // e.g. written by the cloud reply
  g.update_point = false;
  rig.vci->connectOk = false;
  dev->onFirmwareUpdateFinished();
  EXPECT_FALSE(g.update_point);
  EXPECT_EQ(fileLogCount(QStringLiteral("new_ver is：")), 0);

  rig.vci->connectOk = true;
  rig.vci->version = QStringLiteral("1.2");
  dev->onFirmwareUpdateFinished();
  EXPECT_TRUE(g.update_point);
  EXPECT_EQ(g.new_ver, QStringLiteral("1.2"));
  EXPECT_EQ(fileLogCount(QStringLiteral("new_ver is： 1.2，update_flag_ver is：1.3，update_point is：1")), 1);
  rig.vci->version = QStringLiteral("1.3");
  dev->onFirmwareUpdateFinished();
  EXPECT_FALSE(g.update_point);
  EXPECT_EQ(fileLogCount(QStringLiteral("update_point is：0")), 1);
}

TEST_F(DeviceinfoTest, AVciHeldByAnotherProgramOverWifiIsLeftAlone) {
  Globals &g = globals();
  g.wifi_connect_flag = 1;
  g.port_connect_flag = 0;
  rig.net->free = false;
  make(1000);
  const int before = rig.vci->calls.size();
  DebugCapture dbg;
  dev->onFirmwareUpdateFinished();
  EXPECT_TRUE(dbg.has(QStringLiteral("----------------------已连接原厂--------------------")));
  EXPECT_EQ(g.connect_flag, 2);
  EXPECT_TRUE(dev->wifiYuanchang());
  EXPECT_FALSE(dev->readAllinfoTimer()->isActive());
  EXPECT_EQ(rig.vci->calls.size(), before);
  // A re-query while yielded sends nothing to the VCI, but still asks the cloud.
  emit SignalMediator::instance().network_reget();
  EXPECT_EQ(rig.vci->calls.size(), before);
  EXPECT_EQ(rig.cloud->count(QStringLiteral("mvci")), 1);
  // The same link with a serial port in use is not held.
  g.port_connect_flag = 1;
  dev->onFirmwareUpdateFinished();
  EXPECT_FALSE(dev->wifiYuanchang());
  EXPECT_TRUE(dev->readAllinfoTimer()->isActive());
}

TEST_F(DeviceinfoTest, SleepClosesThePortAndOnlyAResumeWakesThePoll) {
  make(20);  // sleep after 400 ms
  resumed();
  dev->onFirmwareUpdateFinished();  // the second resume arms the sleep
  ASSERT_TRUE(dev->sleepTimer()->isActive());
  rig.port->calls.clear();
  ASSERT_TRUE(waitFor([&] { return !dev->polling(); }, 3000));
  EXPECT_EQ(rig.port->calls.value(0), QStringLiteral("close"));
  EXPECT_FALSE(dev->readAllinfoTimer()->isActive());
  EXPECT_FALSE(dev->isSleeping());  // the sleep ends in SleepBan
  EXPECT_TRUE(globals().link_awake);
  EXPECT_EQ(fileLogLineCount(QStringLiteral("Sleep and serial port closed")), 1);
  const int reads = rig.vci->count(QStringLiteral("readAllInfo"));
  dev->wakeUpAndOpenSerialPort();  // not asleep: nothing
  spin(timings.poll * 3);
  EXPECT_EQ(rig.vci->count(QStringLiteral("readAllInfo")), reads);
  // SleepBan with the port already closed leaves the port alone.
  rig.port->calls.clear();
  emit SignalMediator::instance().widgetopensign();
  EXPECT_TRUE(rig.port->calls.isEmpty());
  emit SignalMediator::instance().widgetclosesign();
  EXPECT_EQ(rig.port->calls, (QStringList{QStringLiteral("close"), QStringLiteral("open")}));
  ASSERT_TRUE(waitFor([&] { return rig.vci->count(QStringLiteral("readAllInfo")) > reads; }, 3000));
}

TEST_F(DeviceinfoTest, ThreeFailedReconnectsShowTheLinkAsDownUntilTheNextSuccess) {
  Globals &g = globals();
  g.port_name = QStringLiteral("/dev/ttyUSB0");
  make();
  resumed();
  ASSERT_TRUE(waitFor([&] { return g.connect_flag == 1 && dev->connectedCount() > 2; }, 3000));
  spin(timings.checkPort * 2);
  EXPECT_EQ(g.connect_flag, 1);

  rig.vci->allInfoOk = false;
  rig.vci->connectOk = false;
  const int connects = rig.vci->count(QStringLiteral("connectDevice"));
  ASSERT_TRUE(waitFor([&] { return dev->lastPollFailed(); }, 3000));
  EXPECT_EQ(rig.vci->count(QStringLiteral("connectDevice")) - connects, 3);
  EXPECT_TRUE(g.serial_connect_failed);
  ASSERT_TRUE(waitFor([&] { return g.connect_flag == 2; }, 3000));
  // The WiFi row says the same while the mark is set.
  g.port_name.clear();
  g.wifi_connect_flag = 1;
  spin(timings.checkPort * 2);
  EXPECT_EQ(g.connect_flag, 2);

  rig.vci->allInfoOk = true;
  ASSERT_TRUE(waitFor([&] { return !dev->lastPollFailed(); }, 3000));
  EXPECT_FALSE(g.serial_connect_failed);
  ASSERT_TRUE(waitFor([&] { return g.connect_flag == 1; }, 3000));
}

TEST_F(DeviceinfoTest, ReconnectsStopAtOnceWhileTheLinkIsNotAwake) {
  rig.vci->connectOk = false;
  make(1000);
  globals().link_awake = false;
  globals().connect_flag = 1;
  rig.vci->calls.clear();
  dev->attemptReconnect();
  EXPECT_TRUE(rig.vci->calls.isEmpty());
  EXPECT_FALSE(dev->lastPollFailed());
  EXPECT_EQ(globals().connect_flag, 1);
}

TEST_F(DeviceinfoTest, PortCheckRows) {
  struct Row {
    const char *name;
    QString portName;
    int wifi;
    bool serialFailed, yuanchang, closeWifiChange;
    int before, expect;
    QStringList lines;  // the debug lines of the branch taken (they reach the box log)
  } rows[] = {
      {"serial up", QStringLiteral("COM3"), 0, false, false, false, 0, 1, {}},
      {"serial failed", QStringLiteral("COM3"), 0, true, false, false, 0, 2, {"------ wifi on33333------"}},
      {"serial held elsewhere", QStringLiteral("COM3"), 1, false, true, false, 0, 2, {"------ wifi on44444------"}},
      {"wifi up", QString(), 1, false, false, false, 0, 1, {"------ wifi on11111------", "------ wifi on------"}},
      {"wifi held elsewhere", QString(), 1, false, true, false, 0, 2,
       {"------ wifi on11111------", "------ wifi on55555------", "------ wifi on------"}},
      {"no link, change screen closed", QString(), 0, false, false, true, 1, 2, {"------ wifi off22222------"}},
      {"no link, change screen open", QString(), 0, false, false, false, 1, 1, {"------ wifi off22222------"}},
  };
  const QStringList allLines = {"------ wifi on33333------", "------ wifi on44444------", "------ wifi on11111------",
                                "------ wifi on55555------", "------ wifi off22222------"};
  Globals &g = globals();
  make(1000);
  dev->updateConnectState(true);
  dev->updateConnectState(true);  // past the start phase
  ASSERT_GT(dev->connectedCount(), 1);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    g.port_name = r.portName;
    g.wifi_connect_flag = r.wifi;
    g.serial_connect_failed = r.serialFailed;
    g.close_wifi_changewidget = r.closeWifiChange;
    if (r.yuanchang) {
      rig.net->free = false;
      g.port_connect_flag = 0;
      g.wifi_connect_flag = 1;
      dev->onFirmwareUpdateFinished();
      g.wifi_connect_flag = r.wifi;
    }
    g.connect_flag = r.before;
    DebugCapture dbg;
    dev->check_port();
    EXPECT_EQ(g.connect_flag, r.expect);
    for (const QString &line : allLines) EXPECT_EQ(dbg.count(line), r.lines.contains(line) ? 1 : 0) << line.toStdString();
    EXPECT_EQ(dbg.count("------ wifi on------"), r.lines.contains("------ wifi on------") ? 1 : 0);
    if (r.yuanchang) {
      rig.net->free = true;
      g.port_connect_flag = 1;
      dev->onFirmwareUpdateFinished();
    }
  }
}

TEST_F(DeviceinfoTest, PortCheckStartPhaseGivesUpAfterTwoTicksWithoutALink) {
  rig.vci->connectOk = false;
  Globals &g = globals();
  g.port_connect_flag = 0;
  make(1000);
  for (int tick = 0; tick < 3; ++tick) {
    dev->check_port();
    EXPECT_EQ(g.connect_flag, tick < 2 ? 0 : 2) << tick;
  }
  g.connect_flag = 0;
  g.wifi_connect_flag = 1;  // a link flag keeps the state open
  dev->check_port();
  EXPECT_EQ(g.connect_flag, 0);
}

TEST_F(DeviceinfoTest, ConnectClickStartsTheWifiScanUnlessTheVciIsHeld) {
  make(100);
  QSignalSpy scans(&SignalMediator::instance(), &SignalMediator::wifi_scan_connect);
  Globals &g = globals();
  g.wifi_run_count = 3;
  dev->handleConnectClick();
  EXPECT_EQ(g.wifi_run_count, 0);
  EXPECT_EQ(scans.count(), 0);  // a second later
  ASSERT_TRUE(waitFor([&] { return scans.count() == 1; }, 2000));

  g.wifi_connect_flag = 1;
  g.port_connect_flag = 0;
  rig.net->free = false;
  g.wifi_run_count = 3;
  dev->handleConnectClick();
  EXPECT_EQ(g.wifi_run_count, 0);
  spin(100);
  EXPECT_EQ(scans.count(), 1);
}

// A command waits for its reply in a nested event loop: ticks, sleeps, resumes and re-queries
// that arrive meanwhile must not start a second exchange or close the port under it.
TEST_F(DeviceinfoTest, EventsDuringACommandWaitForItsEnd) {
  make(20);
  resumed();
  ASSERT_TRUE(waitFor([&] { return network_thread_runs == 1; }, 3000));
  rig.port->duringExchange = [this] { return dev->exchangeRunning(); };
  int fired = 0;
  rig.vci->waitMs = 150;
  rig.vci->duringCommand = [&] {
    if (fired++) return;
    dev->read_allinfo_Timeout_slot();                  // a tick
    emit SignalMediator::instance().network_reget();   // a re-query: sends gettoken
    emit SignalMediator::instance().widgetopensign();  // SleepBan
    emit SignalMediator::instance().widgetclosesign(); // resume
  };
  const int tokens = rig.vci->count(QStringLiteral("gettoken"));
  ASSERT_TRUE(waitFor([&] { return fired > 0 && !dev->exchangeRunning(); }, 3000));
  ASSERT_TRUE(waitFor([&] { return rig.vci->count(QStringLiteral("gettoken")) > tokens; }, 3000));
  EXPECT_EQ(rig.vci->maxDepth, 1);
  EXPECT_EQ(rig.port->closedMidExchange, 0);
  // The resume came last and runs after the SleepBan: the poll goes on.
  ASSERT_TRUE(waitFor([&] { return dev->polling() && dev->readAllinfoTimer()->isActive(); }, 3000));
  rig.vci->duringCommand = nullptr;
}

TEST_F(DeviceinfoTest, ASleepDuringAReadStopsThePollAfterIt) {
  make(20);
  resumed();
  rig.port->duringExchange = [this] { return dev->exchangeRunning(); };
  bool once = false;
  rig.vci->waitMs = 100;
  rig.vci->duringCommand = [&] {
    if (once) return;
    once = true;
    dev->sleepAndCloseSerialPort();
  };
  ASSERT_TRUE(waitFor([&] { return once && !dev->polling(); }, 3000));
  EXPECT_EQ(rig.port->closedMidExchange, 0);
  spin(timings.poll * 3);
  EXPECT_FALSE(dev->readAllinfoTimer()->isActive());
}

// A read that fails ends in the not-connected state whatever the sleep timer did meanwhile: a
// VCI that stops answering is read once more by the poll and reconnected three times, shown as
// not connected, and only then does the link sleep. Settings opened and closed start the reads.
TEST_F(DeviceinfoTest, AFailedReadEndsNotConnectedBeforeTheSleepTimerTakesTheLink) {
  struct Case {
    const char *name;
    int sleepAt;  // the sleep timer fires during this failed command (from 1), or 0: right after the resume
  } cases[] = {
      {"sleep timer during the resume's connect", 1},
      {"sleep timer between the resume's connect and the poll", 0},
      {"sleep timer during the poll's read", 2},
  };
  Globals &g = globals();
  g.port_name = QStringLiteral("/dev/ttyUSB0");
  Deviceinfo::Timings t = Deviceinfo::Timings().scaled(20);
  t.sleepDefault = 600000;  // the test fires the sleep itself
  timings = t;
  dev = std::make_unique<Deviceinfo>(rig.seams(), t);
  resumed();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int seen = dev->connectedCount();
    ASSERT_TRUE(waitFor([&] { return g.connect_flag == 1 && dev->connectedCount() > std::max(seen, 2); }, 3000));
    emit SignalMediator::instance().widgetopensign();
    ASSERT_FALSE(dev->polling());

    // The VCI stops answering; Settings close.
    rig.vci->allInfoOk = rig.vci->connectOk = false;
    const int connects = rig.vci->count(QStringLiteral("connectDevice"));
    const int reads = rig.vci->count(QStringLiteral("readAllInfo"));
    int failed = 0;
    rig.vci->duringCommand = [&] {
      if (++failed == c.sleepAt) dev->sleepAndCloseSerialPort();
    };
    emit SignalMediator::instance().widgetclosesign();
    if (c.sleepAt == 0) dev->sleepAndCloseSerialPort();
    ASSERT_TRUE(waitFor([&] { return dev->lastPollFailed() && g.connect_flag == 2; }, 5000));
    EXPECT_EQ(rig.vci->count(QStringLiteral("connectDevice")) - connects, 1 + 3);
    EXPECT_EQ(rig.vci->count(QStringLiteral("readAllInfo")) - reads, 1);
    // Then the link sleeps, and stays so.
    ASSERT_TRUE(waitFor([&] { return !dev->polling(); }, 3000));
    spin(timings.poll * 3);
    EXPECT_EQ(rig.vci->count(QStringLiteral("readAllInfo")) - reads, 1);
    EXPECT_EQ(g.connect_flag.load(), 2);

    // The VCI answers again: the next resume's poll shows it connected.
    rig.vci->duringCommand = nullptr;
    rig.vci->allInfoOk = rig.vci->connectOk = true;
    emit SignalMediator::instance().widgetclosesign();
  }
  ASSERT_TRUE(waitFor([&] { return g.connect_flag == 1 && !dev->lastPollFailed(); }, 3000));
}

// The VCI's USB cable is pulled while it is also on WiFi: the resume's connect fails on the
// serial port the check still named, then the poll reads the VCI over WiFi. The screens show it
// connected, not the failed serial connect (the port's name stays until no link is left).
TEST_F(DeviceinfoTest, AFullReadClearsAnEarlierFailedSerialConnect) {
  make(20);
  resumed();
  Globals &g = globals();
  g.port_name = QStringLiteral("/dev/ttyUSB0");
  g.port_connect_flag = 0;
  g.wifi_connect_flag = 1;
  g.serial_connect_failed = true;
  const int reads = rig.vci->count(QStringLiteral("readAllInfo"));
  ASSERT_TRUE(waitFor([&] { return rig.vci->count(QStringLiteral("readAllInfo")) >= reads + 2; }, 3000));
  spin(timings.checkPort * 2);
  EXPECT_FALSE(g.serial_connect_failed);
  EXPECT_EQ(g.connect_flag.load(), 1);
}

// Sleeps and resumes put off by a command's wait, and those that come after the wait but before
// the put-off ones run: the one that came last decides whether the poll goes on.
TEST_F(DeviceinfoTest, TheLastOfPutOffAndLaterSleepsAndResumesDecides) {
  struct Case {
    const char *name;
    std::function<void(Deviceinfo &)> during, after;  // inside the poll's read; right after it
    bool polling;
  };
  auto sleep = [](Deviceinfo &d) { d.sleepAndCloseSerialPort(); };
  auto open = [](Deviceinfo &) { emit SignalMediator::instance().widgetopensign(); };
  auto resume = [](Deviceinfo &) { emit SignalMediator::instance().widgetclosesign(); };
  auto none = [](Deviceinfo &) {};
  const Case cases[] = {
      {"sleep timer during the read, resume after it", sleep, resume, true},
      {"window opened during the read, resume after it", open, resume, true},
      {"resume during the read, window opened after it", resume, open, false},
      {"resume during the read, sleep timer after it", resume, sleep, false},
      {"resume then window opened, both during the read", [&](Deviceinfo &d) { resume(d), open(d); }, none, false},
      {"window opened then resume, both during the read", [&](Deviceinfo &d) { open(d), resume(d); }, none, true},
  };
  make(20);
  resumed();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev->onFirmwareUpdateFinished();
    ASSERT_TRUE(dev->polling());
    rig.vci->duringCommand = [&] { c.during(*dev); };
    dev->read_allinfo_Timeout_slot();  // the command answers at once; the wait's events are put off
    rig.vci->duringCommand = nullptr;
    c.after(*dev);
    spin(timings.poll * 2);
    EXPECT_EQ(dev->polling(), c.polling);
    EXPECT_EQ(dev->readAllinfoTimer()->isActive(), c.polling);
  }
}

TEST_F(DeviceinfoTest, AFlashOwningTheLinkKeepsEverySenderAndCloserAway) {
  make(1000);
  rig.vci->calls.clear();
  rig.port->calls.clear();
  read_allinfo_enabled = false;
  rig.port->open = false;
  dev->onFirmwareUpdateFinished();  // would reopen the closed port
  dev->read_allinfo_Timeout_slot();
  rig.port->open = true;
  dev->SleepBan();
  dev->sleepAndCloseSerialPort();
  dev->network_thread();
  EXPECT_TRUE(rig.vci->calls.isEmpty()) << rig.vci->calls.join(',').toStdString();
  EXPECT_TRUE(rig.port->calls.isEmpty()) << rig.port->calls.join(',').toStdString();
  read_allinfo_enabled = true;
}

TEST_F(DeviceinfoTest, ReQueriesBackOffAndCoalesce) {
  make(100);  // re-query base 100 ms, cap 3000 ms
  resumed();
  ASSERT_TRUE(waitFor([&] { return network_thread_runs == 1; }, 3000));
  auto reget = [] { emit SignalMediator::instance().network_reget(); };
  reget();  // the first re-query runs at once (the cloud client already waited)
  EXPECT_EQ(network_thread_runs, 2);
  QElapsedTimer clock;
  clock.start();
  reget();  // the second waits 100 ms more
  reget();  // coalesced with it
  EXPECT_EQ(network_thread_runs, 2);
  ASSERT_TRUE(waitFor([&] { return network_thread_runs == 3; }, 3000));
  EXPECT_GE(clock.elapsed(), 90);
  spin(200);
  EXPECT_EQ(network_thread_runs, 3);
  clock.restart();
  reget();  // the third waits 300 ms more
  ASSERT_TRUE(waitFor([&] { return network_thread_runs == 4; }, 3000));
  EXPECT_GE(clock.elapsed(), 280);

  // A query that worked starts the count again: the next failure's re-query runs at once, and
  // so does one whose long wait was still pending when a query worked.
  rig.cloud->answers += 1;
  reget();
  EXPECT_EQ(network_thread_runs, 5);
  reget();  // the second in a row waits 100 ms more again, not 700
  clock.restart();
  ASSERT_TRUE(waitFor([&] { return network_thread_runs == 6; }, 3000));
  EXPECT_LT(clock.elapsed(), 280);
  reget();  // waits 300 ms more
  EXPECT_EQ(network_thread_runs, 6);
  rig.cloud->answers += 1;
  reget();
  EXPECT_EQ(network_thread_runs, 7);
  spin(400);
  EXPECT_EQ(network_thread_runs, 7);  // the pending wait went with its count
}

// Another VCI on the link has a firmware offer of its own, also when it is of the same type: it
// is asked for once, with its own serial number and token. The first one, back again, is asked
// for once more.
TEST_F(DeviceinfoTest, AnotherVciOfTheSameTypeIsAskedForItsFirmwareOnce) {
  make();
  resumed();
  ASSERT_TRUE(waitFor([&] { return rig.cloud->count(QStringLiteral("mvci")) == 1; }, 3000));
  const QString first = rig.vci->sn;
  for (const QString &sn : {QStringLiteral("PK2024000456"), first}) {
    SCOPED_TRACE(sn.toStdString());
    const int asked = rig.cloud->count(QStringLiteral("mvci"));
    rig.vci->sn = sn;  // the type stays VCI-6
    ASSERT_TRUE(waitFor([&] { return rig.cloud->count(QStringLiteral("mvci")) == asked + 1; }, 3000));
    spin(timings.poll * 3);
    EXPECT_EQ(rig.cloud->count(QStringLiteral("mvci")), asked + 1);
    EXPECT_EQ(rig.cloud->calls.filter(QStringLiteral("mvci|")).last(),
              QStringLiteral("mvci|%1|55306|%2|1.2.3.4").arg(sn, tokenOf(sn)));
  }
  EXPECT_EQ(rig.cloud->count(QStringLiteral("dll")), 1);
}

// The re-queries' waits grow while the queries for one VCI keep failing; another VCI starts
// from the first wait again.
TEST_F(DeviceinfoTest, AnotherVcisReQueriesStartFromTheFirstWait) {
  make(100);  // re-query base 100 ms, cap 3000 ms
  resumed();
  ASSERT_TRUE(waitFor([&] { return network_thread_runs == 1; }, 3000));
  auto reget = [] { emit SignalMediator::instance().network_reget(); };
  for (const QString &sn : {rig.vci->sn, QStringLiteral("PK2024000456")}) {
    SCOPED_TRACE(sn.toStdString());
    rig.vci->sn = sn;
    ASSERT_TRUE(waitFor([&] { return dev->devSn() == sn; }, 3000));
    const int runs = network_thread_runs;
    reget();  // the first re-query runs at once
    EXPECT_EQ(network_thread_runs, runs + 1);
    reget();  // the second waits 100 ms more
    EXPECT_EQ(network_thread_runs, runs + 1);
    ASSERT_TRUE(waitFor([&] { return network_thread_runs == runs + 2; }, 3000));
    reget();  // the third 300 ms more
    EXPECT_EQ(network_thread_runs, runs + 2);
    ASSERT_TRUE(waitFor([&] { return network_thread_runs == runs + 3; }, 3000));
  }
}

}  // namespace
