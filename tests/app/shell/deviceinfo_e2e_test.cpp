// The device controller end to end in one process, over the program's own link objects: the
// shared ComChannel and SerialPortManager talking to the simulated VCI (on a pty found through a
// fake sysfs tree, or on TCP for the WiFi link), the network checks running the fake console
// tools, and the cloud client talking to the fake cloud. The link flags come from the program's
// own connection check, run by the test's scan timer as the main window's would run it.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>

#include "apptest.h"
#include "cloudtest.h"
#include "cmdsim.h"
#include "deviceinfo_state.h"
#include "fullqueue.h"
#include "shell/deviceinfo.h"
#include "core/globals.h"
#include "shell/mainwindow.h"
#include "core/signalmediator.h"
#include "vcilinks.h"

using apptest::spin;
using apptest::waitFor;
using deviceinfo_state::tokenOf;

namespace {

using Pairs = QList<QPair<QString, QString>>;

const QString kApi = QString::fromLatin1(fakecloud::kPrefix);

// A netstat -ano table with one TCP line from this PC to the VCI's port 2021 in the given state.
QByteArray netstatWith(const QString &state) {
  const QString vci = deviceconfig::vciAddress();
  return QStringLiteral(
             "\r\nActive Connections\r\n\r\n"
             "  Proto  Local Address          Foreign Address        State           PID\r\n"
             "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1024\r\n"
             "  TCP    192.168.4.2:50123      %1:2021      %2     4321\r\n")
      .arg(vci, state)
      .toLatin1();
}

class DeviceinfoE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloudFixture.ok);
    deviceinfo_state::reset(0);
  }

  void TearDown() override {
    links.scanTimer.stop();
    dev.reset();
    links.release();
    if (sim) {
      const cmdsim::CmdStatus st = sim->Status();
      EXPECT_TRUE(st.anomalies.empty()) << st.anomalies.front();
    }
    sim.reset();
  }

  // The VCI on a pty, listed in the fake sysfs as the VCI's USB serial adapter.
  void plugSerial(cmdsim::CmdConfig cfg = cmdsim::CmdConfig()) {
    sim = std::make_unique<cmdsim::CmdSim>(cfg);
    ptyPath = links.plugSerial(*sim);
    ASSERT_FALSE(ptyPath.isEmpty());
  }
  // The adapter's entry goes, then the VCI hangs up its side of the pty.
  void unplugSerial() {
    links.unplugSerial();
    sim.reset();
  }
  void plugWifi() {
    sim = std::make_unique<cmdsim::CmdSim>();
    ASSERT_TRUE(links.plugWifi(*sim));
  }

  // The first connection check, then the controller, then the check every 250 ms.
  void start(const Deviceinfo::Timings &t) {
    timings = t;
    links.checkNow();
    dev = std::make_unique<Deviceinfo>(DeviceinfoSeams(), t);
    links.scanTimer.start();
  }

  static Deviceinfo::Timings shortTimings() { return Deviceinfo::Timings().scaled(4); }

  cloudtest::CloudFixture cloudFixture;
  VciLinks links{netstatWith(QStringLiteral("TIME_WAIT"))};
  std::unique_ptr<cmdsim::CmdSim> sim;
  QString ptyPath;
  Deviceinfo::Timings timings;
  std::unique_ptr<Deviceinfo> dev;
};

}  // namespace

TEST_F(DeviceinfoE2e, SerialVciIsReadQueriedOnceWithItsTokenThenTheBoxLogAndTheLinkSleeps) {
  plugSerial();
  start(shortTimings());
  Globals &g = globals();
  fakecloud::FakeCloud &cloud = cloudFixture.cloud;
  const QString sn = QStringLiteral("PK2305000017");

  // Found through the sysfs tree; the link is used from the start-up resume on.
  EXPECT_EQ(g.port_connect_flag.load(), 1);
  EXPECT_EQ(g.port_name, ptyPath);
  ASSERT_TRUE(waitFor([&] { return g.vci_SN == sn && dev->connectedCount() == 1; }, 8000));
  EXPECT_TRUE(SerialPortManager::instance().isOpen());
  EXPECT_EQ(g.vci_type, QStringLiteral("VCI-35"));
  EXPECT_EQ(cloud.count("POST", kApi + "dev/mvci"), 0);  // not on the first successful read

  // The second successful read starts the cloud queries.
  ASSERT_TRUE(waitFor([&] { return cloud.count("POST", kApi + "dev/mvci") >= 1; }, 8000));
  EXPECT_EQ(g.page_ready.load(), 0);  // it follows the queries
  EXPECT_EQ(g.current_ver, QStringLiteral("2.5"));
  EXPECT_EQ(dev->devCode(), QStringLiteral("KD305A10017"));
  EXPECT_EQ(dev->devVoltage(), QStringLiteral("12.6V"));
  ASSERT_TRUE(waitFor([&] { return g.connect_flag == 1 && dev->connectedCount() > 1; }, 3000));

  // The token command carried the start time.
  ASSERT_TRUE(sim->Status().lastTokenNumber.has_value());
  EXPECT_EQ(*sim->Status().lastTokenNumber, g.start_time.toULongLong());

  ASSERT_TRUE(waitFor([&] { return g.page_ready == 1; }, 5000));

  // The box log: address, archive, record, once.
  ASSERT_TRUE(waitFor([&] { return cloud.count("POST", kApi + "log/upload") >= 1; }, 15000));
  spin(timings.poll * 4);  // more polls: nothing goes out twice
  const QString token = tokenOf(sn);
  const QList<fakecloud::Request> mvci = cloud.requests("POST", kApi + "dev/mvci");
  ASSERT_EQ(mvci.size(), 1);
  EXPECT_EQ(mvci[0].form, (Pairs{{"sno", sn}, {"appv", "55306"}, {"token", token}, {"quantity", "5"}}));
  const QList<fakecloud::Request> dll = cloud.requests("POST", kApi + "dev/dll");
  ASSERT_EQ(dll.size(), 1);
  EXPECT_EQ(dll[0].form, (Pairs{{"sno", sn}, {"appv", "55306"}, {"token", token}}));
  const QList<fakecloud::Request> app = cloud.requests("POST", kApi + "pcapp/getLatest");
  ASSERT_EQ(app.size(), 1);
  ASSERT_FALSE(app[0].form.isEmpty());
  EXPECT_EQ(app[0].form[0], (QPair<QString, QString>{"sno", sn}));
  EXPECT_EQ(cloud.count("POST", kApi + "file/getStsUploadUrl"), 1);
  EXPECT_EQ(cloud.count("PUT", "/store/"), 1);
  const QList<fakecloud::Request> record = cloud.requests("POST", kApi + "log/upload");
  ASSERT_EQ(record.size(), 1);
  EXPECT_TRUE(record[0].body.contains(sn.toUtf8()));
  EXPECT_EQ(sim->RecordCount(cmdsim::kToken), 1u);
  EXPECT_EQ(network_thread_runs.load(), 1);

  // A page closes: the resume arms the sleep timer; the poll runs until it expires, then the
  // port is closed and nothing more reaches the VCI.
  QElapsedTimer clock;
  clock.start();
  emit SignalMediator::instance().widgetclosesign();
  EXPECT_TRUE(dev->sleepTimer()->isActive());
  EXPECT_EQ(dev->sleepTimer()->interval(), timings.sleepDefault);
  ASSERT_TRUE(waitFor([&] { return !SerialPortManager::instance().isOpen() && !dev->polling(); },
                      timings.sleepDefault + 5000));
  // Qt's coarse timers may fire up to 5 % early.
  EXPECT_GE(clock.elapsed(), timings.sleepDefault * 95 / 100 - 20);
  const size_t frames = sim->Records().size();
  spin(timings.poll * 4);
  EXPECT_EQ(sim->Records().size(), frames);
  EXPECT_FALSE(SerialPortManager::instance().isOpen());
}

TEST_F(DeviceinfoE2e, AnUnpluggedVciShowsAsNotConnectedAndAnotherPluggedInIsTakenUpAndQueried) {
  plugSerial();
  start(shortTimings());
  Globals &g = globals();
  fakecloud::FakeCloud &cloud = cloudFixture.cloud;
  ASSERT_TRUE(waitFor([&] { return cloud.count("POST", kApi + "dev/mvci") == 1 && g.connect_flag == 1; }, 8000));

  unplugSerial();
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(waitFor([&] { return g.connect_flag == 2; }, 15000));
  EXPECT_TRUE(g.port_name.isEmpty());
  EXPECT_EQ(g.port_connect_flag.load(), 0);
  // It stays so while the VCI is away.
  spin(timings.poll * 3);
  EXPECT_EQ(g.connect_flag.load(), 2);

  // Another VCI, of another type, on another pty.
  cmdsim::CmdConfig other;
  other.serialNumber = "PK2306000042";
  other.deviceType = 0x36;
  other.version = {0x07, 0x00, 0x03, 0x00};
  plugSerial(other);
  ASSERT_TRUE(waitFor([&] { return g.connect_flag == 1 && g.vci_SN == QStringLiteral("PK2306000042"); }, 10000));
  EXPECT_EQ(g.port_name, ptyPath);
  EXPECT_EQ(g.vci_type, QStringLiteral("VCI-36"));
  ASSERT_TRUE(waitFor([&] { return g.current_ver == QStringLiteral("3.7"); }, 3000));
  // The new type asks for its firmware once, with the new serial number's token.
  ASSERT_TRUE(waitFor([&] { return cloud.count("POST", kApi + "dev/mvci") >= 2; }, 5000));
  spin(timings.poll * 3);
  const QList<fakecloud::Request> mvci = cloud.requests("POST", kApi + "dev/mvci");
  ASSERT_EQ(mvci.size(), 2);
  EXPECT_EQ(mvci[1].form,
            (Pairs{{"sno", "PK2306000042"}, {"appv", "55306"}, {"token", tokenOf("PK2306000042")}, {"quantity", "5"}}));
}

TEST_F(DeviceinfoE2e, AnotherProgramOnTheVcisPort2021MakesItYieldTheWifiLinkWhileTimeWaitDoesNot) {
  plugWifi();
  start(shortTimings());
  Globals &g = globals();
  ASSERT_EQ(g.wifi_connect_flag.load(), 1);
  ASSERT_NE(g.port_connect_flag.load(), 1);

  // A TIME_WAIT line to port 2021 is no holder: the start-up resume polls the VCI.
  ASSERT_TRUE(waitFor([&] { return sim->RecordCount(cmdsim::kVoltage) >= 2 && g.connect_flag == 1; }, 8000));
  EXPECT_EQ(g.vci_SN, QStringLiteral("PK2305000017"));
  EXPECT_FALSE(dev->wifiYuanchang());

  // Another program holds the VCI's port 2021: the next resume yields at once.
  links.console.answer("netstat -ano", 1, netstatWith(QStringLiteral("ESTABLISHED")));
  emit SignalMediator::instance().state_reflash();
  ASSERT_TRUE(waitFor([&] { return dev->wifiYuanchang(); }, 5000));
  EXPECT_EQ(g.connect_flag.load(), 2);
  EXPECT_FALSE(dev->polling());
  // Nothing reaches the VCI from now on, the cloud's re-query included, and the screens keep
  // showing it as held elsewhere.
  sim->ClearRecords();
  emit SignalMediator::instance().network_reget();
  spin(timings.poll * 5);
  EXPECT_EQ(sim->Records().size(), 0u);
  EXPECT_EQ(g.connect_flag.load(), 2);
  EXPECT_TRUE(dev->wifiYuanchang());

  // The other program is gone (its connection in TIME_WAIT): the next resume takes the link back.
  links.console.answer("netstat -ano", 1, netstatWith(QStringLiteral("TIME_WAIT")));
  emit SignalMediator::instance().state_reflash();
  EXPECT_FALSE(dev->wifiYuanchang());
  ASSERT_TRUE(waitFor([&] { return sim->RecordCount(cmdsim::kVoltage) >= 1 && g.connect_flag == 1; }, 8000));
}

// The VCI on WiFi, read, and the link asleep after a page closed. Its address then stops
// answering while the PC stays joined: its link closes and no connect is answered any more.
// Settings opened and closed read it again, that read outlasting the sleep timer: the failed
// read still ends in the not-connected state, within the time a silent VCI takes (five failed
// commands of five one-second attempts), and only then does the link sleep. Back at its address,
// the VCI is read and shown as connected at the next close of Settings.
TEST_F(DeviceinfoE2e, AWifiVciWhoseAddressStopsAnsweringShowsAsNotConnectedAfterSettingsCloses) {
  plugWifi();
  start(shortTimings());
  Globals &g = globals();
  ASSERT_TRUE(waitFor([&] { return g.connect_flag == 1 && dev->connectedCount() > 2; }, 8000));
  emit SignalMediator::instance().widgetclosesign();
  ASSERT_TRUE(waitFor([&] { return !dev->polling(); }, timings.sleepDefault + 5000));

  const quint16 port = ComChannel::instance().vciPort();
  sim.reset();
  std::optional<FullQueueListener> dead(port);
  ASSERT_EQ(dead->port(), port) << "the listener's queue could not be filled";
  ASSERT_LT(timings.sleepDefault, ComChannel::kSendAttempts * ComChannel::kReplyWaitMs);

  QElapsedTimer clock;
  clock.start();
  emit SignalMediator::instance().widgetopensign();
  emit SignalMediator::instance().widgetclosesign();
  const int bound = 5 * ComChannel::kSendAttempts * ComChannel::kReplyWaitMs + timings.poll + timings.checkPort + 4000;
  ASSERT_TRUE(waitFor([&] { return g.connect_flag == 2; }, 60000));
  EXPECT_LE(clock.elapsed(), bound);
  EXPECT_TRUE(dev->lastPollFailed());
  ASSERT_TRUE(waitFor([&] { return !dev->polling() && !dev->exchangeRunning(); }, 10000));
  spin(timings.checkPort * 3);
  EXPECT_EQ(g.connect_flag.load(), 2);

  dead.reset();
  sim = std::make_unique<cmdsim::CmdSim>();
  ASSERT_EQ(sim->ServeTcp(port, apptest::ownLoopback().toStdString()), port) << sim->LastError();
  emit SignalMediator::instance().widgetopensign();
  emit SignalMediator::instance().widgetclosesign();
  ASSERT_TRUE(waitFor([&] { return g.connect_flag == 1 && !dev->lastPollFailed(); }, 20000));
  EXPECT_EQ(g.vci_SN, QStringLiteral("PK2305000017"));
}

namespace {

// Watches the shared record every 5 ms, as the screens read it: counts the samples that show
// the serial number `sn` beside the version `staleVersion` of an earlier VCI.
class MixWatch {
 public:
  MixWatch(QString sn, QString staleVersion) : m_sn(std::move(sn)), m_stale(std::move(staleVersion)) {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      const Globals &g = globals();
      if (g.vci_SN == m_sn && g.current_ver == m_stale) ++mixed;
    });
    m_timer.start(5);
  }
  int mixed = 0;

 private:
  QString m_sn, m_stale;
  QTimer m_timer;
};

// The main window's backend over idle collaborators: only its reads of the shared record count.
class IdleDevice : public MainwindowDevice {
 public:
  void handleConnectClick() override {}
};
class IdleWifi : public MainwindowWifi {
 public:
  void runWidgetInit() override {}
  bool checkWifiConnectStatus(const QString &) override { return false; }
  void connectToWifi(const QString &) override {}
  void disconnectWifi(const QString &) override {}
  void selectWirelessInterface() override {}
  void openLocationSettings() override {}
};

cmdsim::CmdConfig vciOf(const char *sn, quint8 major, quint8 minor) {
  cmdsim::CmdConfig c;
  c.serialNumber = sn;
  c.version = {minor, 0x00, major, 0x00};
  return c;
}

}  // namespace

TEST_F(DeviceinfoE2e, AVciOnUsbAfterOneOnWifiIsReadAfreshOnceTheLinkIsFreeAndShownAlone) {
  // VCI A on WiFi, read and then asleep after a resume (as after a page was closed).
  sim = std::make_unique<cmdsim::CmdSim>(vciOf("PK2305000017", 4, 2));
  ASSERT_TRUE(links.plugWifi(*sim));
  start(shortTimings());
  Globals &g = globals();
  ASSERT_TRUE(waitFor([&] { return g.vci_SN == "PK2305000017" && g.current_ver == "4.2"; }, 10000));
  emit SignalMediator::instance().widgetclosesign();
  ASSERT_TRUE(waitFor([&] { return !dev->polling(); }, timings.sleepDefault + 5000));

  // VCI B on USB while a flash owns the link: nothing reaches B.
  cmdsim::CmdSim b(vciOf("PK2306000042", 5, 1));
  read_allinfo_enabled = false;
  const QString pty = links.plugSerial(b);
  ASSERT_FALSE(pty.isEmpty());
  ASSERT_TRUE(waitFor([&] { return g.port_connect_flag == 1 && g.port_name == pty; }, 3000));
  spin(timings.poll * 3);
  EXPECT_EQ(b.Records().size(), 0u);

  // The link is free again: B is read without any page asking for it, and A's version never
  // shows beside B's serial number.
  MixWatch watch(QStringLiteral("PK2306000042"), QStringLiteral("4.2"));
  // The page's own reads: once the controller has seen the new link, none of A's values shows.
  mainwindow win(std::make_unique<IdleDevice>(), std::make_unique<IdleWifi>());
  const int generation = g.link_generation;
  int staleShown = 0, reads = 0;
  QTimer page;
  QObject::connect(&page, &QTimer::timeout, [&] {
    if (g.link_generation == generation) return;
    win.value_change();
    ++reads;
    if (win.snshow() == "PK2305000017" || win.vershow() == "4.2") ++staleShown;
  });
  page.start(5);
  read_allinfo_enabled = true;
  ASSERT_TRUE(waitFor([&] { return g.vci_SN == "PK2306000042" && g.current_ver == "5.1"; }, 10000));
  EXPECT_EQ(watch.mixed, 0);
  spin(50);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(staleShown, 0);
  EXPECT_EQ(win.snshow(), QStringLiteral("PK2306000042"));
  EXPECT_EQ(win.vershow(), QStringLiteral("5.1"));
  EXPECT_GE(b.RecordCount(cmdsim::kSerialNumber), 1u);
  page.stop();

  // Asleep again, the USB adapter goes while A's access point is still joined: back on WiFi, A
  // is read afresh and B's version never shows beside A's serial number.
  ASSERT_TRUE(waitFor([&] { return !dev->polling(); }, timings.sleepSetupFirst + 5000));
  MixWatch back(QStringLiteral("PK2305000017"), QStringLiteral("5.1"));
  links.unplugSerial();
  ASSERT_TRUE(waitFor([&] { return g.vci_SN == "PK2305000017" && g.current_ver == "4.2"; }, 10000));
  EXPECT_EQ(g.wifi_connect_flag.load(), 1);
  EXPECT_EQ(back.mixed, 0);
  links.scanTimer.stop();
  dev.reset();
  links.release();
}

TEST_F(DeviceinfoE2e, ANewVciOnTheSameWifiShowsNoVersionOfTheEarlierOne) {
  sim = std::make_unique<cmdsim::CmdSim>(vciOf("PK2305000017", 4, 2));
  ASSERT_TRUE(links.plugWifi(*sim));
  start(shortTimings());
  Globals &g = globals();
  ASSERT_TRUE(waitFor([&] { return g.vci_SN == "PK2305000017" && g.current_ver == "4.2" && dev->polling(); }, 10000));

  // Another VCI answers at the same address; its device code comes slowly, so a read of it
  // takes a while after its serial number is known.
  const quint16 port = ComChannel::instance().vciPort();
  sim.reset();
  sim = std::make_unique<cmdsim::CmdSim>(vciOf("PK2307000099", 6, 3));
  ASSERT_EQ(sim->ServeTcp(port, apptest::ownLoopback().toStdString()), port) << sim->LastError();
  sim->Script(cmdsim::kDeviceCode, cmdsim::CmdAction::Default().Delay(std::chrono::milliseconds(400)));
  MixWatch watch(QStringLiteral("PK2307000099"), QStringLiteral("4.2"));
  ASSERT_TRUE(waitFor([&] { return g.vci_SN == "PK2307000099" && g.current_ver == "6.3"; }, 20000));
  EXPECT_EQ(watch.mixed, 0);
}
