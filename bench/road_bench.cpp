// The driver as a client uses it, loaded by path, against the simulated VCI over a real link:
//  - PassThruWriteMsgs of one CAN frame (a request and its reply) over the pipe and over TCP
//    found by UDP discovery, next to a raw client sending the very same request to the same VCI;
//  - CAN frames per second written in batches, read in batches, and echoed (written and read);
//  - the CPU an open device with a connected channel uses over 10 s of idling, against vci-sim
//    run as a program of its own, so that only the driver's threads count.
// It prints figures with their goals beside them and never fails on a goal.
//
//   road_bench [--idle-seconds N] [--quick] [--round-trips-only] [--trace]
// Round trips are the median of five blocks of calls; run under taskset -c N the goal is
// the pinned one (1.5x raw), else 2x.
//
// --trace runs a copy of the driver with an ini beside it that switches its .tra trace on,
// so that the figures include writing the trace (the calls' lines and the port drivers'
// dumps) into a scratch folder.
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_api.h"
#include "idle_probe.h"
#include "support/scratch.h"
#include "simclient.h"
#include "vcisim.h"

namespace {

using Clock = std::chrono::steady_clock;
using scratch::Out;
using vcisim::Ms;

constexpr uint8_t kCanChannel = 99;
int g_iterations = 3000;
int g_batches = 60;
int g_idleSeconds = 10;
bool g_roundTripsOnly = false;
const int kBlocks = 5;  // round trips are timed in blocks; the median block is the figure

// True when the process may run on one CPU only (taskset around the bench).
bool Pinned() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}

// The median over kBlocks blocks of the mean time of one call, in microseconds; negative
// when a call failed.
double MedianUs(int iterations, const std::function<bool()> &call) {
  std::vector<double> blocks;
  int per = std::max(1, iterations / kBlocks);
  for (int b = 0; b < kBlocks; b++) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < per; i++)
      if (!call()) return -1;
    blocks.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / per);
  }
  std::sort(blocks.begin(), blocks.end());
  return blocks[blocks.size() / 2];
}

J2534Client g_api;

int ConnectTcp(const std::string &host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

double UsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

PASSTHRU_MSG CanFrame(unsigned char n = 0) {
  return J2534Msg(CAN, {0x00, 0x00, 0x01, 0x23, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, n});
}

struct Figures {
  double writeUs = 0, rawUs = 0, writeRate = 0, readRate = 0, echoRate = 0;
  bool ok = false;
};

// An open device with a CAN channel over whatever link discovery finds first.
struct OpenDevice {
  unsigned long device = 0, can = 0;
  long rc = -1;
  OpenDevice() {
    rc = g_api.Open(nullptr, &device);
    if (rc == STATUS_NOERROR) rc = g_api.Connect(device, CAN, 0, 500000, &can);
  }
  ~OpenDevice() {
    if (device) g_api.Close(device);
  }
};

// The driver's write next to the raw one, then the batch rates.
Figures Measure(vcisim::VciSim &sim, const std::function<int()> &rawConnect) {
  Figures f;
  OpenDevice d;
  if (d.rc != STATUS_NOERROR) {
    Out("  open failed: %ld (%s)\n", d.rc, g_api.LastErrorText().c_str());
    return f;
  }
  // Writes alone first: the vehicle answers nothing.
  sim.SetResponder(kCanChannel, [](uint8_t, const vcisim::Bytes &) { return std::vector<vcisim::Bytes>(); });

  PASSTHRU_MSG m = CanFrame();
  unsigned long n = 1;
  for (int i = 0; i < 200; i++) {
    n = 1;
    g_api.WriteMsgs(d.can, &m, &n, 1000);
  }
  f.writeUs = MedianUs(g_iterations, [&] {
    n = 1;
    return g_api.WriteMsgs(d.can, &m, &n, 1000) == STATUS_NOERROR;
  });
  if (f.writeUs < 0) {
    Out("  write failed: %s\n", g_api.LastErrorText().c_str());
    return f;
  }

  // The raw client sends the request the driver just sent, byte for byte, on a link of its own.
  vcisim::SimRequest req;
  for (const auto &r : sim.Requests())
    if (r.sid == 93 && r.cmd == 3) req = r;
  sim.ClearRequests();
  {
    vcisim::TestClient raw(rawConnect());
    if (raw.Handshake() < 0 || raw.ConnectNode() != 0) {
      Out("  raw client: no session\n");
      return f;
    }
    for (int i = 0; i < 200; i++) raw.Request(req.sid, req.cmd, req.payload, Ms(2000));
    f.rawUs = MedianUs(g_iterations, [&] { return static_cast<bool>(raw.Request(req.sid, req.cmd, req.payload, Ms(2000))); });
    if (f.rawUs < 0) {
      Out("  raw client: no reply\n");
      return f;
    }
  }
  sim.ClearRequests();
  if (g_roundTripsOnly) {
    f.ok = true;
    return f;
  }
  auto t0 = Clock::now();

  // Batches of 100 frames written.
  std::vector<PASSTHRU_MSG> batch(100);
  for (size_t i = 0; i < batch.size(); i++) batch[i] = CanFrame(static_cast<unsigned char>(i));
  t0 = Clock::now();
  for (int b = 0; b < g_batches; b++) {
    n = batch.size();
    if (g_api.WriteMsgs(d.can, batch.data(), &n, 5000) != STATUS_NOERROR || n != batch.size()) return f;
  }
  f.writeRate = g_batches * batch.size() / (UsSince(t0) / 1e6);
  sim.ClearRequests();

  // Batches of 100 frames that the VCI pushes, read as they come.
  std::vector<PASSTHRU_MSG> in(100);
  auto readAll = [&](size_t want) {
    size_t got = 0;
    auto end = Clock::now() + std::chrono::seconds(5);
    while (got < want && Clock::now() < end) {
      unsigned long k = static_cast<unsigned long>(std::min(in.size(), want - got));
      long rc = g_api.ReadMsgs(d.can, in.data(), &k, 100);
      if (rc == STATUS_NOERROR || rc == ERR_TIMEOUT) got += k;
    }
    return got == want;
  };
  g_api.Ioctl(d.can, CLEAR_RX_BUFFER, nullptr, nullptr);
  readAll(0);  // starts reception on the VCI
  t0 = Clock::now();
  for (int b = 0; b < g_batches; b++) {
    sim.PushRx(kCanChannel, {0x00, 0x00, 0x07, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8}, 100);
    if (!readAll(100)) {
      Out("  read: frames missing\n");
      return f;
    }
  }
  f.readRate = g_batches * 100 / (UsSince(t0) / 1e6);

  // Echo: each frame written comes back; batches of 50 written, then their 50 echoes read.
  sim.SetResponder(kCanChannel, vcisim::Responder());
  g_api.Ioctl(d.can, CLEAR_RX_BUFFER, nullptr, nullptr);
  t0 = Clock::now();
  for (int b = 0; b < g_batches; b++) {
    n = 50;
    if (g_api.WriteMsgs(d.can, batch.data(), &n, 5000) != STATUS_NOERROR || !readAll(50)) {
      Out("  echo: frames missing\n");
      return f;
    }
  }
  f.echoRate = 2 * g_batches * 50 / (UsSince(t0) / 1e6);
  sim.ClearRequests();
  f.ok = true;
  return f;
}

void Print(const char *link, const Figures &f) {
  if (!f.ok) {
    Out("%s: not measured\n\n", link);
    return;
  }
  double ratio = f.writeUs / f.rawUs;
  // Pinned to one CPU a hand-off is a context switch; unpinned it may wake an idle CPU.
  const double goal = Pinned() ? 1.5 : 2.0;
  Out("%s\n", link);
  Out("  PassThruWriteMsgs, one CAN frame   %8.1f us   (raw round trip %.1f us: %.2fx)  goal: within %.1fx raw%s %s\n",
      f.writeUs, f.rawUs, ratio, goal, Pinned() ? " (pinned)" : "", ratio <= goal ? "[met]" : "[NOT met]");
  if (g_roundTripsOnly) {
    Out("\n");
    return;
  }
  Out("  written in batches of 100          %8.0f frames/s   goal: >= 8000 %s\n", f.writeRate,
              f.writeRate >= 8000 ? "[met]" : "[NOT met]");
  Out("  read in batches of 100             %8.0f frames/s   goal: >= 8000 %s\n", f.readRate,
              f.readRate >= 8000 ? "[met]" : "[NOT met]");
  Out("  echoed, written and read (50s)     %8.0f frames/s   goal: >= 8000 %s\n\n", f.echoRate,
              f.echoRate >= 8000 ? "[met]" : "[NOT met]");
}

// vci-sim as a program on a pipe, an open device on it, and the process's CPU over the idle time.
void IdleCpu(const std::string &pipeDir) {
  idleprobe::WithVciSim(VCI_SIM_PATH, pipeDir, [] {
    OpenDevice d;
    if (d.rc != STATUS_NOERROR) {
      Out("idle CPU: open failed: %ld (%s)\n", d.rc, g_api.LastErrorText().c_str());
      return;
    }
    const double percent = idleprobe::Measure(g_idleSeconds).percent;
    Out("Idle CPU of an open device with a CAN channel, over %d s (vci-sim in its own process)\n", g_idleSeconds);
    Out("  %.3f %% of a core   goal: < 1 %% %s\n", percent, percent < 1.0 ? "[met]" : "[NOT met]");
  });
}

// A copy of the driver in DIR/Apps with an ini that turns its trace on (written to DIR/logs);
// the copy's path, or empty.
std::string TracingCopy(const std::string &dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir + "/Apps", ec);
  std::string lib = dir + "/Apps/Pelko J2534.so";
  if (!std::filesystem::copy_file(PELKO_J2534_LIB, lib, ec)) return "";
  scratch::WriteFile(dir + "/Apps/Pelko J2534.ini", "[api_j2534]\nlog_enable=1\n");
  return lib;
}

}  // namespace

int main(int argc, char **argv) {
  bool trace = false;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--idle-seconds") && i + 1 < argc) {
      g_idleSeconds = std::max(1, atoi(argv[++i]));
    } else if (!strcmp(argv[i], "--round-trips-only")) {
      g_roundTripsOnly = true;
    } else if (!strcmp(argv[i], "--quick")) {
      g_iterations = 300;
      g_batches = 5;
      g_idleSeconds = 1;
    } else if (!strcmp(argv[i], "--trace")) {
      trace = true;
    } else {
      std::fprintf(stderr, "usage: road_bench [--idle-seconds N] [--quick] [--round-trips-only] [--trace]\n");
      return 2;
    }
  }
  // The driver's console lines would bury the figures.
  if (!scratch::MuteStdout()) return 1;

  scratch::TempDir traceDir("pelko-bench-trace");
  std::string lib = trace ? TracingCopy(traceDir.path()) : PELKO_J2534_LIB;
  if (lib.empty() || !g_api.Load(lib.c_str())) {
    Out("cannot load the driver: %s\n", lib.empty() ? "no copy for the trace" : g_api.error.c_str());
    return 1;
  }
  if (trace) Out("The driver's .tra trace is on (in %s/logs)\n", traceDir.path().c_str());
  scratch::DriverScratch world(79);
  Out("J2534 driver against the simulated VCI (%d single writes, %d batches per figure)\n\n", g_iterations,
      g_batches);

  {
    vcisim::SimConfig cfg;
    cfg.recordLimit = 10000;
    vcisim::VciSim sim(cfg);
    std::string path = sim.ServePipe(world.pipes.path());
    Print("Pipe (Unix socket)", Measure(sim, [&] { return vcisim::TestClient::ConnectUnix(path); }));
  }
  {
    vcisim::SimConfig cfg;
    cfg.recordLimit = 10000;
    vcisim::VciSim sim(cfg);
    int port = sim.ServeTcp(0, world.host);
    sim.ServeUdp(vcisim::kDiscoveryPort, world.host);
    world.UsePipe(false);
    Print("TCP loopback, found by UDP discovery", Measure(sim, [&] { return ConnectTcp(world.host, port); }));
  }
  world.UsePipe(true);
  if (!g_roundTripsOnly) IdleCpu(world.pipes.path());
  return 0;
}
