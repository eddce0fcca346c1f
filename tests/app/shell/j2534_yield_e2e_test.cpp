// One road across the program and the drivers: the device controller holds the simulated VCI
// over WiFi (its command frames on TCP at a loopback address of this test), then a J2534 client
// opens the same VCI through the built driver, loaded by path, which finds it by UDP discovery
// and connects to its port 2021 at the same address. The controller sees the client's
// connection in the PC's TCP table (the program's own "netstat -ano" layer over the kernel's
// tables, not a fake), yields the VCI and says so, and takes it back once the client has closed.
#include <gtest/gtest.h>

#include <QByteArray>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "apptest.h"
#include "client_api.h"
#include "cmdsim.h"
#include "deviceinfo_state.h"
#include "shell/deviceinfo.h"
#include "core/globals.h"
#include "core/signalmediator.h"
#include "vcilinks.h"
#include "vcisim.h"

using apptest::spin;
using apptest::waitFor;

namespace {

J2534Client g_api;

// A call into the driver on a thread of its own, so that the program's event loop runs meanwhile
// as it does while another program uses the VCI.
long callDriver(const std::function<long()> &call) {
  std::mutex m;
  bool done = false;
  long rc = -1;
  std::thread t([&] {
    const long r = call();
    std::lock_guard<std::mutex> g(m);
    rc = r;
    done = true;
  });
  waitFor(
      [&] {
        std::lock_guard<std::mutex> g(m);
        return done;
      },
      30000);
  t.join();
  return rc;
}

class J2534YieldE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_api.Load(PELKO_J2534_LIB)) << g_api.error;
    deviceinfo_state::reset(0);
    // The program's netstat is the Linux layer over the kernel's TCP tables.
    const std::filesystem::path netstat = std::filesystem::path(links.console.path()) / "netstat";
    std::filesystem::remove(netstat);
    std::filesystem::create_symlink(CONSOLE_TOOLS_PATH, netstat);
    // One VCI: the drivers' protocol on port 2021 with discovery, the command frames beside it.
    ASSERT_EQ(vci.ServeTcp(2021, host), 2021) << vci.LastError();
    ASSERT_GT(vci.ServeUdp(vcisim::kDiscoveryPort, host), 0) << vci.LastError();
    frames.ServeBeside(vci);
    ASSERT_TRUE(links.plugWifi(frames));
  }

  void TearDown() override {
    links.scanTimer.stop();
    dev.reset();
    links.release();
    const cmdsim::CmdStatus st = frames.Status();
    EXPECT_TRUE(st.anomalies.empty()) << st.anomalies.front();
  }

  // The controller reads the VCI over WiFi; a diagnostic program opens it through the driver
  // and reads its versions; the screens refresh and the controller yields the WiFi link.
  void startThenYieldToAClient() {
    links.checkNow();
    dev = std::make_unique<Deviceinfo>(DeviceinfoSeams(), t);
    links.scanTimer.start();
    Globals &g = globals();
    ASSERT_EQ(g.wifi_connect_flag.load(), 1);
    ASSERT_TRUE(waitFor([&] { return g.connect_flag == 1 && frames.RecordCount(cmdsim::kVoltage) >= 2; }, 10000));
    EXPECT_EQ(g.vci_SN, QStringLiteral("PK2305000017"));
    EXPECT_FALSE(dev->wifiYuanchang());

    ASSERT_EQ(callDriver([&] { return g_api.Open(nullptr, &device); }), STATUS_NOERROR);
    char fw[80] = "", dll[80] = "", api[80] = "";
    EXPECT_EQ(callDriver([&] { return g_api.ReadVersion(device, fw, dll, api); }), STATUS_NOERROR);

    emit SignalMediator::instance().state_reflash();
    ASSERT_TRUE(waitFor([&] { return dev->wifiYuanchang(); }, 5000));
    ASSERT_TRUE(waitFor([&] { return !dev->exchangeRunning(); }, 5000));
    EXPECT_EQ(g.connect_flag.load(), 2);
    EXPECT_FALSE(dev->polling());
  }

  const Deviceinfo::Timings t = Deviceinfo::Timings().scaled(4);
  unsigned long device = 0;
  const std::string host = apptest::ownLoopback().toStdString();
  // The driver finds the VCI on the network alone, at this test's address.
  scratch::TempDir noPipes{"pelko-nopipes"};
  scratch::EnvVar pipeEnv{"PELKO_PIPE_DIR", noPipes.path()};
  scratch::EnvVar discoveryEnv{"PELKO_DISCOVERY_ADDR", host};
  VciLinks links{QByteArray()};
  vcisim::VciSim vci;
  cmdsim::CmdSim frames;
  std::unique_ptr<Deviceinfo> dev;
};

}  // namespace

TEST_F(J2534YieldE2e, ControllerYieldsTheVciToAJ2534ClientAndTakesItBackAfterItsClose) {
  ASSERT_NO_FATAL_FAILURE(startThenYieldToAClient());
  Globals &g = globals();
  char fw[80] = "", dll[80] = "", api[80] = "";
  // No command reaches the VCI while the client holds it, the cloud's re-query included; the
  // screens go on showing the VCI as held elsewhere, and the client keeps working.
  frames.ClearRecords();
  emit SignalMediator::instance().network_reget();
  emit SignalMediator::instance().state_reflash();
  spin(t.poll * 4);
  EXPECT_EQ(frames.Records().size(), 0u);
  EXPECT_EQ(g.connect_flag.load(), 2);
  EXPECT_TRUE(dev->wifiYuanchang());
  EXPECT_EQ(callDriver([&] { return g_api.ReadVersion(device, fw, dll, api); }), STATUS_NOERROR);

  // The client closes: the next refresh takes the link back and the poll reads the VCI again.
  ASSERT_EQ(callDriver([&] { return g_api.Close(device); }), STATUS_NOERROR);
  emit SignalMediator::instance().state_reflash();
  EXPECT_FALSE(dev->wifiYuanchang());
  ASSERT_TRUE(waitFor([&] { return frames.RecordCount(cmdsim::kVoltage) >= 2 && g.connect_flag == 1; }, 10000));
  EXPECT_TRUE(dev->polling());
  EXPECT_EQ(g.vci_SN, QStringLiteral("PK2305000017"));
}

// While the client holds the VCI's WiFi link, a second VCI plugged in on USB is followed and
// read without any window asking for it; when it goes, the WiFi link is yielded again and
// nothing reaches the held VCI.
TEST_F(J2534YieldE2e, AVciOnUsbIsReadWhileTheWifiLinkIsLent) {
  ASSERT_NO_FATAL_FAILURE(startThenYieldToAClient());
  Globals &g = globals();
  frames.ClearRecords();

  cmdsim::CmdConfig cfg;
  cfg.serialNumber = "PK2306000042";
  cfg.version = {0x01, 0x00, 0x05, 0x00};
  cmdsim::CmdSim usb(cfg);
  const QString pty = links.plugSerial(usb);
  ASSERT_FALSE(pty.isEmpty());
  ASSERT_TRUE(waitFor([&] { return g.vci_SN == "PK2306000042" && g.current_ver == "5.1" && g.connect_flag == 1; }, 10000));
  EXPECT_EQ(g.port_name, pty);
  EXPECT_FALSE(dev->wifiYuanchang());
  EXPECT_GE(usb.RecordCount(cmdsim::kSerialNumber), 1u);

  // The USB VCI goes while the client still holds the other: the WiFi link is lent again.
  links.unplugSerial();
  ASSERT_TRUE(waitFor([&] { return dev->wifiYuanchang() && g.wifi_connect_flag == 1; }, 10000));
  ASSERT_TRUE(waitFor([&] { return g.connect_flag == 2 && !dev->exchangeRunning(); }, 5000));
  spin(t.poll * 4);
  EXPECT_EQ(frames.Records().size(), 0u);
  EXPECT_EQ(g.connect_flag.load(), 2);
  char fw[80] = "", dll[80] = "", api[80] = "";
  EXPECT_EQ(callDriver([&] { return g_api.ReadVersion(device, fw, dll, api); }), STATUS_NOERROR);
  EXPECT_EQ(callDriver([&] { return g_api.Close(device); }), STATUS_NOERROR);
  const cmdsim::CmdStatus st = usb.Status();
  EXPECT_TRUE(st.anomalies.empty()) << st.anomalies.front();
}
