// Fixtures for the port driver tests: a running port loop with a port bus (all driver
// modules registered), a recorder of bus events and received bytes, plain loopback peers
// (TCP, Unix socket in a pipe folder of its own) under the names the socket and pipe drivers
// take, and a pty pair. The peers use the socket calls directly and know nothing of the
// drivers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch.h"
#include "transport/base/mempool.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/port/portdrivers.h"
#include "transport/port/portloop.h"

namespace portfix {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A per-test folder under the system's temporary folder.
class TempDir : public scratch::TempDir {
 public:
  TempDir() : scratch::TempDir("pelko-port") {}
};

// Bytes the data listener saw, per device. One process-wide record: data listeners are
// plain functions.
struct Rx {
  std::mutex mu;
  std::condition_variable cv;
  std::map<PortDev *, Bytes> got;

  static Rx &Get() {
    static Rx rx;
    return rx;
  }
  static int Listener(PortDev *dev, const uint8_t *b, int n) {
    Rx &rx = Get();
    std::lock_guard<std::mutex> g(rx.mu);
    Bytes &v = rx.got[dev];
    v.insert(v.end(), b, b + n);
    rx.cv.notify_all();
    return n;
  }
  // Waits until n bytes arrived for dev; returns what is there.
  static Bytes Wait(PortDev *dev, size_t n, std::chrono::milliseconds t = 5000ms) {
    Rx &rx = Get();
    std::unique_lock<std::mutex> g(rx.mu);
    rx.cv.wait_for(g, t, [&] { return rx.got[dev].size() >= n; });
    return rx.got[dev];
  }
  static void Forget(PortDev *dev) {
    Rx &rx = Get();
    std::lock_guard<std::mutex> g(rx.mu);
    rx.got.erase(dev);
  }
};

// A port loop and a bus with every driver module, torn down in the system's order.
class BusEnv {
 public:
  BusEnv() {
    MemPool_Create();
    loop = PortLoop_Create();
    PortLoop_StartThread(loop);
    bus = PortBus_Create(loop, PortDrivers_Standard, PORTDRIVERS_COUNT, &BusEnv::OnEvent, this);
    bus->dataListener = Rx::Listener;
  }
  ~BusEnv() {
    PortBus_RemoveAllDevices(bus);
    for (PortDev *d : devs_) {
      Rx::Forget(d);
      PortDev_Destroy(d);
    }
    bus->loop = nullptr;
    PortLoop_Close(loop);
    PortBus_Deinit(bus);
    MemPool_Destroy();
  }
  BusEnv(const BusEnv &) = delete;
  BusEnv &operator=(const BusEnv &) = delete;

  // A probed device of that type byte (the environment keeps a reference).
  PortDev *Add(const std::string &name, int type) {
    PortDev *d = PortDev_Create(name.c_str(), nullptr, (type >> 5) & 7, type & 31, nullptr);
    if (PortBus_ProbeDevice(bus, d) != PORTBUS_PROBE_OK) {
      PortDev_Destroy(d);
      return nullptr;
    }
    devs_.push_back(d);
    return d;
  }
  int Events(void *obj, int event) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (auto &e : events_) n += e.first == obj && e.second == event;
    return n;
  }
  bool WaitEvent(void *obj, int event, std::chrono::milliseconds t = 5000ms) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, t, [&] {
      for (auto &e : events_)
        if (e.first == obj && e.second == event) return true;
      return false;
    });
  }
  // Runs a no-op through the loop: everything queued before it has been handled.
  void Sync() {
    PortLoop_Call(loop, [](void *) { return 0; }, nullptr);
  }

  PortLoop *loop = nullptr;
  PortBus *bus = nullptr;

 private:
  static void OnEvent(PortBus *, void *obj, int event, void *ctx) {
    BusEnv *e = static_cast<BusEnv *>(ctx);
    std::lock_guard<std::mutex> g(e->mu_);
    e->events_.emplace_back(obj, event);
    e->cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<void *, int>> events_;
  std::vector<PortDev *> devs_;
};

// Waits until fd is readable (or hung up); false on time-out.
inline bool WaitReadable(int fd, std::chrono::milliseconds t) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(t.count())) > 0;
}

// Reads until n bytes or the deadline.
inline Bytes ReadN(int fd, size_t n, std::chrono::milliseconds t = 5000ms) {
  Bytes out;
  auto deadline = Clock::now() + t;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !WaitReadable(fd, left)) break;
    uint8_t buf[65536];
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

inline bool WriteAll(int fd, const Bytes &b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t r = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// A listening stream socket: TCP on 127.0.0.1 (any free port) or a Unix socket at a path.
class Listener {
 public:
  static Listener Tcp(int backlog = 8) {
    Listener l;
    l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l.fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(l.fd_, backlog);
    socklen_t len = sizeof a;
    ::getsockname(l.fd_, reinterpret_cast<sockaddr *>(&a), &len);
    l.port_ = ntohs(a.sin_port);
    return l;
  }
  static Listener Unix(const std::string &path) {
    Listener l;
    l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::bind(l.fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(l.fd_, 8);
    return l;
  }
  Listener() = default;
  Listener(Listener &&o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The next connection, or -1 after the time-out.
  int Accept(std::chrono::milliseconds t = 5000ms) {
    if (!WaitReadable(fd_, t)) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The socket driver's name of a TCP port on loopback.
inline std::string SockName(int port) { return "127.0.0.1:" + std::to_string(port); }

// A TCP listener on loopback, served to the socket driver as Name().
struct SockPeer {
  Listener listener = Listener::Tcp();
  std::string Name() const { return SockName(listener.port()); }
};

// A folder of its own where the pipe driver looks for its pipes while the object lives.
struct PipeDir {
  std::string PathOf(const std::string &pipe) const { return dir.path() + "/" + pipe; }
  TempDir dir;
  scratch::EnvVar dirEnv{"PELKO_PIPE_DIR", dir.path()};
};

// A Unix socket in a pipe folder of its own, served to the pipe driver as the pipe name.
struct PipePeer : PipeDir {
  explicit PipePeer(std::string pipe = "pelko_kd305") : name(std::move(pipe)) {}
  std::string Name() const { return name; }
  std::string name;
  Listener listener = Listener::Unix(PathOf(name));
};

// A pty pair: the terminal side's name as the serial driver takes it ("pts/N").
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char *p = ::ptsname(master_);
    path_ = p ? p : "";
  }
  ~Pty() { CloseMaster(); }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  int master() const { return master_; }
  const std::string &path() const { return path_; }  // /dev/pts/N
  std::string name() const { return path_.rfind("/dev/", 0) == 0 ? path_.substr(5) : path_; }
  void Write(const Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t r = ::write(master_, b.data() + done, b.size() - done);
      if (r <= 0) return;
      done += static_cast<size_t>(r);
    }
  }

 private:
  int master_ = -1;
  std::string path_;
};

inline Bytes Seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

}  // namespace portfix

#include "transport/base/poolbuf.h"

namespace portfix {

// A chain of pieces that owns copies of them; an empty piece is a zero-length buffer.
class Chain {
 public:
  explicit Chain(const std::vector<Bytes> &pieces) : data_(pieces) {
    chain_ = PoolBufChain_Create(static_cast<uint32_t>(pieces.size()));
    for (size_t i = 0; i < data_.size(); i++) chain_->bufs[i] = PoolBuf_New(data_[i].data(), data_[i].size());
  }
  ~Chain() { PoolBufChain_Release(chain_); }
  PoolBufChain *get() { return chain_; }
  Bytes Flat() const {
    Bytes all;
    for (auto &p : data_) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

 private:
  std::vector<Bytes> data_;
  PoolBufChain *chain_;
};

}  // namespace portfix
