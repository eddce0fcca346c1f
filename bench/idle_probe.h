// The idle probe of the benches that load the driver by path: vci-sim run as a program of its
// own on a pipe, so that while the bench's device idles on it only the driver's threads run in
// this process, and this process's CPU time and context switches over the idle time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace idleprobe {

struct Usage {
  double cpuUs = 0;
  long wakeups = 0;
};

inline Usage Now() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  auto us = [](const timeval &t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return Usage{us(r.ru_utime) + us(r.ru_stime), r.ru_nvcsw + r.ru_nivcsw};
}

// Over `seconds` of idling, after half a second that lets an open settle: the CPU time as a
// share of one core and the context switches a second.
struct Idle {
  double percent = 0;
  double wakeupsPerSecond = 0;
};

inline Idle Measure(int seconds) {
  using Clock = std::chrono::steady_clock;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Usage u0 = Now();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Usage u1 = Now();
  double wall = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  return Idle{100.0 * (u1.cpuUs - u0.cpuUs) / wall, static_cast<double>(u1.wakeups - u0.wakeups - 1) / (wall / 1e6)};
}

// Runs vci-sim (the program at vciSim) on the pipe in pipeDir, calls `idle` once the pipe is
// there (or after 2 s), then ends vci-sim by the end of its input, or by SIGTERM when it is
// still running 5 s later.
template <typename F>
void WithVciSim(const char *vciSim, const std::string &pipeDir, F idle) {
  int in[2];
  if (pipe(in) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    close(in[1]);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    execl(vciSim, "vci-sim", "--pipe-dir", pipeDir.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // The pipe appears once vci-sim serves it.
  const std::string path = pipeDir + "/pelko_kd305";
  for (int i = 0; i < 200 && access(path.c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  idle();
  close(in[1]);  // end of its input stops vci-sim
  int status = 0;
  for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
}

}  // namespace idleprobe
