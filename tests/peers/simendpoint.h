// What the simulated VCI's two personalities (the drivers' protocol and the application's command
// frames) share to serve their endpoints: the worker thread with its lock, wake-up event, timers
// and deliveries; the log and the anomalies; loopback TCP listeners, a raw pty, the read loop of
// a link and the pull buffer of an in-process port. Each simulator keeps its own links and poll
// loop, built from these pieces.
#pragma once

#include <netinet/in.h>
#include <unistd.h>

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

  // Reads fd until it would block, handing the bytes to onBytes (which returns false to stop).
  // Returns "" while the link lives, else why it ended.
  template <class OnBytes>
  std::string ReadAvailable(int fd, OnBytes onBytes);
};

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

}  // namespace simendpoint
