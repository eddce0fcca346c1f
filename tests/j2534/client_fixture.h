// A client of the built library against the simulated VCI in process: the library loaded by
// path, the VCI (made from cfg at the start) served on a pipe of the case's own scratch tree,
// and the device the case opened closed at its end.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "client_api.h"
#include "support/scratch.h"
#include "vcisim.h"

class ClientFixture : public ::testing::Test {
 protected:
  // net: the case's own loopback network (see scratch::DriverScratch).
  explicit ClientFixture(int net) : world{net} {}

  void SetUp() override {
    ASSERT_TRUE(Api().Load(PELKO_J2534_LIB)) << Api().error;
    sim.reset(new vcisim::VciSim(cfg));
  }
  void TearDown() override {
    if (device) Api().Close(device);
  }

  void ServePipe() { ASSERT_FALSE(sim->ServePipe(world.pipes.path()).empty()) << sim->LastError(); }
  void OpenDevice() {
    ASSERT_EQ(Api().Open(nullptr, &device), STATUS_NOERROR) << Api().LastErrorText();
    ASSERT_NE(device, 0ul);
  }
  // A channel of the protocol at 500 kbit/s; 0 when it failed.
  unsigned long Connect(unsigned long protocol) {
    unsigned long ch = 0;
    EXPECT_EQ(Api().Connect(device, protocol, 0, 500000, &ch), STATUS_NOERROR) << Api().LastErrorText();
    return ch;
  }

  scratch::DriverScratch world;
  vcisim::SimConfig cfg;
  std::unique_ptr<vcisim::VciSim> sim;
  unsigned long device = 0;
};
