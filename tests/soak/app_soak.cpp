// Soak of the device controller against the simulated VCI, in one process over the program's own
// objects: the controller, its shared ComChannel and SerialPortManager, the connection check run
// by a timer as the main window runs it, the settings page's DoIP switch, the firmware page and
// the cloud client against the fake cloud. For the whole run, in an order drawn from a seed:
//   - the VCI leaves and comes back on the pty (its USB adapter listed in a fake sysfs tree) or
//     over TCP behind the WiFi access point, and the two links take turns; each return is a VCI
//     with a serial number of its own, so a screen that kept stale data shows it;
//   - single replies are lost, split into small pieces, preceded by noise, sent with a wrong
//     checksum or late, and the TCP link is dropped under a request;
//   - windows open and close (the controller sleeps and wakes), DoIP is switched through the
//     settings page, a small image is flashed through the firmware page;
//   - the fake cloud fails (errors, silence) and recovers.
// Checks: no crash; the simulated VCI never receives a new request while it still owes a reply
// (its own check) nor while the controller sleeps; the serial number, type, version and state in
// the shared record match the VCI within a few polls after each step; resident memory, open
// files, threads and the box-log folder stay flat; the file log's growth per hour is printed.
//
//   PELKO_APP_SOAK_SECONDS  length of the run (default 60; an hour by hand: 3600)
//   PELKO_APP_SOAK_SEED     the seed of the plan (default 1)
//   PELKO_APP_SOAK_MAX_GROWTH_KIB  resident memory growth allowed after the warm-up
//   PELKO_APP_SOAK_DEBUG    1: the program's debug lines too
#include <gtest/gtest.h>

#include <dirent.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apptest.h"
#include "cloud/getresourfile.h"
#include "cloud/updatefirmware.h"
#include "cloudtest.h"
#include "cmdsim.h"
#include "deviceinfo_state.h"
#include "core/apppaths.h"
#include "shell/deviceinfo.h"
#include "core/globals.h"
#include "shell/settings.h"
#include "core/signalmediator.h"
#include "vcilinks.h"

using apptest::spin;
using apptest::waitFor;

namespace {

const QString kApi = QString::fromLatin1(fakecloud::kPrefix);

long envLong(const char *name, long fallback) {
  const QByteArray v = qgetenv(name);
  bool ok = false;
  const long n = v.toLong(&ok);
  return ok ? n : fallback;
}

long statusKib(const char *key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(want, 0) == 0) return std::atol(line.c_str() + want.size());
  return -1;
}

int openFiles() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the folder's own descriptor
}

// Files and bytes under a folder, recursively.
struct FolderUse {
  int files = 0;
  qint64 bytes = 0;
};
FolderUse folderUse(const QString &dir) {
  FolderUse u;
  QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    ++u.files;
    u.bytes += it.fileInfo().size();
  }
  return u;
}

struct Figures {
  long rssKib = 0;
  int fds = 0;
  long threads = 0;
  FolderUse boxLog, fileLog, frameLog;
};

Figures measure() {
  Figures f;
  f.rssKib = statusKib("VmRSS");
  f.fds = openFiles();
  f.threads = statusKib("Threads");
  f.boxLog = folderUse(AppPaths::logzipDir());
  f.fileLog = folderUse(AppPaths::appLogDir());
  f.frameLog = folderUse(AppPaths::frameLogDir());
  return f;
}

enum class Link { None, Pty, Tcp };
const char *linkName(Link l) { return l == Link::Pty ? "pty" : l == Link::Tcp ? "tcp" : "none"; }

// A firmware image of a few frames (the last one short).
QByteArray smallImage() {
  QByteArray b(2 * 1024 + 100, '\0');
  for (int i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + 3);
  return b;
}

class ControllerSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloudFixture.ok);
    deviceinfo_state::reset(0);
    globals().doip_allowed = true;
    fwFile = AppPaths::firmwareDir("mvci_r6") + "/mvcir6-v3.0.bin";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(fwFile).absolutePath()));
    QFile f(fwFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(smallImage());
  }

  void TearDown() override {
    links.scanTimer.stop();
    settings.reset();
    dev.reset();
    links.release();
    unplug();
  }

  Globals &g = globals();

  // A VCI of a new serial number on the given link.
  void plug(Link l) {
    ++generation;
    cmdsim::CmdConfig cfg;
    sn = QStringLiteral("PK26%1").arg(generation, 8, 10, QLatin1Char('0'));
    cfg.serialNumber = sn.toStdString();
    cfg.deviceType = 0x06;                          // "VCI-6": firmware from the R6 folder
    cfg.version = {0x05, 0x00, 0x02, 0x00};         // "2.5"
    cfg.newImageVersion = {0x00, 0x00, 0x03, 0x00}; // "3.0" once flashed
    cfg.recordLimit = 4000;
    version = QStringLiteral("2.5");
    sim = std::make_unique<cmdsim::CmdSim>(cfg);
    if (l == Link::Pty)
      ASSERT_FALSE(links.plugSerial(*sim).isEmpty());
    else
      ASSERT_TRUE(links.plugWifi(*sim));
    link = l;
    ++tally.returns;
  }

  // The VCI goes: its adapter or access point vanishes, then the VCI hangs up.
  void unplug() {
    links.unplugSerial();
    links.console.answer("ipconfig /all", 1, QByteArray("\r\nWindows IP Configuration\r\n"));
    collectAnomalies();
    sim.reset();
    link = Link::None;
  }

  // The VCI, still on its link, is reached on the other one too; then the first one goes: its
  // USB adapter is pulled (the pty hangs up), or its access point vanishes. Same VCI throughout.
  void switchInPlace() {
    namespace fs = std::filesystem;
    const fs::path root = links.sysfs.path();
    if (link == Link::Pty) {
      ASSERT_TRUE(links.plugWifi(*sim));
      spin(timings.poll * 2);
      fs::remove_all(root / "class/tty");
      fs::remove_all(root / "devices");
      sim->DropLinks();  // the pty, and the TCP connection with it (the program reconnects)
      link = Link::Tcp;
    } else {
      ASSERT_FALSE(links.plugSerial(*sim).isEmpty());
      spin(timings.poll * 2);
      fs::remove_all(root / "class/net");
      links.console.answer("ipconfig /all", 1, QByteArray("\r\nWindows IP Configuration\r\n"));
      link = Link::Pty;
    }
    ++tally.switches;
  }

  void collectAnomalies() {
    if (!sim) return;
    for (const std::string &a : sim->Status().anomalies) {
      ADD_FAILURE() << "VCI " << sn.toStdString() << " on " << linkName(link) << ": " << a;
      if (++tally.anomalies > 20) GTEST_FAIL() << "too many anomalies";
    }
  }

  bool shownMatches() const {
    return g.connect_flag == 1 && g.vci_SN == sn && g.vci_type == QLatin1String("VCI-6") && g.current_ver == version;
  }

  // The shared record shows the VCI as it is within a few polls (a poll whose replies are lost
  // costs up to the channel's resends), and keeps showing it.
  void expectShown(const char *after) {
    const int bound = timings.poll * 6 + cmdsim::Ms(ComChannel::kReplyWaitMs).count() * ComChannel::kSendAttempts * 2;
    if (link == Link::None) {
      EXPECT_TRUE(waitFor([&] { return g.connect_flag == 2; }, bound + timings.checkPort * 4))
          << "after " << after << ": still shown connected, flag " << g.connect_flag.load();
      return;
    }
    QElapsedTimer t;
    t.start();
    const bool ok = waitFor([&] { return shownMatches(); }, bound);
    tally.worstMatchMs = std::max<qint64>(tally.worstMatchMs, t.elapsed());
    EXPECT_TRUE(ok) << "after " << after << " on " << linkName(link) << ": " << shownState();
    if (!ok) return;
    spin(timings.poll * 2);
    EXPECT_TRUE(shownMatches()) << "after " << after << " on " << linkName(link) << ", matched, then " << shownState();
  }

  std::string shownState() const {
    return QStringLiteral("shown %1 %2 %3 flag %4 (port %5 \"%6\", wifi %7, poll failed %8, polling %9), the VCI is %10 %11")
        .arg(g.vci_SN, g.vci_type, g.current_ver)
        .arg(g.connect_flag.load())
        .arg(g.port_connect_flag.load())
        .arg(g.port_name)
        .arg(g.wifi_connect_flag.load())
        .arg(dev->lastPollFailed())
        .arg(dev->polling())
        .arg(sn, version)
        .toStdString();
  }

  // A window of the program comes and goes: nothing reaches the VCI while the controller sleeps.
  void windowOpenClose(int ms) {
    emit SignalMediator::instance().widgetopensign();
    ASSERT_TRUE(waitFor([&] { return !dev->polling() && !dev->exchangeRunning(); }, 8000));
    if (sim) sim->ClearRecords();
    spin(ms);
    if (sim) {
      EXPECT_EQ(sim->Records().size(), 0u) << "requests reached the VCI while the controller slept";
    }
    emit SignalMediator::instance().widgetclosesign();
    ++tally.windows;
  }

  // One reply of the poll's commands goes wrong once.
  void replyFault(std::mt19937 &rng) {
    static const uint16_t codes[] = {cmdsim::kVersion, cmdsim::kSerialNumber, cmdsim::kDeviceCode, cmdsim::kVoltage};
    const uint16_t code = codes[rng() % 4];
    cmdsim::CmdAction a;
    switch (rng() % (link == Link::Tcp ? 6 : 5)) {
      case 0: a = cmdsim::CmdAction::Silent(); break;
      case 1: a = cmdsim::CmdAction::Default().Chunks(1 + rng() % 7, cmdsim::Ms(rng() % 4)); break;
      case 2: a = cmdsim::CmdAction::Default().Garbage({0x00, 0xAA, 0x13, 0x55}); break;
      case 3: a = cmdsim::CmdAction::Default().BadChecksum(); break;
      case 4: a = cmdsim::CmdAction::Default().Delay(cmdsim::Ms(100 + rng() % 600)); break;
      default: a = cmdsim::CmdAction::DropLink(); break;
    }
    sim->Script(code, a.Times(1 + static_cast<int>(rng() % 2)));
    ++tally.faults;
  }

  // The VCI answers nothing for a while: once a poll and its reconnects have failed, the screens
  // show it lost (a controller that fell asleep first reads nothing and shows what it last read);
  // then it answers again.
  void silence(int ms) {
    for (uint16_t code : {cmdsim::kVersion, cmdsim::kSerialNumber, cmdsim::kDeviceCode, cmdsim::kVoltage})
      sim->Script(code, cmdsim::CmdAction::Silent());
    emit SignalMediator::instance().state_reflash();
    spin(ms);
    const int bound = (timings.poll + ComChannel::kReplyWaitMs * ComChannel::kSendAttempts * 4) * 2;
    EXPECT_TRUE(waitFor([&] { return dev->lastPollFailed() || !dev->polling(); }, bound)) << "a silent VCI polled on";
    if (dev->lastPollFailed()) {
      EXPECT_TRUE(waitFor([&] { return g.connect_flag == 2; }, timings.checkPort * 4))
          << "a silent VCI still shown connected";
    }
    sim->ClearScript();
    ++tally.silences;
  }

  // The settings page's DoIP switch: every click ends in an answer.
  void doipClick() {
    if (!settings) settings = std::make_unique<Settings>();
    QSignalSpy ok(settings.get(), &Settings::sendSuccess);
    QSignalSpy err(settings.get(), &Settings::sendError);
    QSignalSpy closed(settings.get(), &Settings::doipClose);
    QSignalSpy wire(settings.get(), &Settings::wireConnect);
    settings->on_doippushButton_clicked();
    EXPECT_GT(ok.size() + err.size() + closed.size() + wire.size(), 0) << "a DoIP click without an answer";
    ++tally.doip;
  }

  // A small image flashed through the firmware page while its window is open.
  void flash() {
    emit SignalMediator::instance().widgetopensign();
    ASSERT_TRUE(waitFor([&] { return !dev->polling() && !dev->exchangeRunning(); }, 8000));
    UpdatefirmwareTimings t;
    t.finish = 50;
    t.notes = 50;
    t.confirmWait = 100;
    Updatefirmware page(nullptr, t);
    QSignalSpy success(&page, &Updatefirmware::updatesuccess);
    QSignalSpy fail(&page, &Updatefirmware::updatefail);
    QSignalSpy same(&page, &Updatefirmware::sameversion);
    page.update_init();
    const QString file = page.getFilePathForIndex(0);
    EXPECT_EQ(file, QFileInfo(fwFile).absoluteFilePath());
    page.on_pushButton_update_clicked(file, "3.0");
    EXPECT_TRUE(waitFor([&] { return success.size() + fail.size() + same.size() > 0; }, 20000)) << "a flash without an end";
    // A VCI that runs the image already is told so; any other takes it.
    const bool had = version == QLatin1String("3.0");
    EXPECT_EQ(had ? same.size() : success.size(), 1)
        << "flash on " << linkName(link) << ": success " << success.size() << " fail " << fail.size() << " same "
        << same.size();
    if (success.size() == 1) version = QStringLiteral("3.0");
    page.update_close();
    emit SignalMediator::instance().widgetclosesign();
    ++tally.flashes;
  }

  // The cloud answers errors or nothing for a while, then recovers; the controller asks again.
  void cloudOutage(std::mt19937 &rng, int ms) {
    fakecloud::Route r;
    if (rng() % 2) {
      r.status = 503;
      r.body = "busy";
    } else {
      r.neverAnswer = true;
    }
    cloudFixture.cloud.setRoute("POST", kApi + "*", r);
    emit SignalMediator::instance().network_reget();
    spin(ms);
    cloudFixture.cloud.clearRoutes();
    emit SignalMediator::instance().network_reget();
    ++tally.cloudOutages;
  }

  struct Tally {
    int returns = 0, switches = 0, faults = 0, silences = 0, windows = 0, doip = 0, flashes = 0, cloudOutages = 0, anomalies = 0;
    qint64 worstMatchMs = 0;
  } tally;

  cloudtest::CloudFixture cloudFixture;
  VciLinks links{QByteArray("\r\nActive Connections\r\n\r\n")};
  Deviceinfo::Timings timings;
  std::unique_ptr<cmdsim::CmdSim> sim;
  std::unique_ptr<Deviceinfo> dev;
  std::unique_ptr<Settings> settings;
  QString sn, version, fwFile;
  Link link = Link::None;
  int generation = 0;
};

void print(const char *label, double hours, const Figures &f) {
  std::printf("  %-8s %6.3f h  RSS %6ld KiB  files %3d  threads %3ld  box logs %d (%lld B)  file log %lld B"
              "  frame logs %d (%lld B)\n",
              label, hours, f.rssKib, f.fds, f.threads, f.boxLog.files, static_cast<long long>(f.boxLog.bytes),
              static_cast<long long>(f.fileLog.bytes), f.frameLog.files, static_cast<long long>(f.frameLog.bytes));
  std::fflush(stdout);
}

}  // namespace

TEST_F(ControllerSoak, LinksFaultsWindowsDoipFlashAndCloudOutagesOverTheRun) {
  const long seconds = envLong("PELKO_APP_SOAK_SECONDS", 60);
  const long seed = envLong("PELKO_APP_SOAK_SEED", 1);
  const long maxGrowthKib = envLong("PELKO_APP_SOAK_MAX_GROWTH_KIB", 16384);
  std::mt19937 rng(static_cast<uint32_t>(seed));
  // The program's debug lines would bury the figures over a long run; warnings stay.
  // PELKO_APP_SOAK_DEBUG=1 keeps them.
  static QtMessageHandler previous = nullptr;
  const bool quiet = !envLong("PELKO_APP_SOAK_DEBUG", 0);
  if (quiet) previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &ctx, const QString &msg) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    if (previous)
      previous(type, ctx, msg);
    else
      std::fprintf(stderr, "%s\n", qPrintable(msg));
  });
  std::printf("controller soak: %ld s, seed %ld\n", seconds, seed);

  // The program's timings a quarter as long; a wake lasts long enough for a few polls.
  timings = Deviceinfo::Timings().scaled(4);
  timings.sleepDefault = 4000;
  plug(Link::Pty);
  links.checkNow();
  dev = std::make_unique<Deviceinfo>(DeviceinfoSeams(), timings);
  links.scanTimer.start();
  ASSERT_TRUE(waitFor([&] { return shownMatches() && dev->connectedCount() > 1; }, 15000));

  QElapsedTimer clock;
  clock.start();
  const qint64 runMs = seconds * 1000;
  const qint64 warmMs = std::min<qint64>(runMs / 5, 120000);
  Figures start = measure(), warm{};
  int warmFds = start.fds;
  long warmThreads = start.threads;
  std::vector<int> lastFds;
  std::vector<long> lastThreads;
  bool warmed = false;
  print("start", 0, start);
  qint64 nextReport = std::max<qint64>(runMs / 10, 10000);
  const qint64 reportEvery = nextReport;

  int step = 0;
  while (clock.elapsed() < runMs && !HasFatalFailure() && tally.anomalies <= 20) {
    ++step;
    const unsigned pick = rng() % 100;
    const char *what = "";
    if (pick < 12) {  // the VCI leaves and comes back on the same link, or on the other
      const Link next = link == Link::None ? (rng() % 2 ? Link::Pty : Link::Tcp)
                                           : (rng() % 3 == 0 ? (link == Link::Pty ? Link::Tcp : Link::Pty) : link);
      if (link != Link::None && next != link) ++tally.switches;
      if (link != Link::None) {
        unplug();
        expectShown("the VCI left");
      }
      plug(next);
      what = "the VCI came back";
    } else if (pick < 18) {
      if (link == Link::None) continue;
      switchInPlace();
      what = "a switch of links";
    } else if (pick < 22) {  // the VCI stays away for a while
      if (link == Link::None) {
        plug(rng() % 2 ? Link::Pty : Link::Tcp);
        what = "the VCI came back";
      } else {
        unplug();
        what = "the VCI left";
      }
    } else if (pick < 50) {
      if (link == Link::None) continue;
      replyFault(rng);
      what = "a bad reply";
    } else if (pick < 68) {
      windowOpenClose(200 + static_cast<int>(rng() % 1500));
      what = "a window";
    } else if (pick < 78) {
      if (link == Link::None) continue;
      doipClick();
      what = "a DoIP click";
    } else if (pick < 83) {
      if (link == Link::None) continue;
      flash();
      what = "a flash";
    } else if (pick < 86) {
      if (link == Link::None) continue;
      silence(1000 + static_cast<int>(rng() % 3000));
      what = "a silent VCI";
    } else if (pick < 92) {
      cloudOutage(rng, 500 + static_cast<int>(rng() % 4000));
      what = "a cloud outage";
    } else {
      spin(static_cast<int>(rng() % 3000));  // silence: the controller on its own
      what = "a quiet spell";
    }
    // The screens' refresh wakes the controller, as the main window's does.
    emit SignalMediator::instance().state_reflash();
    expectShown(what);
    collectAnomalies();
    if (sim) sim->ClearRecords();
    cloudFixture.cloud.clearRequests();
    // Open files and threads come and go with the links and the cloud's connections: the most
    // seen up to the warm-up's end is the bound; the least of the last few steps is the end.
    const Figures now = measure();
    if (!warmed) {
      warmFds = std::max(warmFds, now.fds);
      warmThreads = std::max(warmThreads, now.threads);
    }
    lastFds.push_back(now.fds);
    lastThreads.push_back(now.threads);
    if (lastFds.size() > 5) {
      lastFds.erase(lastFds.begin());
      lastThreads.erase(lastThreads.begin());
    }

    if (!warmed && clock.elapsed() >= warmMs) {
      warmed = true;
      warm = measure();
      print("warm", clock.elapsed() / 3.6e6, warm);
    }
    if (clock.elapsed() >= nextReport) {
      nextReport += reportEvery;
      print("", clock.elapsed() / 3.6e6, measure());
    }
  }
  const double hours = clock.elapsed() / 3.6e6;
  const Figures end = measure();
  print("end", hours, end);
  std::printf("  %d steps: %d returns (%d link switches), %d bad replies, %d windows, %d DoIP clicks, %d flashes, "
              "%d silences, %d cloud outages; slowest match %lld ms\n",
              step, tally.returns, tally.switches, tally.faults, tally.windows, tally.doip, tally.flashes,
              tally.silences, tally.cloudOutages, static_cast<long long>(tally.worstMatchMs));
  std::printf("  file log: %lld bytes, %.0f bytes per hour; frame logs: %.0f bytes per hour\n",
              static_cast<long long>(end.fileLog.bytes), (end.fileLog.bytes - start.fileLog.bytes) / hours,
              (end.frameLog.bytes - start.frameLog.bytes) / hours);
  std::fflush(stdout);

  if (quiet) qInstallMessageHandler(previous);
  ASSERT_TRUE(warmed) << "the run ended before its warm-up";
  EXPECT_LE(end.rssKib - warm.rssKib, maxGrowthKib) << "resident memory grew";
  ASSERT_FALSE(lastFds.empty());
  EXPECT_LE(*std::min_element(lastFds.begin(), lastFds.end()), warmFds + 2) << "open files grew";
  EXPECT_LE(*std::min_element(lastThreads.begin(), lastThreads.end()), warmThreads + 2) << "threads grew";
  EXPECT_LE(end.boxLog.files, std::max(warm.boxLog.files, 2)) << "box-log archives pile up";
}
