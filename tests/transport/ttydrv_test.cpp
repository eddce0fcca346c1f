// Serial driver: device names, open failures and their texts, reads by the loop's pass,
// whole writes only, a port that disappears, and a close from the loop thread.
#include "transport/port/ttydrv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/serialport.h"
#include "port_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace portfix;

// A serial port layer double: records the calls and answers from a script.
struct FakeSerial {
  std::mutex mu;
  std::string openedPath;
  int openedBaud = 0;
  int openResult = 42;
  int openErr = 0;
  int available = 0;    // what available() answers (or -errno)
  int reads = 0;        // read() calls
  ssize_t writeResult = -1;  // -1: the count
  int closes = 0;
} g_fake;

int FakeOpen(const char *path, int baud, int *err) {
  std::lock_guard<std::mutex> g(g_fake.mu);
  g_fake.openedPath = path;
  g_fake.openedBaud = baud;
  *err = g_fake.openErr;
  return g_fake.openResult;
}
int FakeAvailable(int) {
  std::lock_guard<std::mutex> g(g_fake.mu);
  return g_fake.available;
}
ssize_t FakeRead(int, uint8_t *buf, size_t cap) {
  std::lock_guard<std::mutex> g(g_fake.mu);
  g_fake.reads++;
  size_t n = std::min<size_t>(cap, g_fake.available > 0 ? g_fake.available : 0);
  memset(buf, 0xAB, n);
  g_fake.available = 0;
  return static_cast<ssize_t>(n);
}
ssize_t FakeWrite(int, const uint8_t *, size_t count, int) {
  std::lock_guard<std::mutex> g(g_fake.mu);
  return g_fake.writeResult == -1 ? static_cast<ssize_t>(count) : g_fake.writeResult;
}
void FakeClose(int) {
  std::lock_guard<std::mutex> g(g_fake.mu);
  g_fake.closes++;
}
const SerialPortOps kFakeOps = {FakeOpen, FakeAvailable, FakeRead, FakeWrite, FakeClose, 0};  // made-up descriptors

class TtyDrvFake : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> g(g_fake.mu);
    g_fake.openedPath.clear();
    g_fake.openResult = 42;
    g_fake.openErr = 0;
    g_fake.available = 0;
    g_fake.reads = 0;
    g_fake.writeResult = -1;
    g_fake.closes = 0;
    SerialPort_SetOps(&kFakeOps);
  }
  void TearDown() override { SerialPort_SetOps(nullptr); }
};

TEST_F(TtyDrvFake, NamesOpenTheirDevicePathAtTheFixedBaudRate) {
  struct Case {
    const char *name, *path;
  };
  const Case cases[] = {
      {"ttyUSB0", "/dev/ttyUSB0"},
      {"pts/3", "/dev/pts/3"},
      {"/dev/serial/by-id/usb-Pelko_VCI_0123456789-if00", "/dev/serial/by-id/usb-Pelko_VCI_0123456789-if00"},
      {"ttyACM12", "/dev/ttyACM12"},
  };
  for (const Case &c : cases) {
    BusEnv env;
    LogCapture log;
    PortDev *d = env.Add(c.name, DRV_TYPE_TTY);
    ASSERT_EQ(PortDev_Open(d), TTYDRV_OPEN_OK) << c.name;
    EXPECT_EQ(g_fake.openedPath, c.path);
    EXPECT_EQ(g_fake.openedBaud, 1000000);
    EXPECT_EQ(log.Count(std::string("I/TTY_DRV: tty device ") + c.name + " has been opened.\r\n"), 1);
    int fd = -1;
    EXPECT_EQ(PortDev_Info(d, TTYDRV_INFO_HANDLE, &fd), 0);
    EXPECT_EQ(fd, 42);
    EXPECT_EQ(PortDev_Close(d), 0);
    EXPECT_EQ(log.Count(std::string("I/TTY_DRV: tty device ") + c.name + " has been closed.\r\n"), 1);
  }
}

TEST_F(TtyDrvFake, OpenFailuresGiveTheirCodesAndTexts) {
  struct Case {
    int layer;
    int err;
    int open;
    std::string text;
  };
  const Case cases[] = {
      {SERIALPORT_ERR_OPEN, ENOENT, TTYDRV_OPEN_NOT_OPENED,
       "E/TTY_DRV: opend ttyUSB7 failed,error code 2, No such file or directory\r\n"},
      {SERIALPORT_ERR_OPEN, EBUSY, TTYDRV_OPEN_NOT_OPENED,
       "E/TTY_DRV: opend ttyUSB7 failed,error code 16, Device or resource busy\r\n"},
      {SERIALPORT_ERR_PARAMS, EINVAL, TTYDRV_OPEN_PARAMS, "E/TTY_DRV: set tty param failed.\r\n"},
      {SERIALPORT_ERR_FLUSH, EIO, TTYDRV_OPEN_PURGE, "E/TTY_DRV: purge tty failed.\r\n"},
  };
  for (const Case &c : cases) {
    g_fake.openResult = c.layer;
    g_fake.openErr = c.err;
    BusEnv env;
    LogCapture log;
    PortDev *d = env.Add("ttyUSB7", DRV_TYPE_TTY);
    EXPECT_EQ(PortDev_Open(d), c.open);
    EXPECT_EQ(log.Count(c.text), 1) << c.text;
    EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  }
}

TEST(TtyDrvBaud, TheTableOfRates) {
  EXPECT_TRUE(TtyDrv_IsValidBaud(1000000));
  EXPECT_TRUE(TtyDrv_IsValidBaud(14400));
  EXPECT_TRUE(TtyDrv_IsValidBaud(4000000));
  EXPECT_FALSE(TtyDrv_IsValidBaud(1200000));
  EXPECT_FALSE(TtyDrv_IsValidBaud(0));
}

TEST_F(TtyDrvFake, NothingQueuedMeansNoReadCall) {
  BusEnv env;
  PortDev *d = env.Add("ttyUSB0", DRV_TYPE_TTY);
  ASSERT_EQ(PortDev_Open(d), 0);
  uint8_t buf[16];
  EXPECT_EQ(PortDev_Read(d, buf, 16), 0);
  env.Sync();
  EXPECT_EQ(g_fake.reads, 0);
  {
    std::lock_guard<std::mutex> g(g_fake.mu);
    g_fake.available = 5;
  }
  EXPECT_EQ(Rx::Wait(d, 5), Bytes(5, 0xAB));  // the pass reads what is queued
}

TEST_F(TtyDrvFake, OnlyWholeWritesCount) {
  BusEnv env;
  PortDev *d = env.Add("ttyUSB0", DRV_TYPE_TTY);
  ASSERT_EQ(PortDev_Open(d), 0);
  Chain chain({Seq(3), Bytes{}, Seq(300)});
  EXPECT_EQ(PortDev_WriteBuf(d, chain.get()), 303);
  Bytes b = Seq(10);
  EXPECT_EQ(PortDev_Write(d, b.data(), 10), 10);
  LogCapture log;
  g_fake.writeResult = -ETIMEDOUT;  // time ran out with a part written
  EXPECT_EQ(PortDev_WriteBuf(d, chain.get()), 0);
  EXPECT_EQ(PortDev_Write(d, b.data(), 10), 0);
  EXPECT_EQ(log.Count("E/TTY_DRV: write failed,error 110.\r\n"), 2);
}

TEST(TtyDrvPty, BytesBothWaysThroughTheLoopPass) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  BusEnv env;
  PortDev *d = env.Add(pty.name(), DRV_TYPE_TTY);
  ASSERT_EQ(PortDev_Open(d), 0);
  Bytes in = Seq(3000, 1);  // more than a 1024-byte buffer, all byte values of raw mode
  pty.Write(in);
  EXPECT_EQ(Rx::Wait(d, in.size()), in);
  Chain chain({Seq(7), Seq(700, 9)});
  Bytes all = chain.Flat();
  EXPECT_EQ(PortDev_WriteBuf(d, chain.get()), static_cast<int>(all.size()));
  EXPECT_EQ(ReadN(pty.master(), all.size()), all);
  EXPECT_EQ(PortDev_Close(d), 0);
  EXPECT_EQ(PortDev_Open(d), 0);  // the port is free again
}

// A long frame to a far end that takes it slowly (a low rate): the write may take as long
// as its bytes need, well past the constant part of its deadline, and leaves whole.
TEST(TtyDrvPty, ALongFrameAtALowRateIsWrittenWhole) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  BusEnv env;
  PortDev *d = env.Add(pty.name(), DRV_TYPE_TTY);
  ASSERT_EQ(PortDev_Open(d), 0);
  const Bytes frame = Seq(128 * 1024, 3);
  // About 32 KiB a second: some three seconds for the frame, beyond what the pty holds.
  Bytes got;
  std::atomic<bool> written{false};
  std::thread reader([&] {
    uint8_t buf[1024];
    while (got.size() < frame.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      struct pollfd p = {pty.master(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (written) break;  // the writer is done (or gave up) and nothing more comes
        continue;
      }
      ssize_t n = ::read(pty.master(), buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(PortDev_Write(d, frame.data(), static_cast<int>(frame.size())), static_cast<int>(frame.size()));
  const auto took = std::chrono::steady_clock::now() - t0;
  written = true;
  reader.join();
  EXPECT_EQ(got, frame);
  EXPECT_GT(took, std::chrono::milliseconds(TTYDRV_WRITE_CONST_MS)) << "the far end took the frame too fast to tell";
}

// Whether the loop's pass (the timer that reads ports it cannot poll) is running.
int PassActive(void *arg) {
  PortLoop *loop = static_cast<PortLoop *>(arg);
  return loop->passTimer && uv_is_active(reinterpret_cast<uv_handle_t *>(loop->passTimer)) ? 1 : 0;
}

// A serial port is read when its descriptor is readable: a reply is handed up as it comes,
// with no pass running, and a port whose descriptor is made up (the double's) is still read
// by the pass.
TEST(TtyDrvPty, RepliesAreHandedUpOnReadinessWithoutAPass) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  BusEnv env;
  PortDev *d = env.Add(pty.name(), DRV_TYPE_TTY);
  ASSERT_EQ(PortDev_Open(d), 0);
  EXPECT_EQ(PortLoop_Call(env.loop, PassActive, env.loop), 0);
  for (uint8_t i = 0; i < 20; i++) {
    Bytes reply = Seq(1 + i * 13, i);
    pty.Write(reply);
    ASSERT_EQ(Rx::Wait(d, reply.size()), reply);
    Rx::Forget(d);
    EXPECT_EQ(PortLoop_Call(env.loop, PassActive, env.loop), 0);
  }
  EXPECT_EQ(PortDev_Close(d), 0);
}

TEST_F(TtyDrvFake, MadeUpDescriptorsAreReadByThePass) {
  BusEnv env;
  PortDev *d = env.Add("ttyUSB0", DRV_TYPE_TTY);
  ASSERT_EQ(PortDev_Open(d), 0);
  EXPECT_EQ(PortLoop_Call(env.loop, PassActive, env.loop), 1);
  {
    std::lock_guard<std::mutex> g(g_fake.mu);
    g_fake.available = 3;
  }
  EXPECT_EQ(Rx::Wait(d, 3), Bytes(3, 0xAB));
  EXPECT_EQ(PortDev_Close(d), 0);  // the last pumped port: the pass stops with it
  EXPECT_EQ(PortLoop_Call(env.loop, PassActive, env.loop), 0);
}

TEST(TtyDrvPty, SecondOpenOfAPortInUseIsRefused) {
  Pty pty;
  BusEnv a, b;
  PortDev *da = a.Add(pty.name(), DRV_TYPE_TTY);
  PortDev *db = b.Add(pty.name(), DRV_TYPE_TTY);
  ASSERT_EQ(PortDev_Open(da), 0);
  LogCapture log;
  EXPECT_EQ(PortDev_Open(db), TTYDRV_OPEN_NOT_OPENED);
  EXPECT_EQ(log.Count("E/TTY_DRV: opend " + pty.name() + " failed,error code"), 1);
}

// The VCI unplugged: the port hangs up. Reported lost once, closed outside the pass.
TEST(TtyDrvPty, PortThatDisappearsIsReportedLostOnce) {
  Pty pty;
  BusEnv env;
  PortDev *d = env.Add(pty.name(), DRV_TYPE_TTY);
  ASSERT_EQ(PortDev_Open(d), 0);
  LogCapture log;
  pty.CloseMaster();
  EXPECT_TRUE(env.WaitEvent(d, PORTBUS_EV_LINK_LOST));
  for (int i = 0; i < 5; i++) env.Sync();  // a few more passes: no second report
  EXPECT_EQ(env.Events(d, PORTBUS_EV_LINK_LOST), 1);
  EXPECT_EQ(log.Count("I/TTY_DRV: tty device " + pty.name() + " has been closed.\r\n"), 1);
  EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  Bytes b = Seq(4);
  EXPECT_EQ(PortDev_Write(d, b.data(), 4), 0);
}

// A listener that closes its port from inside the loop's pass (a link-loss path does).
PortDev *g_closeFrom = nullptr;
std::atomic<int> g_closeResult{-100};
int CloseFromPass(PortDev *dev, const uint8_t *, int) {
  if (dev == g_closeFrom) g_closeResult = PortDev_Close(dev);
  return 0;
}

TEST(TtyDrvPty, CloseOnTheLoopThreadIsDeferredPastThePass) {
  Pty pty;
  BusEnv env;
  PortDev *d = env.Add(pty.name(), DRV_TYPE_TTY);
  g_closeFrom = d;
  PortDev_AddDataListener(d, CloseFromPass);
  ASSERT_EQ(PortDev_Open(d), 0);
  LogCapture log;
  pty.Write(Bytes{1, 2, 3});
  EXPECT_EQ(Rx::Wait(d, 3).size(), 3u);
  for (int i = 0; i < 3; i++) env.Sync();
  EXPECT_EQ(g_closeResult.load(), 0);
  EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  EXPECT_EQ(log.Count("has been closed."), 1);
  EXPECT_EQ(env.Events(d, PORTBUS_EV_LINK_LOST), 0);  // a close asked for is no loss
  PortDev_RemoveDataListener(d, CloseFromPass);
  g_closeFrom = nullptr;
  EXPECT_EQ(PortDev_Open(d), 0);  // and the port can be opened again
}

}  // namespace
