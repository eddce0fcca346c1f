// Message round trip through a message socket: framing, session, a pumped (misc) port and
// an in-process VCI peer that echoes every data message.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "icap_peer.h"
#include "misc_peer_hooks.h"
#include "transport/stack/comsys.h"
#include "transport/base/conlog.h"
#include "transport/base/poolbuf.h"
#include "transport/stack/xsock.h"

namespace {

// Shared between the benchmark thread and the socket callbacks. The callbacks bump the counters
// under g_m and wake every waiter.
std::mutex g_m;
std::condition_variable g_cv;
// g_events counts socket events and ends the connect wait; g_echoes counts data messages that come
// back.
int g_events = 0, g_echoes = 0;

void OnEvent(Xsock *, int) {
  std::lock_guard<std::mutex> g(g_m);
  g_events++;
  g_cv.notify_all();
}
void OnClose(Xsock *, int) {}
void OnRecv(Xsock *, const uint8_t *, int) {
  std::lock_guard<std::mutex> g(g_m);
  g_echoes++;
  g_cv.notify_all();
}
// Log sink that drops every line, so console logging adds nothing to the timing.
void Quiet(void *, int, const char *, size_t) {}

void BM_XsockEchoRoundTrip(benchmark::State &state) {
  ConLog_SetSink(Quiet, nullptr);
  {
    std::lock_guard<std::mutex> g(g_m);
    // The counters are globals that outlive a run, and the benchmark runs once per Arg, so each
    // run starts from zero.
    g_events = g_echoes = 0;
  }
  peer::IcapPeer vci;
  vci.echo = true;
  ComSys *sys = ComSys_Create(0, nullptr);
  ComSys_Start(sys);
  miscpeer::Attach("bench0", &vci);
  Xsock *s = Xsock_RegisterDevice(sys, XSOCK_MODE_ICAP_KM4410T, 17, "bench0", OnClose, OnEvent);
  Xsock_Connect(s, XSOCK_VCI_LISTEN_NODE);
  {
    std::unique_lock<std::mutex> g(g_m);
    // Waits up to 5 s for the first event after Xsock_Connect. If none comes, the loop still runs.
    g_cv.wait_for(g, std::chrono::seconds(5), [] { return g_events > 0; });
  }
  // The receive callback is set only once the connect wait is over.
  Xsock_SetRecvCallback(s, OnRecv);
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    PoolBufChain *c = PoolBufChain_Create(1);
    c->bufs[0] = PoolBuf_New(payload.data(), payload.size());
    int before;
    {
      std::lock_guard<std::mutex> g(g_m);
      // The count is taken before the send, so the wait below ends on this iteration's echo and
      // not on one that is already counted.
      before = g_echoes;
    }
    Xsock_Send(s, c);
    PoolBufChain_Release(c);
    std::unique_lock<std::mutex> g(g_m);
    // Each iteration waits at most 5 s for its echo.
    g_cv.wait_for(g, std::chrono::seconds(5), [&] { return g_echoes > before; });
  }
  // With Arg(60000) and 100 iterations this gives 6,000,000 bytes, one direction only.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  // Teardown runs in reverse order of setup: socket, comsys, peer hooks, then the log sink.
  Xsock_Free(s, 5);
  ComSys_Destroy(sys);
  miscpeer::Reset();
  ConLog_SetSink(nullptr, nullptr);
}
BENCHMARK(BM_XsockEchoRoundTrip)->Arg(64)->Arg(4096)->Arg(60000)->UseRealTime();

}  // namespace
