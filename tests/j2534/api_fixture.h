// The exported functions over the real cores, with the outside world faked: a detection
// that reports a scripted module, a link factory that puts a scripted VCI (vci_peer.h)
// behind every link the driver opens, a connection table, and a data root and driver
// folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "j2534.h"
#include "j2534/j2534detect.h"
#include "j2534/j2534devmgr.h"
#include "j2534/j2534ini.h"
#include "j2534/j2534ioctl.h"
#include "j2534/j2534trace.h"
#include "platform/modfile.h"
#include "platform/netstat.h"
#include "test_dir.h"
#include "vci_peer.h"

namespace api {

// A detection system that reports its modules in one poll.
class FakeDetect {
 public:
  FakeDetect() { current() = this; }
  ~FakeDetect() { current() = nullptr; }

  std::vector<J2534ModuleDesc> modules;
  std::vector<std::string> names;  // storage of the modules' names
  int reportOnPoll = 1;            // 0: never

  void Module(uint32_t type, uint32_t kind, const std::string &name) {
    names.push_back(name);
    modules.push_back({type, kind, nullptr});
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }
  int Count(const std::string &call) {
    int n = 0;
    for (auto &c : Calls()) n += c == call;
    return n;
  }
  ComSys *comSys = nullptr;

  static const J2534DetectOps *Ops() {
    static const J2534DetectOps ops = {Create, EnableList, BindIp, UsbId, Start, Active, Poll, Stop, Close};
    return &ops;
  }

 private:
  static FakeDetect *&current() {
    static FakeDetect *c = nullptr;
    return c;
  }
  void Call(const std::string &c) {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back(c);
  }
  static void *Create(ComSys *sys, J2534DetectOnlineFn online, void *owner) {
    FakeDetect *d = current();
    d->Call("create");
    d->comSys = sys;
    d->online_ = online;
    d->owner_ = owner;
    d->polls_ = 0;
    return d;
  }
  static void EnableList(void *det, int flag) { Self(det)->Call("list " + std::to_string(flag)); }
  static void BindIp(void *det, const char *ip) { Self(det)->Call(std::string("bindip ") + ip); }
  static void UsbId(void *det, uint16_t v, uint16_t p) {
    char b[32];
    snprintf(b, sizeof b, "usb %04x:%04x", v, p);
    Self(det)->Call(b);
  }
  static void Start(void *det) {
    Self(det)->Call("start");
    Self(det)->active_ = true;
  }
  static int Active(void *det) { return Self(det)->active_ ? 1 : 0; }
  static void Poll(void *det) {
    FakeDetect *d = Self(det);
    d->Call("poll");
    if (d->reportOnPoll == 0 || ++d->polls_ != d->reportOnPoll) return;
    for (size_t i = 0; i < d->modules.size(); i++) {
      J2534ModuleDesc m = d->modules[i];
      m.name = d->names[i].c_str();
      d->online_(d->owner_, &m, 0);
    }
  }
  static void Stop(void *det) {
    Self(det)->Call("stop");
    Self(det)->active_ = false;
  }
  static void Close(void *det) {
    Self(det)->Call("close");
    Self(det)->active_ = false;
  }
  static FakeDetect *Self(void *det) { return static_cast<FakeDetect *>(det); }

  std::mutex lock_;
  std::vector<std::string> calls_;
  J2534DetectOnlineFn online_ = nullptr;
  void *owner_ = nullptr;
  int polls_ = 0;
  bool active_ = false;
};

// Every link the driver opens gets a fresh fake link and a scripted VCI behind it.
class FakeLinks {
 public:
  struct Opened {
    int drvType;
    std::string name;
    std::unique_ptr<FakeLink> link;
    std::unique_ptr<peer::Vci> vci;
  };
  // Scripts a new VCI before the driver talks to it.
  std::function<void(peer::Vci &)> setup;
  int failNext = 0;  // the next opens fail

  ~FakeLinks() {
    // VCIs go before their links.
    for (auto &o : opened_) o->vci.reset();
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock_);
    return opened_.size();
  }
  Opened &At(size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    return *opened_.at(i);
  }
  Opened &Last() {
    std::lock_guard<std::mutex> g(lock_);
    return *opened_.back();
  }

  static int Factory(void *ctx, int drvType, const char *name, int, Drv211Link *out) {
    auto *self = static_cast<FakeLinks *>(ctx);
    std::lock_guard<std::mutex> g(self->lock_);
    if (self->failNext > 0) {
      self->failNext--;
      return -1;
    }
    auto o = std::make_unique<Opened>();
    o->drvType = drvType;
    o->name = name;
    o->link = std::make_unique<FakeLink>();
    o->vci = std::make_unique<peer::Vci>(*o->link);
    if (self->setup) self->setup(*o->vci);
    *out = *o->link->link();
    self->opened_.push_back(std::move(o));
    return 0;
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<Opened>> opened_;
};

// Version reply: result 0, then 1, 2 and 0x0304 in bytes 7 to 10.
inline Bytes VersionReply() { return {0, 0, 0, 0, 0, 0, 0, 1, 2, 0x03, 0x04}; }

// The device manager's outside world faked: detection reports one module at
// 127.0.0.1:2021, and every link it opens has a scripted VCI that answers the version.
inline void FakeTheVci(FakeDetect &detect, FakeLinks &links) {
  J2534DevMgr_SetDetectOps(FakeDetect::Ops());
  J2534DevMgr_SetDiscoveryInterval(5);
  detect.Module(1987, 3, "127.0.0.1:2021");
  links.setup = [](peer::Vci &v) { v.SetDefault(87, 8, VersionReply()); };
  Drv211_SetLinkFactory(FakeLinks::Factory, &links);
}

// Undoes FakeTheVci, with the devices and the trace the test left.
inline void UnfakeTheVci() {
  J2534DevMgr_Destroy(J2534DevMgr_Get());
  J2534Trace_Close();
  Drv211_SetLinkFactory(nullptr, nullptr);
  J2534DevMgr_SetDetectOps(nullptr);
  J2534DevMgr_SetDiscoveryInterval(0);
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PELKO_PROGRAMDATA", dir.path().c_str(), 1);
    unsetenv("PELKO_VCI_HOST");
    DriverPath() = dir / "Apps/Pelko J2534.so";
    TestDir::Write(DriverPath(), "");
    static const ModFileOps kModFile = {FakeModPath};
    ModFile_SetOps(&kModFile);
    J2534Ini_Reset();
    J2534IoCtl_ResetVbatt();
    NetStat() = "";
    static const NetStatOps kNetStat = {FakeNetStat};
    NetStat_SetOps(&kNetStat);
    FakeTheVci(detect, links);
  }
  void TearDown() override {
    UnfakeTheVci();
    NetStat_SetOps(nullptr);
    ModFile_SetOps(nullptr);
    J2534Ini_Reset();
  }

  // Turns the trace on through the ini beside the driver.
  void EnableTrace() {
    TestDir::Write(dir / "Apps/Pelko J2534.ini", "[api_j2534]\nlog_enable=1\n");
    J2534Ini_Reset();
  }
  std::string TraceText() {
    char path[4096];
    if (J2534Trace_GetPath(path, sizeof path) == 0) return "";
    return TestDir::Read(path);
  }

  unsigned long Open() {
    unsigned long id = 0;
    EXPECT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
    return id;
  }
  peer::Vci &Vci() { return *links.Last().vci; }
  FakeLink &Link() { return *links.Last().link; }

  static std::string LastError() {
    char text[80];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(PassThruGetLastError(text), STATUS_NOERROR);
    return text;
  }

  static std::string &NetStat() {
    static std::string s;
    return s;
  }
  static std::string &DriverPath() {
    static std::string s;
    return s;
  }

  TestDir dir;
  FakeDetect detect;
  FakeLinks links;

 private:
  static std::string FakeNetStat() { return NetStat(); }
  static int FakeModPath(const void *, char *out, size_t size) {
    const std::string &p = DriverPath();
    if (p.size() + 1 > size) return -1;
    memcpy(out, p.c_str(), p.size() + 1);
    return static_cast<int>(p.size());
  }
};

}  // namespace api
