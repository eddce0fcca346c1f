// The shared record: its starting values and the writes that pool tasks hand to the GUI thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "apptest.h"
#include "shell/globals.h"

TEST(Globals, StartingValues) {
  const Globals &g = globals();
  EXPECT_EQ(&g, &globals());
  EXPECT_TRUE(g.vci_SN.isEmpty());
  EXPECT_EQ(g.connect_flag, 0);
  EXPECT_FALSE(g.link_awake);
  EXPECT_EQ(g.wifi_connect_flag, 0);
  EXPECT_EQ(g.port_connect_flag, 0);
  EXPECT_EQ(g.app_ver, QStringLiteral("1.1.8"));
  EXPECT_EQ(g.error_text, QStringLiteral("NULL"));
  EXPECT_EQ(g.doip_mode, 1);
  EXPECT_TRUE(g.serial_was_up);
  EXPECT_TRUE(g.rBuffer.isEmpty());
  EXPECT_TRUE(g.allInterfaces.isEmpty());
}

TEST(Globals, PoolTasksWriteTextsThroughTheGuiThread) {
  Globals &g = globals();
  // Many threads write flags, counters and texts at once while the GUI thread reads them.
  // (Plain threads: Qt's own pool hands its tasks over inside Qt, where the thread checker
  // cannot see the hand-off, and would report the task's captures as a race.)
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&g, &done, t] {
      for (int i = 0; i < 200; ++i) {
        ++g.wifi_run_count;
        g.isconnectwifi = (i & 1) != 0;
        g.setIsconnectedinterfaces(QStringLiteral("wlan%1").arg(t));
        g.setAllInterfaces({QStringLiteral("wlan%1").arg(t), QStringLiteral("x")});
      }
      ++done;
    });
  }
  int reads = 0;
  apptest::waitFor([&] {
    reads += g.isconnectedinterfaces.size() + g.allInterfaces.size();
    return done == 8;
  });
  for (auto &th : threads) th.join();
  apptest::spin(20);  // the queued writes land
  EXPECT_EQ(g.wifi_run_count, 1600);
  EXPECT_TRUE(g.isconnectedinterfaces.startsWith("wlan"));
  EXPECT_EQ(g.allInterfaces.size(), 2);
  (void)reads;  // the reads ran beside the writes; the thread checker judges them

  // A write from another thread is not done on that thread: it lands when the GUI thread runs.
  QString seenInTask;
  std::thread([&g, &seenInTask] {
    g.setWindowsVer(QStringLiteral("Linux 6.1"));
    seenInTask = g.windows_ver;
  }).join();
  EXPECT_TRUE(seenInTask.isEmpty());
  EXPECT_TRUE(g.windows_ver.isEmpty());
  EXPECT_TRUE(apptest::waitFor([&g] { return g.windows_ver == QLatin1String("Linux 6.1"); }));

  // On the GUI thread a setter writes at once.
  g.setSelectedInterface(QStringLiteral("wlp2s0"));
  EXPECT_EQ(g.selected_interface, QStringLiteral("wlp2s0"));
}

TEST(Globals, DeploySettingsLieInTheApplicationFolder) {
  deploySettings().setValue(QStringLiteral("serialport.name"), QStringLiteral("/dev/ttyUSB0"));
  deploySettings().setValue(QStringLiteral("serialport.baudrate"), 115200);
  deploySettings().sync();
  QFile f(apptest::appDir() + "/deploy.ini");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray text = f.readAll();
  EXPECT_TRUE(text.contains("[General]"));
  EXPECT_TRUE(text.contains("serialport.name=/dev/ttyUSB0"));
  EXPECT_TRUE(text.contains("serialport.baudrate=115200"));
}
