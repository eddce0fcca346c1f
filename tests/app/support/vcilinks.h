// The VCI's two links as the program finds them, for the program's end-to-end tests: the
// simulated VCI on a pty that a fake sysfs tree lists as the VCI's USB serial adapter, or on TCP
// loopback behind a wireless interface that is up and has the VCI's address as its gateway. The
// fake console tools answer the network checks; a timer of the test runs the main window's
// connection check every 250 ms once started (no object starts its own).
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <string>

#include "apptest.h"
#include "cmdsim.h"
#include "consolescenario.h"
#include "network/deviceconfig.h"
#include "scratch.h"
#include "vci/comchannel.h"
#include "vci/serialportmanager.h"

class VciLinks {
 public:
  // netstat: what "netstat -ano" prints.
  explicit VciLinks(const QByteArray &netstat) {
    std::filesystem::create_directories(sysfs.path());
    console.answer("netstat -ano", 1, netstat);
    console.answer("ipconfig /all", 1, QByteArray("\r\nWindows IP Configuration\r\n"));
    console.answer("ipconfig", 1, QByteArray("\r\nWindows IP Configuration\r\n"));
    deviceconfig::setScanTimerEnabled(false);
    scanner = std::make_unique<deviceconfig>();
    scanTimer.setInterval(250);
    QObject::connect(&scanTimer, &QTimer::timeout, [this] { scanner->checkConnections(); });
  }

  // The VCI on its pty, listed as ttyUSB0; the pty's path.
  QString plugSerial(cmdsim::CmdSim &sim) {
    const std::string pty = sim.ServePty();
    EXPECT_EQ(pty.rfind("/dev/", 0), 0u) << pty << sim.LastError();
    if (pty.rfind("/dev/", 0) != 0) return QString();
    scratch::AddUsbTty(sysfs.path(), "ttyUSB0", "1-2", "4844", "0094", pty.substr(5));
    return QString::fromStdString(pty);
  }
  // The adapter's entry goes (the caller then lets the VCI hang up its side); a wireless
  // interface stays as it is.
  void unplugSerial() {
    std::filesystem::remove_all(std::filesystem::path(sysfs.path()) / "class/tty");
    std::filesystem::remove_all(std::filesystem::path(sysfs.path()) / "devices");
  }
  // The VCI's access point and the VCI on TCP at an address of this test; false on failure.
  bool plugWifi(cmdsim::CmdSim &sim) {
    const std::filesystem::path wlan = std::filesystem::path(sysfs.path()) / "class/net/wlan0";
    std::filesystem::create_directories(wlan / "wireless");
    scratch::WriteFile(wlan / "operstate", "up\n");
    console.answer("ipconfig /all", 1,
                   QStringLiteral("\r\nWireless LAN adapter WLAN:\r\n\r\n"
                                  "   IPv4 Address. . . . . . . . . . . : 16.56.4.10\r\n"
                                  "   Default Gateway . . . . . . . . . : %1\r\n")
                       .arg(deviceconfig::vciAddress())
                       .toLatin1());
    const int port = sim.ServeTcp(0, apptest::ownLoopback().toStdString());
    EXPECT_GT(port, 0) << sim.LastError();
    if (port <= 0) return false;
    ComChannel::instance().setVciAddress(apptest::ownLoopback(), quint16(port));
    return true;
  }

  // One connection check now, its port name landed on the GUI thread.
  void checkNow() {
    scanner->checkConnections();
    apptest::spin(0);
  }
  // The link objects let go of the VCI.
  void release() {
    scanTimer.stop();
    SerialPortManager::instance().closePort();
    ComChannel::instance().abortSocket();
  }

  scratch::TempDir sysfs{"pelko-sysfs"};
  scratch::EnvVar sysfsEnv{"PELKO_SYSFS_ROOT", sysfs.path()};
  ConsoleScenario console;
  std::unique_ptr<deviceconfig> scanner;
  QTimer scanTimer;
};
