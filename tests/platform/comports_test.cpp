#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/comports.h"
#include "platform/pipenames.h"
#include "support/hostile_files.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

using scratch::AddUsbTty;
using scratch::EnvVar;
using scratch::TempDir;

TEST(ComPorts, FindsTheTtyOfAUsbDeviceById) {
  TempDir dir("pelko-plat");
  fs::path root = dir.path();
  AddUsbTty(root, "ttyUSB0", "1-1", "2207", "1005", "ttyUSB0");
  AddUsbTty(root, "ttyACM3", "1-2", "0483", "5740", "pts/9");
  fs::create_directories(root / "class/tty/tty0");  // a console without a device
  EnvVar env("PELKO_SYSFS_ROOT", root);

  std::string name;
  EXPECT_EQ(ComPorts_FindByUsbId(0x2207, 0x1005, &name), 0);
  EXPECT_EQ(name, "ttyUSB0");
  EXPECT_EQ(ComPorts_FindByUsbId(0x0483, 0x5740, &name), 0);
  EXPECT_EQ(name, "pts/9");  // the node named by the kernel, e.g. a pty in tests
  EXPECT_EQ(ComPorts_FindByUsbId(0x4844, 0x0094, &name), -1);
}

// The VCI is its vendor and its product: an adapter that shares one of the two is another
// device, and is never named for it.
TEST(ComPorts, ADeviceSharingOnlyTheVendorOrTheProductIsNotTheOne) {
  struct Case {
    const char *vid, *pid;
  } others[] = {{"2207", "1006"}, {"2207", "0000"}, {"2208", "1005"}, {"0000", "1005"}};
  for (const Case &c : others) {
    SCOPED_TRACE(std::string(c.vid) + ":" + c.pid);
    TempDir dir("pelko-plat");
    fs::path root = dir.path();
    AddUsbTty(root, "ttyUSB0", "1-1", c.vid, c.pid, "ttyUSB0");
    EnvVar env("PELKO_SYSFS_ROOT", root);
    std::string name = "none";
    EXPECT_EQ(ComPorts_FindByUsbId(0x2207, 0x1005, &name), -1);
    EXPECT_EQ(name, "none");
    // Beside the VCI's own adapter, listed before it (the last match names the port): the
    // VCI's is the one named.
    AddUsbTty(root, "ttyACM0", "1-2", "2207", "1005", "ttyACM0");
    EXPECT_EQ(ComPorts_FindByUsbId(0x2207, 0x1005, &name), 0);
    EXPECT_EQ(name, "ttyACM0");
  }
}

// A tree under $PELKO_SYSFS_ROOT is anyone's: a FIFO or a link to /dev/zero where an
// attribute should be is passed over, never waited for or read without end.
TEST(ComPorts, AttributesThatAreNotRegularFilesArePassedOver) {
  TempDir dir("pelko-plat");
  fs::path root = dir.path();
  AddUsbTty(root, "ttyUSB0", "1-1", "2207", "1005", "ttyUSB0");
  AddUsbTty(root, "ttyUSB1", "1-2", "2207", "1005", "ttyUSB1");
  fs::path usb2 = root / "devices/pci0000:00/usb1/1-2";
  fs::remove(usb2 / "idVendor");
  fs::create_symlink("/dev/zero", usb2 / "idVendor");
  fs::path uevent = root / "class/tty/ttyUSB0/uevent";
  fs::remove(uevent);
  ASSERT_EQ(mkfifo(uevent.c_str(), 0644), 0);
  EnvVar env("PELKO_SYSFS_ROOT", root);
  std::string name;
  int rc = 1;
  EXPECT_TRUE(hostile::FinishesWithin(
      std::chrono::seconds(5), [&] { rc = ComPorts_FindByUsbId(0x2207, 0x1005, &name); },
      [&] { hostile::ReleaseFifoReader(uevent.string()); }));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(name, "ttyUSB0");  // its uevent says nothing: the tty's own name
}

TEST(ComPorts, NoTreeIsNoPort) {
  EnvVar env("PELKO_SYSFS_ROOT", "/nonexistent/pelko-sysfs");
  std::string name;
  EXPECT_EQ(ComPorts_FindByUsbId(0x2207, 0x1005, &name), -1);
}

TEST(PipeNames, ListsOnlySocketsSorted) {
  TempDir dir("pelko-plat");
  EnvVar env("PELKO_PIPE_DIR", dir.path());
  std::vector<int> fds;
  for (const char *n : {"pelko_kd305x", "pelko_kd305"}) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", PipeNames_PathFor(n).c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    fds.push_back(fd);
  }
  scratch::WriteFile(fs::path(dir.path()) / "plain-file", "x");
  std::vector<std::string> names;
  ASSERT_EQ(PipeNames_List(&names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"pelko_kd305", "pelko_kd305x"}));
  for (int fd : fds) close(fd);

  EnvVar gone("PELKO_PIPE_DIR", dir.path() + "/missing");
  names.clear();
  EXPECT_EQ(PipeNames_List(&names), -1);
}

}  // namespace
