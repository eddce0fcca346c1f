// Pipe driver: names, connect to the Unix socket of a pipe name, data both ways, the
// server going away, a failed write, close and reopen.
#include "transport/port/pipedrv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "port_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace portfix;

class PipeDrvTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PELKO_PIPE_DIR", dir.path().c_str(), 1); }
  void TearDown() override { unsetenv("PELKO_PIPE_DIR"); }
  std::string PathOf(const std::string &name) { return dir.path() + "/" + name; }
  TempDir dir;
};

TEST_F(PipeDrvTest, NamesThatGiveNoPipePath) {
  const char *names[] = {"", "abcdefghijklmnopqrstuvw" /* 23 */, "a/b", "..", "../pelko_kd305"};
  for (const char *n : names) {
    BusEnv env;
    LogCapture log;
    PortDev *d = env.Add(n, DRV_TYPE_PIPE);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(log.Count("I/PIPE_DRV: can not parse pipe from name(format incorrect).\r\n"), 1) << n;
    EXPECT_EQ(PortDev_Open(d), PIPEDRV_OPEN_NO_PATH) << n;
  }
}

TEST_F(PipeDrvTest, NoSuchPipeFailsWithMinusFour) {
  BusEnv env;
  LogCapture log;
  PortDev *d = env.Add("abcdefghijklmnopqrstuv" /* 22: the longest name */, DRV_TYPE_PIPE);
  EXPECT_EQ(log.Count("format incorrect"), 0);
  EXPECT_EQ(PortDev_Open(d), PIPEDRV_OPEN_FAILED);
  EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  EXPECT_EQ(log.Count("I/PIPE_DRV: connect error.\r\n"), 1);
  EXPECT_EQ(log.Count("E/PIPE_DRV: connect pipe server error("), 1);
}

TEST_F(PipeDrvTest, ConnectsCarriesBytesClosesAndReopens) {
  BusEnv env;
  Listener l = Listener::Unix(PathOf("pelko_kd305"));
  LogCapture log;
  PortDev *d = env.Add("pelko_kd305", DRV_TYPE_PIPE);
  ASSERT_EQ(PortDev_Open(d), PIPEDRV_OPEN_OK);
  EXPECT_EQ(log.Count("I/PIPE_DRV: client pipe to pipe:" + PathOf("pelko_kd305") + " has been opened.\r\n"), 1);
  int peer = l.Accept();
  ASSERT_GE(peer, 0);
  Bytes small = Seq(17);
  EXPECT_EQ(PortDev_Write(d, small.data(), 17), 17);
  EXPECT_EQ(ReadN(peer, 17), small);
  Chain chain({Seq(9), Seq(1000, 3), Seq(1, 9)});
  Bytes all = chain.Flat();
  EXPECT_EQ(PortDev_WriteBuf(d, chain.get()), static_cast<int>(all.size()));
  EXPECT_EQ(ReadN(peer, all.size()), all);
  Bytes big = Seq(150000, 5);
  ASSERT_TRUE(WriteAll(peer, big));
  EXPECT_EQ(Rx::Wait(d, big.size()), big);

  EXPECT_EQ(PortDev_Close(d), 0);
  EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  EXPECT_EQ(log.Count("I/PIPE_DRV: client pipe to pipe:" + PathOf("pelko_kd305") + " has been closed.\r\n"), 1);
  EXPECT_EQ(PortDev_Write(d, small.data(), 17), 0);
  EXPECT_EQ(ReadN(peer, 1, 2000ms).size(), 0u);
  ::close(peer);
  ASSERT_EQ(PortDev_Open(d), PIPEDRV_OPEN_OK);
  peer = l.Accept();
  EXPECT_GE(peer, 0);
  ::close(peer);
}

TEST_F(PipeDrvTest, ServerGoneClosesTheDeviceAndReportsTheLinkOnce) {
  BusEnv env;
  Listener l = Listener::Unix(PathOf("vci"));
  PortDev *d = env.Add("vci", DRV_TYPE_PIPE);
  ASSERT_EQ(PortDev_Open(d), PIPEDRV_OPEN_OK);
  int peer = l.Accept();
  LogCapture log;
  ::close(peer);
  EXPECT_TRUE(env.WaitEvent(d, PORTBUS_EV_LINK_LOST));
  env.Sync();
  EXPECT_EQ(env.Events(d, PORTBUS_EV_LINK_LOST), 1);
  EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  EXPECT_EQ(log.Count("D/PIPE_DRV: pipe end of stream, end of file.\r\n"), 1);
}

// The server stops reading but keeps its end open: only the write can tell the link is
// gone, and it must say so rather than count the bytes as written and stay silent.
TEST_F(PipeDrvTest, WriteErrorCompletionReportsTheLinkLost) {
  BusEnv env;
  Listener l = Listener::Unix(PathOf("vci"));
  PortDev *d = env.Add("vci", DRV_TYPE_PIPE);
  ASSERT_EQ(PortDev_Open(d), PIPEDRV_OPEN_OK);
  int peer = l.Accept();
  ASSERT_GE(peer, 0);
  ::shutdown(peer, SHUT_RD);
  LogCapture log;
  Bytes b = Seq(64);
  for (int i = 0; i < 100 && d->state.load() == PORTDEV_OPEN; i++) {
    PortDev_Write(d, b.data(), 64);
    env.Sync();
  }
  EXPECT_TRUE(env.WaitEvent(d, PORTBUS_EV_LINK_LOST));
  env.Sync();
  EXPECT_GE(log.Count("E/PIPE_DRV: pipe write failed:"), 1);
  EXPECT_EQ(env.Events(d, PORTBUS_EV_LINK_LOST), 1);
  EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  ::close(peer);
}

TEST_F(PipeDrvTest, RemovedWhileConnected) {
  BusEnv env;
  Listener l = Listener::Unix(PathOf("vci"));
  PortDev *d = env.Add("vci", DRV_TYPE_PIPE);
  ASSERT_EQ(PortDev_Open(d), PIPEDRV_OPEN_OK);
  int peer = l.Accept();
  Bytes b = Seq(1000);
  ASSERT_TRUE(WriteAll(peer, b));  // bytes in flight while the device goes
  EXPECT_EQ(PortBus_RemoveDevice(env.bus, d), 0);
  EXPECT_EQ(ReadN(peer, 1, 2000ms).size(), 0u);
  ::close(peer);
}

}  // namespace
