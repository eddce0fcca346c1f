// The receive side of the J2534 driver, loaded by path, against the simulated VCI:
//  - receive latency: the simulated VCI sends one CAN frame while a PassThruReadMsgs of one
//    message blocks; the time from the VCI's send to the read's return, median and p99, over
//    the pipe and TCP loopback;
//  - serial reply latency: the serial port driver on a pty (the VCI's USB serial port is found
//    through the USB library, which a pty cannot stand in for, so this one is measured on the
//    transport core's port bus): the last byte of a 64-byte reply written on the far side to
//    the moment the bytes are handed up to the port's data listener;
//  - CAN frames per second read through the API over the pipe (the VCI pushes batches of 100,
//    read with blocking reads of up to 100 messages);
//  - the CPU and the wake-ups (voluntary context switches) of an open device with a CAN
//    channel over an idle time, against vci-sim run as a program of its own.
// It prints figures with their goals beside them and never fails on a goal.
//
//   rx_bench [--samples N] [--idle-seconds N] [--quick]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_api.h"
#include "idle_probe.h"
#include "port_fixture.h"
#include "support/scratch.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "vcisim.h"

namespace {

using Clock = std::chrono::steady_clock;
using scratch::Out;
using vcisim::Ms;

constexpr uint8_t kCanChannel = 99;
int g_samples = 2000;
int g_batches = 300;
int g_idleSeconds = 10;

J2534Client g_api;

double UsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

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

// The moment the simulated VCI hands an unsolicited received frame to its link, taken from
// its log line (written just before the bytes go out).
struct SendClock {
  std::mutex m;
  std::condition_variable cv;
  Clock::time_point at;
  uint64_t seq = 0;
  void Attach(vcisim::VciSim &sim) {
    sim.SetLog([this](const std::string &line) {
      if (line.find("<- sid=93 cmd=4 ") == std::string::npos) return;
      auto now = Clock::now();
      std::lock_guard<std::mutex> g(m);
      at = now;
      seq++;
      cv.notify_all();
    });
  }
  bool WaitPast(uint64_t seen, Clock::time_point *t) {
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, std::chrono::seconds(3), [&] { return seq > seen; })) return false;
    *t = at;
    return true;
  }
  uint64_t Seq() {
    std::lock_guard<std::mutex> g(m);
    return seq;
  }
};

struct Latency {
  double median = 0, p99 = 0, max = 0;
  int samples = 0;
};

// One frame at a time: a reader blocks in PassThruReadMsgs, the VCI sends, the reader notes
// when the read returned.
Latency MeasureLatency(vcisim::VciSim &sim, SendClock &clock) {
  Latency out;
  OpenDevice d;
  if (d.rc != STATUS_NOERROR) {
    Out("  open failed: %ld (%s)\n", d.rc, g_api.LastErrorText().c_str());
    return out;
  }
  PASSTHRU_MSG first[1];
  unsigned long k = 1;
  g_api.ReadMsgs(d.can, first, &k, 0);  // starts reception on the VCI
  std::this_thread::sleep_for(Ms(50));
  std::vector<double> us;
  us.reserve(static_cast<size_t>(g_samples));
  const std::vector<unsigned char> frame = {0x00, 0x00, 0x07, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8};
  // One reader thread for the whole run: it says when it is about to block, reads one
  // message and notes when the read returned.
  std::mutex m;
  std::condition_variable cv;
  int round = 0, ready = 0, doneRound = 0;
  long rc = STATUS_NOERROR;
  Clock::time_point back;
  const int rounds = g_samples + 50;
  std::thread reader([&] {
    for (int r = 1; r <= rounds; r++) {
      {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return round >= r; });
        ready = r;
      }
      cv.notify_all();
      PASSTHRU_MSG msg[1];
      unsigned long n = 1;
      long res = g_api.ReadMsgs(d.can, msg, &n, 2000);
      auto t = Clock::now();
      {
        std::lock_guard<std::mutex> g(m);
        back = t;
        rc = n == 1 ? res : -2;
        doneRound = r;
      }
      cv.notify_all();
      if (res != STATUS_NOERROR) return;
    }
  });
  bool ok = true;
  for (int r = 1; r <= rounds && ok; r++) {
    {
      std::unique_lock<std::mutex> g(m);
      round = r;
      cv.notify_all();
      cv.wait(g, [&] { return ready >= r; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the reader is blocked by now
    uint64_t seen = clock.Seq();
    sim.PushRx(kCanChannel, frame, 1);
    Clock::time_point sent;
    bool got = clock.WaitPast(seen, &sent);
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(3), [&] { return doneRound >= r; });
    if (!got || doneRound < r || rc != STATUS_NOERROR) {
      Out("  frame %d: not received (%ld)\n", r, rc);
      ok = false;
    } else if (r > 50) {
      us.push_back(UsBetween(sent, back));  // the first ones warm up
    }
  }
  reader.join();
  if (!ok || us.empty()) return out;
  std::sort(us.begin(), us.end());
  out.samples = static_cast<int>(us.size());
  out.median = us[us.size() / 2];
  out.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  out.max = us.back();
  return out;
}

void PrintLatency(const char *link, const Latency &l, bool serial) {
  if (l.samples == 0) {
    Out("  %-34s not measured\n", link);
    return;
  }
  Out("  %-34s median %7.1f us   p99 %7.1f us   max %7.1f us", link, l.median, l.p99, l.max);
  if (serial) Out("   goal: within 1 ms %s", l.p99 <= 1000 ? "[met]" : "[NOT met]");
  Out("\n");
}

// The serial port's data listener: when the awaited bytes are all in.
struct SerialRx {
  std::mutex m;
  std::condition_variable cv;
  size_t got = 0, want = 0;
  Clock::time_point done;
} g_serial;

int SerialListener(PortDev *, const uint8_t *, int n) {
  auto now = Clock::now();
  std::lock_guard<std::mutex> g(g_serial.m);
  g_serial.got += static_cast<size_t>(n);
  if (g_serial.got >= g_serial.want) {
    g_serial.done = now;
    g_serial.cv.notify_all();
  }
  return n;
}

Latency MeasureSerial() {
  Latency out;
  portfix::Pty pty;
  if (pty.path().empty()) return out;
  portfix::BusEnv env;
  env.bus->dataListener = SerialListener;
  PortDev *d = env.Add(pty.name(), DRV_TYPE_TTY);
  if (!d || PortDev_Open(d) != 0) return out;
  const portfix::Bytes reply = portfix::Seq(64);
  std::vector<double> us;
  for (int i = 0; i < g_samples + 20; i++) {
    {
      std::lock_guard<std::mutex> g(g_serial.m);
      g_serial.got = 0;
      g_serial.want = reply.size();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(700));  // not in step with any period
    pty.Write(reply);
    auto sent = Clock::now();
    std::unique_lock<std::mutex> g(g_serial.m);
    if (!g_serial.cv.wait_for(g, std::chrono::seconds(2), [] { return g_serial.got >= g_serial.want; })) return out;
    if (i >= 20) us.push_back(std::max(0.0, UsBetween(sent, g_serial.done)));
  }
  PortDev_Close(d);
  std::sort(us.begin(), us.end());
  out.samples = static_cast<int>(us.size());
  out.median = us[us.size() / 2];
  out.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  out.max = us.back();
  return out;
}

// Batches of 100 frames that the VCI pushes, read as they come.
double MeasureReadRate(vcisim::VciSim &sim) {
  OpenDevice d;
  if (d.rc != STATUS_NOERROR) return 0;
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
  readAll(0);
  for (int b = 0; b < 10; b++) {  // warm up
    sim.PushRx(kCanChannel, {0x00, 0x00, 0x07, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8}, 100);
    if (!readAll(100)) return 0;
  }
  auto t0 = Clock::now();
  for (int b = 0; b < g_batches; b++) {
    sim.PushRx(kCanChannel, {0x00, 0x00, 0x07, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8}, 100);
    if (!readAll(100)) {
      Out("  read: frames missing\n");
      return 0;
    }
  }
  return g_batches * 100 / (UsBetween(t0, Clock::now()) / 1e6);
}

// vci-sim as a program on a pipe, an open device on it, and this process's CPU and context
// switches over the idle time (only the driver's threads run here meanwhile).
void IdleCpu(const std::string &pipeDir) {
  idleprobe::WithVciSim(VCI_SIM_PATH, pipeDir, [] {
    OpenDevice d;
    if (d.rc != STATUS_NOERROR) {
      Out("idle: open failed: %ld (%s)\n", d.rc, g_api.LastErrorText().c_str());
      return;
    }
    const idleprobe::Idle idle = idleprobe::Measure(g_idleSeconds);
    Out("Idle, an open device with a CAN channel, over %d s (vci-sim in its own process)\n", g_idleSeconds);
    Out("  %.3f %% of a core, %.1f wake-ups/s   goal: < 0.05 %% %s\n", idle.percent, idle.wakeupsPerSecond,
        idle.percent < 0.05 ? "[met]" : "[NOT met]");
  });
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--samples") && i + 1 < argc) {
      g_samples = std::max(10, atoi(argv[++i]));
    } else if (!strcmp(argv[i], "--idle-seconds") && i + 1 < argc) {
      g_idleSeconds = std::max(1, atoi(argv[++i]));
    } else if (!strcmp(argv[i], "--quick")) {
      g_samples = 200;
      g_batches = 30;
      g_idleSeconds = 2;
    } else {
      std::fprintf(stderr, "usage: rx_bench [--samples N] [--idle-seconds N] [--quick]\n");
      return 2;
    }
  }
  if (!scratch::MuteStdout()) return 1;
  if (!g_api.Load(PELKO_J2534_LIB)) {
    Out("cannot load the driver: %s\n", g_api.error.c_str());
    return 1;
  }
  scratch::DriverScratch world(78);
  Out("J2534 driver, receive side, against the simulated VCI (%d frames per latency figure)\n\n", g_samples);
  Out("Receive latency, VCI send to the return of a blocking PassThruReadMsgs of one message\n");
  double rate = 0;
  {
    vcisim::VciSim sim;
    SendClock clock;
    clock.Attach(sim);
    sim.ServePipe(world.pipes.path());
    PrintLatency("pipe (Unix socket)", MeasureLatency(sim, clock), false);
    sim.SetLog(nullptr);
    rate = MeasureReadRate(sim);
  }
  {
    vcisim::VciSim sim;
    SendClock clock;
    clock.Attach(sim);
    sim.ServeTcp(0, world.host);
    sim.ServeUdp(vcisim::kDiscoveryPort, world.host);
    world.UsePipe(false);
    PrintLatency("TCP loopback", MeasureLatency(sim, clock), false);
  }
  Out("\nSerial reply latency, last byte written on a pty to the bytes handed up by the port\n");
  PrintLatency("serial port driver (pty)", MeasureSerial(), true);
  Out("\nCAN frames read through the API over the pipe (batches of 100)\n");
  Out("  %.0f frames/s   goal: >= 300000 %s\n\n", rate, rate >= 300000 ? "[met]" : "[NOT met]");
  world.UsePipe(true);
  IdleCpu(world.pipes.path());
  return 0;
}
