// The whole program in this process, from its start-up on, offscreen: the simulated VCI on a pty
// that a fake sysfs tree lists as the VCI's USB serial adapter, the fake console tools for the
// network checks, the fake cloud, and a driver with a version record installed in the data root.
// Nothing inside the program is driven or read through its backends: the test reads what the
// main window shows, from the QML items of the application's top-level windows.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <functional>

#include "apptest.h"
#include "cloudtest.h"
#include "cmdsim.h"
#include "consolescenario.h"
#include "core/apppaths.h"
#include "appplatform/elevation.h"
#include "qmlwindow.h"
#include "scratch.h"
#include "shell/startup.h"

using apptest::waitFor;

static void initResources() { Q_INIT_RESOURCE(qml); }

namespace {

const QString kApi = QString::fromLatin1(fakecloud::kPrefix);
const QString kSerial = QStringLiteral("PK2311000123");
const char kDriverVersion[] = "9.8.7.6";  // the version record of DRIVER_LIB
// The program's own timings run here: its first poll comes some 6 s after the start, its page
// follows the cloud queries, and a failed firmware query is asked again 10 s later.
const int kPageMs = 60000;
const int kMarkMs = 60000;
const int kTestDone = 42;

// An item of the main window by name; null when it is not on the window now.
QQuickItem *shown(const QString &name) { return apptest::QmlWindow::itemIn(apptest::topLevel("mainWindow"), name); }

QString textOf(const QString &name) {
  QQuickItem *item = shown(name);
  return item ? item->property("text").toString() : QStringLiteral("<not shown>");
}

bool visibleNow(const QString &name) {
  QQuickItem *item = shown(name);
  return item && item->isVisible();
}

// The network managers of the program load the network stack's bearer plugins from the library
// paths; those watch the system bus on a thread of their own, which the thread checker cannot see
// into and which nothing here needs. The library paths become a folder with the image plugins
// alone, so that the screens still draw their pictures.
void keepBearerPluginsOut() {
  const QString dir = apptest::scratchRoot() + "/plugins";
  QDir().mkpath(dir);
  for (const QString &path : QCoreApplication::libraryPaths())
    for (const char *kind : {"imageformats", "iconengines"})
      if (QFileInfo::exists(path + "/" + kind)) QFile::link(path + "/" + kind, dir + "/" + kind);
  QCoreApplication::setLibraryPaths({dir});
}

class ProgramE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    initResources();
    keepBearerPluginsOut();
    ASSERT_TRUE(cloudFixture.ok);
    // The cloud's firmware service is down at first; the driver it lists is the one installed.
    cloud().setRoute("POST", kApi + "dev/mvci", cloudtest::answer(503, "busy"));
    cloud().addFile("/drv/pelko.so", cloudtest::readAll(DRIVER_LIB));
    cloud().setRoute("POST", kApi + "dev/dll",
                     cloudtest::answer(200, fakecloud::FakeCloud::envelope(
                                                0, QString(R"([{"ver":"%2","url":"%1/drv/pelko.so",
                                                     "time":"2026-10-01 09:00:00","notes":"current"}])")
                                                       .arg(cloud().baseUrl(), kDriverVersion)
                                                       .toUtf8())));
    const QString installed = AppPaths::installedDriver();
    QDir().mkpath(QFileInfo(installed).path());
    ASSERT_TRUE(QFile::copy(DRIVER_LIB, installed));

    console.answer("netstat -ano", 1, QByteArray("\r\nActive Connections\r\n\r\n"));
    console.answer("ipconfig /all", 1, QByteArray("\r\nWindows IP Configuration\r\n"));
    console.answer("ipconfig", 1, QByteArray("\r\nWindows IP Configuration\r\n"));

    // A VCI-R6 at firmware 1.9, plugged in before the program starts.
    cmdsim::CmdConfig cfg;
    cfg.serialNumber = kSerial.toStdString();
    cfg.deviceType = 0x06;
    cfg.version = {0x09, 0x00, 0x01, 0x00};
    sim = std::make_unique<cmdsim::CmdSim>(cfg);
    const std::string pty = sim->ServePty();
    ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty << sim->LastError();
    scratch::AddUsbTty(sysfs.path(), "ttyUSB0", "1-2", "4844", "0094", pty.substr(5));
  }

  void TearDown() override {
    if (sim) {
      const cmdsim::CmdStatus st = sim->Status();
      EXPECT_TRUE(st.anomalies.empty()) << st.anomalies.front();
    }
  }

  fakecloud::FakeCloud &cloud() { return cloudFixture.cloud; }

  // Runs the program's start with checks on its event loop; the program's result.
  int runProgram(const std::function<void()> &checks) {
    FakeElevation elevation;
    elevation.admin = true;
    QTimer::singleShot(0, QCoreApplication::instance(), [checks] {
      checks();
      QCoreApplication::exit(kTestDone);
    });
    return Startup::run(elevation);
  }

  cloudtest::CloudFixture cloudFixture;
  scratch::TempDir sysfs{"pelko-sysfs"};
  scratch::EnvVar sysfsEnv{"PELKO_SYSFS_ROOT", sysfs.path()};
  ConsoleScenario console;
  std::unique_ptr<cmdsim::CmdSim> sim;
};

}  // namespace

TEST_F(ProgramE2e, TheInfoPageShowsTheVcisNumbersAfterItsFirstPollAndTheUpdateMarkOnceTheCloudOffersNewerFirmware) {
  const int rc = runProgram([this] {
    // The window is up at once, on the connecting page, before the VCI has been read.
    ASSERT_TRUE(waitFor([] { return apptest::topLevel("mainWindow") != nullptr; }, 10000));
    EXPECT_EQ(sim->RecordCount(cmdsim::kVoltage), 0u);
    EXPECT_EQ(shown("infoPage"), nullptr);

    // Phase 1: the controller's polls read the VCI; the page shows its serial number, firmware
    // and the installed driver's version. The firmware query failed: no update mark.
    ASSERT_TRUE(waitFor([] { return shown("infoPage") && textOf("snText") == kSerial; }, kPageMs))
        << textOf("snText").toStdString();
    EXPECT_GE(sim->RecordCount(cmdsim::kVoltage), 1u);  // the full read of a poll
    EXPECT_EQ(textOf("firmwareText"), QStringLiteral("1.9"));
    EXPECT_EQ(textOf("driverText"), QLatin1String(kDriverVersion));
    EXPECT_GE(cloud().count("POST", kApi + "dev/mvci"), 1);
    EXPECT_FALSE(visibleNow("firmwareUpdateButton"));
    EXPECT_FALSE(visibleNow("driverUpdateButton"));

    // Phase 2: the cloud is back and offers firmware 2.0; the program asks again by itself and
    // marks the firmware. The driver is the one listed: no mark beside it.
    cloud().addFile("/fw/r6-2.0.bin", QByteArray(4096, '\x5a'));
    cloud().setRoute("POST", kApi + "dev/mvci",
                     cloudtest::answer(200, fakecloud::FakeCloud::envelope(
                                                0, QString(R"({"MVCIR6_VCI":[{"ver":"2.0","VciType":"V6",
                                                     "url":"%1/fw/r6-2.0.bin","time":"2026-11-02 10:00:00",
                                                     "notes":"faster start"}]})")
                                                       .arg(cloud().baseUrl())
                                                       .toUtf8())));
    ASSERT_TRUE(waitFor([] { return visibleNow("firmwareUpdateButton"); }, kMarkMs));
    EXPECT_FALSE(visibleNow("driverUpdateButton"));
    EXPECT_EQ(textOf("snText"), kSerial);
    EXPECT_EQ(textOf("firmwareText"), QStringLiteral("1.9"));  // the VCI still runs 1.9
    EXPECT_EQ(textOf("driverText"), QLatin1String(kDriverVersion));
  });
  EXPECT_EQ(rc, kTestDone);
}
