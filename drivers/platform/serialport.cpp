/*
 * Drives a tty as a raw serial line through the kernel's termios2 ioctls, so any integer speed can
 * be set. The system functions sit in a table behind an atomic pointer that tests can replace. A
 * caller opens through it, then checks available and reads without blocking, writes against a
 * deadline, and closes, which releases the lock.
 */
#include "platform/serialport.h"

// termios2 lets the port run at any speed (14400, 56000, 128000 ... have no B constant).
// <asm/termbits.h> clashes with <termios.h>, so this file uses the kernel's interface only.
#include <asm/termbits.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace {

int SysOpen(const char *path, int baud, int *sysErr) {
  int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (sysErr) *sysErr = errno;
    return SERIALPORT_ERR_OPEN;
  }
  // When another process holds the lock, flock fails with EWOULDBLOCK, which is reported as EBUSY;
  // TIOCEXCL then refuses further opens of the tty except by root.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
    if (sysErr) *sysErr = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    return SERIALPORT_ERR_OPEN;
  }
  struct termios2 tio;
  if (::ioctl(fd, TCGETS2, &tio) != 0) {
    if (sysErr) *sysErr = errno;
    ::close(fd);
    return SERIALPORT_ERR_PARAMS;
  }
  // Raw bytes, 8 data bits, no parity, one stop bit, no flow control of any kind.
  tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Clearing CBAUD and its input copy and setting BOTHER in both makes the kernel take c_ispeed
  // and c_ospeed as given, for example 14400.
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(baud);
  tio.c_ospeed = static_cast<speed_t>(baud);
  // With VMIN and VTIME both 0, read returns at once with whatever is there, even nothing.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &tio) != 0) {
    if (sysErr) *sysErr = errno;
    ::close(fd);
    return SERIALPORT_ERR_PARAMS;
  }
  // Drops the bytes queued before the open, so nothing left from earlier is read or sent.
  if (::ioctl(fd, TCFLSH, TCIOFLUSH) != 0) {
    if (sysErr) *sysErr = errno;
    ::close(fd);
    return SERIALPORT_ERR_FLUSH;
  }
  return fd;
}

// A hung-up tty still answers FIONREAD; poll tells whether the other side is gone.
bool HungUp(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  // Only a hang-up or error with no data pending counts; while POLLIN is set, the remaining bytes
  // are read first.
  return r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN);
}

int SysAvailable(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return -errno;
  if (n == 0 && HungUp(fd)) return -EIO;
  return n;
}

ssize_t SysRead(int fd, uint8_t *buf, size_t cap) {
  for (;;) {
    ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // On an empty port O_NONBLOCK gives EAGAIN, which is returned as 0 bytes.
    if (errno == EAGAIN) return 0;
    return -errno;
  }
}

ssize_t SysWrite(int fd, const uint8_t *buf, size_t count, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, buf + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return -errno;
    // The deadline covers the whole write: with 500 ms allowed and 300 ms already spent, the next
    // poll waits at most 200 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -ETIMEDOUT;
    struct pollfd p = {fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return -errno;
    // After poll, whether it timed out or was interrupted, the loop tries write again, and the
    // deadline check ends it.
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return -EIO;
  }
  return static_cast<ssize_t>(count);
}

void SysClose(int fd) {
  if (fd >= 0) ::close(fd);  // also drops the flock
}

// pollable is 1 because these are real file descriptors.
const SerialPortOps kSystemOps = {SysOpen, SysAvailable, SysRead, SysWrite, SysClose, 1};
std::atomic<const SerialPortOps *> g_ops{&kSystemOps};

}  // namespace

const SerialPortOps *SerialPort_Ops() { return g_ops.load(std::memory_order_acquire); }

void SerialPort_SetOps(const SerialPortOps *ops) {
  g_ops.store(ops ? ops : &kSystemOps, std::memory_order_release);
}

std::string SerialPort_PathForName(const char *name) {
  if (!name || !*name) return std::string();
  if (name[0] == '/') return name;
  return std::string("/dev/") + name;
}

bool SerialPort_IsGone(int err) {
  return err == EIO || err == ENXIO || err == ENODEV || err == EBADF;
}
