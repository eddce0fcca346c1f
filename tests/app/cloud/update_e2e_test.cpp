// Updates end to end in one process, over the program's own objects: the device controller and
// the firmware page on the shared ComChannel and SerialPortManager, talking to the simulated VCI
// (on TCP loopback for the WiFi link, or on a pty found through a fake sysfs tree), and the
// cloud client talking to the fake cloud over HTTPS. What the cloud offers is fetched, then the
// firmware is flashed into the simulated VCI and confirmed, the driver is installed into the
// data root, and the application package is unpacked and its program handed to the recording
// launcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include "apptest.h"
#include "cloud/getresourfile.h"
#include "cloud/updatefirmware.h"
#include "cloudtest.h"
#include "cmdsim.h"
#include "deviceinfo_state.h"
#include "core/apppaths.h"
#include "appplatform/launcher.h"
#include "shell/deviceinfo.h"
#include "core/globals.h"
#include "shell/settings.h"
#include "core/signalmediator.h"
#include "vcilinks.h"

using apptest::spin;
using apptest::waitFor;
using cloudtest::readAll;

namespace {

const QString kApi = QString::fromLatin1(fakecloud::kPrefix);
const uint32_t kFlashBase = 0x10020000;
const char *kNewDriverVersion = "9.8.7.6";  // the version record of NEW_DRIVER_LIB

// A firmware image that is not a whole number of 1024-byte frames, so that the last frame goes
// out padded.
QByteArray firmwareImage() {
  QByteArray b(10 * 1024 + 300, '\0');
  uint32_t x = 0x2545F491;
  for (char &c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return b;
}

enum class Link { Tcp, Pty };

class UpdateE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloudFixture.ok);
    cloudtest::authorize(cloud());
    deviceinfo_state::reset(0);
    offerEverything();
  }

  void TearDown() override {
    links.scanTimer.stop();
    page.reset();
    settings.reset();
    dev.reset();
    Launcher::setCurrent(nullptr);
    links.release();
    if (sim) {
      const cmdsim::CmdStatus st = sim->Status();
      EXPECT_TRUE(st.anomalies.empty()) << st.anomalies.front();
    }
    sim.reset();
  }

  fakecloud::FakeCloud &cloud() { return cloudFixture.cloud; }

  // The cloud offers firmware 2.0 for VCI-R6, the driver of NEW_DRIVER_LIB and a package.
  void offerEverything() {
    const QString base = cloud().baseUrl();
    cloud().addFile("/fw/r6-2.0.bin", image);
    cloud().setRoute("POST", kApi + "dev/mvci",
                     cloudtest::answer(200, fakecloud::FakeCloud::envelope(0, QString(R"({"MVCIR6_VCI":[
        {"ver":"2.0","VciType":"V6","url":"%1/fw/r6-2.0.bin","time":"2026-11-02 10:00:00","notes":"faster start"}]})")
                                                                                    .arg(base)
                                                                                    .toUtf8())));
    cloud().addFile("/drv/pelko.so", readAll(NEW_DRIVER_LIB));
    cloud().setRoute("POST", kApi + "dev/dll",
                     cloudtest::answer(200, fakecloud::FakeCloud::envelope(0, QString(R"([
        {"ver":"%2","url":"%1/drv/pelko.so","time":"2026-11-03 11:00:00","notes":"CAN FD fixes"}])")
                                                                                    .arg(base, kNewDriverVersion)
                                                                                    .toUtf8())));
    cloud().addFile("/apps/toolbox.zip", package);
    cloud().setRoute("POST", kApi + "pcapp/getLatest",
                     cloudtest::answer(200, fakecloud::FakeCloud::envelope(
                                                0, QString(R"({"Version":"9.9.9","Name":"toolbox.zip","Url":"%1/apps/"})")
                                                       .arg(base)
                                                       .toUtf8())));
  }

  // An R6 VCI (type byte 6) at version 1.9; a flashed image starts as 2.0.
  static cmdsim::CmdConfig vciConfig() {
    cmdsim::CmdConfig cfg;
    cfg.deviceType = 0x06;
    cfg.version = {0x09, 0x00, 0x01, 0x00};
    cfg.newImageVersion = {0x00, 0x00, 0x02, 0x00};
    return cfg;
  }

  void plug(Link link) {
    sim = std::make_unique<cmdsim::CmdSim>(vciConfig());
    if (link == Link::Pty)
      ASSERT_FALSE(links.plugSerial(*sim).isEmpty());
    else
      ASSERT_TRUE(links.plugWifi(*sim));
  }

  // The controller with its cloud queries answered; no sleep within the test.
  void start() {
    Deviceinfo::Timings t = Deviceinfo::Timings().scaled(4);
    t.sleepDefault = t.sleepSetup = t.sleepSetupFirst = 120000;
    links.checkNow();
    dev = std::make_unique<Deviceinfo>(DeviceinfoSeams(), t);
    links.scanTimer.start();
    ASSERT_TRUE(waitFor([&] { return globals().connect_flag == 1 && dev->connectedCount() > 1; }, 10000));
    ASSERT_TRUE(waitFor([&] { return cloud().count("GET", "/drv/") == 1 && !globals().app_url.isEmpty(); }, 10000));
    ASSERT_EQ(globals().current_ver, "1.9");
  }

  void openPage() {
    UpdatefirmwareTimings t;
    t.finish = 50;
    t.notes = 50;
    t.confirmWait = 100;
    page = std::make_unique<Updatefirmware>(nullptr, t);
  }

  const QByteArray image = firmwareImage();
  const QByteArray program = QByteArray("#!/bin/sh\necho the new toolbox\n");
  const QByteArray package = cloudtest::zipOf({{"PK-J2534_ToolBox", program}, {"notes.txt", "what is new"}});
  cloudtest::CloudFixture cloudFixture{true};
  VciLinks links{QByteArray("\r\nActive Connections\r\n\r\n")};
  std::unique_ptr<cmdsim::CmdSim> sim;
  std::unique_ptr<Deviceinfo> dev;
  std::unique_ptr<Updatefirmware> page;
  std::unique_ptr<Settings> settings;
};

// One flash: the link, and whether the VCI still calls itself in its boot loader when first asked
// after the restart (the page then reconnects; on the serial link it reopens the port).
struct Flash {
  const char *name;
  Link link;
  bool lateStart;
};
void PrintTo(const Flash &f, std::ostream *os) { *os << f.name; }

class FirmwareE2e : public UpdateE2e, public ::testing::WithParamInterface<Flash> {};

}  // namespace

// The firmware the cloud offers is fetched by the controller's client, listed by the page and
// flashed into the VCI over either link; the VCI restarts with it, the page says so once and
// the controller's poll, resumed while the flash owned the link, reads the new version.
TEST_P(FirmwareE2e, OfferedFirmwareIsFlashedConfirmedOnceAndThePollReadsItAfterwards) {
  plug(GetParam().link);
  if (GetParam().lateStart) {
    // The mode query of the jump to the boot loader as usual, then that of the restart.
    sim->Script(cmdsim::kQueryMode, cmdsim::CmdAction::Default().Times(1));
    sim->Script(cmdsim::kQueryMode, cmdsim::CmdAction::Reply({0x00}).Times(1));
  }
  start();
  Globals &g = globals();
  const QString dir = AppPaths::firmwareDir("mvci_r6");
  const QString file = dir + "/mvcir6-v2.0.bin";
  // The VCI reads as "VCI-6": the controller's own query fetches the offer into the R6 folder.
  EXPECT_EQ(g.vci_type, "VCI-6");
  ASSERT_TRUE(waitFor([&] { return readAll(file) == image; }, 10000));

  // The Upgrade Center opens: the controller pauses.
  emit SignalMediator::instance().widgetopensign();
  ASSERT_TRUE(waitFor([&] { return !dev->polling() && !dev->exchangeRunning(); }));
  EXPECT_TRUE(g.update_point);
  EXPECT_EQ(g.update_flag_ver, "2.0");

  openPage();
  QSignalSpy success(page.get(), &Updatefirmware::updatesuccess);
  QSignalSpy fail(page.get(), &Updatefirmware::updatefail);
  QSignalSpy same(page.get(), &Updatefirmware::sameversion);
  QSignalSpy hide(page.get(), &Updatefirmware::hideWidget);
  QList<int> progress;
  QObject::connect(page.get(), &Updatefirmware::updateProgress, [&](int p) { progress << p; });
  page->update_init();
  EXPECT_EQ(page->curver(), "1.9");
  ASSERT_EQ(page->getVersionPairs().size(), 1);
  EXPECT_EQ(page->getVersionPairs()[0].toMap().value("version"), "2.0");
  ASSERT_EQ(page->getFilePathForIndex(0), QFileInfo(file).absoluteFilePath());
  page->get_verinfo("2.0");
  ASSERT_TRUE(waitFor([&] { return page->verinfo().contains("faster start"); }));

  // The main window refreshes while the first frames wait for their replies: the controller
  // resumes its poll, which must leave the link to the flash until it ends.
  // So does a click on the settings page's DoIP switch, which must not reach the VCI either.
  g.doip_allowed = true;
  settings = std::make_unique<Settings>();
  QSignalSpy refused(settings.get(), &Settings::sendError);
  bool refreshed = false;
  QObject::connect(page.get(), &Updatefirmware::updateProgress, [&](int p) {
    if (p > 0 && !refreshed) {
      refreshed = true;
      QTimer::singleShot(0, [&] {
        EXPECT_FALSE(read_allinfo_enabled);  // the flash still owns the link
        emit SignalMediator::instance().state_reflash();
        settings->on_doippushButton_clicked();
      });
    }
  });
  sim->ClearRecords();
  apptest::DebugCapture debug;
  page->on_pushButton_update_clicked(page->getFilePathForIndex(0), "2.0");
  ASSERT_TRUE(waitFor([&] { return success.size() + fail.size() + same.size() > 0; }, 15000));
  const size_t voltageReads = sim->RecordCount(cmdsim::kVoltage);
  spin(300);  // a few confirmation waits: nothing more is said
  EXPECT_EQ(success.size(), 1);
  EXPECT_EQ(fail.size(), 0);
  EXPECT_EQ(same.size(), 0);
  EXPECT_GE(hide.size(), 2);  // the window's start and the flash's end
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(refused.size(), GetParam().link == Link::Pty ? 1 : 0);  // over WiFi it asks for the cable
  EXPECT_EQ(sim->RecordCount(cmdsim::kDoipConnect) + sim->RecordCount(cmdsim::kDoipChange), 0u);
  // Confirmed through the reconnect only when the first jump back to the application failed.
  EXPECT_EQ(debug.has("Restart successfully---------------"), GetParam().lateStart);
  EXPECT_TRUE(read_allinfo_enabled);
  EXPECT_FALSE(page->flashing());

  // The image is the file, padded with 0xFF to whole frames, at the firmware's address.
  uint32_t base = 0;
  const cmdsim::Bytes flashed = sim->FlashImage(&base);
  EXPECT_EQ(base, kFlashBase);
  ASSERT_EQ(flashed.size(), 11u * 1024u);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(flashed.data()), image.size()), image);
  EXPECT_TRUE(std::all_of(flashed.begin() + image.size(), flashed.end(), [](uint8_t b) { return b == 0xFF; }));
  // Into the boot loader before the first block, back to the application after the last.
  const std::vector<cmdsim::CmdRecord> records = sim->Records();
  auto first = [&](uint16_t code) {
    return std::find_if(records.begin(), records.end(), [&](const cmdsim::CmdRecord &r) { return r.code == code; });
  };
  auto lastBlock = std::find_if(records.rbegin(), records.rend(),
                                [](const cmdsim::CmdRecord &r) { return r.code == cmdsim::kFirmwareBlock; });
  ASSERT_NE(first(cmdsim::kJumpToBoot), records.end());
  ASSERT_NE(lastBlock, records.rend());
  EXPECT_LT(first(cmdsim::kJumpToBoot), first(cmdsim::kFirmwareBlock));
  EXPECT_LT(lastBlock.base() - 1, first(cmdsim::kEnterApp));
  EXPECT_FALSE(sim->Status().inBootLoader);
  EXPECT_EQ(sim->Status().version, (cmdsim::Bytes{0x00, 0x00, 0x02, 0x00}));
  ASSERT_FALSE(progress.isEmpty());
  EXPECT_EQ(progress.first(), 0);
  EXPECT_EQ(progress.last(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  // The page and the shared record show the new version; the offer is taken.
  EXPECT_EQ(g.current_ver, "2.0");
  EXPECT_EQ(page->curver(), "2.0");
  EXPECT_FALSE(g.update_point);
  EXPECT_EQ(readAll(file), image);  // the file the flash read is intact

  // The controller's poll goes on by itself and reads the VCI as it is now.
  ASSERT_TRUE(waitFor([&] { return sim->RecordCount(cmdsim::kVoltage) > voltageReads + 1; }, 10000));
  EXPECT_TRUE(dev->polling());
  EXPECT_EQ(dev->devVersion(), "2.0");
  EXPECT_EQ(g.current_ver, "2.0");
  EXPECT_EQ(g.connect_flag.load(), 1);
  EXPECT_EQ(success.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Links, FirmwareE2e,
                         ::testing::Values(Flash{"Tcp", Link::Tcp, false}, Flash{"Pty", Link::Pty, false},
                                           Flash{"PtyReopened", Link::Pty, true}),
                         [](const ::testing::TestParamInfo<Flash> &i) { return std::string(i.param.name); });

// The driver the cloud offers is fetched by the controller's query and installed by the page
// beside the drivers' ini; the application package the same query offers is fetched by the
// settings page over HTTPS into a fresh private folder, unpacked, and its program handed to the
// launcher.
TEST_F(UpdateE2e, OfferedDriverIsInstalledAndThePackagesProgramIsHandedToTheLauncher) {
  const QString installed = AppPaths::installedDriver();
  const QByteArray ini = "[api_j2534]\nlog_enable=1\n";
  ASSERT_TRUE(QDir().mkpath(AppPaths::appsDir()));
  QFile::remove(installed);
  ASSERT_TRUE(QFile::copy(PELKO_J2534_LIB, installed));
  {
    QFile f(AppPaths::driverIni());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(ini);
  }
  const QString oldVersion = QString(PELKO_PROJECT_VERSION) + ".0";
  const QByteArray newDriver = readAll(NEW_DRIVER_LIB);
  ASSERT_EQ(GetResourFile::getDllFileVersion(NEW_DRIVER_LIB), kNewDriverVersion);

  plug(Link::Tcp);
  start();
  Globals &g = globals();
  const QString fetched = AppPaths::dllDir() + "/Pelko J2534.so";
  ASSERT_TRUE(waitFor([&] { return readAll(fetched) == newDriver; }, 10000));
  EXPECT_EQ(g.dll_latest_ver, kNewDriverVersion);
  EXPECT_EQ(g.dll_installed_ver, oldVersion);

  openPage();
  QSignalSpy success(page.get(), &Updatefirmware::updatesuccess);
  QSignalSpy fail(page.get(), &Updatefirmware::updatefail);
  page->update_init();
  EXPECT_EQ(page->curdllver(), oldVersion);
  EXPECT_EQ(page->newdllver(), kNewDriverVersion);
  ASSERT_TRUE(waitFor([&] { return page->dllverinfo().contains("CAN FD fixes"); }));
  page->on_dll_update_clicked();
  EXPECT_EQ(success.size(), 1);
  EXPECT_EQ(fail.size(), 0);
  EXPECT_EQ(readAll(installed), newDriver);
  EXPECT_EQ(GetResourFile::getDllFileVersion(installed), kNewDriverVersion);
  EXPECT_EQ(g.dll_installed_ver, kNewDriverVersion);
  EXPECT_EQ(page->curdllver(), kNewDriverVersion);
  EXPECT_EQ(readAll(AppPaths::driverIni()), ini);
  EXPECT_EQ(QDir(AppPaths::appsDir()).entryList(QDir::Files, QDir::Name),
            QStringList({"Pelko J2534.ini", "Pelko J2534.so"}));
  // Offered and installed are one version now.
  page->on_dll_update_clicked();
  EXPECT_EQ(success.size(), 1);

  // The package, fetched where the controller's query pointed.
  EXPECT_EQ(g.app_latest_ver, "9.9.9");
  EXPECT_EQ(g.app_url, cloud().baseUrl() + "/apps/toolbox.zip");
  ASSERT_TRUE(g.app_url.startsWith("https://"));
  RecordingLauncher launcher;
  Launcher::setCurrent(&launcher);
  settings = std::make_unique<Settings>();
  settings->get_exefile();
  ASSERT_TRUE(waitFor([&] { return launcher.quits > 0; }, 10000));
  const QString folder = GetResourFile::updateFolder();
  ASSERT_TRUE(folder.startsWith(AppPaths::updateDir() + "/"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(launcher.started, QStringList{folder + "/PK-J2534_ToolBox"});
  EXPECT_EQ(launcher.quits, 1);
  EXPECT_EQ(readAll(folder + "/PK-J2534_ToolBox"), program);
  EXPECT_EQ(cloud().count("GET", "/apps/toolbox.zip"), 1);
}

// The Upgrade Center lists the R6 VCI's firmware; another VCI, an R7, then answers at the same
// address. "Upgrade" with the R6 file sends the R7 no jump and no block: the window is told and
// the list is built for the R7 from its own folder. The R7's own file is then flashed into it.
TEST_F(UpdateE2e, TheListsImageGoesOnlyToItsVciNotToAnotherInItsPlace) {
  plug(Link::Tcp);
  start();
  Globals &g = globals();
  const QString r6 = AppPaths::firmwareDir("mvci_r6") + "/mvcir6-v2.0.bin";
  ASSERT_TRUE(waitFor([&] { return readAll(r6) == image; }, 10000));
  const QString r7 = AppPaths::firmwareDir("mvci_r7") + "/mvcir7-v3.0.bin";
  ASSERT_TRUE(QDir().mkpath(QFileInfo(r7).absolutePath()));
  {
    QFile f(r7);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(image.left(3000));
  }

  emit SignalMediator::instance().widgetopensign();
  ASSERT_TRUE(waitFor([&] { return !dev->polling() && !dev->exchangeRunning(); }));
  openPage();
  page->update_init();
  ASSERT_EQ(page->getVersionPairs().size(), 1);
  ASSERT_EQ(page->getFilePathForIndex(0), QFileInfo(r6).absoluteFilePath());

  const quint16 port = ComChannel::instance().vciPort();
  sim.reset();
  cmdsim::CmdConfig r7vci;
  r7vci.serialNumber = "PK2307000099";
  r7vci.deviceType = 0x07;
  r7vci.version = {0x01, 0x00, 0x03, 0x00};
  r7vci.newImageVersion = {0x00, 0x00, 0x03, 0x00};
  sim = std::make_unique<cmdsim::CmdSim>(r7vci);
  ASSERT_EQ(sim->ServeTcp(port, apptest::ownLoopback().toStdString()), port) << sim->LastError();

  QSignalSpy changed(page.get(), &Updatefirmware::vciChanged);
  QSignalSpy success(page.get(), &Updatefirmware::updatesuccess);
  QSignalSpy fail(page.get(), &Updatefirmware::updatefail);
  page->on_pushButton_update_clicked(page->getFilePathForIndex(0), "2.0");
  EXPECT_EQ(changed.size(), 1);
  EXPECT_EQ(fail.size(), 0);
  EXPECT_FALSE(page->flashing());
  EXPECT_TRUE(read_allinfo_enabled);
  EXPECT_EQ(sim->RecordCount(cmdsim::kJumpToBoot) + sim->RecordCount(cmdsim::kFirmwareBlock), 0u);
  EXPECT_TRUE(sim->FlashBlocks().empty());
  EXPECT_EQ(page->curver(), "3.1");
  ASSERT_EQ(page->getVersionPairs().size(), 1);
  EXPECT_EQ(page->getFilePathForIndex(0), QFileInfo(r7).absoluteFilePath());

  page->on_pushButton_update_clicked(page->getFilePathForIndex(0), "3.0");
  ASSERT_TRUE(waitFor([&] { return success.size() + fail.size() > 0; }, 15000));
  EXPECT_EQ(success.size(), 1);
  EXPECT_EQ(changed.size(), 1);
  uint32_t base = 0;
  const cmdsim::Bytes flashed = sim->FlashImage(&base);
  EXPECT_EQ(base, kFlashBase);
  ASSERT_GE(flashed.size(), 3000u);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(flashed.data()), 3000), image.left(3000));
  EXPECT_EQ(g.current_ver, "3.0");
  EXPECT_EQ(g.vci_SN, "PK2307000099");
}
