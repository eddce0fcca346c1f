/*
 * Implements the bench's outside views of the program under test. The /proc readers parse status,
 * stat, syscall, wchan and the fd and task directories, and treat an empty read as a process or
 * thread that is gone. Program forks the program with its output on a pipe, and a reader thread
 * stamps, logs, counts and keeps the last 60 seconds of lines under mu_. WindowWatch must be Armed
 * before the program maps its window; WaitFirstWindow then reports the mapping and the first
 * varied pixels. StallProbe's thread connects again and again, writes "ping", waits until the word
 * is read and keeps the longest wait per phase.
 */
#include "app_figures_probes.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>

namespace figs {

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {

// A missing or unreadable file yields an empty string, which the callers take to mean that the
// process or thread has gone.
std::string ReadSmallFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Fields of a stat line after the command name (which may hold blanks): state is [0].
std::vector<std::string> StatFields(const std::string &stat) {
  std::vector<std::string> out;
  // The last ')' is used so that a name holding ')' does not shift the fields; close + 2 skips ")
  // ", so "12 (a b) S 1" gives {"S", "1"}.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream in(stat.substr(close + 2));
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

unsigned long long CpuTicksOf(const std::string &stat) {
  const std::vector<std::string> f = StatFields(stat);
  // utime and stime are fields 14 and 15 of the line, [11] and [12] after the name.
  if (f.size() < 13) return 0;
  return std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
}

std::string CommOf(const std::string &stat) {
  const size_t open = stat.find('('), close = stat.rfind(')');
  // The name lies between the first '(' and the last ')'; "?" when either is missing.
  return open == std::string::npos || close == std::string::npos ? "?" : stat.substr(open + 1, close - open - 1);
}

// The syscall file holds the call number and its arguments in hex, or "running"; base 0 in
// strtoull takes the 0x prefix, and missing arguments are padded with 0.
std::string SyscallText(const std::string &line) {
  std::istringstream in(line);
  std::string first;
  in >> first;
  if (first.empty()) return "?";
  if (first == "running") return "running";
  std::vector<unsigned long long> a;
  std::string w;
  while (in >> w && a.size() < 6) a.push_back(std::strtoull(w.c_str(), nullptr, 0));
  a.resize(6, 0);
  const long nr = std::strtol(first.c_str(), nullptr, 10);
  char buf[160];
  switch (nr) {  // x86_64 numbers
    case 7:
      // Argument 1 is the fd count and argument 2 the timeout; the int cast shows an infinite
      // timeout as -1, so "7 0x5 0x1 0xffffffff" gives "poll(1 fd, -1 ms)".
      std::snprintf(buf, sizeof buf, "poll(%llu fd%s, %lld ms)", a[1], a[1] == 1 ? "" : "s",
                    static_cast<long long>(static_cast<int>(a[2])));
      return buf;
    case 271:
      std::snprintf(buf, sizeof buf, "ppoll(%llu fd%s)", a[1], a[1] == 1 ? "" : "s");
      return buf;
    case 202: return "futex";
    case 0: return "read";
    case 1: return "write";
    case 23: return "select";
    case 232:
    case 281: return "epoll_wait";
    case 35:
    case 230: return "sleep";
    case 61: return "wait4";
    case 42: return "connect";
    default:
      std::snprintf(buf, sizeof buf, "syscall %ld", nr);
      return buf;
  }
}

}  // namespace

bool ReadProc(pid_t pid, ProcSample *out) {
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string status = ReadSmallFile(base + "/status");
  // An empty status means the pid has gone; out is then left as it was, and fields not found in
  // status also keep their old values.
  if (status.empty()) return false;
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    // rfind(prefix, 0) == 0 is a prefix test; strtol skips the blanks after the prefix and stops
    // at " kB".
    if (line.rfind("VmRSS:", 0) == 0) out->rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("RssAnon:", 0) == 0) out->anonKiB = std::strtol(line.c_str() + 8, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) out->threads = std::atoi(line.c_str() + 8);
  }
  out->cpuTicks = CpuTicksOf(ReadSmallFile(base + "/stat"));
  out->fds = 0;
  if (DIR *d = opendir((base + "/fd").c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++out->fds;
    closedir(d);
  }
  return true;
}

// A cpuTicks difference divided by this gives CPU seconds.
double TicksPerSecond() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

std::map<int, std::pair<std::string, unsigned long long>> ThreadTicks(pid_t pid) {
  std::map<int, std::pair<std::string, unsigned long long>> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(base.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string stat = ReadSmallFile(base + "/" + e->d_name + "/stat");
    // Keyed by thread id; a thread that exits between readdir and the read is left out.
    if (!stat.empty()) out[std::atoi(e->d_name)] = {CommOf(stat), CpuTicksOf(stat)};
  }
  closedir(d);
  return out;
}

std::string ThreadState(pid_t pid, pid_t tid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  const std::vector<std::string> f = StatFields(ReadSmallFile(base + "/stat"));
  if (f.empty()) return "gone";
  // Field [0] is the state letter, e.g. "S"; a wchan of "0" means there is no kernel function to
  // name.
  std::string s = f[0] + " " + SyscallText(ReadSmallFile(base + "/syscall"));
  const std::string wchan = ReadSmallFile(base + "/wchan");
  if (!wchan.empty() && wchan != "0") s += " in " + wchan;
  return s;
}

// ---- Xvfb --------------------------------------------------------------------------------------

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool Xvfb::Start(std::string *err) {
  int p[2];
  if (pipe(p) != 0) {
    *err = "pipe failed";
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The child asks for SIGTERM if the bench dies, so the server does not outlive it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // With -displayfd 3, Xvfb picks a free display and writes its number and a newline to fd 3, so
    // the pipe's write end must sit there; when it is already 3 it must not be closed.
    dup2(p[1], 3);
    if (p[1] != 3) close(p[1]);
    close(p[0]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset",
           static_cast<char *>(nullptr));
    // When exec fails, the child's exit closes the write end, and the parent's read sees EOF at
    // once instead of waiting for the timeout.
    _exit(127);
  }
  close(p[1]);
  std::string got;
  const Clock::time_point t0 = Clock::now();
  // Polls in 200 ms steps so the 15-second limit is checked even when nothing arrives.
  while (SecondsSince(t0) < 15 && got.find('\n') == std::string::npos) {
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  if (got.find('\n') == std::string::npos) {
    *err = "Xvfb did not start (is the package xvfb installed?)";
    return false;
  }
  // For example, "99\n" gives ":99".
  display_ = ":" + got.substr(0, got.find('\n'));
  return true;
}

// ---- the program -------------------------------------------------------------------------------

Program::~Program() {
  // Stop joins the reader thread, which writes to log_, so the file may only be closed afterwards.
  Stop();
  if (log_) std::fclose(log_);
}

bool Program::Start(const std::string &path, const std::vector<std::string> &args,
                    const std::vector<std::string> &env, const std::string &logPath, Clock::time_point t0,
                    std::string *err) {
  t0_ = t0;
  log_ = std::fopen(logPath.c_str(), "w");
  // The pointers point into the caller's strings and are built before fork, so the child only
  // calls exec.
  std::vector<char *> argv, envp;
  argv.push_back(const_cast<char *>(path.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  int p[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the program; the dup2 copies on 1 and 2 do
  // not carry the flag and so survive execve.
  if (pipe2(p, O_CLOEXEC) != 0) {
    *err = "pipe failed";
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(p[1], 1);
    dup2(p[1], 2);
    // execve does no PATH search and passes only env, so path must name the file itself.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops its write end so the reader sees EOF once every holder of the write end has
  // closed it.
  close(p[1]);
  if (pid_ < 0) {
    close(p[0]);
    *err = "fork failed";
    return false;
  }
  // The reader thread owns the read end and closes it at EOF.
  reader_ = std::thread([this, fd = p[0]] { ReadLoop(fd); });
  return true;
}

void Program::ReadLoop(int fd) {
  std::string partial;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // All lines that arrive in one read share one stamp.
    const double at = SecondsSince(t0_);
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    // Only complete lines are recorded; bytes after the last newline stay in partial.
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::string text = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      std::lock_guard<std::mutex> g(mu_);
      if (log_) std::fprintf(log_, "%9.3f %s\n", at, text.c_str());
      // Only texts already registered through Count are counted as lines arrive.
      for (auto &c : counted_)
        if (text.find(c.first) != std::string::npos) ++c.second;
      ++lines_;
      recent_.push_back({at, std::move(text)});
      while (!recent_.empty() && recent_.front().at < at - 60) recent_.pop_front();
    }
  }
  close(fd);
}

bool Program::Alive() {
  // reaped_ latches, so a reaped pid is never waited for again, and status_ keeps its exit status.
  if (pid_ <= 0 || reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void Program::Stop() {
  if (pid_ > 0 && Alive()) {
    kill(pid_, SIGTERM);
    // Waits up to 50 × 100 ms = 5 seconds after SIGTERM before sending SIGKILL.
    for (int i = 0; i < 50 && Alive(); ++i) SleepMs(100);
    if (Alive()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }
  // The join returns only after the reader has seen EOF on the pipe.
  if (reader_.joinable()) reader_.join();
}

std::vector<Program::Line> Program::LinesBetween(double from, double to) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Line> out;
  for (const Line &l : recent_)
    if (l.at >= from && l.at <= to) out.push_back(l);
  return out;
}

size_t Program::LineCount() {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

size_t Program::Count(const std::string &text) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = counted_.find(text);
  // On the first call for a text, lines already dropped from recent_ are never counted.
  if (it != counted_.end()) return it->second;
  // Counted from now on; what is still in memory is counted at once.
  size_t n = 0;
  for (const Line &l : recent_)
    if (l.text.find(text) != std::string::npos) ++n;
  counted_[text] = n;
  return n;
}

// ---- the first window --------------------------------------------------------------------------

WindowWatch::~WindowWatch() {
  // dpy_ is held as void* so the header needs no Xlib types.
  if (dpy_) XCloseDisplay(static_cast<Display *>(dpy_));
}

bool WindowWatch::Open(const std::string &display, std::string *err) {
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) {
    *err = "cannot open display " + display;
    return false;
  }
  return true;
}

void WindowWatch::Arm() {
  Display *d = static_cast<Display *>(dpy_);
  // SubstructureNotifyMask on the root window delivers MapNotify for its children, the top-level
  // windows.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, True);  // events from before are dropped
}

namespace {

long WindowPid(Display *d, Window w) {
  // The atom is interned once, on the first Display passed in.
  static Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char *data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 1 && format == 32)
    pid = static_cast<long>(*reinterpret_cast<unsigned long *>(data));
  if (data) XFree(data);
  return pid;
}

// More than one colour in the window's pixels.
bool Drawn(Display *d, Window w, int width, int height) {
  // The whole window is fetched on each call, and every second pixel of every second row is
  // compared with the first; 1920×1080 gives 960×540 samples.
  XImage *img = XGetImage(d, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!img) return false;
  bool varied = false;
  const unsigned long first = XGetPixel(img, 0, 0);
  for (int y = 0; y < height && !varied; y += 2)
    for (int x = 0; x < width; x += 2)
      if (XGetPixel(img, x, y) != first) {
        varied = true;
        break;
      }
  XDestroyImage(img);
  return varied;
}

// Returning 0 drops errors such as BadWindow; Xlib's default handler would end the process.
int IgnoreXErrors(Display *, XErrorEvent *) { return 0; }

}  // namespace

WindowWatch::Result WindowWatch::WaitFirstWindow(pid_t pid, Clock::time_point t0, double timeoutS) {
  Display *d = static_cast<Display *>(dpy_);
  XSetErrorHandler(IgnoreXErrors);  // a window may go while it is looked at
  Result r;
  while (SecondsSince(t0) < timeoutS && r.window == 0) {
    while (XPending(d) && r.window == 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != MapNotify || ev.xmap.event != DefaultRootWindow(d)) continue;
      // The time is taken before the property and attribute round trips, so it reflects when the
      // event was handled.
      const double at = SecondsSince(t0);
      if (WindowPid(d, ev.xmap.window) != pid) continue;
      XWindowAttributes a;
      // Windows narrower or lower than 50 pixels are skipped, and the wait goes on.
      if (!XGetWindowAttributes(d, ev.xmap.window, &a) || a.width < 50 || a.height < 50) continue;
      r.window = ev.xmap.window;
      r.mappedS = at;
      r.width = a.width;
      r.height = a.height;
    }
    if (r.window == 0) {
      pollfd pf{ConnectionNumber(d), POLLIN, 0};
      // A 5 ms poll on the X connection lets the loop recheck the timeout.
      poll(&pf, 1, 5);
    }
  }
  // The drawn check shares the same timeout, counted from t0.
  while (r.window && SecondsSince(t0) < timeoutS) {
    if (Drawn(d, r.window, r.width, r.height)) {
      r.drawnS = SecondsSince(t0);
      break;
    }
    SleepMs(5);
  }
  // Root events are turned off and the queue is dropped, so a later Arm starts clean.
  XSelectInput(d, DefaultRootWindow(d), NoEventMask);
  XSync(d, True);
  return r;
}

// ---- stalls ------------------------------------------------------------------------------------

StallProbe::~StallProbe() { Stop(); }

void StallProbe::Start(const std::string &socketPath, pid_t pid, Clock::time_point t0) {
  path_ = socketPath;
  pid_ = pid;
  t0_ = t0;
  // stop_ is cleared so that a Start after Stop runs again.
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
}

void StallProbe::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void StallProbe::SetPhase(const std::string &phase) {
  std::lock_guard<std::mutex> g(mu_);
  phase_ = phase;
}

// The loop checks paused_ before each connection and sleeps 20 ms while it is set.
void StallProbe::Pause(bool paused) { paused_ = paused; }

std::vector<StallProbe::Stall> StallProbe::LongestPerPhase() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Stall> out;
  // order_ holds the phases in the order their first probe ended.
  for (const std::string &p : order_) out.push_back(longest_[p]);
  return out;
}

void StallProbe::Loop() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr{} zeroes sun_path, and copying at most its size minus 1 keeps the path terminated.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  while (!stop_) {
    if (paused_) {
      SleepMs(20);
      continue;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {  // not listening yet
      close(fd);
      SleepMs(20);
      continue;
    }
    std::string phase;
    {
      std::lock_guard<std::mutex> g(mu_);
      phase = phase_;
    }
    const Clock::time_point sent = Clock::now();
    Stall s;
    s.phase = phase;
    s.atS = std::chrono::duration<double>(sent - t0_).count();
    if (write(fd, "ping", 4) == 4) {
      Clock::time_point last = sent;
      for (;;) {
        pollfd pf{fd, POLLIN, 0};
        // The timeout is 2 ms, so any gap above 2 ms between wake-ups is lag on the bench's side;
        // a 9 ms gap with nothing to read records 7 ms.
        const int ready = poll(&pf, 1, 2);
        const Clock::time_point now = Clock::now();
        s.probeLagMs = std::max(s.probeLagMs, std::chrono::duration<double, std::milli>(now - last).count() - 2);
        last = now;
        // The word read by the program: its GUI thread took the connection. (The connection
        // itself is let go only when the event loop level that took it is left again.)
        int unread = 0;
        // SIOCOUTQ gives the bytes still queued on the sending side; on a local stream socket that
        // is what the peer has not read yet.
        if (ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0) break;
        if (ready > 0) {
          char buf[64];
          // Anything the peer sends is read and discarded; EOF or an error ends the probe.
          if (read(fd, buf, sizeof buf) <= 0) break;
        }
        const double waited = SecondsSince(sent);
        // After 50 ms, each 2 ms turn samples the main thread (tid equal to pid) and counts each
        // state text seen.
        if (waited > 0.05) ++s.states[ThreadState(pid_, pid_)];
        if (waited > 60 || stop_) break;
      }
    }
    close(fd);
    // The length runs from the write, after connect, to the end of the wait, so waits for a
    // connection are not counted.
    s.lengthMs = SecondsSince(sent) * 1000;
    ++probes_;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = longest_.find(phase);
      if (it == longest_.end()) {
        order_.push_back(phase);
        longest_[phase] = s;
      } else if (s.lengthMs > it->second.lengthMs) {
        it->second = s;
      }
    }
    // 20 ms passes between probes.
    SleepMs(20);
  }
}

}  // namespace figs
