#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "platform/serialport.h"

namespace {

// A pty pair stands in for the VCI's serial port: the driver opens the slave's path,
// the test plays the VCI on the master.
struct Pty {
  int master = -1;
  std::string path;
  Pty() {
    int slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
      path = name;
      close(slave);  // the port under test opens it again by path
    }
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
};

TEST(SerialPort, OpenExchangeAndHangUp) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  const SerialPortOps *ops = SerialPort_Ops();
  int err = 0;
  int fd = ops->open(pty.path.c_str(), 1000000, &err);
  ASSERT_GE(fd, 0) << strerror(err);

  EXPECT_EQ(ops->available(fd), 0);
  uint8_t buf[64];
  EXPECT_EQ(ops->read(fd, buf, sizeof buf), 0);  // nothing there: no blocking

  const uint8_t fromVci[] = {0x80, 0x00, 0x0A, 0xFF};  // bytes of any value pass untouched
  ASSERT_EQ(write(pty.master, fromVci, sizeof fromVci), 4);
  for (int i = 0; i < 200 && ops->available(fd) < 4; i++) usleep(1000);
  ASSERT_EQ(ops->available(fd), 4);
  ASSERT_EQ(ops->read(fd, buf, sizeof buf), 4);
  EXPECT_EQ(0, memcmp(buf, fromVci, 4));

  const uint8_t toVci[] = {0x0D, 0x0A, 0x11, 0x13};
  ASSERT_EQ(ops->write(fd, toVci, sizeof toVci, 1000), 4);
  uint8_t got[8];
  ASSERT_EQ(read(pty.master, got, sizeof got), 4);
  EXPECT_EQ(0, memcmp(got, toVci, 4));

  // The far end disappears, as a USB adapter does when unplugged.
  close(pty.master);
  pty.master = -1;
  int avail = ops->available(fd);
  ssize_t r = ops->read(fd, buf, sizeof buf);
  EXPECT_TRUE((avail < 0 && SerialPort_IsGone(-avail)) || (r < 0 && SerialPort_IsGone(static_cast<int>(-r))))
      << "available " << avail << " read " << r;
  ops->close(fd);
}

TEST(SerialPort, SecondOpenOfTheSamePortIsRefused) {
  Pty pty;
  const SerialPortOps *ops = SerialPort_Ops();
  int err = 0;
  int fd = ops->open(pty.path.c_str(), 115200, &err);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ops->open(pty.path.c_str(), 115200, &err), SERIALPORT_ERR_OPEN);
  EXPECT_EQ(err, EBUSY);
  ops->close(fd);
  int again = ops->open(pty.path.c_str(), 115200, &err);
  EXPECT_GE(again, 0);
  ops->close(again);
}

TEST(SerialPort, MissingDeviceAndNames) {
  int err = 0;
  EXPECT_EQ(SerialPort_Ops()->open("/dev/pelko-no-such-tty", 9600, &err), SERIALPORT_ERR_OPEN);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(SerialPort_PathForName("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(SerialPort_PathForName("/dev/pts/7"), "/dev/pts/7");
  EXPECT_EQ(SerialPort_PathForName(""), "");
}

// Speeds without a classic termios constant still open.
TEST(SerialPort, UnusualSpeedsOpen) {
  Pty pty;
  for (int baud : {14400, 56000, 128000, 256000, 1000000, 4000000}) {
    int err = 0;
    int fd = SerialPort_Ops()->open(pty.path.c_str(), baud, &err);
    EXPECT_GE(fd, 0) << baud << " " << strerror(err);
    SerialPort_Ops()->close(fd);
  }
}

TEST(SerialPort, WriteTimesOutWhenNobodyReads) {
  Pty pty;
  int err = 0;
  int fd = SerialPort_Ops()->open(pty.path.c_str(), 115200, &err);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> big(1 << 20, 0x55);  // far more than the pty buffers
  ssize_t r = SerialPort_Ops()->write(fd, big.data(), big.size(), 50);
  EXPECT_EQ(r, -ETIMEDOUT);
  SerialPort_Ops()->close(fd);
}

}  // namespace
