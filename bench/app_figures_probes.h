// What the figures bench watches the desktop program with, all from outside the program: its
// process (started with its output time-stamped line by line), /proc, a private X server, an X
// client that sees the program's first window mapped and drawn, and a probe that times how long
// the program's GUI thread takes to take a local connection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace figs {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0);
void SleepMs(int ms);

// ---- /proc ------------------------------------------------------------------------------------

struct ProcSample {
  long rssKiB = -1;
  long anonKiB = -1;  // of it, the heap and other private memory
  int threads = 0;
  int fds = 0;
  unsigned long long cpuTicks = 0;  // user + system, all threads
};
bool ReadProc(pid_t pid, ProcSample *out);
double TicksPerSecond();
// Per thread: name and CPU ticks so far.
std::map<int, std::pair<std::string, unsigned long long>> ThreadTicks(pid_t pid);
// What a thread is doing now: run state, the system call it waits in with its arguments, the
// kernel function it sleeps in ("S poll(fds, 1 fd, 1000 ms) in do_sys_poll").
std::string ThreadState(pid_t pid, pid_t tid);

// ---- processes -------------------------------------------------------------------------------

// A private X server on a free display.
class Xvfb {
 public:
  ~Xvfb();
  bool Start(std::string *err);
  const std::string &display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The program under test. Its standard output and error are read line by line, each line
// stamped with the seconds since t0, and written to a file as they come.
class Program {
 public:
  struct Line {
    double at;
    std::string text;
  };

  ~Program();
  bool Start(const std::string &path, const std::vector<std::string> &args, const std::vector<std::string> &env,
             const std::string &logPath, Clock::time_point t0, std::string *err);
  pid_t pid() const { return pid_; }
  bool Alive();
  // SIGTERM, then SIGKILL after a few seconds.
  void Stop();
  // Lines stamped within [from, to] (the last minute is kept in memory).
  std::vector<Line> LinesBetween(double from, double to);
  size_t LineCount();
  // Lines so far that contain text.
  size_t Count(const std::string &text);

 private:
  void ReadLoop(int fd);

  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  Clock::time_point t0_;
  std::thread reader_;
  std::mutex mu_;
  std::deque<Line> recent_;
  std::map<std::string, size_t> counted_;
  size_t lines_ = 0;
  FILE *log_ = nullptr;
};

// ---- the first window ------------------------------------------------------------------------

// An X client of the display that watches the root window for top-level windows being mapped.
class WindowWatch {
 public:
  struct Result {
    double mappedS = -1;  // the server mapped the window: it is viewable and exposed
    double drawnS = -1;   // its pixels are no longer one colour: the first frame is on screen
    unsigned long window = 0;
    int width = 0, height = 0;
  };

  ~WindowWatch();
  bool Open(const std::string &display, std::string *err);
  // The first window of pid (by _NET_WM_PID) mapped on the display after this call was made
  // ready (Arm), and when it first shows drawn pixels; times since t0.
  void Arm();
  Result WaitFirstWindow(pid_t pid, Clock::time_point t0, double timeoutS);

 private:
  void *dpy_ = nullptr;
};

// ---- the GUI thread's stalls -----------------------------------------------------------------

// Connects to the program's single-instance server again and again and sends it a harmless
// word. The GUI thread takes the connection and reads the word when its event loop (or a loop
// nested in it) next handles events; the time until the word has left the socket (the sender's
// unread count, SIOCOUTQ, drops to 0) is how long the GUI thread handled no events. While a
// probe waits longer than a moment, the GUI thread's state is sampled from /proc.
class StallProbe {
 public:
  struct Stall {
    std::string phase;
    double atS = 0;      // when the probe was sent
    double lengthMs = 0;
    double probeLagMs = 0;  // the probe's own longest hold-up (a busy machine), not the program's
    std::map<std::string, int> states;  // GUI thread states seen while it waited, with counts
  };

  ~StallProbe();
  void Start(const std::string &socketPath, pid_t pid, Clock::time_point t0);
  void Stop();
  void SetPhase(const std::string &phase);
  void Pause(bool paused);
  // The longest stall of each phase, and the probes sent.
  std::vector<Stall> LongestPerPhase();
  size_t Probes() const { return probes_; }

 private:
  void Loop();

  std::string path_;
  pid_t pid_ = -1;
  Clock::time_point t0_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, paused_{false};
  std::atomic<size_t> probes_{0};
  std::mutex mu_;
  std::string phase_;
  std::map<std::string, Stall> longest_;
  std::vector<std::string> order_;
};

}  // namespace figs
