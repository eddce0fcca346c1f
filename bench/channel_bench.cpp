// Messages per second through the J2534 channel engine over an in-process link whose VCI
// answers at once: the engine's own cost per write and per received message.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "j2534/j2534channel.h"
#include "j2534/j2534device.h"
#include "transport/base/conlog.h"
#include "transport/fake_link.h"
#include "transport/service/mvci.h"

namespace {

// Swallows every console line, so logging adds nothing to the timed loops; the constructor
// installs it and the destructor removes it.
void Quiet(void *, int, const char *, size_t) {}

struct Bench {
  PoolScope pool;
  FakeLink link;
  FakeVci vci{link};
  J2534Device *dev = nullptr;
  J2534ChannelRef ch;

  Bench() {
    ConLog_SetSink(Quiet, nullptr);
    // The VCI's canned replies are queued before the device is created, attached and its channel
    // connected, since those steps follow them in this constructor.
    vci.Reply(87, 7, {93});
    for (uint8_t cmd : {1, 2, 3, 5, 6, 7, 8}) vci.Reply(93, cmd, {0});
    vci.Reply(90, 6, {0});
    vci.Reply(89, 3, {0});
    J2534ModuleDesc desc{7, 3, "127.0.0.1:2021"};
    dev = J2534Device_Create(&desc);
    Drv211 *drv = Drv211_OpenLink(link.link(), J2534Device_OnRecvDump, J2534Device_OnLinkLost, dev);
    J2534Device_Attach(dev, drv, Mvci_Create(dev->deviceId, drv));
    ch = J2534Channel_Create(dev, CAN, 0, 500000, 99);
    J2534Channel_SetVciProtocol(ch.get(), 14);
    J2534Channel_Connect(ch.get());
  }
  ~Bench() {
    // The channel reference is dropped before its device is destroyed, and the log sink is reset
    // only after both are gone.
    ch.reset();
    J2534Device_Destroy(dev);
    ConLog_SetSink(nullptr, nullptr);
  }
};

void BM_WriteOne(benchmark::State &state) {
  Bench b;
  PASSTHRU_MSG m;
  memset(&m, 0, sizeof m);
  m.ProtocolID = CAN;
  m.DataSize = 12;
  for (auto _ : state) {
    unsigned long n = 1;
    benchmark::DoNotOptimize(J2534Channel_WriteMsgs(b.ch.get(), &m, &n, 0));
    // Each write leaves a unit on the link and a request at the VCI; clearing both once past 10000
    // keeps them from growing with the iteration count.
    if (b.link.UnitCount() > 10000) b.link.ClearUnits(), b.vci.ClearRequests();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteOne);

void BM_ReceiveAndRead(benchmark::State &state) {
  Bench b;
  const int batch = 50;
  // The unit's first byte, 99, is the same value passed last to J2534Channel_Create.
  auto unit = wire::Message(93, 0x80, {99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<PASSTHRU_MSG> out(batch);
  for (auto _ : state) {
    for (int i = 0; i < batch; i++) b.link.InjectAll(unit);
    unsigned long n = batch;
    benchmark::DoNotOptimize(J2534Channel_ReadMsgs(b.ch.get(), out.data(), &n, 100));
  }
  // Each iteration injects 50 units and reads them in one call, so items count iterations times
  // 50, e.g. 1000 iterations give 50000.
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ReceiveAndRead);

}  // namespace
