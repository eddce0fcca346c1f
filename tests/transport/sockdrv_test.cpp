// Socket driver, its own cases: name parsing, the gathering write, partial and failed
// sends, a peer that resets, the connect time-out. What it shares with the pipe driver is
// tested in streamdrv_test.cpp.
#include "transport/port/sockdrv.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "port_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace portfix;

TEST(SockDrvName, RefusedNamesLogTheFormatAndNeverConnect) {
  struct Case {
    const char *name;
    int open;
  };
  const Case cases[] = {
      {"192.168.4.1", 1},                // no port at all
      {"127.0.0.1:65536", 1},            // not a 16-bit port: never cut down to 0
      {"127.0.0.1:99999999999999", 1},   // nor wrapped
      {"127.0.0.1:80x", 1},              // junk after the number
      {"127.0.0.1:", 1},                 // no number
      {"1234567890.1234567:80", 1},      // address text longer than 15 characters
      {"300.1.2.3:80", 1},               // not an IPv4 address
      {"localhost:80", 1},               // names are not resolved
      {":80", 1},
  };
  for (const Case &c : cases) {
    BusEnv env;
    LogCapture log;
    PortDev *d = env.Add(c.name, DRV_TYPE_SOCK);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(log.Count("I/SOCK_DRV: can not parse ip & port from name(format incorrect).\r\n"), 1) << c.name;
    EXPECT_EQ(PortDev_Open(d), c.open) << c.name;
    EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  }
}

TEST(SockDrvName, PortUpToABlankIsTaken) {
  BusEnv env;
  Listener l = Listener::Tcp();
  LogCapture log;
  PortDev *d = env.Add(SockName(l.port()) + " trailing words", DRV_TYPE_SOCK);
  EXPECT_EQ(log.Count("format incorrect"), 0);
  EXPECT_EQ(PortDev_Open(d), 0);
  int peer = l.Accept();
  EXPECT_GE(peer, 0);
  ::close(peer);
}

// A listener whose accept queue is full drops further connection requests: the connect
// hangs. The time-out must leave libuv its request, and a later open must work.
TEST(SockDrv, ConnectTimeOutThenCloseWhileConnectingThenReopen) {
  BusEnv env;
  Listener l = Listener::Tcp(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(l.port()));
    ::connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
    fillers.push_back(f);
  }
  LogCapture log;
  PortDev *d = env.Add(SockName(l.port()), DRV_TYPE_SOCK);
  std::atomic<int> result{-1};
  std::thread opener([&] { result = PortDev_Open(d); });
  while (d->state.load() != PORTDEV_OPENING && result.load() < 0) std::this_thread::yield();
  if (result.load() < 0) {
    EXPECT_EQ(PortDev_Close(d), 5);  // close while connecting changes nothing
  }
  opener.join();
  if (result.load() == 0) GTEST_SKIP() << "the kernel accepted the connection: no hanging connect here";
  EXPECT_EQ(result.load(), 5);
  EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  EXPECT_EQ(log.Count("I/SOCK_DRV: connect timeout.\r\n"), 1);

  for (int f : fillers) ::close(f);
  for (;;) {  // empty the queue so the next connection gets through
    int a = l.Accept(200ms);
    if (a < 0) break;
    ::close(a);
  }
  EXPECT_EQ(PortDev_Open(d), 0);
}

// Send calls as the driver makes them: sizes, flags, and scripted short or failed sends.
struct SendLog {
  std::mutex mu;
  std::vector<size_t> sizes;
  std::vector<int> flags;
  std::vector<int> noDelay;  // TCP_NODELAY of the socket at each send
  std::vector<ssize_t> script;  // per call: 0 = pass through, >0 = send at most that, <0 = -errno
};
SendLog g_sends;

ssize_t RecordingSend(int fd, const void *buf, size_t len, int flags) {
  ssize_t plan = 0;
  {
    std::lock_guard<std::mutex> g(g_sends.mu);
    g_sends.sizes.push_back(len);
    g_sends.flags.push_back(flags);
    int on = -1;
    socklen_t n = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &n) != 0) on = -1;
    g_sends.noDelay.push_back(on);
    if (!g_sends.script.empty()) {
      plan = g_sends.script.front();
      g_sends.script.erase(g_sends.script.begin());
    }
  }
  if (plan < 0) {
    errno = static_cast<int>(-plan);
    return -1;
  }
  if (plan > 0 && static_cast<size_t>(plan) < len) len = static_cast<size_t>(plan);
  return ::send(fd, buf, len, flags);
}

class SockDrvSends : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sends.sizes.clear();
    g_sends.flags.clear();
    g_sends.noDelay.clear();
    g_sends.script.clear();
    SockDrv_SetSendFn(RecordingSend);
    d = env.Add(SockName(l.port()), DRV_TYPE_SOCK);
    ASSERT_EQ(PortDev_Open(d), 0);
    peer = l.Accept();
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    SockDrv_SetSendFn(nullptr);
    if (peer >= 0) ::close(peer);
  }
  BusEnv env;
  Listener l = Listener::Tcp();
  PortDev *d = nullptr;
  int peer = -1;
};

TEST_F(SockDrvSends, SmallPiecesAreGatheredLargeOnesGoAlone) {
  struct Case {
    std::vector<size_t> pieces;
    std::vector<size_t> sends;
  };
  const Case cases[] = {
      {{10, 20, 300}, {30, 300}},
      {{200, 100}, {200, 100}},
      {{7, 5, 0}, {12}},  // the last piece is empty: the gathered bytes still go out
      {{256}, {256}},
      {{100, 156, 1}, {256, 1}},
      {{300, 4, 4}, {300, 8}},
  };
  uint8_t start = 0;
  for (const Case &c : cases) {
    std::vector<Bytes> pieces;
    for (size_t n : c.pieces) {
      pieces.push_back(Seq(n, start));
      start = static_cast<uint8_t>(start + 31);
    }
    Chain chain(pieces);
    g_sends.sizes.clear();
    Bytes all = chain.Flat();
    EXPECT_EQ(PortDev_WriteBuf(d, chain.get()), static_cast<int>(all.size()));
    EXPECT_EQ(g_sends.sizes, c.sends);
    EXPECT_EQ(ReadN(peer, all.size()), all);
  }
  for (int f : g_sends.flags) EXPECT_TRUE(f & MSG_NOSIGNAL);
}

// Small writes in a row (a request's packets) leave at once instead of waiting for the
// peer's delayed acknowledgement of the first.
TEST_F(SockDrvSends, SmallWritesAreNotHeldBack) {
  Bytes a = Seq(23), b = Seq(44, 7);
  EXPECT_EQ(PortDev_Write(d, a.data(), static_cast<int>(a.size())), 23);
  EXPECT_EQ(PortDev_Write(d, b.data(), static_cast<int>(b.size())), 44);
  EXPECT_EQ(ReadN(peer, 67).size(), 67u);
  ASSERT_EQ(g_sends.noDelay.size(), 2u);
  for (int on : g_sends.noDelay) EXPECT_NE(on, 0);
}

TEST_F(SockDrvSends, ShortAndWouldBlockSendsAreCompleted) {
  g_sends.script = {3, -EAGAIN, -EINTR, 50, 0};
  Bytes out = Seq(400);
  Chain chain({Bytes(out.begin(), out.begin() + 10), Bytes(out.begin() + 10, out.end())});
  EXPECT_EQ(PortDev_WriteBuf(d, chain.get()), 400);
  EXPECT_EQ(ReadN(peer, 400), out);
  g_sends.script = {1, -EAGAIN};
  EXPECT_EQ(PortDev_Write(d, out.data(), 20), 20);
  EXPECT_EQ(ReadN(peer, 20), Bytes(out.begin(), out.begin() + 20));
  EXPECT_EQ(env.Events(d, PORTBUS_EV_LINK_LOST), 0);
}

TEST_F(SockDrvSends, HardErrorBeforeAnyByteFailsButKeepsTheLink) {
  LogCapture log;
  g_sends.script = {-ENOBUFS};
  Bytes out = Seq(20);
  EXPECT_EQ(PortDev_Write(d, out.data(), 20), 0);
  EXPECT_EQ(log.Count("I/SOCK_DRV: sockcli write failed.\r\n"), 1);
  // Nothing went out, so the stream is still framed: the next write goes through.
  EXPECT_EQ(PortDev_Write(d, out.data(), 20), 20);
  EXPECT_EQ(ReadN(peer, 20), out);
  EXPECT_EQ(d->state.load(), PORTDEV_OPEN);
}

TEST_F(SockDrvSends, FailureAfterAPartialSendDropsTheLink) {
  LogCapture log;
  g_sends.script = {5, -ECONNRESET};
  Chain chain({Seq(40), Seq(300)});
  EXPECT_EQ(PortDev_WriteBuf(d, chain.get()), 0);  // never counted as written
  EXPECT_EQ(log.Count("I/SOCK_DRV: sockcli write buf failed.\r\n"), 1);
  // Half a packet is on the wire: the link is reported lost and the device closed.
  EXPECT_TRUE(env.WaitEvent(d, PORTBUS_EV_LINK_LOST));
  env.Sync();
  EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  EXPECT_EQ(env.Events(d, PORTBUS_EV_LINK_LOST), 1);
}

TEST(SockDrv, PeerGoneIsReportedOnceAndWritesNeverRaiseSigpipe) {
  BusEnv env;
  Listener l = Listener::Tcp();
  PortDev *d = env.Add(SockName(l.port()), DRV_TYPE_SOCK);
  ASSERT_EQ(PortDev_Open(d), 0);
  int peer = l.Accept();
  ASSERT_GE(peer, 0);
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  LogCapture log;
  // Reset instead of an orderly end: later sends get EPIPE, which must not kill us.
  struct linger lg = {1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(peer);
  Bytes out = Seq(64);
  for (int i = 0; i < 50 && d->state.load() == PORTDEV_OPEN; i++) PortDev_Write(d, out.data(), 64);
  EXPECT_TRUE(env.WaitEvent(d, PORTBUS_EV_LINK_LOST));
  env.Sync();
  EXPECT_EQ(env.Events(d, PORTBUS_EV_LINK_LOST), 1);
  EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  EXPECT_EQ(log.Count("E/SOCK_DRV: sock error ") + log.Count("E/SOCK_DRV: sock end of stream, "), 1);
  EXPECT_EQ(PortDev_Write(d, out.data(), 64), 0);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int s = 1; s < 32; s++) EXPECT_EQ(sigismember(&before, s), sigismember(&after, s)) << s;
}

}  // namespace
