// A process of another user (nobody) that a test keeps alive while it looks at what that user
// left: a socket listening on a name, a lock file naming a live process. Needs root.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace scratch {

constexpr uid_t kNobody = 65534;

class OtherUserProcess {
 public:
  // setup runs in a child that has become nobody; ready() says whether it returned true. The
  // child then runs stay (which never returns), or sleeps, until the process is destroyed.
  explicit OtherUserProcess(const std::function<bool()> &setup, const std::function<void()> &stay = {}) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || !setup()) ::_exit(1);
      (void)!::write(ready[1], "r", 1);
      ::close(ready[1]);
      if (stay) stay();
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~OtherUserProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OtherUserProcess(const OtherUserProcess &) = delete;
  OtherUserProcess &operator=(const OtherUserProcess &) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace scratch
