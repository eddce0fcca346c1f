// Scratch space for tests and test tools: a temporary folder removed with the object, an
// environment variable set for the life of the object, a file written with its folders, a
// USB serial adapter in a fake sysfs tree, loopback addresses and ports of this process, the
// surroundings of a client of a driver loaded by path, and standard output kept for figures
// while the drivers' console lines go nowhere.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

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

// A loopback address of this process alone, 127.<net>.x.y: discovery and the simulated
// VCI's ports live there, so runs of several programs at once never meet. Each program
// takes its own <net>.
inline std::string OwnLoopback(int net) {
  unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(net) + "." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(1 + pid % 250);
}

// A loopback UDP port nobody uses right now.
inline uint16_t FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The surroundings of a client of a driver loaded by path, against the simulated VCI: a data
// root, a sysfs and a pipe folder of its own, discovery and the VCI's host on a loopback
// address of this process (net as for OwnLoopback). The variables go with the object.
class DriverScratch {
 public:
  explicit DriverScratch(int net) : host(OwnLoopback(net)) {}
  DriverScratch(const DriverScratch &) = delete;
  DriverScratch &operator=(const DriverScratch &) = delete;

  // The driver looks for the VCI's pipe in `pipes` (the start), or in an empty folder: the
  // VCI is then found on the network alone.
  void UsePipe(bool yes) { setenv("PELKO_PIPE_DIR", (yes ? pipes : noPipes_).path().c_str(), 1); }

  const std::string host;
  const TempDir pipes{"pelko-pipes"}, data{"pelko-data"}, sysfs{"pelko-sysfs"};

 private:
  const TempDir noPipes_{"pelko-nopipes"};
  const EnvVar pipeEnv_{"PELKO_PIPE_DIR", pipes.path()}, dataEnv_{"PELKO_PROGRAMDATA", data.path()},
      sysfsEnv_{"PELKO_SYSFS_ROOT", sysfs.path()}, discoveryEnv_{"PELKO_DISCOVERY_ADDR", host},
      hostEnv_{"PELKO_VCI_HOST", host};
};

// Where a tool's figures go: standard output, or the stream MuteStdout keeps for them.
inline FILE *figures = stdout;

// Sends standard output to /dev/null (the drivers' console lines would bury a tool's
// figures) and keeps a line-buffered stream on the original one for Out; null on failure.
inline FILE *MuteStdout() {
  std::fflush(stdout);
  int kept = dup(STDOUT_FILENO);
  int devnull = open("/dev/null", O_WRONLY);
  if (kept < 0 || devnull < 0 || dup2(devnull, STDOUT_FILENO) < 0) return nullptr;
  close(devnull);
  FILE *out = fdopen(kept, "w");
  if (out) {
    setvbuf(out, nullptr, _IOLBF, 0);
    figures = out;
  }
  return out;
}

// printf to the figures' stream.
inline void Out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void Out(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(figures, fmt, ap);
  va_end(ap);
}

}  // namespace scratch
