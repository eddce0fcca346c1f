// PassThruOpen and PassThruClose again and again against the simulated VCI in this process:
// discovery over UDP on loopback, the TCP link, the ICAP session, the service layer, one
// CAN channel; each close takes the whole device manager and its communication system
// down. Nothing may leak (LeakSanitizer in the AddressSanitizer build), and the heap must
// not grow from one cycle to the next.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/scratch.h"
#include "j2534.h"
#include "j2534/j2534detect.h"
#include "j2534/j2534devmgr.h"
#include "j2534/j2534ini.h"
#include "j2534/j2534trace.h"
#include "vcisim.h"
#include "platform/modfile.h"
#include "platform/netstat.h"
#include "transport/base/conlog.h"
#include "transport/detect/detsys.h"
#include "j2534/test_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define PELKO_LEAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELKO_LEAK_ASAN 1
#endif
#endif

#ifdef PELKO_LEAK_ASAN
// The sanitizer runtime's own entry points (gcc ships no header for the first).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
extern "C" int __lsan_do_recoverable_leak_check(void);
extern "C" void __sanitizer_print_memory_profile(size_t top_percent, size_t max_number_of_contexts);
#endif

namespace {

constexpr int kCycles = 1000;
constexpr int kWarmUp = 20;

size_t HeapInUse() {
#ifdef PELKO_LEAK_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

// The system's detection table, with the discovery ports of this test: the simulated VCI's
// UDP port and a free local one, so tests running side by side never share a port.
uint16_t g_simUdpPort;
const J2534DetectOps *System() { return J2534Detect_SystemOps(); }
void *Create(ComSys *sys, J2534DetectOnlineFn online, void *owner) {
  void *det = System()->create(sys, online, owner);
  if (det) {
    DetSys_SetUdpPorts(static_cast<DetSys *>(det), g_simUdpPort, scratch::FreeUdpPort());
    DetSys_SetBindIp(static_cast<DetSys *>(det), "127.0.0.1");
  }
  return det;
}
void EnableList(void *d, int f) { System()->enableListDetect(d, f); }
void BindIp(void *d, const char *a) { System()->setBindIp(d, a); }
void UsbId(void *d, uint16_t v, uint16_t p) { System()->addUsbId(d, v, p); }
void Start(void *d) { System()->start(d); }
int Active(void *d) { return System()->active(d); }
void Poll(void *d) { System()->poll(d); }
void Stop(void *d) { System()->stop(d); }
void Close(void *d) { System()->close(d); }
const J2534DetectOps kLoopbackOps = {Create, EnableList, BindIp, UsbId, Start, Active, Poll, Stop, Close};

std::string g_driverPath;
int DriverPath(const void *, char *out, size_t size) {
  if (g_driverPath.size() + 1 > size) return -1;
  memcpy(out, g_driverPath.c_str(), g_driverPath.size() + 1);
  return static_cast<int>(g_driverPath.size());
}
std::string NoConnections() { return ""; }
// The drivers' console lines would flood the output; they are formatted and dropped.
void DropLine(void *, int, const char *, size_t) {}

class OpenClose : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(J2534Detect_SystemOps(), nullptr);
    // Nothing but the simulated VCI can be found: no pipes, no serial ports, and discovery
    // and the VCI's host on loopback.
    setenv("PELKO_PROGRAMDATA", dir.path().c_str(), 1);
    setenv("PELKO_PIPE_DIR", (dir / "pipes").c_str(), 1);
    setenv("PELKO_SYSFS_ROOT", (dir / "sys").c_str(), 1);
    setenv("PELKO_DISCOVERY_ADDR", "127.0.0.1", 1);
    setenv("PELKO_VCI_HOST", "127.0.0.1", 1);
    g_driverPath = dir / "Apps/Pelko J2534.so";
    TestDir::Write(g_driverPath, "");
    static const ModFileOps kModFile = {DriverPath};
    static const NetStatOps kNetStat = {NoConnections};
    ModFile_SetOps(&kModFile);
    NetStat_SetOps(&kNetStat);
    J2534Ini_Reset();

    vcisim::SimConfig cfg;
    cfg.recordLimit = 16;
    sim = std::make_unique<vcisim::VciSim>(cfg);
    ASSERT_GT(sim->ServeTcp(0, "127.0.0.1"), 0) << sim->LastError();
    int udp = sim->ServeUdp(0, "127.0.0.1");
    ASSERT_GT(udp, 0) << sim->LastError();
    g_simUdpPort = static_cast<uint16_t>(udp);
    J2534DevMgr_SetDetectOps(&kLoopbackOps);
    J2534DevMgr_SetDiscoveryInterval(5);
  }
  void TearDown() override {
    if (J2534DevMgrRef mgr = J2534DevMgr_Get()) J2534DevMgr_Destroy(mgr);
    J2534Trace_Close();
    J2534DevMgr_SetDetectOps(nullptr);
    J2534DevMgr_SetDiscoveryInterval(0);
    NetStat_SetOps(nullptr);
    ModFile_SetOps(nullptr);
    J2534Ini_Reset();
    sim.reset();
    for (const char *v : {"PELKO_PROGRAMDATA", "PELKO_PIPE_DIR", "PELKO_SYSFS_ROOT", "PELKO_DISCOVERY_ADDR",
                          "PELKO_VCI_HOST"})
      unsetenv(v);
  }

  // One open, a CAN channel with one frame written, and the close. False on the first
  // failure (with the failure recorded).
  bool Cycle(int i) {
    unsigned long dev = 0, ch = 0;
    long rc = PassThruOpen(nullptr, &dev);
    EXPECT_EQ(rc, STATUS_NOERROR) << "open " << i;
    if (rc != STATUS_NOERROR) return false;
    rc = PassThruConnect(dev, CAN, 0, 500000, &ch);
    EXPECT_EQ(rc, STATUS_NOERROR) << "connect " << i;
    if (rc == STATUS_NOERROR) {
      PASSTHRU_MSG m;
      memset(&m, 0, sizeof m);
      m.ProtocolID = CAN;
      m.DataSize = 6;
      const unsigned char data[6] = {0x00, 0x00, 0x07, 0xE0, 0x01, 0x02};
      memcpy(m.Data, data, sizeof data);
      unsigned long n = 1;
      EXPECT_EQ(PassThruWriteMsgs(ch, &m, &n, 100), STATUS_NOERROR) << "write " << i;
      EXPECT_EQ(PassThruDisconnect(ch), STATUS_NOERROR) << "disconnect " << i;
    }
    rc = PassThruClose(dev);
    EXPECT_EQ(rc, STATUS_NOERROR) << "close " << i;
    return rc == STATUS_NOERROR && !::testing::Test::HasFailure();
  }

  TestDir dir;
  std::unique_ptr<vcisim::VciSim> sim;
};

struct QuietLog {
  QuietLog() { ConLog_SetSink(DropLine, nullptr); }
  ~QuietLog() { ConLog_SetSink(nullptr, nullptr); }
};

TEST_F(OpenClose, RepeatedOpenAndCloseLeaveNothingBehind) {
  auto quiet = std::make_unique<QuietLog>();
  auto start = std::chrono::steady_clock::now();
  size_t warm = 0;
  for (int i = 0; i < kCycles; i++) {
    ASSERT_TRUE(Cycle(i));
    if (i == kWarmUp - 1) warm = HeapInUse();
  }
  const size_t end = HeapInUse();
#ifdef PELKO_LEAK_ASAN
  // PELKO_LEAK_PROFILE=1 prints where the live heap was allocated (to chase a growth).
  if (getenv("PELKO_LEAK_PROFILE")) __sanitizer_print_memory_profile(90, 20);
#endif
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%d open/close cycles in %.1f s; heap in use after %d cycles %zu bytes, at the end %zu bytes\n", kCycles,
         secs, kWarmUp, warm, end);
  quiet.reset();
#ifdef PELKO_LEAK_ASAN
  // The sanitizer counts every byte allocated and not freed: growth of a few dozen bytes
  // per cycle would show here. (glibc's own figures move with its arenas and caches, so
  // the other builds only print them.)
  EXPECT_LT(end, warm + 32 * 1024);
  // Every allocation of the cycles must be freed by now, not only at exit.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
