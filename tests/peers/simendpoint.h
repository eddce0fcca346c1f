// What the simulated VCI's two personalities (the drivers' protocol and the application's command
// frames) share to serve their endpoints: the worker thread with its lock, wake-up event, timers
// and deliveries; the log and the anomalies; loopback TCP listeners, a Unix socket, a raw pty;
// the link table with its output queues, the poll loop over links and listeners, and the
// in-process ports. Each simulator adds its protocol through the hooks of Server.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simwire.h"

namespace simendpoint {

using vcisim::Bytes;
using Clock = std::chrono::steady_clock;

std::string Errno(const char *what);
// A loopback address, or false: the simulators never listen beyond this machine.
bool LoopbackAddr(const std::string &host, uint16_t port, sockaddr_in *addr);
// Accepts a connection, non-blocking and close-on-exec; TCP ones without Nagle's delay. -1: none.
int Accept(int listenFd, bool tcp);
// How long poll may wait for a deadline (max: none), at most a second, rounded up.
int PollTimeout(Clock::time_point due, Clock::time_point now);
// Takes up to cap bytes from an in-process port's pull buffer; -1 once closed and drained.
int PullRead(std::deque<uint8_t> &pull, bool closed, uint8_t *buf, size_t cap);

// The state every simulator's worker keeps besides its links and protocol. The simulator's Impl
// derives from it; all members are guarded by mu.
struct Worker {
  using LogFn = std::function<void(const std::string &line)>;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  LogFn log;
  std::string lastError;
  std::vector<std::string> anomalies;
  bool notifyAnomalies = false;  // wake the waiters of cv on each anomaly

  std::thread thread;
  bool stop = false;
  int wakeFd = -1;
  int ptySlave = -1;  // the terminal side of the pty served, held open
  std::vector<std::function<void()>> deliveries;  // callbacks, run outside the lock
  std::multimap<Clock::time_point, std::function<void()>> timers;
  std::vector<uint8_t> readBuf = std::vector<uint8_t>(65536);

  void Log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void Anomaly(int link, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
  static std::string ShortHex(const Bytes &b);

  // The thread: Start opens the wake-up event and runs run on it; StopThread ends it and joins.
  void Start(std::function<void()> run);
  void StopThread();
  // After StopThread: closes the pty's terminal side and the wake-up event, drops timers and
  // deliveries.
  void CloseWorker();

  void Wake();
  void DrainWake();
  // Runs the timers due now; timers they set for now run on the next turn, so a stream with no
  // pause cannot hold the worker. Returns when the next one is due (max when none).
  Clock::time_point RunTimers();
  // Runs the pending deliveries with the lock released; false when there were none.
  bool RunDeliveries(std::unique_lock<std::mutex> &lk);

  // A TCP listener on a loopback host; -1 with the reason in lastError (what names the failed
  // call there). *bound: the port it got.
  int ListenTcp(const std::string &host, uint16_t port, const std::string &what, uint16_t *bound);
  // A raw pty whose terminal side stays open in ptySlave; returns the non-blocking master, or -1
  // with the reason in lastError. *name: the terminal side's path.
  int OpenPty(std::string *name);
  // A Unix stream socket (the drivers' named pipe) listening at path; a socket left there is
  // replaced. -1 with the reason in lastError.
  int ListenUnix(const std::string &path);

  // Reads fd until it would block, handing the bytes to onBytes (which returns false to stop).
  // Returns "" while the link lives, else why it ended.
  template <class OnBytes>
  std::string ReadAvailable(int fd, OnBytes onBytes);
};

// The action a script holds next for key, spending one of its uses; the default action when
// none is left. script maps a key to a queue of actions with a use count (times, -1: for ever).
template <class Script, class Key>
typename Script::mapped_type::value_type TakeScripted(Script &script, const Key &key) {
  using Action = typename Script::mapped_type::value_type;
  auto it = script.find(key);
  if (it == script.end()) return Action();
  auto &q = it->second;
  while (!q.empty() && q.front().times == 0) q.pop_front();
  if (q.empty()) return Action();
  Action a = q.front();
  if (q.front().times > 0 && --q.front().times == 0) q.pop_front();
  return a;
}

// Why a read that returned r ended the link; "" when it only would block or was interrupted.
std::string ReadFailure(ssize_t r);

template <class OnBytes>
std::string Worker::ReadAvailable(int fd, OnBytes onBytes) {
  for (;;) {
    ssize_t r = ::read(fd, readBuf.data(), readBuf.size());
    if (r > 0) {
      if (!onBytes(readBuf.data(), static_cast<size_t>(r))) return "";
      continue;
    }
    return ReadFailure(r);
  }
}

enum class LinkKind { Port, Stream, Pty, Beside };

// Bytes a socket or pty link has still to write, not before notBefore.
struct Chunk {
  Bytes data;
  Clock::time_point notBefore;
};

// What every link of a simulator keeps; a simulator's link derives from it.
struct Link {
  int id = 0;
  LinkKind kind = LinkKind::Port;
  int fd = -1;
  std::string name;
  bool closed = false;
  std::deque<Chunk> outq;  // sockets and ptys: bytes not yet written
  size_t outOff = 0;
  std::function<void(const uint8_t *data, size_t n)> onData;  // in-process ports
  std::function<void()> onClose;
  std::deque<uint8_t> pull;
  Bytes in;  // bytes received and not yet taken as a packet or frame
};

struct Listener {
  int fd;
  bool tcp;
  std::string path;      // a Unix socket's file, removed at the end
  std::string accepted;  // the name its links get
};

// What an in-process port calls; Server implements it.
class PortHost {
 public:
  virtual ~PortHost() = default;
  virtual int PortWrite(int id, const uint8_t *data, size_t n) = 0;
  virtual int PortRead(int id, uint8_t *buf, size_t cap) = 0;
  virtual void PortClose(int id) = 0;
  virtual bool PortIsOpen(int id) const = 0;
};

// An in-process link to a simulator.
class Port {
 public:
  Port(std::shared_ptr<PortHost> host, int id) : host_(std::move(host)), id_(id) {}
  ~Port() { Close(); }
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;
  int Write(const uint8_t *data, size_t n) { return host_->PortWrite(id_, data, n); }  // n, or -1 once closed
  int Write(const Bytes &b) { return Write(b.data(), b.size()); }
  int Read(uint8_t *buf, size_t cap) { return host_->PortRead(id_, buf, cap); }  // 0: none yet; -1: closed and drained
  void Close() { host_->PortClose(id_); }
  bool IsOpen() const { return host_->PortIsOpen(id_); }
  int Id() const { return id_; }

 private:
  std::shared_ptr<PortHost> host_;
  int id_;
};

// The links and listeners of a simulator and its worker's loop over them. L derives from Link;
// the simulator's Impl derives from Server<L> and brings its protocol through the hooks, which
// run on the worker (or in a port's Write) with mu held. Members marked "locks" take mu
// themselves; the others expect it held.
template <class L>
struct Server : Worker, PortHost {
  std::map<int, std::unique_ptr<L>> links;
  int nextLink = 1;
  std::vector<Listener> listeners;
  std::string linkWord = "link";            // how the log names a link
  std::string portCloser = "closed by the client side";  // the log's reason when a port closes

  // Bytes that came on a link.
  virtual void OnBytes(L &l, const uint8_t *p, size_t n) = 0;
  // A link closing: its fd is closed, its port's close callback not yet queued.
  virtual void OnLinkClosed(L &) {}
  virtual void OnReaped() {}
  // One more descriptor to poll (a datagram socket), -1: none; OnSourceReady when it is readable.
  virtual int SourceFd() const { return -1; }
  virtual void OnSourceReady() {}
  // At the end, after the links and listeners are closed.
  virtual void CloseSources() {}

  L *FindLink(int id) {
    auto it = links.find(id);
    return it == links.end() || it->second->closed ? nullptr : it->second.get();
  }

  L &NewLink(LinkKind kind, int fd, std::string name) {
    auto l = std::make_unique<L>();
    l->id = nextLink++;
    l->kind = kind;
    l->fd = fd;
    l->name = std::move(name);
    L &ref = *l;
    links[ref.id] = std::move(l);
    Log("%s %d: %s", linkWord.c_str(), ref.id, ref.name.c_str());
    cv.notify_all();
    return ref;
  }

  void CloseLink(L &l, bool notify, const char *why) {
    if (l.closed) return;
    l.closed = true;
    Log("%s %d: closed (%s)", linkWord.c_str(), l.id, why);
    if (l.fd >= 0) {
      if (l.kind == LinkKind::Stream) ::shutdown(l.fd, SHUT_RDWR);
      ::close(l.fd);
      l.fd = -1;
    }
    if (l.kind == LinkKind::Pty && ptySlave >= 0) {
      ::close(ptySlave);
      ptySlave = -1;
    }
    l.outq.clear();
    OnLinkClosed(l);
    if (l.kind == LinkKind::Port && notify && l.onClose) deliveries.push_back(l.onClose);
    cv.notify_all();
    Wake();
  }

  // Bytes for an in-process port: to its data callback (a call a byte when split), else to
  // what its Read pulls.
  void ToPort(L &l, Bytes bytes, bool split) {
    if (!l.onData) {
      l.pull.insert(l.pull.end(), bytes.begin(), bytes.end());
      cv.notify_all();
      return;
    }
    auto fn = l.onData;
    if (split) {
      for (uint8_t b : bytes) deliveries.push_back([fn, b] { fn(&b, 1); });
    } else {
      deliveries.push_back([fn, b = std::move(bytes)] { fn(b.data(), b.size()); });
    }
  }

  // Closed links leave the table, but for ports: their handle still reads what is left.
  void Reap() {
    for (auto it = links.begin(); it != links.end();)
      it = it->second->closed && it->second->kind != LinkKind::Port ? links.erase(it) : std::next(it);
    OnReaped();
  }

  // Writes what is due; returns the time the next chunk becomes due (max when none waits).
  Clock::time_point Flush() {
    auto next = Clock::time_point::max();
    auto now = Clock::now();
    for (auto &kv : links) {
      L &l = *kv.second;
      if (l.closed || l.fd < 0) continue;
      while (!l.outq.empty()) {
        Chunk &c = l.outq.front();
        if (c.notBefore > now) {
          next = std::min(next, c.notBefore);
          break;
        }
        ssize_t n = l.kind == LinkKind::Stream
                        ? ::send(l.fd, c.data.data() + l.outOff, c.data.size() - l.outOff, MSG_NOSIGNAL)
                        : ::write(l.fd, c.data.data() + l.outOff, c.data.size() - l.outOff);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          CloseLink(l, true, "write failed");
          break;
        }
        l.outOff += static_cast<size_t>(n);
        if (l.outOff == c.data.size()) {
          l.outq.pop_front();
          l.outOff = 0;
        }
      }
    }
    return next;
  }

  void Run() {
    enum Src { kWake, kListener, kSource, kLink };
    struct Entry {
      Src src;
      int id;  // listener index or link id
    };
    std::vector<pollfd> fds;
    std::vector<Entry> what;
    std::unique_lock<std::mutex> lk(mu);
    while (!stop) {
      auto due = std::min(RunTimers(), Flush());
      Reap();
      if (RunDeliveries(lk)) continue;
      fds.clear();
      what.clear();
      fds.push_back({wakeFd, POLLIN, 0});
      what.push_back({kWake, 0});
      for (size_t i = 0; i < listeners.size(); ++i) {
        fds.push_back({listeners[i].fd, POLLIN, 0});
        what.push_back({kListener, static_cast<int>(i)});
      }
      if (SourceFd() >= 0) {
        fds.push_back({SourceFd(), POLLIN, 0});
        what.push_back({kSource, 0});
      }
      auto now = Clock::now();
      for (auto &kv : links) {
        L &l = *kv.second;
        if (l.closed || l.fd < 0) continue;
        short ev = POLLIN;
        if (!l.outq.empty() && l.outq.front().notBefore <= now) ev |= POLLOUT;
        fds.push_back({l.fd, ev, 0});
        what.push_back({kLink, l.id});
      }
      int timeout = PollTimeout(due, now);
      lk.unlock();
      int n = ::poll(fds.data(), fds.size(), timeout);
      lk.lock();
      if (n <= 0) continue;
      for (size_t i = 0; i < fds.size() && !stop; ++i) {
        if (!fds[i].revents) continue;
        switch (what[i].src) {
          case kWake:
            DrainWake();
            break;
          case kListener: {
            const Listener &ls = listeners[static_cast<size_t>(what[i].id)];
            int c = Accept(ls.fd, ls.tcp);
            if (c >= 0) NewLink(LinkKind::Stream, c, ls.accepted);
            break;
          }
          case kSource:
            OnSourceReady();
            break;
          case kLink: {
            L *l = FindLink(what[i].id);
            if (!l || l->fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) break;
            std::string why = ReadAvailable(l->fd, [&](const uint8_t *p, size_t n) {
              OnBytes(*l, p, n);
              return !l->closed;
            });
            if (!why.empty()) CloseLink(*l, true, why.c_str());
            break;
          }
        }
      }
    }
  }

  // Ends the worker and closes every link, listener and source (locks).
  void StopServing() {
    StopThread();
    std::lock_guard<std::mutex> g(mu);
    for (auto &kv : links) {
      L &l = *kv.second;
      if (l.fd >= 0) ::close(l.fd);
      l.fd = -1;
      l.closed = true;
    }
    for (auto &ls : listeners) {
      ::close(ls.fd);
      if (!ls.tcp) ::unlink(ls.path.c_str());
    }
    listeners.clear();
    CloseSources();
    CloseWorker();
    cv.notify_all();
  }

  // Endpoints. A TCP listener whose links get the name accepted; the port it got, or -1.
  int AddTcpListener(const std::string &host, uint16_t port, const std::string &what, std::string accepted) {
    uint16_t bound = 0;
    int fd = ListenTcp(host, port, what, &bound);
    if (fd < 0) return -1;
    if (accepted.empty()) accepted = "connected on " + host + ":" + std::to_string(bound);
    listeners.push_back({fd, true, "", std::move(accepted)});
    Wake();
    return bound;
  }
  // The socket's path, or "".
  std::string AddUnixListener(const std::string &path) {
    int fd = ListenUnix(path);
    if (fd < 0) return "";
    listeners.push_back({fd, false, path, "connected on " + path});
    Wake();
    return path;
  }
  // The path of the pty's terminal side, or "" (locks).
  std::string ServePty() {
    std::lock_guard<std::mutex> g(mu);
    std::string name;
    int master = OpenPty(&name);
    if (master < 0) return "";
    NewLink(LinkKind::Pty, master, "pty " + name);
    Wake();
    return name;
  }
  // An in-process link (locks).
  int OpenPortLink(std::function<void(const uint8_t *, size_t)> onData, std::function<void()> onClose) {
    std::lock_guard<std::mutex> g(mu);
    L &l = NewLink(LinkKind::Port, -1, "in-process port opened");
    l.onData = std::move(onData);
    l.onClose = std::move(onClose);
    return l.id;
  }
  // Closes one link, or all with -1 (locks).
  void DropLinks(int link) {
    std::lock_guard<std::mutex> g(mu);
    for (auto &kv : links)
      if (link < 0 || kv.first == link) CloseLink(*kv.second, true, "dropped");
  }
  std::string LastError() const {
    std::lock_guard<std::mutex> g(mu);
    return lastError;
  }
  void SetLog(LogFn fn) {
    std::lock_guard<std::mutex> g(mu);
    log = std::move(fn);
  }

  // The nth (from 0) record that match accepts, once it is there or until timeout (locks).
  template <class R, class Match>
  std::optional<R> WaitNth(const std::vector<R> &records, Match match, std::chrono::milliseconds timeout,
                           size_t nth) const {
    std::unique_lock<std::mutex> lk(mu);
    std::optional<R> found;
    cv.wait_for(lk, timeout, [&] {
      size_t seen = 0;
      for (const auto &r : records) {
        if (!match(r)) continue;
        if (seen++ == nth) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // PortHost (each locks).
  int PortWrite(int id, const uint8_t *data, size_t n) override {
    std::lock_guard<std::mutex> g(mu);
    L *l = stop ? nullptr : FindLink(id);
    if (!l) return -1;
    if (n) OnBytes(*l, data, n);
    cv.notify_all();
    Wake();
    return static_cast<int>(n);
  }
  int PortRead(int id, uint8_t *buf, size_t cap) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = links.find(id);
    if (it == links.end()) return -1;
    return PullRead(it->second->pull, it->second->closed, buf, cap);
  }
  void PortClose(int id) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = links.find(id);
    if (it == links.end()) return;
    CloseLink(*it->second, false, portCloser.c_str());
    links.erase(it);
  }
  bool PortIsOpen(int id) const override {
    std::lock_guard<std::mutex> g(mu);
    auto it = links.find(id);
    return !stop && it != links.end() && !it->second->closed;
  }
};

}  // namespace simendpoint
