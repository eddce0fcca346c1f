// The exports under a hostile file system: an ini or a trace that is a FIFO, or a file
// system that answers slowly, never holds up the calls of other threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "api_fixture.h"
#include "support/hostile_files.h"
#include "support/log_capture.h"

namespace {

using api::ApiTest;
using std::chrono::seconds;

std::atomic<uint64_t> g_monoUs{1000000000};
uint64_t FakeMono() { return g_monoUs.load(); }

// The calls that must never wait for a file: none of them needs a device.
void CallsThatMustNotWait() {
  char text[80];
  EXPECT_EQ(PassThruGetLastError(text), STATUS_NOERROR);
  PASSTHRU_MSG msg = {};
  unsigned long n = 1;
  EXPECT_EQ(PassThruReadMsgs(1, &msg, &n, 0), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(PassThruClose(99), ERR_INVALID_DEVICE_ID);
}

class HostileFilesApi : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    J2534Ini_SetClock(&FakeMono);
  }
  void TearDown() override {
    J2534Ini_SetClock(nullptr);
    J2534Trace_SetClock(nullptr);
    ApiTest::TearDown();
  }
  std::string Ini() { return dir / "Apps/Pelko J2534.ini"; }
  // Past the poll interval: the next call looks at the ini again.
  static void NextPoll() { g_monoUs += 6000001; }
};

TEST_F(HostileFilesApi, AnIniReplacedByAFifoDoesNotHangTheNextCalls) {
  TestDir::Write(Ini(), "[wifi]\nBINDIP=10.0.0.1\n");
  struct timespec earlier[2] = {{1700000000, 0}, {1700000000, 0}};  // the FIFO's time differs
  ASSERT_EQ(utimensat(AT_FDCWD, Ini().c_str(), earlier, 0), 0);
  CallsThatMustNotWait();
  ASSERT_TRUE(hostile::PlaceFifo(Ini()));
  NextPoll();
  LogCapture log;
  EXPECT_TRUE(hostile::FinishesWithin(seconds(5), CallsThatMustNotWait, [&] { hostile::ReleaseFifoReader(Ini()); }));
  EXPECT_EQ(log.Count(J2534INI_NOT_REGULAR_TEXT), 1);
}

// A file system that answers slowly (here: the look-up of the driver's own file, which the
// ini load starts with) holds up the thread that asked, never the others.
TEST_F(HostileFilesApi, ASlowIniLoadHoldsUpNoOtherCall) {
  TestDir::Write(Ini(), "[wifi]\nBINDIP=10.0.0.1\n");
  CallsThatMustNotWait();
  static std::mutex lock;
  static std::condition_variable cv;
  static bool entered, release;
  entered = release = false;
  static const ModFileOps kHeld = {[](const void *, char *out, size_t size) {
    std::unique_lock<std::mutex> g(lock);
    entered = true;
    cv.notify_all();
    cv.wait_for(g, seconds(20), [] { return release; });
    return snprintf(out, size, "%s", DriverPath().c_str());
  }};
  ModFile_SetOps(&kHeld);
  TestDir::Write(Ini(), "[wifi]\nBINDIP=10.0.0.2\n");
  struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Ini().c_str(), later, 0), 0);
  NextPoll();
  std::thread slow([] {
    char text[80];
    PassThruGetLastError(text);
  });
  {
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(cv.wait_for(g, seconds(10), [] { return entered; }));
  }
  auto unstick = [] {
    std::lock_guard<std::mutex> g(lock);
    release = true;
    cv.notify_all();
  };
  EXPECT_TRUE(hostile::FinishesWithin(seconds(3), CallsThatMustNotWait, unstick));
  unstick();
  slow.join();
  char ip[J2534INI_FIELD_SIZE];
  J2534Ini_GetBindIp(ip, sizeof ip);
  EXPECT_STREQ(ip, "10.0.0.2");
}

// A FIFO planted at the trace's name (known to the second) is refused: the trace stays off,
// a console line says so, and the calls go on however much they would have traced.
TEST_F(HostileFilesApi, AFifoAtTheTraceNameIsRefusedAndNoCallHangs) {
  static const uint64_t kNowUs = 1747956615000000ull;  // a fixed second
  J2534Trace_SetClock([] { return kNowUs; });
  time_t sec = static_cast<time_t>(kNowUs / 1000000u);
  struct tm local;
  localtime_r(&sec, &local);
  char name[64];
  strftime(name, sizeof name, "j2534_%Y%m%dT%H%M%S.tra", &local);
  std::filesystem::create_directories(dir / "logs");
  std::string fifo = dir / ("logs/" + std::string(name));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  EnableTrace();
  LogCapture log;
  EXPECT_TRUE(hostile::FinishesWithin(seconds(5), [] {
    for (int i = 0; i < 2000; i++) CallsThatMustNotWait();  // far more than a pipe holds
  }));
  EXPECT_FALSE(J2534Trace_IsEnabled());
  EXPECT_EQ(log.Count(J2534TRACE_SKIPPED_TEXT), 1);
}

}  // namespace
