// A relay between the driver and the simulated VCI on its pipe: the driver connects to
// DIR/pelko_kd305, the relay to the VCI's pipe elsewhere. It can half-close the driver's end
// (the VCI sends nothing more, ever) or shut that end's read side (the driver's next write
// fails), the links a VCI leaves behind when it goes wrong.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class PipeRelay {
 public:
  PipeRelay(const std::string &dir, const std::string &upstream) : upstream_(upstream) {
    path_ = dir + "/pelko_kd305";
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ok_ = listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listen_, 4) == 0;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~PipeRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto &p : pairs_) {
      close(p.first);
      close(p.second);
    }
    if (listen_ >= 0) close(listen_);
    unlink(path_.c_str());
  }
  PipeRelay(const PipeRelay &) = delete;
  PipeRelay &operator=(const PipeRelay &) = delete;

  bool ok() const { return ok_; }
  // Half-closes every link the driver has: the VCI's side sends nothing more, ever.
  void HalfClose() { halfClose_ = true; }
  // The VCI's end of every link reads nothing more, ever; returns once it is shut.
  void ShutRead() {
    shutRead_ = true;
    while (!readShut_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  void Run() {
    while (!stop_) {
      if (halfClose_ && !halfClosed_) {
        for (auto &p : pairs_) shutdown(p.first, SHUT_WR);
        halfClosed_ = true;
      }
      if (shutRead_ && !readShut_) {
        for (auto &p : pairs_) shutdown(p.first, SHUT_RD);
        readShut_ = true;
      }
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto &p : pairs_) {
        fds.push_back({p.first, static_cast<short>(readShut_ ? 0 : POLLIN), 0});
        fds.push_back({p.second, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) Accept();
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        auto &p = pairs_[(i - 1) / 2];
        const bool fromDriver = (i - 1) % 2 == 0;
        if (fromDriver && readShut_) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) continue;
        // After the half-close the VCI's bytes go nowhere.
        if (fromDriver) {
          (void)!write(p.second, buf, static_cast<size_t>(n));
        } else if (!halfClosed_) {
          (void)!write(p.first, buf, static_cast<size_t>(n));
        }
      }
    }
  }
  void Accept() {
    int d = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (d < 0) return;
    int u = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", upstream_.c_str());
    if (u < 0 || connect(u, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(d);
      if (u >= 0) close(u);
      return;
    }
    pairs_.push_back({d, u});
  }

  std::string upstream_, path_;
  int listen_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false}, halfClose_{false}, shutRead_{false}, readShut_{false};
  bool halfClosed_ = false;
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};
