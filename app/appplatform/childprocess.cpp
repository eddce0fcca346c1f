/*
 * Runs a program with posix_spawn, with its input from /dev/null and both output streams piped
 * back, until it has exited and both pipes have closed, or until the deadline passes. The Fd
 * holders close every pipe end on each return path. The loop alternates a non-blocking waitpid
 * with poll and drain. A program still running at the deadline is killed and reaped, and finished
 * stays false.
 */
#include "appplatform/childprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

extern char **environ;

namespace {

// Owns one descriptor, closed on reset and on destruction; -1 means none.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads until the pipe is empty (EAGAIN), keeps at most maxBytes and discards the rest, so the
// child never blocks on a full pipe; with 8 of 10 bytes kept, a 5-byte read appends 2. End of file
// or an error sets *open to false.
void drain(int fd, std::string *into, size_t maxBytes, bool *open) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (into->size() < maxBytes) into->append(buf, std::min(static_cast<size_t>(n), maxBytes - into->size()));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    *open = false;  // end of stream or a read error
    return;
  }
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> p;
  for (std::string &s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

ChildProcessResult ChildProcess_Run(const std::vector<std::string> &argvIn, const std::vector<std::string> *envIn,
                                    int timeoutMs, size_t maxOutputBytes) {
  ChildProcessResult r;
  // An empty argv or program path returns the default result, with started false.
  if (argvIn.empty() || argvIn[0].empty()) return r;
  // Copied because exec takes non-const char pointers, which must stay valid until the spawn.
  std::vector<std::string> argStore = argvIn;
  std::vector<char *> argv = pointers(argStore);
  std::vector<std::string> envStore;
  std::vector<char *> envp;
  if (envIn) {
    envStore = *envIn;
    envp = pointers(envStore);
  }

  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these ends out of other children, and dup2 gives this child copies without the
  // flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return r;
  Fd outRead{outPipe[0]}, outWrite{outPipe[1]};
  // An early return here still closes outPipe through its Fd holders.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return r;
  Fd errRead{errPipe[0]}, errWrite{errPipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The child gets an empty signal mask and the default SIGPIPE, whatever the caller has set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envIn ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return r;
  r.started = true;
  // The parent's write ends must close, or the reads would never see end of file.
  outWrite.reset();
  errWrite.reset();
  ::fcntl(outRead.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(errRead.fd, F_SETFL, O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool outOpen = true, errOpen = true;
  int status = 0;
  bool reaped = false;
  for (;;) {
    // The program has ended once both streams are closed; it may also have left a child
    // holding them, so its own exit is checked each round too.
    if (!reaped) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) reaped = true;
    }
    if (reaped && !outOpen && !errOpen) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2];
    int n = 0;
    if (outOpen) fds[n++] = {outRead.fd, POLLIN, 0};
    if (errOpen) fds[n++] = {errRead.fd, POLLIN, 0};
    if (n == 0) {
      // Streams closed, the process not yet reaped: wait for it in short steps.
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 5)));
      continue;
    }
    // Before the reap, poll waits at most 50 ms so that waitpid runs again soon; after it, poll
    // may wait out the whole remainder.
    int wait = static_cast<int>(std::min<long long>(left, reaped ? left : 50));
    int p = ::poll(fds, static_cast<nfds_t>(n), wait);
    // EINTR falls through to drain and the next round.
    if (p < 0 && errno != EINTR) break;
    if (outOpen) drain(outRead.fd, &r.out, maxOutputBytes, &outOpen);
    if (errOpen) drain(errRead.fd, &r.err, maxOutputBytes, &errOpen);
    if (reaped && p == 0) break;  // exited, but something else holds the streams: take what came
  }

  // The deadline or a poll error ended the loop before a reap: one last check, and a program still
  // running is killed.
  if (!reaped) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w != pid) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return r;  // not finished
    }
  }
  r.finished = true;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
