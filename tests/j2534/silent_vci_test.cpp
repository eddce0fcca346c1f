// The J2534 library, loaded by path, against a VCI that falls silent or stops reading: one
// time-out per silence, then the device is gone for every caller at once, blocked ones
// included. The simulated VCI serves the pipe of a folder of the test's own. (The RP1210
// library's blocked reads: tests/rp1210/silent_vci_test.cpp.)
//
// The library runs discovery, whose replies come back to one fixed local port: the cases
// hold the same CTest resource lock as the other cases that do.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_api.h"
#include "support/scratch.h"
#include "vcisim.h"

#if defined(__SANITIZE_ADDRESS__)
// As in the other cases that load the library with dlopen: the leak checker misreads the
// dynamic TLS block of the driver's thread-local variables.
extern "C" const char *__lsan_default_options() { return "use_tls=0"; }
#endif

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The driver's request time-out and its idle limit; a margin for sanitizer builds on a busy
// machine.
constexpr milliseconds kTimeout(16000), kIdle(5000), kMargin(4000);
// What a call that need not wait for the VCI may take.
constexpr milliseconds kQuick(2000);

J2534Client &Api() {
  static J2534Client api;
  return api;
}

// The time a call took, and its result.
template <typename F>
std::pair<milliseconds, long> Timed(F call) {
  auto t0 = Clock::now();
  long rc = call();
  return {std::chrono::duration_cast<milliseconds>(Clock::now() - t0), rc};
}

// A relay between the driver and the simulated VCI: the driver connects to DIR/pelko_kd305,
// the relay to the VCI's own pipe. It can shut the read side of the VCI's end, so that the
// driver's next write fails.
class ReadShutRelay {
 public:
  ReadShutRelay(const std::string &dir, const std::string &upstream) : upstream_(upstream) {
    path_ = dir + "/pelko_kd305";
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ok_ = listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listen_, 4) == 0;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~ReadShutRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto &p : pairs_) {
      close(p.first);
      close(p.second);
    }
    if (listen_ >= 0) close(listen_);
    unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  // The VCI's end reads nothing more, ever; returns once it is shut.
  void ShutRead() {
    shutRead_ = true;
    while (!shut_) std::this_thread::sleep_for(milliseconds(5));
  }

 private:
  void Run() {
    while (!stop_) {
      if (shutRead_ && !shut_) {
        for (auto &p : pairs_) shutdown(p.first, SHUT_RD);
        shut_ = true;
      }
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto &p : pairs_) {
        fds.push_back({p.first, static_cast<short>(shut_ ? 0 : POLLIN), 0});
        fds.push_back({p.second, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) Accept();
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        auto &p = pairs_[(i - 1) / 2];
        const bool fromDriver = (i - 1) % 2 == 0;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) continue;
        (void)!write(fromDriver ? p.second : p.first, buf, static_cast<size_t>(n));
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
  std::atomic<bool> stop_{false}, shutRead_{false}, shut_{false};
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};

class SilentVci : public ::testing::Test {
 public:
  void OpenJ2534() {
    ASSERT_TRUE(Api().Load(PELKO_J2534_LIB)) << Api().error;
    ASSERT_EQ(Api().Open(nullptr, &device), STATUS_NOERROR) << Api().LastErrorText();
    ASSERT_EQ(Api().Connect(device, CAN, 0, 500000, &can), STATUS_NOERROR) << Api().LastErrorText();
  }
  void TearDown() override {
    if (device) Api().Close(device);
  }
  long Write() {
    PASSTHRU_MSG m = J2534Msg(CAN, {0x00, 0x00, 0x01, 0x23, 0x5A});
    unsigned long n = 1;
    return Api().WriteMsgs(can, &m, &n, 100);
  }
  long SetRate() {
    SCONFIG rate{DATA_RATE, 250000};
    SCONFIG_LIST list{1, &rate};
    return Api().Ioctl(can, SET_CONFIG, &list, nullptr);
  }
  long Voltage() {
    unsigned long mv = 0;
    return Api().Ioctl(can, READ_VBATT, nullptr, &mv);
  }
  long ReadBlocked(unsigned long timeoutMs) {
    PASSTHRU_MSG m;
    unsigned long n = 1;
    return Api().ReadMsgs(can, &m, &n, timeoutMs);
  }

  scratch::DriverScratch world{93};
  vcisim::VciSim sim;
  unsigned long device = 0, can = 0;
};

// The calls of one caller against a VCI gone mute: the first request waits its time-out, the
// later ones no longer than the idle limit after it, and from the loss on every call answers
// "not connected" at once. A read blocked meanwhile on another thread ends at the loss too.
TEST_F(SilentVci, ACallSequenceCostsOneTimeOut) {
  ASSERT_FALSE(sim.ServePipe(world.pipes.path()).empty()) << sim.LastError();
  OpenJ2534();
  // The first read starts reception on the VCI, while it still answers.
  ASSERT_EQ(ReadBlocked(0), ERR_BUFFER_EMPTY);
  sim.SetMuted(true);
  auto reader = std::async(std::launch::async, [&] { return ReadBlocked(120000); });

  auto first = Timed([&] { return Write(); });
  EXPECT_GE(first.first, kTimeout - milliseconds(500));
  EXPECT_LE(first.first, kTimeout + kMargin);
  EXPECT_EQ(first.second, ERR_FAILED);
  const auto silentSince = Clock::now();

  auto vbatt = Timed([&] { return Voltage(); });
  EXPECT_LE(vbatt.first, kQuick);
  EXPECT_EQ(vbatt.second, ERR_DEVICE_NOT_CONNECTED);

  auto config = Timed([&] { return SetRate(); });
  EXPECT_LE(Clock::now() - silentSince, kIdle + kMargin) << "a later request waited past the idle limit";
  EXPECT_EQ(config.second, ERR_DEVICE_NOT_CONNECTED);

  ASSERT_EQ(reader.wait_for(kQuick), std::future_status::ready) << "the blocked read was not woken at the loss";
  EXPECT_EQ(reader.get(), ERR_DEVICE_NOT_CONNECTED);

  for (auto call : {+[](SilentVci *t) { return t->Write(); }, +[](SilentVci *t) { return t->SetRate(); },
                    +[](SilentVci *t) { return t->Voltage(); }, +[](SilentVci *t) { return t->ReadBlocked(0); }}) {
    auto later = Timed([&] { return call(this); });
    EXPECT_LE(later.first, kQuick);
    EXPECT_EQ(later.second, ERR_DEVICE_NOT_CONNECTED);
  }
  char fw[80], dll[80], api[80];
  EXPECT_EQ(Api().ReadVersion(device, fw, dll, api), ERR_DEVICE_NOT_CONNECTED);
}

// A write whose send fails because the VCI no longer reads (the link is gone) answers "not
// connected", as do the calls after it, and none waits.
TEST_F(SilentVci, AWriteMeetingAPipeThatNoLongerReadsAnswersNotConnected) {
  scratch::TempDir upstream("pelko-upstream");
  ASSERT_FALSE(sim.ServePipe(upstream.path()).empty()) << sim.LastError();
  ReadShutRelay relay(world.pipes.path(), upstream.path() + "/pelko_kd305");
  ASSERT_TRUE(relay.ok());
  OpenJ2534();
  relay.ShutRead();

  auto write = Timed([&] { return Write(); });
  EXPECT_LE(write.first, kQuick);
  EXPECT_EQ(write.second, ERR_DEVICE_NOT_CONNECTED);
  auto config = Timed([&] { return SetRate(); });
  EXPECT_LE(config.first, kQuick);
  EXPECT_EQ(config.second, ERR_DEVICE_NOT_CONNECTED);
}

}  // namespace
