// The port drivers' lines in the .tra trace: the bytes the socket, pipe and serial drivers
// write and read reach the trace file, in the trace's line format and hex dumps, while the
// trace is on; while it is off nothing is formatted, and the trace can be switched while
// bytes flow on the loop thread and on callers' threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "j2534/j2534trace.h"
#include "j2534/test_dir.h"
#include "j2534/trace_lines.h"
#include "port_fixture.h"
#include "support/log_capture.h"
#include "transport/base/tracesink.h"

namespace {

using namespace portfix;

enum class Kind { Tcp, Pipe, Pty };

// One open device of a kind and the far end of its link, which knows nothing of the drivers.
class Link {
 public:
  Link(Kind kind, BusEnv &env) : kind_(kind) {
    switch (kind) {
      case Kind::Tcp:
        dev = env.Add(sock_.emplace().Name(), DRV_TYPE_SOCK);
        break;
      case Kind::Pipe:
        dev = env.Add(pipe_.emplace("vci").Name(), DRV_TYPE_PIPE);
        break;
      case Kind::Pty:
        dev = env.Add(pty_.name(), DRV_TYPE_TTY);
        break;
    }
    if (!dev || PortDev_Open(dev) != 0) {
      dev = nullptr;
      return;
    }
    peer_ = kind == Kind::Tcp ? sock_->listener.Accept() : kind == Kind::Pipe ? pipe_->listener.Accept() : pty_.master();
    if (peer_ < 0) dev = nullptr;
  }
  ~Link() {
    if (dev) PortDev_Close(dev);  // before its peer: the loop thread has nothing left to close
    if (kind_ != Kind::Pty && peer_ >= 0) ::close(peer_);
  }

  Bytes PeerRead(size_t n) { return ReadN(peer_, n); }
  void PeerWrite(const Bytes &b) {
    if (kind_ == Kind::Pty) pty_.Write(b);  // not a socket: no send() on it
    else WriteAll(peer_, b);
  }

  // A plain write and a chained one, both read by the peer, then bytes from the peer
  // through the device's listener. True when every byte arrived.
  bool Exchange(const Bytes &plain, const std::vector<Bytes> &pieces, const Bytes &back) {
    Chain chain(pieces);
    Bytes flat = chain.Flat();
    if (PortDev_Write(dev, plain.data(), static_cast<int>(plain.size())) != static_cast<int>(plain.size())) return false;
    if (PeerRead(plain.size()) != plain) return false;
    if (PortDev_WriteBuf(dev, chain.get()) != static_cast<int>(flat.size())) return false;
    if (PeerRead(flat.size()) != flat) return false;
    size_t before = Rx::Wait(dev, 0, std::chrono::milliseconds(0)).size();
    PeerWrite(back);
    // A driver traces what it read before its listeners see it.
    return Rx::Wait(dev, before + back.size()).size() == before + back.size();
  }

  PortDev *dev = nullptr;

 private:
  Kind kind_;
  std::optional<SockPeer> sock_;
  std::optional<PipePeer> pipe_;
  Pty pty_;
  int peer_ = -1;
};

// Whether text is "(len=N): [XX XX ...]" with N bytes in upper-case hex, each followed by a
// blank (or, with lastBlank false, separated by blanks); a read dump's line,
// "(len=N):(A->B) [XX ...]", holds the bytes A to B.
bool WholeDump(const std::string &text, bool lastBlank) {
  if (text.rfind("(len=", 0) != 0 || text.back() != ']') return false;
  size_t open = text.find('[');
  if (open == std::string::npos) return false;
  int count = atoi(text.c_str() + 5);
  size_t range = text.find(":(");
  if (range != std::string::npos && range < open) {
    int from = atoi(text.c_str() + range + 2);
    size_t arrow = text.find("->", range);
    if (arrow == std::string::npos || arrow > open) return false;
    count = atoi(text.c_str() + arrow + 2) - from;
  }
  std::string hex = text.substr(open + 1, text.size() - open - 2);
  if (count <= 0 || hex.size() != static_cast<size_t>(count) * 3 - (lastBlank ? 0 : 1)) return false;
  for (size_t i = 0; i < hex.size(); i++) {
    char ch = hex[i];
    if (i % 3 == 2 ? ch != ' ' : !(isdigit(static_cast<unsigned char>(ch)) || (ch >= 'A' && ch <= 'F'))) return false;
  }
  return true;
}

// A whole line of the socket driver's in the trace.
bool WholeSocketLine(const std::string &line) {
  if (!TraceStamped(line)) return false;
  std::string rest = line.substr(kTraceStampLength);
  for (const char *label : {"/T sock_write", "/T write", "SOCK_DRV/T <--read net"}) {
    if (rest.rfind(label, 0) == 0) return WholeDump(rest.substr(strlen(label)), strcmp(label, "/T sock_write") != 0);
  }
  return false;
}

struct TraceCase {
  Kind kind;
  const char *name;
  std::vector<std::string> lines;  // of the traced exchange, in order
};

void PrintTo(const TraceCase &c, std::ostream *os) { *os << c.name; }

// The library's trace installed as the drivers' sink, and a folder for the trace files.
class PortTraceFixture : public ::testing::Test {
 protected:
  void SetUp() override { J2534Trace_InstallSink(); }
  void TearDown() override {
    J2534Trace_Close();
    TraceSink_Install(nullptr);
  }
  std::string OpenTrace() {
    if (J2534Trace_OpenDir((dir / "logs").c_str()) != 0) return "";
    char path[4096];
    J2534Trace_GetPath(path, sizeof path);
    return path;
  }

  TestDir dir;
  LogCapture console;  // the drivers' console lines stay out of the test's output
};

class PortTrace : public PortTraceFixture, public ::testing::WithParamInterface<TraceCase> {};

// An exchange before the trace opens and one after it closes leave nothing; the one in
// between leaves exactly its lines. Reads that find nothing on an idle serial port leave
// no line either.
TEST_P(PortTrace, TheDriversLinesReachTheTraceWhileItIsOn) {
  const TraceCase &c = GetParam();
  BusEnv env;
  Link link(c.kind, env);
  ASSERT_NE(link.dev, nullptr);

  ASSERT_TRUE(link.Exchange({0x51, 0x52}, {{0x53}, {0x54}}, {0x55}));
  std::string path = OpenTrace();
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(link.Exchange({0x11, 0x22, 0x33}, {{0xA0, 0xA1}, {0xA2, 0xA3, 0xA4}}, {0xC0, 0xC1, 0xC2, 0xC3}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // idle passes of a serial port
  J2534Trace_Close();
  ASSERT_TRUE(link.Exchange({0x61, 0x62}, {{0x63}, {0x64}}, {0x65}));

  EXPECT_EQ(TraceMessages(TestDir::Read(path)), c.lines);
}

// The socket driver traces both writes and dumps what it reads under its tag; the pipe
// driver traces its chained write as the socket driver does and reads without a dump; the
// serial driver traces the chain it writes as one buffer and what it reads.
INSTANTIATE_TEST_SUITE_P(
    Drivers, PortTrace,
    ::testing::Values(TraceCase{Kind::Tcp,
                                "Socket",
                                {"/T sock_write(len=3): [11 22 33]", "/T write(len=5): [A0 A1 A2 A3 A4 ]",
                                 "SOCK_DRV/T <--read net(len=  4):(0->4) [C0 C1 C2 C3 ]"}},
                      TraceCase{Kind::Pipe, "Pipe", {"/T write(len=5): [A0 A1 A2 A3 A4 ]"}},
                      TraceCase{Kind::Pty,
                                "Serial",
                                {"/T ttyW(len=5): [A0 A1 A2 A3 A4]", "/T ttyR(len=4): [C0 C1 C2 C3]"}}),
    [](const ::testing::TestParamInfo<TraceCase> &info) { return std::string(info.param.name); });

// A sink that counts what it is handed; its trace is on while g_sinkOn says so.
std::atomic<int> g_handed{0};
std::atomic<bool> g_sinkOn{false};
bool CountingIsOn() { return g_sinkOn.load(); }
void CountLine(const char *, const char *) { g_handed++; }
void CountDump(const char *, const void *, size_t) { g_handed++; }
void CountChain(const char *, const PoolBufChain *) { g_handed++; }
const TraceSinkOps kCountingOps = {CountingIsOn, CountLine, CountDump, CountChain};

// What the drivers call with their bytes goes nowhere while the installed trace is off,
// and each call is handed over once it is on.
TEST(TraceSink, NothingIsFormattedOrHandedOverWhileTheTraceIsOff) {
  MemPool_Create();
  {
    Bytes plain = {1, 2, 3};
    Chain chain({{4, 5}, {6}});
    auto handOver = [&] {
      g_handed = 0;
      TraceSink_Line("SOCK_DRV", "/T sock_write\n");
      TraceSink_HexDump("/T write", plain.data(), plain.size());
      TraceSink_HexDumpChain("/T write", chain.get());
    };
    TraceSink_Install(&kCountingOps);

    g_sinkOn = false;
    EXPECT_FALSE(TraceSink_IsOn());
    handOver();
    EXPECT_EQ(g_handed.load(), 0);

    g_sinkOn = true;
    EXPECT_TRUE(TraceSink_IsOn());
    handOver();
    EXPECT_EQ(g_handed.load(), 3);

    TraceSink_Install(nullptr);
    g_sinkOn = false;
  }
  MemPool_Destroy();
}

// The trace opens and closes while two callers write and the loop thread reads what the
// peer sends back: every line in the files is whole, and a write made while the trace is on
// is in the file.
class PortTraceRace : public PortTraceFixture {};

TEST_F(PortTraceRace, TraceSwitchedWhileBytesFlowBothWays) {
  {
    BusEnv env;
    SockPeer server;
    PortDev *dev = env.Add(server.Name(), DRV_TYPE_SOCK);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(PortDev_Open(dev), 0);
    int peer = server.listener.Accept();
    ASSERT_GE(peer, 0);

    std::atomic<bool> stop{false};
    std::thread echo([&] {
      uint8_t buf[4096];
      while (!stop.load()) {
        if (!WaitReadable(peer, std::chrono::milliseconds(20))) continue;
        ssize_t n = ::read(peer, buf, sizeof buf);
        if (n <= 0) break;
        WriteAll(peer, Bytes(buf, buf + n));
      }
    });
    auto writer = [&](uint8_t mark) {
      for (int i = 0; i < 300; i++) {
        Chain chain({{mark, 0x01}, Seq(40, mark)});
        PortDev_WriteBuf(dev, chain.get());
        Bytes b = {mark, 0x02, static_cast<uint8_t>(i)};
        PortDev_Write(dev, b.data(), 3);
      }
    };
    std::thread w1(writer, 0x10), w2(writer, 0x80);
    for (int i = 0; i < 40; i++) {
      J2534Trace_OpenDir((dir / "logs").c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      J2534Trace_Close();
    }
    // The last stretch with the trace on: a write of it is in the file.
    ASSERT_EQ(J2534Trace_OpenDir((dir / "logs").c_str()), 0);
    Bytes last = {0xEE, 0x77, 0xEE};
    EXPECT_EQ(PortDev_Write(dev, last.data(), 3), 3);
    w1.join();
    w2.join();
    J2534Trace_Close();
    stop = true;
    echo.join();
    // The device closes before its peer, and the loop is gone before the files are read.
    EXPECT_EQ(PortDev_Close(dev), 0);
    ::close(peer);
  }

  int lines = 0;
  bool lastSeen = false;
  for (const auto &f : std::filesystem::directory_iterator(dir / "logs")) {
    std::istringstream in(TestDir::Read(f.path().string()));
    std::string line;
    while (std::getline(in, line)) {
      lines++;
      EXPECT_TRUE(WholeSocketLine(line)) << line;
      lastSeen = lastSeen || line.find("sock_write(len=3): [EE 77 EE]") != std::string::npos;
    }
  }
  EXPECT_GT(lines, 0);
  EXPECT_TRUE(lastSeen);
}

}  // namespace
