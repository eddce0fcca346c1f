// One small service request and its reply through the segmented message driver and the
// MVCI service layer, over an in-process link whose far end is a responder thread; next to
// the bare thread hand-off (queue + wake-up both ways) that any such round trip pays.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/drv211.h"
#include "transport/mempool.h"
#include "transport/mvci.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The far end: takes each unit the driver sends and answers it on its own thread with a
// plain unit (5-byte head) of the same sid and fid.
class Responder {
 public:
  Responder() : thread_([this] { Run(); }) {}
  ~Responder() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    cond_.notify_one();
    thread_.join();
  }
  void Push(Bytes u) {
    {
      std::lock_guard<std::mutex> g(lock_);
      queue_.push_back(std::move(u));
    }
    cond_.notify_one();
  }
  void *handle = nullptr;  // the link handle to answer on; null: answer through Echo
  std::mutex echoLock;
  std::condition_variable echoCond;
  int echoed = 0;

 private:
  void Run() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      cond_.wait(g, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Bytes u = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      if (handle) {
        Bytes payload = (u[0] == 87 && u[1] == 7) ? Bytes{93} : Bytes{0x00, 0x00};
        Bytes r{u[0], u[1], 0, 0, static_cast<uint8_t>(payload.size())};
        r.insert(r.end(), payload.begin(), payload.end());
        Drv211_LinkRecv(handle, r.data(), r.size());
      } else {
        std::lock_guard<std::mutex> e(echoLock);
        echoed++;
        echoCond.notify_one();
      }
      g.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable cond_;
  std::deque<Bytes> queue_;
  bool stop_ = false;
  std::thread thread_;
};

Responder *g_resp = nullptr;

int OpConnect(void *l, int) {
  Drv211_LinkEvent(l, 0);
  return 0;
}
int OpState(void *) { return DRV211_LINK_CONNECTED; }
void OpStartRecv(void *) {}
int OpSend(void *, PoolBufChain *chain) {
  Bytes u;
  for (uint32_t i = 0; i < chain->count; i++) {
    PoolBuf *b = chain->bufs[i];
    if (b && b->length) u.insert(u.end(), b->data, b->data + b->length);
  }
  int n = static_cast<int>(u.size());
  g_resp->Push(std::move(u));
  return n;
}
void OpFree(void *, int) {}
const Drv211LinkOps kOps{OpConnect, OpState, OpStartRecv, OpSend, OpFree};
int g_linkTag;

void BM_ServiceRoundTrip(benchmark::State &state) {
  MemPool_Create();
  Responder resp;
  resp.handle = &g_linkTag;
  g_resp = &resp;
  Drv211Link link{&kOps, &g_linkTag, nullptr};
  Drv211 *drv = Drv211_OpenLink(&link, nullptr, nullptr, nullptr);
  Mvci *mvci = drv ? Mvci_Create(1, drv) : nullptr;
  if (!mvci) {
    state.SkipWithError("could not open the service layer");
  } else {
    const uint8_t payload[4] = {4, 0, 0, 1};
    for (auto _ : state) {
      int r = mvci_svc_reqresp_result(drv, 93, 7, payload, sizeof payload);
      if (r != 0) {
        state.SkipWithError("request failed");
        break;
      }
    }
  }
  Mvci_Destroy(mvci);
  Drv211_Close(drv);
  g_resp = nullptr;
  MemPool_Destroy();
}

// The same two thread hand-offs with nothing else in between.
void BM_ThreadHandOff(benchmark::State &state) {
  Responder resp;
  int expect = 0;
  for (auto _ : state) {
    resp.Push(Bytes{93, 7, 0, 0, 4, 4, 0, 0, 1});
    std::unique_lock<std::mutex> g(resp.echoLock);
    ++expect;
    resp.echoCond.wait(g, [&] { return resp.echoed >= expect; });
  }
}

}  // namespace

BENCHMARK(BM_ServiceRoundTrip)->UseRealTime();
BENCHMARK(BM_ThreadHandOff)->UseRealTime();
