// Round trips through the port drivers, each next to a raw round trip to the same peer, in
// the same run (counters drv_us, raw_us, ratio):
//  - one ICAP data packet written through the socket, pipe and serial drivers to a
//    loopback echo and read back through the port loop;
//  - one small service request and its reply through the service layer, the segmented
//    message driver and a message socket to the simulated VCI over TCP and a Unix socket,
//    next to a raw client's request to the same simulated VCI.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "e2e_fixture.h"
#include "port_fixture.h"
#include "simclient.h"
#include "transport/base/conlog.h"
#include "transport/service/drv211.h"
#include "transport/service/drv211xsock.h"
#include "transport/service/mvci.h"
#include "transport/service/reqwait.h"

namespace {

using namespace portfix;
using Us = std::chrono::duration<double, std::micro>;

// The drivers' console lines would bury the figures.
void DropLine(void *, int, const char *, size_t) {}
struct Quiet {
  Quiet() { ConLog_SetSink(DropLine, nullptr); }
} g_quiet;

// An ICAP data packet (code 5) of a 16-byte payload, as it goes on the wire.
Bytes IcapPacket() {
  Bytes p{0x80, 0x00, 0x18, 0x01, 0x00, 0x11, 0x45};
  for (int i = 0; i < 16; i++) p.push_back(static_cast<uint8_t>(i));
  uint8_t x = 0;
  for (uint8_t b : p) x ^= b;
  p.push_back(x);
  return p;
}

// Echoes everything back on each accepted connection (or on one descriptor).
class Echo {
 public:
  explicit Echo(int listenFd, bool accept) : fd_(listenFd), accept_(accept), thread_([this] { Run(); }) {}
  ~Echo() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Serve(int c) {
    uint8_t buf[65536];
    while (!stop_) {
      if (!WaitReadable(c, std::chrono::milliseconds(50))) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      ssize_t done = 0;
      while (done < n) {
        ssize_t w = ::write(c, buf + done, static_cast<size_t>(n - done));
        if (w <= 0) return;
        done += w;
      }
    }
  }
  void Run() {
    if (!accept_) return Serve(fd_);
    std::vector<std::thread> conns;
    while (!stop_) {
      if (!WaitReadable(fd_, std::chrono::milliseconds(50))) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) conns.emplace_back([this, c] {
        Serve(c);
        ::close(c);
      });
    }
    for (auto &t : conns) t.join();
  }
  int fd_;
  bool accept_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void RoundTrips(benchmark::State &state, BusEnv &env, PortDev *dev, int rawFd) {
  Bytes pkt = IcapPacket();
  Chain chain({Bytes(pkt.begin(), pkt.begin() + 7), Bytes(pkt.begin() + 7, pkt.end() - 1), Bytes(1, pkt.back())});
  size_t want = 0;
  double drv = 0, raw = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (PortDev_WriteBuf(dev, chain.get()) != static_cast<int>(pkt.size())) {
      state.SkipWithError("write failed");
      return;
    }
    want += pkt.size();
    if (Rx::Wait(dev, want).size() < want) {
      state.SkipWithError("no echo");
      return;
    }
    auto t1 = Clock::now();
    if (::write(rawFd, pkt.data(), pkt.size()) != static_cast<ssize_t>(pkt.size()) || ReadN(rawFd, pkt.size()).size() != pkt.size()) {
      state.SkipWithError("raw round trip failed");
      return;
    }
    auto t2 = Clock::now();
    drv += Us(t1 - t0).count();
    raw += Us(t2 - t1).count();
  }
  (void)env;
  double n = static_cast<double>(state.iterations());
  state.counters["drv_us"] = drv / n;
  state.counters["raw_us"] = raw / n;
  state.counters["ratio"] = raw > 0 ? drv / raw : 0;
}

void BM_IcapPacketTcp(benchmark::State &state) {
  Listener l = Listener::Tcp();
  Echo echo(l.fd(), true);
  BusEnv env;
  PortDev *d = env.Add("127.0.0.1:" + std::to_string(l.port()), DRV_TYPE_SOCK);
  if (!d || PortDev_Open(d) != 0) return state.SkipWithError("open failed");
  int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(l.port()));
  int one = 1;
  ::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(raw, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return state.SkipWithError("raw connect");
  RoundTrips(state, env, d, raw);
  ::close(raw);
}

void BM_IcapPacketUnixSocket(benchmark::State &state) {
  TempDir dir;
  setenv("PELKO_PIPE_DIR", dir.path().c_str(), 1);
  Listener l = Listener::Unix(dir.path() + "/echo");
  Echo echo(l.fd(), true);
  BusEnv env;
  PortDev *d = env.Add("echo", DRV_TYPE_PIPE);
  if (!d || PortDev_Open(d) != 0) return state.SkipWithError("open failed");
  int raw = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s/echo", dir.path().c_str());
  if (::connect(raw, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return state.SkipWithError("raw connect");
  RoundTrips(state, env, d, raw);
  ::close(raw);
  unsetenv("PELKO_PIPE_DIR");
}

// The serial driver reads in the loop's 4 ms pass; the raw side reads the same kind of
// pty with a blocking wait.
void BM_IcapPacketPty(benchmark::State &state) {
  Pty drvPty, rawPty;
  Echo e1(drvPty.master(), false), e2(rawPty.master(), false);
  BusEnv env;
  PortDev *d = env.Add(drvPty.name(), DRV_TYPE_TTY);
  if (!d || PortDev_Open(d) != 0) return state.SkipWithError("open failed");
  int raw = vcisim::TestClient::OpenPty(rawPty.path());
  if (raw < 0) return state.SkipWithError("raw pty");
  RoundTrips(state, env, d, raw);
  ::close(raw);
}

// ---------------------------------------------------------------------------------------

void ServiceRoundTrips(benchmark::State &state, e2e::Tp tp) {
  e2e::SimSystem s(tp);
  ReqWait_GlobalInit(s.sys);
  Drv211Xsock_Install(s.sys);
  Drv211 *drv = Drv211_Open(s.kind, s.name.c_str(), nullptr, nullptr, nullptr, 0);
  if (!drv) {
    Drv211Xsock_Remove();
    ReqWait_GlobalTeardown();
    return state.SkipWithError("open failed");
  }
  int fd = tp == e2e::Tp::Tcp ? vcisim::TestClient::ConnectTcp(std::stoi(s.name.substr(s.name.find(':') + 1)))
                              : vcisim::TestClient::ConnectUnix(s.dir.path() + "/pelko_kd305");
  vcisim::TestClient raw(fd);
  if (raw.Handshake() < 0 || raw.ConnectNode() != 0) {
    Drv211_Close(drv);
    Drv211Xsock_Remove();
    ReqWait_GlobalTeardown();
    return state.SkipWithError("raw client has no session");
  }
  const uint8_t payload[] = {3};
  double drvUs = 0, rawUs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Drv211Msg *m = mvci_svc_reqresp_timeout(drv, 93, 5, payload, sizeof payload, 2000);
    auto t1 = Clock::now();
    auto r = raw.Request(93, 5, vcisim::Bytes{3});
    auto t2 = Clock::now();
    if (!m || !r) {
      Drv211_FreeMsg(m);
      state.SkipWithError("no reply");
      break;
    }
    Drv211_FreeMsg(m);
    drvUs += Us(t1 - t0).count();
    rawUs += Us(t2 - t1).count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["drv_us"] = drvUs / n;
  state.counters["raw_us"] = rawUs / n;
  state.counters["added_us"] = (drvUs - rawUs) / n;
  state.counters["ratio"] = rawUs > 0 ? drvUs / rawUs : 0;
  state.counters["drv_rps"] = drvUs > 0 ? n * 1e6 / drvUs : 0;
  Drv211_Close(drv);
  Drv211Xsock_Remove();
  ReqWait_GlobalTeardown();
}

void BM_ServiceRequestTcp(benchmark::State &state) { ServiceRoundTrips(state, e2e::Tp::Tcp); }
void BM_ServiceRequestUnixSocket(benchmark::State &state) { ServiceRoundTrips(state, e2e::Tp::Unix); }

}  // namespace

BENCHMARK(BM_IcapPacketTcp)->UseRealTime();
BENCHMARK(BM_IcapPacketUnixSocket)->UseRealTime();
BENCHMARK(BM_IcapPacketPty)->UseRealTime();
BENCHMARK(BM_ServiceRequestTcp)->UseRealTime();
BENCHMARK(BM_ServiceRequestUnixSocket)->UseRealTime();
