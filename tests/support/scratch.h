// Scratch space for tests: a temporary folder removed with the object, an environment
// variable set for the life of the object, a file written with its folders, and a USB
// serial adapter in a fake sysfs tree.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace scratch {

class TempDir {
 public:
  explicit TempDir(const char *prefix = "pelko-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

class EnvVar {
 public:
  EnvVar(const char *name, const std::string &value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~EnvVar() { unsetenv(name_); }
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;

 private:
  const char *name_;
};

inline void WriteFile(const std::filesystem::path &p, const std::string &text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// One USB serial adapter in a fake sysfs: class/tty/TTY/device points into the interface
// folder of the USB device usbDev ("1-2"), whose folder has the ids; the tty's device node
// is devname ("ttyUSB0", or "pts/3" for a pty standing in).
inline void AddUsbTty(const std::filesystem::path &root, const std::string &tty, const std::string &usbDev,
                      const std::string &vid, const std::string &pid, const std::string &devname) {
  namespace fs = std::filesystem;
  fs::path usb = root / "devices/pci0000:00/usb1" / usbDev;
  fs::path intf = usb / (usbDev + ":1.0");
  fs::create_directories(intf / tty);
  WriteFile(usb / "idVendor", vid + "\n");
  WriteFile(usb / "idProduct", pid + "\n");
  fs::path cls = root / "class/tty" / tty;
  fs::create_directories(cls);
  fs::create_symlink(intf, cls / "device");
  WriteFile(cls / "uevent", "MAJOR=188\nMINOR=0\nDEVNAME=" + devname + "\n");
}

}  // namespace scratch
