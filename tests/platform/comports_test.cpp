#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/comports.h"
#include "platform/pipenames.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pelko-plat-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

void Write(const fs::path &p, const std::string &text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// One USB serial adapter in a fake sysfs: class/tty/NAME/device points into the USB
// device's interface folder, whose parent has the ids.
void AddUsbTty(const fs::path &root, const std::string &tty, const std::string &usbDev, const std::string &vid,
               const std::string &pid, const std::string &devname) {
  fs::path usb = root / "devices/pci0000:00/usb1" / usbDev;
  fs::path intf = usb / (usbDev + ":1.0");
  fs::create_directories(intf / tty);
  Write(usb / "idVendor", vid + "\n");
  Write(usb / "idProduct", pid + "\n");
  fs::path cls = root / "class/tty" / tty;
  fs::create_directories(cls);
  fs::create_symlink(intf, cls / "device");
  Write(cls / "uevent", "MAJOR=188\nMINOR=0\nDEVNAME=" + devname + "\n");
}

class EnvVar {
 public:
  EnvVar(const char *name, const std::string &value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char *name_;
};

TEST(ComPorts, FindsTheTtyOfAUsbDeviceById) {
  TempDir dir;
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

TEST(ComPorts, NoTreeIsNoPort) {
  EnvVar env("PELKO_SYSFS_ROOT", "/nonexistent/pelko-sysfs");
  std::string name;
  EXPECT_EQ(ComPorts_FindByUsbId(0x2207, 0x1005, &name), -1);
}

TEST(PipeNames, ListsOnlySocketsSorted) {
  TempDir dir;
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
  Write(fs::path(dir.path()) / "plain-file", "x");
  std::vector<std::string> names;
  ASSERT_EQ(PipeNames_List(&names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"pelko_kd305", "pelko_kd305x"}));
  for (int fd : fds) close(fd);

  EnvVar gone("PELKO_PIPE_DIR", dir.path() + "/missing");
  names.clear();
  EXPECT_EQ(PipeNames_List(&names), -1);
}

}  // namespace
