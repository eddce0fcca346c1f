// The J2534 library, loaded by path, against a VCI that falls silent or stops reading: one
// time-out per silence, then the device is gone for every caller at once, blocked ones
// included. The simulated VCI serves the pipe of a folder of the test's own. (The RP1210
// library's blocked reads: tests/rp1210/silent_vci_test.cpp.)
//
// The library runs discovery, whose replies come back to one fixed local port: the cases
// hold the same CTest resource lock as the other cases that do.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "client_api.h"
#include "pipe_relay.h"
#include "support/scratch.h"
#include "support/timed.h"
#include "vcisim.h"

#if defined(__SANITIZE_ADDRESS__)
// As in the other cases that load the library with dlopen: the leak checker misreads the
// dynamic TLS block of the driver's thread-local variables.
extern "C" const char *__lsan_default_options() { return "use_tls=0"; }
#endif

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using scratch::Timed;

// The driver's request time-out and its idle limit; a margin for sanitizer builds on a busy
// machine.
constexpr milliseconds kTimeout(16000), kIdle(5000), kMargin(4000);
// What a call that need not wait for the VCI may take.
constexpr milliseconds kQuick(2000);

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
  PipeRelay relay(world.pipes.path(), upstream.path() + "/pelko_kd305");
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
