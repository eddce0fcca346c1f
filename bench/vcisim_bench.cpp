// One service request and its reply against the simulated VCI, over an in-process port, a Unix
// socket and TCP loopback, with a raw client that frames the bytes itself.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "simclient.h"
#include "vcisim.h"

namespace {

using vcisim::Ms;

// Shared body of the three benchmarks. The handshake and node connect are paid once, outside the
// timed loop, and each iteration is then one request and its reply. If the session cannot be set
// up, or any reply is missing, the run ends with an error instead of timing nothing.
void RoundTrips(benchmark::State &state, vcisim::TestClient &c, size_t size) {
  if (c.Handshake() < 0 || c.ConnectNode() != 0) {
    state.SkipWithError("no session");
    return;
  }
  // Only the first byte differs from the fill; every request carries exactly size bytes.
  vcisim::Bytes payload(size, 0x11);
  payload[0] = 99;
  for (auto _ : state) {
    auto r = c.Request(93, 5, payload, Ms(2000));
    if (!r) {
      state.SkipWithError("no reply");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  // Counts request payload only, one way: with Arg(4096) and 1000 iterations this is 4,096,000
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_RoundTripInProcess(benchmark::State &state) {
  vcisim::VciSim sim;
  vcisim::TestClient c(sim);
  RoundTrips(state, c, static_cast<size_t>(state.range(0)));
}

void BM_RoundTripTcp(benchmark::State &state) {
  vcisim::VciSim sim;
  vcisim::TestClient c(vcisim::TestClient::ConnectTcp(sim.ServeTcp(0)));
  RoundTrips(state, c, static_cast<size_t>(state.range(0)));
}

void BM_RoundTripUnixSocket(benchmark::State &state) {
  char tmpl[] = "/tmp/vcisim-bench-XXXXXX";
  // mkdtemp rewrites the XXXXXX in tmpl in place, so on success tmpl names the new directory; on
  // failure the socket goes straight into /tmp.
  std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
  {
    // The inner scope destroys the client and the simulator before the directory is removed.
    vcisim::VciSim sim;
    vcisim::TestClient c(vcisim::TestClient::ConnectUnix(sim.ServePipe(dir)));
    RoundTrips(state, c, static_cast<size_t>(state.range(0)));
  }
  std::string cmd = "rm -rf '" + dir + "'";
  // Only a directory made by mkdtemp is removed, never /tmp itself.
  if (dir != "/tmp") (void)std::system(cmd.c_str());
}

}  // namespace

BENCHMARK(BM_RoundTripInProcess)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RoundTripTcp)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RoundTripUnixSocket)->Arg(16)->Arg(4096)->UseRealTime();
