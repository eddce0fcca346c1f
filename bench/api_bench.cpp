// The exported functions' own cost: one CAN frame written through PassThruWriteMsgs (a
// request and its reply), frames written in batches, frames received and read in batches,
// and the CPU an open device uses while idle. The VCI here is an in-process peer on a
// fake link that answers at once; the figures against the simulated VCI over a real link
// come from installing that link and its detection in Environment() instead.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "j2534.h"
#include "j2534/j2534detect.h"
#include "j2534/j2534devmgr.h"
#include "platform/netstat.h"
#include "transport/base/conlog.h"
#include "transport/service/drv211.h"
#include "transport/fake_link.h"

namespace {

void Quiet(void *, int, const char *, size_t) {}
std::string NoConnections() { return ""; }

// One module on a socket, reported in the first poll.
struct Detect {
  J2534DetectOnlineFn online = nullptr;
  void *owner = nullptr;
  bool active = false;
};
Detect g_det;
const J2534DetectOps kDetectOps = {
    [](ComSys *, J2534DetectOnlineFn online, void *owner) -> void * {
      g_det.online = online;
      g_det.owner = owner;
      return &g_det;
    },
    [](void *, int) {},
    [](void *, const char *) {},
    [](void *, uint16_t, uint16_t) {},
    [](void *) { g_det.active = true; },
    [](void *) { return g_det.active ? 1 : 0; },
    [](void *) {
      J2534ModuleDesc m{1987, 3, "127.0.0.1:2021"};
      g_det.online(g_det.owner, &m, 0);
    },
    [](void *) { g_det.active = false; },
    [](void *) { g_det.active = false; },
};

struct Peer {
  FakeLink link;
  FakeVci vci{link};
};
std::vector<std::unique_ptr<Peer>> g_peers;

int PeerFactory(void *, int, const char *, int, Drv211Link *out) {
  auto p = std::make_unique<Peer>();
  p->vci.Reply(87, 7, {93});
  p->vci.Reply(87, 8, {0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 3});
  for (uint8_t cmd : {1, 2, 3, 5, 6, 7, 8}) p->vci.Reply(93, cmd, {0});
  p->vci.Reply(90, 6, {0});
  p->vci.Reply(89, 3, {0});
  *out = *p->link.link();
  g_peers.push_back(std::move(p));
  return 0;
}

// An open device with one CAN channel, for the life of the process.
struct Environment {
  unsigned long device = 0, channel = 0;
  Environment() {
    ConLog_SetSink(Quiet, nullptr);
    static const NetStatOps kNetStat = {NoConnections};
    NetStat_SetOps(&kNetStat);
    J2534DevMgr_SetDetectOps(&kDetectOps);
    Drv211_SetLinkFactory(PeerFactory, nullptr);
    if (PassThruOpen(nullptr, &device) != STATUS_NOERROR ||
        PassThruConnect(device, CAN, 0, 500000, &channel) != STATUS_NOERROR)
      channel = 0;
  }
  ~Environment() { PassThruClose(device); }
  Peer &peer() { return *g_peers.back(); }
};

Environment &Env() {
  static Environment env;
  return env;
}

PASSTHRU_MSG CanFrame() {
  PASSTHRU_MSG m;
  memset(&m, 0, sizeof m);
  m.ProtocolID = CAN;
  const uint8_t data[] = {0x00, 0x00, 0x07, 0xDF, 0x02, 0x01, 0x00, 0, 0, 0, 0, 0};
  memcpy(m.Data, data, sizeof data);
  m.DataSize = sizeof data;
  return m;
}

void Trim(Peer &p) {
  if (p.link.UnitCount() > 10000) {
    p.link.ClearUnits();
    p.vci.ClearRequests();
  }
}

void BM_WriteOneFrame(benchmark::State &state) {
  Environment &env = Env();
  if (!env.channel) return state.SkipWithError("no channel");
  PASSTHRU_MSG m = CanFrame();
  for (auto _ : state) {
    unsigned long n = 1;
    benchmark::DoNotOptimize(PassThruWriteMsgs(env.channel, &m, &n, 100));
    Trim(env.peer());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteOneFrame);

void BM_WriteBatch(benchmark::State &state) {
  Environment &env = Env();
  if (!env.channel) return state.SkipWithError("no channel");
  const unsigned long batch = static_cast<unsigned long>(state.range(0));
  std::vector<PASSTHRU_MSG> msgs(batch, CanFrame());
  for (auto _ : state) {
    unsigned long n = batch;
    benchmark::DoNotOptimize(PassThruWriteMsgs(env.channel, msgs.data(), &n, 1000));
    Trim(env.peer());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
}
BENCHMARK(BM_WriteBatch)->Arg(10)->Arg(100);

void BM_ReceiveAndReadBatch(benchmark::State &state) {
  Environment &env = Env();
  if (!env.channel) return state.SkipWithError("no channel");
  const int batch = 50;
  auto unit = wire::Message(93, 0x80, {99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<PASSTHRU_MSG> out(batch);
  for (auto _ : state) {
    for (int i = 0; i < batch; i++) env.peer().link.InjectAll(unit);
    unsigned long n = batch;
    benchmark::DoNotOptimize(PassThruReadMsgs(env.channel, out.data(), &n, 100));
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ReceiveAndReadBatch);

// CPU time of the whole process over 10 s with the device open and nothing to do.
void BM_IdleCpuOfAnOpenDevice(benchmark::State &state) {
  Environment &env = Env();
  if (!env.channel) return state.SkipWithError("no channel");
  const auto span = std::chrono::seconds(10);
  double percent = 0;
  for (auto _ : state) {
    rusage a{}, b{};
    getrusage(RUSAGE_SELF, &a);
    std::this_thread::sleep_for(span);
    getrusage(RUSAGE_SELF, &b);
    auto us = [](const timeval &t) { return t.tv_sec * 1e6 + t.tv_usec; };
    double cpu = us(b.ru_utime) - us(a.ru_utime) + us(b.ru_stime) - us(a.ru_stime);
    percent = 100.0 * cpu / std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  }
  state.counters["cpu_percent_of_a_core"] = percent;
}
BENCHMARK(BM_IdleCpuOfAnOpenDevice)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
