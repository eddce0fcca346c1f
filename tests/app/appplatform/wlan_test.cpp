// The wireless interfaces as the kernel lists them, over a fake sysfs tree, and the layer on a
// system without NetworkManager's client.
#include <gtest/gtest.h>

#include <QStringList>
#include <filesystem>
#include <memory>

#include "appplatform/wlan.h"
#include "support/scratch.h"

TEST(WlanLayer, SysfsInterfacesAndNoNetworkManager) {
  scratch::TempDir sys("pelko-sysfs");
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(sys.path()) / "class/net/wlp2s0/phy80211");
  fs::create_directories(fs::path(sys.path()) / "class/net/wlan0/wireless");
  fs::create_directories(fs::path(sys.path()) / "class/net/eth0");
  QStringList names;
  for (const WlanInterface &i : Wlan::interfacesUnder(QString::fromStdString(sys.path()))) names << i.id;
  EXPECT_EQ(names, (QStringList{"wlan0", "wlp2s0"}));
  EXPECT_TRUE(Wlan::interfacesUnder(QStringLiteral("/no/such/root")).isEmpty());

  scratch::EnvVar root("PELKO_SYSFS_ROOT", sys.path());
  scratch::EnvVar path("PATH", sys.path());  // no NetworkManager client here
  Wlan::setCurrent(nullptr);
  std::shared_ptr<Wlan> layer = Wlan::current();
  QList<WlanInterface> list;
  EXPECT_EQ(layer->open(), 0);
  EXPECT_EQ(layer->enumInterfaces(&list), 0);
  ASSERT_EQ(list.size(), 2);
  EXPECT_NE(layer->scan(list[0]), 0);
}
