// Pieces the detection tests share: a temp folder, environment overrides, a fake sysfs
// tree, a fake USB bus, Unix sockets standing for named pipes, module information bytes
// built from the record layout, and an owner that records the detection callbacks.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/usbenum.h"
#include "support/scratch.h"
#include "transport/detect/detsys.h"

using Bytes = std::vector<uint8_t>;

namespace detect_test {

namespace fs = std::filesystem;

using scratch::EnvVar;
using scratch::WriteFile;

// A per-test folder.
class TempDir : public scratch::TempDir {
 public:
  TempDir() : scratch::TempDir("pelko-detect") {}
};

// A USB serial adapter in a fake sysfs whose device node is named after its tty.
inline void AddUsbTty(const fs::path &root, const std::string &tty, const std::string &usbDev, const std::string &vid,
                      const std::string &pid) {
  scratch::AddUsbTty(root, tty, usbDev, vid, pid, tty);
}

// The USB bus as the detection sees it through the enumeration table.
struct FakeUsbBus {
  static std::mutex lock;
  static std::vector<UsbIds> devices;
  static int unreadable;
  static bool listFails;
  static int inits, exits;

  static int Init() {
    std::lock_guard<std::mutex> g(lock);
    inits++;
    return 0;
  }
  static void Exit() {
    std::lock_guard<std::mutex> g(lock);
    exits++;
  }
  static int List(std::vector<UsbIds> *ids) {
    std::lock_guard<std::mutex> g(lock);
    if (listFails) return -1;
    *ids = devices;
    return unreadable;
  }
  static void Set(std::vector<UsbIds> devs, int bad = 0, bool fails = false) {
    std::lock_guard<std::mutex> g(lock);
    devices = std::move(devs);
    unreadable = bad;
    listFails = fails;
  }

  FakeUsbBus() {
    Set({});
    inits = exits = 0;
    UsbEnum_SetOps(&kOps);
  }
  ~FakeUsbBus() { UsbEnum_SetOps(nullptr); }
  static constexpr UsbEnumOps kOps{Init, Exit, List};
};
inline std::mutex FakeUsbBus::lock;
inline std::vector<UsbIds> FakeUsbBus::devices;
inline int FakeUsbBus::unreadable = 0;
inline bool FakeUsbBus::listFails = false;
inline int FakeUsbBus::inits = 0;
inline int FakeUsbBus::exits = 0;

// A listening Unix socket: a named pipe as the pipe layer lists them.
class PipeSocket {
 public:
  explicit PipeSocket(const std::string &path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << path;
    listen(fd_, 1);
  }
  ~PipeSocket() {
    close(fd_);
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_;
};

// Module information as the VCI sends it: N, N x (4 address bytes, 2 port bytes little
// end first), seven big-endian 16-bit values, a 16-byte NUL-padded name, a 32-bit value.
inline Bytes ModuleRecord(const std::vector<Bytes> &entries, const std::string &name) {
  Bytes r = {static_cast<uint8_t>(entries.size())};
  for (const Bytes &e : entries) r.insert(r.end(), e.begin(), e.end());
  for (int i = 0; i < 7; i++) {
    r.push_back(0x00);
    r.push_back(static_cast<uint8_t>(i + 1));
  }
  Bytes nm(16, 0);
  for (size_t i = 0; i < name.size() && i < 16; i++) nm[i] = static_cast<uint8_t>(name[i]);
  r.insert(r.end(), nm.begin(), nm.end());
  r.insert(r.end(), {0x11, 0x22, 0x33, 0x44});
  return r;
}

// The owner of a detection system: records what its callbacks are told.
struct Owner {
  struct Event {
    int event;
    uint32_t type;  // module detector id through the interface's module
    uint32_t kind;
    std::string name;
    std::string module;
    std::thread::id thread;
  };
  struct IfChange {
    int flag;
    uint32_t kind;
    std::string name;
  };

  std::mutex lock;
  std::condition_variable cond;
  std::vector<Event> events;
  std::vector<IfChange> ifChanges;
  int closes = 0;
  bool stopOnOnline = false;

  static Owner *Of(DetSys *ds) { return static_cast<Owner *>(DetSys_GetOwner(ds)); }

  static void OnOnline(DetSys *ds, DetModule *module, int event) {
    Owner *o = Of(ds);
    Event e{event, 0, 0, "", module->info ? module->info->name : "", std::this_thread::get_id()};
    if (DetIface *f = DetSys_GetFirstModule(module)) {
      e.type = DetSys_GetModuleType(f);
      e.kind = f->kind;
      e.name = f->name;
    }
    bool stop;
    {
      std::lock_guard<std::mutex> g(o->lock);
      o->events.push_back(e);
      stop = o->stopOnOnline && event == DET_MODULE_ONLINE;
      o->cond.notify_all();
    }
    if (stop) DetSys_Stop(ds);
  }
  static void OnIfChange(DetSys *ds, DetModule *, DetIface *iface, int flag) {
    Owner *o = Of(ds);
    std::lock_guard<std::mutex> g(o->lock);
    o->ifChanges.push_back({flag, iface->kind, iface->name});
    o->cond.notify_all();
  }
  static void OnClose(DetSys *ds) {
    Owner *o = Of(ds);
    std::lock_guard<std::mutex> g(o->lock);
    o->closes++;
  }

  DetSys *Create(int usb, int udp, int pipe) {
    return DetSys_Create(this, OnOnline, OnIfChange, OnClose, usb, udp, pipe);
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> g(lock);
    return events;
  }
  std::vector<IfChange> IfChanges() {
    std::lock_guard<std::mutex> g(lock);
    return ifChanges;
  }
  bool WaitEvents(size_t n, std::chrono::milliseconds span = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(lock);
    return cond.wait_for(g, span, [&] { return events.size() >= n; });
  }
  bool WaitIfChanges(size_t n, std::chrono::milliseconds span = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(lock);
    return cond.wait_for(g, span, [&] { return ifChanges.size() >= n; });
  }
};

}  // namespace detect_test
