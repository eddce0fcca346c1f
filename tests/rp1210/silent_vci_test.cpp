// The RP1210 library, loaded by path, against a VCI that falls silent: a reader blocked in
// RP1210_ReadMessage learns that the device is gone when the device is found lost (the idle
// limit after a time-out), not when some other call comes. The simulated VCI serves the pipe
// of a folder of the test's own.
//
// The library runs discovery, whose replies come back to one fixed local port: the case holds
// the same CTest resource lock as the other cases that do.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>
#include <vector>

#include "rp1210.h"
#include "rp1210_client.h"
#include "support/scratch.h"
#include "support/timed.h"
#include "vcisim.h"

namespace {

using std::chrono::milliseconds;
using scratch::Timed;

// The driver's request time-out and its idle limit; a margin for sanitizer builds on a busy
// machine.
constexpr milliseconds kTimeout(16000), kIdle(5000), kMargin(4000);

// A blocked RP1210 read learns that the device is gone when it is found lost - the idle limit
// after the sender's time-out - not when some other call comes.
TEST(Rp1210SilentVci, ABlockedReadWakesWhenTheDeviceIsLost) {
  scratch::DriverScratch world{94};
  vcisim::VciSim sim;
  ASSERT_FALSE(sim.ServePipe(world.pipes.path()).empty()) << sim.LastError();
  Rp1210 rp;
  ASSERT_TRUE(rp.Load()) << dlerror();
  short id = rp.Connect("CAN:Baud=500");
  ASSERT_GE(id, 0);
  ASSERT_LT(id, 128);

  std::vector<char> buf(4200);
  // The first read starts reception on the VCI, while it still answers.
  ASSERT_EQ(rp.read(id, buf.data(), static_cast<short>(buf.size()), 0), 0);
  auto reader = std::async(std::launch::async,
                           [&] { return static_cast<long>(rp.read(id, buf.data(), static_cast<short>(buf.size()), 1)); });
  sim.SetMuted(true);
  auto sent = Timed([&] {
    char frame[] = {0x00, 0x00, 0x01, 0x23, 0x11};
    return static_cast<long>(rp.send(id, frame, sizeof frame, 0, 1));
  });
  EXPECT_GE(sent.first, kTimeout - milliseconds(500));
  EXPECT_NE(sent.second, 0);
  // Still blocked within the idle limit: the VCI may yet speak.
  EXPECT_EQ(reader.wait_for(kIdle - milliseconds(1500)), std::future_status::timeout);
  const bool woken = reader.wait_for(milliseconds(1500) + kMargin) == std::future_status::ready;
  EXPECT_TRUE(woken) << "the blocked reader was not woken when the device was lost";
  if (!woken) {
    // Another call finds the loss and wakes it, so that the case ends.
    char frame[] = {0x00, 0x00, 0x01, 0x23, 0x11};
    rp.send(id, frame, sizeof frame, 0, 1);
  }
  EXPECT_EQ(reader.get(), -ERR_CLIENT_DISCONNECTED);
}

}  // namespace
