// The vci-sim program run as a child of a test: its standard input a pipe the test holds (closing
// it stops the program), its standard output read line by line. VCI_SIM_PATH names the program.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vcisim {

struct VciSimChild {
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::milliseconds;

  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buf;

  void Spawn(std::vector<std::string> args) {
    int inPipe[2], outPipe[2];
    ASSERT_EQ(::pipe2(inPipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(inPipe[0], 0);
      ::dup2(outPipe[1], 1);
      std::vector<char *> argv{const_cast<char *>(VCI_SIM_PATH)};
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VCI_SIM_PATH, argv.data());
      ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in = inPipe[1];
    out = outPipe[0];
  }
  // The next line of its output, "" at the deadline or the end.
  std::string Line(Ms timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string s = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return s;
      }
      auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
      pollfd p{out, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char tmp[4096];
      ssize_t n = ::read(out, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  bool SawLine(const std::string &part, Ms timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      std::string s = Line(std::chrono::duration_cast<Ms>(deadline - Clock::now()));
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Its exit code (128 + the signal when one ended it), or -1 when it still runs at the deadline.
  int Wait(Ms timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(Ms(5));
    }
    return -1;
  }
  ~VciSimChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  }
};

}  // namespace vcisim
