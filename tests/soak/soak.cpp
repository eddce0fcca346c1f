// Soak: the J2534 driver loaded by path writes N CAN frames to the simulated VCI, which echoes
// each one back, and reads the N echoes, while the VCI drops the link at random moments, refuses
// single frames and the client closes and reopens the device now and then. Every frame ends in
// exactly one of: written and echoed back, refused with a code the call returned, or lost with
// a dropped link. Frames carry a sequence number, so that an echo that is missing without a
// drop, comes twice or comes out of order is caught. The plan of faults comes from a seed, so a
// run can be repeated (where a drop lands inside a call still depends on timing).
//
// The process's resident memory is printed at the start, at intervals and at the end; growth
// after the warm-up beyond a bound fails the run. The driver's pool counts are inside the
// library (hidden symbols) and cannot be read from a client.
//
//   soak [--frames N] [--seed S] [--drops D] [--refusals R] [--reopens O] [--batch B]
//        [--tcp] [--report-every N] [--max-growth-kib K] [-v]
// Exit status: 0 all frames accounted for and memory flat; 1 a fault; 2 bad usage.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client_api.h"
#include "support/scratch.h"
#include "vcisim.h"

namespace {

using Clock = std::chrono::steady_clock;
using scratch::Out;
using vcisim::Ms;

constexpr uint8_t kCanChannel = 99;  // the VCI's channel for a CAN connect
constexpr uint8_t kRefusalCode = 0x31;

J2534Client g_api;

long RssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

struct Options {
  uint64_t frames = 1000000;
  uint32_t seed = 1;
  long drops = -1, refusals = -1, reopens = -1;  // -1: by the number of frames
  unsigned batch = 50;
  bool tcp = false;
  bool verbose = false;  // a line per fault
  uint64_t reportEvery = 0;  // 0: ten reports over the run
  long maxGrowthKib = 16384;
};

// What happens at the start of one batch.
enum class Fault { None, DropAsync, DropAtFrame, Refuse, Reopen };

struct Tally {
  uint64_t offered = 0;   // frames handed to PassThruWriteMsgs
  uint64_t written = 0;   // counted written by the call
  uint64_t echoed = 0;    // read back through PassThruReadMsgs
  uint64_t lost = 0;      // written, echo lost with a dropped link
  uint64_t unaccounted = 0;  // written, echo missing with no drop to explain it
  uint64_t badEcho = 0;   // an echo out of order, twice, or not ours
  std::map<long, uint64_t> refusedBy;  // frames not written, by the call's code
  std::map<long, uint64_t> readErrors;  // read calls that failed, by code
  uint64_t drops = 0, refusals = 0, reopens = 0, failedOpens = 0;
};

PASSTHRU_MSG Frame(uint64_t seq) {
  std::vector<unsigned char> d{0x00, 0x00, 0x05, 0x5A};
  for (int i = 7; i >= 0; i--) d.push_back(static_cast<unsigned char>(seq >> (8 * i)));
  return J2534Msg(CAN, d);
}

// The sequence number of an echo, or false when the frame is not one of ours.
bool SeqOf(const PASSTHRU_MSG &m, uint64_t *seq) {
  if (m.ProtocolID != CAN || m.DataSize != 12 || (m.RxStatus & TX_MSG_TYPE)) return false;
  if (m.Data[0] != 0x00 || m.Data[1] != 0x00 || m.Data[2] != 0x05 || m.Data[3] != 0x5A) return false;
  uint64_t s = 0;
  for (int i = 4; i < 12; i++) s = (s << 8) | m.Data[i];
  *seq = s;
  return true;
}

class Soak {
 public:
  Soak(const Options &o, vcisim::VciSim &sim) : o_(o), sim_(sim), rng_(o.seed) {}

  int Run() {
    sim_.SetResponder(kCanChannel, [](uint8_t, const vcisim::Bytes &sent) { return std::vector<vcisim::Bytes>{sent}; });
    const uint64_t batches = (o_.frames + o_.batch - 1) / o_.batch;
    std::vector<Fault> plan(batches, Fault::None);
    std::vector<unsigned> at(batches, 0);  // frame of the batch (DropAtFrame, Refuse) or µs (DropAsync)
    PlanFaults(plan, at, batches);

    const long rss0 = RssKib();
    Out("soak: %llu CAN frames in batches of %u over the %s, seed %u: %ld drops, %ld refusals, %ld reopens\n",
        static_cast<unsigned long long>(o_.frames), o_.batch, o_.tcp ? "TCP link found by UDP discovery" : "pipe",
        o_.seed, Count(plan, Fault::DropAsync) + Count(plan, Fault::DropAtFrame), Count(plan, Fault::Refuse),
        Count(plan, Fault::Reopen));
    Out("  RSS at start %ld KiB\n", rss0);
    const uint64_t every = o_.reportEvery ? o_.reportEvery : std::max<uint64_t>(o_.frames / 10, 1);
    uint64_t nextReport = every;
    long rssWarm = -1;
    const auto t0 = Clock::now();

    if (!OpenDevice()) return Finish(rss0, rssWarm, t0, "the first open failed");
    std::vector<PASSTHRU_MSG> out(o_.batch);
    uint64_t seq = 0;
    for (uint64_t b = 0; b < batches; b++) {
      unsigned count = static_cast<unsigned>(std::min<uint64_t>(o_.batch, o_.frames - seq));
      for (unsigned i = 0; i < count; i++) out[i] = Frame(seq + i);
      if (!device_ && !OpenDevice()) return Finish(rss0, rssWarm, t0, "a reopen failed");
      RunBatch(plan[b], at[b], out.data(), count, seq);
      seq += count;
      if (seq >= nextReport || b + 1 == batches) {
        long rss = RssKib();
        if (rssWarm < 0) rssWarm = rss;  // the first report ends the warm-up
        Out("  %9llu frames  %6.1f s  RSS %ld KiB  written %llu echoed %llu lost %llu refused %llu\n",
            static_cast<unsigned long long>(seq), Secs(t0), rss, U(t_.written), U(t_.echoed), U(t_.lost),
            U(Sum(t_.refusedBy)));
        nextReport += every;
      }
    }
    CloseDevice();
    return Finish(rss0, rssWarm, t0, nullptr);
  }

 private:
  static unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
  static double Secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
  static uint64_t Sum(const std::map<long, uint64_t> &m) {
    uint64_t s = 0;
    for (auto &kv : m) s += kv.second;
    return s;
  }
  static long Count(const std::vector<Fault> &p, Fault f) { return static_cast<long>(std::count(p.begin(), p.end(), f)); }

  void PlanFaults(std::vector<Fault> &plan, std::vector<unsigned> &at, uint64_t batches) {
    auto by = [&](long given, uint64_t per) { return given >= 0 ? given : static_cast<long>(std::max<uint64_t>(o_.frames / per, 2)); };
    const long drops = by(o_.drops, 50000), refusals = by(o_.refusals, 50000), reopens = by(o_.reopens, 100000);
    std::uniform_int_distribution<uint64_t> pick(1, batches > 1 ? batches - 1 : 1);  // batch 0 runs clean
    auto place = [&](long n, Fault f) {
      for (long i = 0; i < n && batches > 1; i++) {
        uint64_t b = pick(rng_);
        for (int tries = 0; plan[b] != Fault::None && tries < 100; tries++) b = pick(rng_);
        if (plan[b] != Fault::None) continue;
        plan[b] = f;
      }
    };
    // Half the drops at a chosen frame of a write, half at a random moment of the batch.
    place(drops / 2, Fault::DropAtFrame);
    place(drops - drops / 2, Fault::DropAsync);
    place(refusals, Fault::Refuse);
    place(reopens, Fault::Reopen);
    std::uniform_int_distribution<unsigned> frame(0, o_.batch - 1), us(0, 3000);
    for (uint64_t b = 0; b < batches; b++)
      at[b] = plan[b] == Fault::DropAsync ? us(rng_) : frame(rng_);
  }

  bool OpenDevice() {
    unsigned long dev = 0, ch = 0;
    long rc = g_api.Open(nullptr, &dev);
    if (rc == STATUS_NOERROR) {
      rc = g_api.Connect(dev, CAN, 0, 500000, &ch);
      if (rc == STATUS_NOERROR) {
        device_ = dev;
        channel_ = ch;
        return true;
      }
      g_api.Close(dev);
    }
    t_.failedOpens++;
    Out("  open failed: %ld (%s)\n", rc, g_api.LastErrorText().c_str());
    return false;
  }

  void CloseDevice() {
    if (!device_) return;
    g_api.Disconnect(channel_);
    g_api.Close(device_);
    device_ = channel_ = 0;
  }

  // Writes one batch with its fault, reads its echoes and accounts for every frame.
  void RunBatch(Fault fault, unsigned at, PASSTHRU_MSG *msgs, unsigned count, uint64_t first) {
    std::thread dropper;
    bool dropped = false;
    switch (fault) {
      case Fault::DropAtFrame:
        if (at > 0) sim_.Script(93, 3, vcisim::SimAction::Default().Times(static_cast<int>(at)));
        sim_.Script(93, 3, vcisim::SimAction::DropLink().Times(1));
        dropped = true;
        break;
      case Fault::DropAsync:
        dropper = std::thread([this, at] {
          std::this_thread::sleep_for(std::chrono::microseconds(at));
          sim_.DropLinks();
        });
        dropped = true;
        break;
      case Fault::Refuse:
        if (at > 0) sim_.Script(93, 3, vcisim::SimAction::Default().Times(static_cast<int>(at)));
        sim_.Script(93, 3, vcisim::SimAction::Refuse(kRefusalCode).Times(1));
        t_.refusals++;
        break;
      case Fault::Reopen:
        CloseDevice();
        t_.reopens++;
        if (!OpenDevice()) {
          t_.offered += count;
          t_.refusedBy[-1] += count;  // nothing to write on
          return;
        }
        break;
      case Fault::None:
        break;
    }

    unsigned long n = count;
    long rc = g_api.WriteMsgs(channel_, msgs, &n, 5000);
    t_.offered += count;
    if (n > count) {
      Out("  fault: WriteMsgs counted %lu of %u frames written\n", n, count);
      t_.unaccounted += count;
      n = count;
    }
    t_.written += n;
    if (rc != STATUS_NOERROR || n < count) t_.refusedBy[rc] += count - n;
    if (rc == STATUS_NOERROR && n < count) Out("  fault: WriteMsgs succeeded with %lu of %u written\n", n, count);

    // The echoes of the n frames written, in order.
    uint64_t want = first, end = first + n;
    bool linkLost = false;
    PASSTHRU_MSG in[64];
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (want < end && Clock::now() < deadline) {
      unsigned long k = std::min<unsigned long>(64, end - want);
      long r = g_api.ReadMsgs(channel_, in, &k, 500);
      for (unsigned long i = 0; i < k; i++) {
        uint64_t s = 0;
        if (!SeqOf(in[i], &s) || s < want || s >= end) {
          if (t_.badEcho++ < 10)
            Out("  fault: echo %s (proto %lu, %lu bytes, rx status %#lx) while frames %llu..%llu were due\n",
                SeqOf(in[i], &s) ? std::to_string(s).c_str() : "not ours", in[i].ProtocolID, in[i].DataSize,
                in[i].RxStatus, U(want), U(end - 1));
        } else {
          // A gap is allowed only where the link was dropped.
          if (s > want && !dropped) t_.unaccounted += s - want;
          if (s > want && dropped) t_.lost += s - want;
          t_.echoed++;
          want = s + 1;
        }
      }
      if (r != STATUS_NOERROR && r != ERR_TIMEOUT && r != ERR_BUFFER_EMPTY) {
        t_.readErrors[r]++;
        linkLost = true;
        break;
      }
    }
    if (dropper.joinable()) dropper.join();
    if (o_.verbose && fault != Fault::None)
      Out("  batch at %llu: fault %d at %u: write %ld, %lu of %u written, echoes up to %llu, read lost %d\n", U(first),
          static_cast<int>(fault), at, rc, n, count, U(want), linkLost);
    if (want < end) {
      if (dropped) t_.lost += end - want;
      else t_.unaccounted += end - want;
    }
    if (!dropped && (rc != STATUS_NOERROR || linkLost) && fault != Fault::Refuse)
      Out("  fault: batch at frame %llu failed (write %ld, read lost %d) with no drop\n", U(first), rc, linkLost);

    if (dropped) {
      t_.drops++;
      sim_.ClearScript();  // a drop scripted past the frames written stays unused
      CloseDevice();      // the device is gone; the next batch opens it again
    } else if (fault == Fault::Refuse) {
      sim_.ClearScript();
    }
  }

  int Finish(long rss0, long rssWarm, Clock::time_point t0, const char *abort) {
    const long rss = RssKib();
    const double secs = Secs(t0);
    const uint64_t refused = Sum(t_.refusedBy);
    Out("  RSS at end %ld KiB (start %ld, after warm-up %ld, growth since %+ld KiB)\n", rss, rss0, rssWarm,
        rssWarm >= 0 ? rss - rssWarm : 0);
    Out("soak: %.1f s; %llu frames offered: %llu written (%llu echoed back, %llu lost with the link), %llu refused\n",
        secs, U(t_.offered), U(t_.written), U(t_.echoed), U(t_.lost), U(refused));
    for (auto &kv : t_.refusedBy) Out("  refused with code %ld: %llu\n", kv.first, U(kv.second));
    for (auto &kv : t_.readErrors) Out("  read ended with code %ld: %llu times\n", kv.first, U(kv.second));
    Out("  %llu drops, %llu refusals, %llu reopens, %llu failed opens; %.0f frames/s written and read\n",
        U(t_.drops), U(t_.refusals), U(t_.reopens), U(t_.failedOpens), secs > 0 ? (t_.written + t_.echoed) / secs : 0);
    bool ok = !abort && t_.unaccounted == 0 && t_.badEcho == 0 && t_.offered == o_.frames &&
              t_.written == t_.echoed + t_.lost && t_.offered == t_.written + refused;
    if (abort) Out("FAIL: %s\n", abort);
    if (t_.unaccounted || t_.badEcho)
      Out("FAIL: %llu frames unaccounted for, %llu echoes out of order or not ours\n", U(t_.unaccounted), U(t_.badEcho));
    if (!abort && rssWarm >= 0 && rss - rssWarm > o_.maxGrowthKib) {
      Out("FAIL: memory grew by %ld KiB after the warm-up (bound %ld KiB)\n", rss - rssWarm, o_.maxGrowthKib);
      ok = false;
    }
    auto anomalies = sim_.Status().anomalies;
    for (auto &a : anomalies) Out("  VCI saw: %s\n", a.c_str());
    if (!anomalies.empty()) ok = false;
    Out("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
  }

  const Options &o_;
  vcisim::VciSim &sim_;
  std::mt19937_64 rng_;
  Tally t_;
  unsigned long device_ = 0, channel_ = 0;
};

bool ParseArgs(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&](auto &v) {
      if (i + 1 >= argc) return false;
      v = static_cast<std::remove_reference_t<decltype(v)>>(strtoll(argv[++i], nullptr, 10));
      return true;
    };
    bool good = true;
    if (a == "--frames") good = next(o.frames);
    else if (a == "--seed") good = next(o.seed);
    else if (a == "--drops") good = next(o.drops);
    else if (a == "--refusals") good = next(o.refusals);
    else if (a == "--reopens") good = next(o.reopens);
    else if (a == "--batch") good = next(o.batch) && o.batch >= 1 && o.batch <= 100;
    else if (a == "--report-every") good = next(o.reportEvery);
    else if (a == "--max-growth-kib") good = next(o.maxGrowthKib);
    else if (a == "--tcp") o.tcp = true;
    else if (a == "-v") o.verbose = true;
    else good = false;
    if (!good) return false;
  }
  return o.frames > 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: soak [--frames N] [--seed S] [--drops D] [--refusals R] [--reopens O] [--batch 1..100]\n"
                 "            [--tcp] [--report-every N] [--max-growth-kib K] [-v]\n");
    return 2;
  }
  // The driver's console lines would bury the figures.
  if (!scratch::MuteStdout()) return 1;

  if (!g_api.Load(PELKO_J2534_LIB)) {
    Out("cannot load the driver: %s\n", g_api.error.c_str());
    return 1;
  }
  scratch::DriverScratch world(81);
  vcisim::SimConfig cfg;
  cfg.recordLimit = 1000;  // a long run keeps only the last requests
  vcisim::VciSim sim(cfg);
  if (o.tcp) {
    if (sim.ServeTcp(0, world.host) < 0 || sim.ServeUdp(vcisim::kDiscoveryPort, world.host) < 0) {
      Out("cannot serve TCP and discovery on %s: %s\n", world.host.c_str(), sim.LastError().c_str());
      return 1;
    }
    world.UsePipe(false);
  } else if (sim.ServePipe(world.pipes.path()).empty()) {
    Out("cannot serve the pipe: %s\n", sim.LastError().c_str());
    return 1;
  }
  return Soak(o, sim).Run();
}
