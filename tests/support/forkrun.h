// Runs a piece of a test in a child of a fork: the child writes what it saw to a pipe and
// ends with _exit, so nothing of the test framework runs twice.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace scratch {

// ThreadSanitizer cannot follow threads started in a child of a multithreaded fork: under it a
// child does only what needs no thread of its own.
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildMayStartThreads = false;
#else
constexpr bool kChildMayStartThreads = true;
#endif

// What fn returned in the child; *status gets the child's wait status (-1 when it could not
// be forked or waited for).
inline std::string RunInChild(const std::function<std::string()> &fn, int *status) {
  *status = -1;
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "";
  }
  if (pid == 0) {
    close(fds[0]);
    std::string s = fn();
    (void)!write(fds[1], s.data(), s.size());
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[1024];
  for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(k));
  close(fds[0]);
  if (waitpid(pid, status, 0) != pid) *status = -1;
  return got;
}

}  // namespace scratch
