// Pipe driver, its own cases: names and a failed write. What it shares with the socket
// driver is tested in streamdrv_test.cpp.
#include "transport/port/pipedrv.h"

#include <gtest/gtest.h>

#include "port_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace portfix;

// Each case has a pipe folder of its own.
class PipeDrvTest : public ::testing::Test, public PipeDir {};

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

TEST_F(PipeDrvTest, LongestNameIsTakenAndConnectsToItsPath) {
  std::string name = "abcdefghijklmnopqrstuv";  // 22 characters
  BusEnv env;
  Listener l = Listener::Unix(PathOf(name));
  LogCapture log;
  PortDev *d = env.Add(name, DRV_TYPE_PIPE);
  EXPECT_EQ(log.Count("format incorrect"), 0);
  ASSERT_EQ(PortDev_Open(d), PIPEDRV_OPEN_OK);
  EXPECT_EQ(log.Count("I/PIPE_DRV: client pipe to pipe:" + PathOf(name) + " has been opened.\r\n"), 1);
  int peer = l.Accept();
  EXPECT_GE(peer, 0);
  ::close(peer);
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

}  // namespace
