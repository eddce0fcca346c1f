// The two stream drivers, socket and pipe, on what they share: connect, data both ways,
// close and reopen, a refused connection, the peer ending the stream, writers racing a
// close, removal while connected. Each driver's own cases (names, sends, time-outs) are in
// sockdrv_test.cpp and pipedrv_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "port_fixture.h"
#include "support/log_capture.h"
#include "transport/port/pipedrv.h"
#include "transport/port/sockdrv.h"

namespace {

using namespace portfix;

// A TCP listener on loopback and the texts the socket driver logs about it.
struct SockStream : SockPeer {
  static constexpr const char *kName = "Sock";
  static constexpr int kType = DRV_TYPE_SOCK;
  static constexpr int kOpenFailed = SOCKDRV_OPEN_FAILED;
  static constexpr int kOpenBusy = SOCKDRV_OPEN_BUSY;
  static constexpr int kCloseBusy = SOCKDRV_CLOSE_BUSY;
  static constexpr const char *kConnOk = "D/SOCK_DRV: connect sock server success.\r\n";
  static constexpr const char *kConnError = "E/SOCK_DRV: connect sock server error(";
  static constexpr const char *kConnectError = "I/SOCK_DRV: connect error.\r\n";
  static constexpr const char *kEof = "E/SOCK_DRV: sock end of stream, end of file.\r\n";
  // Logged when a handle's close completed; close waits for it.
  static constexpr const char *kCloseFinish = "E/SOCK_DRV: close sock finish.\r\n";

  std::string Opened() const { return "I/SOCK_DRV: client sock to " + Name() + " has been opened.\r\n"; }
  std::string Closed() const { return "I/SOCK_DRV: client sock to " + Name() + " has been closed.\r\n"; }
  // A name nobody serves.
  std::string DeadName() const {
    int port;
    {
      Listener l = Listener::Tcp();
      port = l.port();
    }
    return SockName(port);
  }
};

// A Unix socket in a folder of its own, served as the pipe of that name, and the texts the
// pipe driver logs about it.
struct PipeStream : PipePeer {
  static constexpr const char *kName = "Pipe";
  static constexpr int kType = DRV_TYPE_PIPE;
  static constexpr int kOpenFailed = PIPEDRV_OPEN_FAILED;
  static constexpr int kOpenBusy = PIPEDRV_OPEN_BUSY;
  static constexpr int kCloseBusy = PIPEDRV_CLOSE_BUSY;
  static constexpr const char *kConnOk = "D/PIPE_DRV: connect pipe server success.\r\n";
  static constexpr const char *kConnError = "E/PIPE_DRV: connect pipe server error(";
  static constexpr const char *kConnectError = "I/PIPE_DRV: connect error.\r\n";
  static constexpr const char *kEof = "D/PIPE_DRV: pipe end of stream, end of file.\r\n";
  static constexpr const char *kCloseFinish = nullptr;

  std::string Opened() const { return "I/PIPE_DRV: client pipe to pipe:" + PathOf(name) + " has been opened.\r\n"; }
  std::string Closed() const { return "I/PIPE_DRV: client pipe to pipe:" + PathOf(name) + " has been closed.\r\n"; }
  std::string DeadName() const { return "nobody_here"; }
};

template <class Peer>
class StreamDrv : public ::testing::Test {
 protected:
  Peer peer;  // before the bus: a pipe name is resolved when the device is added
  BusEnv env;
};

using Peers = ::testing::Types<SockStream, PipeStream>;
class PeerNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};
TYPED_TEST_SUITE(StreamDrv, Peers, PeerNames);

TYPED_TEST(StreamDrv, OpensCarriesBytesBothWaysClosesAndReopens) {
  LogCapture log;
  PortDev *d = this->env.Add(this->peer.Name(), TypeParam::kType);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(PortDev_Open(d), 0);
  EXPECT_EQ(d->state.load(), PORTDEV_OPEN);
  EXPECT_EQ(PortDev_Open(d), 0);  // already open
  EXPECT_EQ(log.Count(this->peer.Opened()), 1);
  EXPECT_EQ(log.Count(TypeParam::kConnOk), 1);
  int peer = this->peer.listener.Accept();
  ASSERT_GE(peer, 0);

  Bytes out = Seq(100);
  EXPECT_EQ(PortDev_Write(d, out.data(), 100), 100);
  EXPECT_EQ(ReadN(peer, 100), out);
  Chain chain({Seq(9), Seq(1000, 3), Seq(1, 9)});
  Bytes all = chain.Flat();
  EXPECT_EQ(PortDev_WriteBuf(d, chain.get()), static_cast<int>(all.size()));
  EXPECT_EQ(ReadN(peer, all.size()), all);
  Bytes big = Seq(200000, 7);  // more than one read buffer on the way back
  ASSERT_TRUE(WriteAll(peer, big));
  EXPECT_EQ(Rx::Wait(d, big.size()), big);

  EXPECT_EQ(PortDev_Close(d), 0);
  EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  EXPECT_EQ(log.Count(this->peer.Closed()), 1);
  if (TypeParam::kCloseFinish) {
    EXPECT_EQ(log.Count(TypeParam::kCloseFinish), 1);  // waited for on this thread
  }
  EXPECT_EQ(PortDev_Write(d, out.data(), 100), 0);
  EXPECT_EQ(PortDev_Close(d), 0);
  EXPECT_EQ(ReadN(peer, 1, 2000ms).size(), 0u);  // the peer sees the end
  ::close(peer);

  ASSERT_EQ(PortDev_Open(d), 0);
  peer = this->peer.listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(PortDev_Write(d, out.data(), 10), 10);
  EXPECT_EQ(ReadN(peer, 10), Bytes(out.begin(), out.begin() + 10));
  ::close(peer);
}

TYPED_TEST(StreamDrv, RefusedConnectionFailsAndLeavesTheDeviceClosed) {
  LogCapture log;
  PortDev *d = this->env.Add(this->peer.DeadName(), TypeParam::kType);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(PortDev_Open(d), TypeParam::kOpenFailed);
  EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  EXPECT_EQ(log.Count(TypeParam::kConnectError), 1);
  EXPECT_EQ(log.Count(TypeParam::kConnError), 1);
  EXPECT_EQ(PortDev_Close(d), 0);
}

// A device another party holds busy is neither opened nor closed: each driver says so with
// its own code.
TYPED_TEST(StreamDrv, BusyDeviceRefusesOpenAndClose) {
  PortDev *d = this->env.Add(this->peer.Name(), TypeParam::kType);
  ASSERT_NE(d, nullptr);
  for (int st : {PORTDEV_BUSY, PORTDEV_OPENING}) {
    d->state = st;
    EXPECT_EQ(PortDev_Open(d), TypeParam::kOpenBusy) << st;
    EXPECT_EQ(PortDev_Close(d), TypeParam::kCloseBusy) << st;
    EXPECT_EQ(d->state.load(), st);
  }
  d->state = PORTDEV_CLOSED;
  ASSERT_EQ(PortDev_Open(d), 0);
  int peer = this->peer.listener.Accept();
  EXPECT_GE(peer, 0);
  ::close(peer);
}

// The peer ends the stream: the device closes and the link is reported lost once, without
// stalling the loop, and the next open connects at once.
TYPED_TEST(StreamDrv, PeerEndOfStreamClosesReportsTheLinkOnceAndReopens) {
  PortDev *d = this->env.Add(this->peer.Name(), TypeParam::kType);
  ASSERT_EQ(PortDev_Open(d), 0);
  int peer = this->peer.listener.Accept();
  ASSERT_GE(peer, 0);
  LogCapture log;
  ::close(peer);
  EXPECT_TRUE(this->env.WaitEvent(d, PORTBUS_EV_LINK_LOST));
  this->env.Sync();  // the handle's close ran on the loop once the read callback returned
  this->env.Sync();
  EXPECT_EQ(this->env.Events(d, PORTBUS_EV_LINK_LOST), 1);
  EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  EXPECT_EQ(log.Count(TypeParam::kEof), 1);
  if (TypeParam::kCloseFinish) {
    EXPECT_EQ(log.Count(TypeParam::kCloseFinish), 1);
  }
  EXPECT_EQ(PortDev_Open(d), 0);
  int again = this->peer.listener.Accept();
  EXPECT_GE(again, 0);
  ::close(again);
}

// Writers on four threads while the device closes: whole packets only on the wire, and the
// device is released right after. The peer keeps reading, so no writer waits for room.
TYPED_TEST(StreamDrv, WritersAgainstCloseAndRemoval) {
  PortDev *d = this->env.Add(this->peer.Name(), TypeParam::kType);
  for (int round = 0; round < 5; round++) {
    ASSERT_EQ(PortDev_Open(d), 0);
    int peer = this->peer.listener.Accept();
    ASSERT_GE(peer, 0);
    Bytes got;
    std::atomic<size_t> gotCount{0};
    std::thread reader([&] {
      uint8_t buf[65536];
      while (WaitReadable(peer, 5000ms)) {
        ssize_t r = ::read(peer, buf, sizeof buf);
        if (r <= 0) break;  // the device's close ends the stream
        got.insert(got.end(), buf, buf + r);
        gotCount = got.size();
      }
    });
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++) {
      writers.emplace_back([&, t] {
        Bytes b(32, static_cast<uint8_t>(t));
        while (!stop.load()) {
          Chain c({Bytes(b.begin(), b.begin() + 5), Bytes(b.begin() + 5, b.end())});
          int r = PortDev_WriteBuf(d, c.get());
          if (r != 0 && r != 32) ADD_FAILURE() << r;
        }
      });
    }
    for (auto t0 = Clock::now(); gotCount.load() < 3200 && Clock::now() - t0 < 5s;) std::this_thread::yield();
    EXPECT_EQ(PortDev_Close(d), 0);
    stop = true;
    for (auto &w : writers) w.join();
    reader.join();
    // Every 32-byte packet carries one writer's byte.
    EXPECT_GE(got.size(), 3200u);
    ASSERT_EQ(got.size() % 32, 0u);
    for (size_t i = 0; i < got.size(); i += 32) EXPECT_EQ(Bytes(got.begin() + i, got.begin() + i + 32), Bytes(32, got[i]));
    ::close(peer);
  }
  EXPECT_EQ(PortBus_RemoveDevice(this->env.bus, d), 0);
}

TYPED_TEST(StreamDrv, RemovedWhileConnectedWithBytesInFlight) {
  PortDev *d = this->env.Add(this->peer.Name(), TypeParam::kType);
  ASSERT_EQ(PortDev_Open(d), 0);
  int peer = this->peer.listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(WriteAll(peer, Seq(1000)));
  EXPECT_EQ(PortBus_RemoveDevice(this->env.bus, d), 0);
  EXPECT_EQ(ReadN(peer, 1, 2000ms).size(), 0u);
  ::close(peer);
}

}  // namespace
