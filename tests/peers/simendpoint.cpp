/*
 * Plumbing shared by the simulator endpoints: loopback TCP, Unix-socket and pty listeners, plus
 * the Worker that owns an endpoint's background thread. A Worker's thread is woken through an
 * eventfd created in Start; StopThread sets stop under mu, signals it and joins. Queued deliveries
 * are swapped out under the lock and run with it released, due timers run in key order, and
 * anomalies are kept for tests, with cv notified when notifyAnomalies is set.
 */
#include "simendpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace simendpoint {

std::string Errno(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

bool LoopbackAddr(const std::string &host, uint16_t port, sockaddr_in *addr) {
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr->sin_addr) != 1) return false;
  return (ntohl(addr->sin_addr.s_addr) >> 24) == 127;
}

int Accept(int listenFd, bool tcp) {
  int c = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c >= 0 && tcp) {
    int one = 1;
    // TCP_NODELAY sends small packets at once instead of batching them; a failure here is ignored.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return c;
}

int PollTimeout(Clock::time_point due, Clock::time_point now) {
  if (due == Clock::time_point::max()) return -1;
  // The extra millisecond rounds up so poll does not wake just before due and spin, and the 1000
  // ms cap wakes at least once a second: due 2.4 ms ahead gives 2+1=3.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
  return static_cast<int>(std::max<long long>(0, std::min<long long>(ms, 1000)));
}

int PullRead(std::deque<uint8_t> &pull, bool closed, uint8_t *buf, size_t cap) {
  size_t n = std::min(cap, pull.size());
  // Returns 0 when empty and still open, -1 when empty and closed, so pending bytes are read
  // before the close shows.
  if (n == 0) return closed ? -1 : 0;
  std::copy(pull.begin(), pull.begin() + static_cast<std::ptrdiff_t>(n), buf);
  pull.erase(pull.begin(), pull.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<int>(n);
}

std::string ReadFailure(ssize_t r) {
  // An empty string means retry later; any other text is the failure to report.
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return "";
  // A pty whose terminal side nobody holds open reads EIO; the simulators hold it, so EIO is real.
  return r == 0 ? "end of stream" : Errno("read");
}

// ---- Worker ------------------------------------------------------------------------------------

void Worker::Log(const char *fmt, ...) {
  if (!log) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  log(buf);
}

void Worker::Anomaly(int link, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string s = "link " + std::to_string(link) + ": " + buf;
  // At most 1000 anomalies are stored, but every one is still logged.
  if (anomalies.size() < 1000) anomalies.push_back(s);
  if (log) log("anomaly: " + s);
  if (notifyAnomalies) cv.notify_all();
}

std::string Worker::ShortHex(const Bytes &b) {
  // Longer buffers show their first 64 bytes and the total length.
  if (b.size() <= 64) return vcisim::Hex(b);
  return vcisim::Hex(b.data(), 64) + " ... (" + std::to_string(b.size()) + " bytes)";
}

void Worker::Start(std::function<void()> run) {
  wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread = std::thread(std::move(run));
}

void Worker::StopThread() {
  {
    std::lock_guard<std::mutex> g(mu);
    stop = true;
    // Writing the eventfd makes a thread blocked polling it return and see stop; join then waits
    // for it to exit.
    Wake();
  }
  thread.join();
}

void Worker::CloseWorker() {
  if (ptySlave >= 0) ::close(ptySlave);
  if (wakeFd >= 0) ::close(wakeFd);
  // Resetting to -1 makes a repeated call, and any later Wake, do nothing.
  ptySlave = wakeFd = -1;
  timers.clear();
  deliveries.clear();
}

void Worker::Wake() {
  if (wakeFd < 0) return;
  uint64_t one = 1;
  ssize_t r = ::write(wakeFd, &one, sizeof one);
  (void)r;
}

void Worker::DrainWake() {
  uint64_t v;
  ssize_t r = ::read(wakeFd, &v, sizeof v);
  (void)r;
}

Clock::time_point Worker::RunTimers() {
  auto now = Clock::now();
  for (;;) {
    auto it = timers.begin();
    if (it == timers.end()) return Clock::time_point::max();
    // Each timer is erased before it runs, so a callback may add timers, even one already due,
    // which this loop then runs too.
    if (it->first > now) return it->first;
    auto fn = std::move(it->second);
    timers.erase(it);
    fn();
  }
}

bool Worker::RunDeliveries(std::unique_lock<std::mutex> &lk) {
  std::vector<std::function<void()>> dl;
  // Running with the lock released lets a delivery queue more work or take mu; cv is notified even
  // when the queue was empty, so waiters see it drained.
  dl.swap(deliveries);
  cv.notify_all();
  if (dl.empty()) return false;
  lk.unlock();
  for (auto &f : dl) f();
  lk.lock();
  return true;
}

int Worker::ListenTcp(const std::string &host, uint16_t port, const std::string &what, uint16_t *bound) {
  sockaddr_in addr;
  if (!LoopbackAddr(host, port, &addr)) {
    lastError = "tcp: not a loopback address: " + host;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  socklen_t len = sizeof addr;
  // SO_REUSEADDR lets a restart rebind a port in TIME_WAIT; getsockname reads back the port
  // actually bound, which differs from port when port is 0.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || ::listen(fd, 8) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
    lastError = Errno(what.c_str());
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *bound = ntohs(addr.sin_port);
  return fd;
}

int Worker::OpenPty(std::string *name) {
  if (ptySlave >= 0) {
    lastError = "pty: already serving";
    return -1;
  }
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) {
    lastError = Errno("pty");
    return -1;
  }
  termios t;
  if (::tcgetattr(slave, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  char path[128] = {0};
  // If the terminal's name cannot be read, the name reported is "?".
  if (::ttyname_r(slave, path, sizeof path) != 0) std::snprintf(path, sizeof path, "%s", "?");
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // Holding the terminal side open lets clients close and reopen the port without a hang-up.
  ptySlave = slave;
  *name = path;
  return master;
}

int Worker::ListenUnix(const std::string &path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    lastError = "pipe path too long: " + path;
    return -1;
  }
  struct stat st;
  // Only a leftover socket is unlinked; any other file at the path makes bind fail instead of
  // being deleted.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  // The length check above leaves room for the NUL copied here.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || ::listen(fd, 8) < 0) {
    lastError = Errno(("pipe " + path).c_str());
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace simendpoint
