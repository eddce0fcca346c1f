// The shared library as clients use it: loaded by path, only the ten names exported, run
// against the simulated VCI on its pipe, and side by side with the J2534 library in one
// process without sharing anything.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client_api.h"
#include "rp1210.h"
#include "rp1210_client.h"
#include "support/forkrun.h"
#include "support/scratch.h"
#include "vcisim.h"

namespace {

using vcisim::Bytes;
constexpr auto kWait = std::chrono::seconds(20);

const std::set<std::string> kExports = {
    "RP1210_ClientConnect", "RP1210_ClientDisconnect",    "RP1210_ReadMessage", "RP1210_SendMessage",
    "RP1210_SendCommand",   "RP1210_ReadVersion",         "RP1210_ReadDetailedVersion",
    "RP1210_GetErrorMsg",   "RP1210_GetLastErrorMsg",     "RP1210_GetHardwareStatus",
};

std::set<std::string> DefinedNames(const char *lib) {
  std::string cmd = std::string("nm -D --defined-only '") + lib + "'";
  std::set<std::string> names;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string addr, type, name;
    if (in >> addr >> type >> name) names.insert(name);
  }
  pclose(p);
  return names;
}

TEST(Rp1210Abi, TheLibraryDefinesExactlyTheTenFunctions) { EXPECT_EQ(DefinedNames(PELKO_RP1210_LIB), kExports); }

TEST(Rp1210Abi, ClientsLoadItByPathAndItStaysLoaded) {
  void *lib = dlopen(PELKO_RP1210_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const std::string &name : kExports) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
  EXPECT_EQ(dlsym(lib, "J2534DevMgr_Create"), nullptr);  // internals stay inside
  EXPECT_EQ(dlsym(lib, "RP1210Client_Connect"), nullptr);
  EXPECT_EQ(dlsym(lib, "PassThruOpen"), nullptr);

  auto errorMsg = reinterpret_cast<fxRP1210_GetErrorMsg>(dlsym(lib, "RP1210_GetErrorMsg"));
  ASSERT_NE(errorMsg, nullptr);
  char text[80];
  EXPECT_EQ(errorMsg(ERR_INVALID_PROTOCOL, text), 0);
  EXPECT_STREQ(text, "ERR_INVALID_PROTOCOL");

  EXPECT_EQ(dlclose(lib), 0);
  void *again = dlopen(PELKO_RP1210_LIB, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(again, nullptr);
  if (again) dlclose(again);
}

// A simulated VCI on the pipe of a folder of the test's own; no other VCI can be found:
// discovery asks a loopback address of this process alone.
class SimClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sim.ServePipe(world.pipes.path()).empty()) << sim.LastError();
    ASSERT_TRUE(rp.Load()) << dlerror();
  }

  bool ChannelOpen(uint8_t channel, bool open) {
    return sim.WaitStatus(
        [&](const vcisim::SimStatus &s) {
          auto it = s.channels.find(channel);
          return (it != s.channels.end() && it->second.open) == open;
        },
        kWait);
  }

  // The J2534 library at lib loaded, its device opened with a CAN channel at 500 kbit/s, and a
  // J1939 client of this library connected.
  void OpenBoth(J2534Client &j, const char *lib, unsigned long *device, unsigned long *channel, short *id) {
    ASSERT_TRUE(j.Load(lib)) << j.error;
    ASSERT_EQ(j.Open(nullptr, device), STATUS_NOERROR);
    ASSERT_EQ(j.Connect(*device, CAN, 0, 500000, channel), STATUS_NOERROR);
    *id = rp.Connect("J1939");
    ASSERT_GE(*id, 0);
    ASSERT_LT(*id, 128);
  }

  scratch::DriverScratch world{85};
  vcisim::VciSim sim;
  Rp1210 rp;
};

TEST_F(SimClient, J1939ClientsClaimFilterSendAndReceive) {
  short a = rp.Connect("J1939:Baud=250");
  ASSERT_GE(a, 0);
  ASSERT_LT(a, 128);
  short b = rp.Connect("J1939");
  ASSERT_GE(b, 0);
  ASSERT_LT(b, 128);
  EXPECT_NE(a, b);
  EXPECT_EQ(sim.Status().channels[30].baud, 250000u);

  ASSERT_EQ(rp.Command(a, 19, {0xF9, 1, 2, 3, 4, 5, 6, 7, 8}), 0);     // protect 0xF9
  ASSERT_EQ(rp.Command(a, 4, {1, 0xEE, 0xFE, 0x00, 0, 0, 0}), 0);      // PGN 0xFEEE
  EXPECT_EQ(rp.Read(a, false).first, 0);

  // A request for PGN 0xFEEE to the engine at 0x00; its answer reaches both clients.
  ASSERT_EQ(rp.Send(a, {0x00, 0xEA, 0x00, 6, 0xF9, 0x00, 0xEE, 0xFE, 0x00}), 0);
  const Bytes answer{0xEE, 0xFE, 0x00, 6, 0x00, 0xFF, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  auto ra = rp.Read(a, true);
  EXPECT_EQ(ra.first, 4 + 14);
  EXPECT_EQ(ra.second, answer);
  EXPECT_EQ(rp.Read(b, true).second, answer);

  // A frame that only b lets through.
  ASSERT_GE(sim.PushRx(30, {0x18, 0xFE, 0xF1, 0x00, 0xFF, 0x01, 0x02}), 0);
  EXPECT_EQ(rp.Read(b, true).second, (Bytes{0xF1, 0xFE, 0x00, 6, 0x00, 0xFF, 0x01, 0x02}));
  // One to a's address (PDU1): a's protect filter lets it through.
  ASSERT_GE(sim.PushRx(30, {0x18, 0xEF, 0xF9, 0x17, 0xF9, 0xAB}), 0);
  EXPECT_EQ(rp.Read(a, true).second, (Bytes{0x00, 0xEF, 0x00, 6, 0x17, 0xF9, 0xAB}));
  EXPECT_EQ(rp.Read(b, true).second, (Bytes{0x00, 0xEF, 0x00, 6, 0x17, 0xF9, 0xAB}));
  EXPECT_EQ(rp.Read(a, false).first, 0);

  EXPECT_EQ(rp.ErrorName(ERR_CLIENT_DISCONNECTED), "ERR_CLIENT_DISCONNECTED");
  EXPECT_EQ(rp.ErrorName(ERR_INVALID_CLIENT_ID), "ERR_INVALID_CLIENT_ID");

  // A blocked reader wakes when its client leaves; the bus stays with the other.
  auto blocked = rp.ReadAsync(b);
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(rp.disconnect(b), 0);
  ASSERT_EQ(blocked.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(blocked.get().first, -ERR_CLIENT_DISCONNECTED);
  EXPECT_TRUE(ChannelOpen(30, true));
  EXPECT_EQ(rp.disconnect(a), 0);
  EXPECT_TRUE(ChannelOpen(30, false));
  EXPECT_EQ(rp.disconnect(a), ERR_INVALID_CLIENT_ID);
}

TEST_F(SimClient, CanAndIso15765ClientsAndBadInputs) {
  short can = rp.Connect("CAN:Baud=500");
  ASSERT_GE(can, 0);
  EXPECT_EQ(sim.Status().channels[99].baud, 500000u);
  EXPECT_EQ(rp.Connect("CAN"), ERR_CLIENT_ALREADY_CONNECTED);
  EXPECT_EQ(rp.Connect("KWP2000"), ERR_INVALID_PROTOCOL);
  ASSERT_EQ(rp.Command(can, 3, {}), 0);
  // The plain CAN bus sends a frame back as it went.
  ASSERT_EQ(rp.Send(can, {0, 0x01, 0x23, 0x11, 0x22}), 0);
  auto r = rp.Read(can, true);
  EXPECT_EQ(r.first, 9);
  EXPECT_EQ(r.second, (Bytes{0x00, 0x01, 0x23, 0x11, 0x22}));
  char speed[16] = {};
  ASSERT_EQ(rp.command(45, can, speed, sizeof speed), 0);
  EXPECT_STREQ(speed, "500000");

  short iso = rp.Connect("ISO15765:Baud=500");
  ASSERT_GE(iso, 0);
  ASSERT_EQ(rp.Command(iso, 9, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x00, 0x00, 0x07, 0xE8, 0}), 0);
  ASSERT_EQ(rp.Command(iso, 34, {0, 0x00, 0x00, 0x07, 0xE8, 0, 0x00, 0x00, 0x07, 0xE0, 0}), 0);
  ASSERT_EQ(rp.Send(iso, {0, 0x00, 0x00, 0x07, 0xE0, 0xFF, 0x22, 0xF1, 0x90}), 0);
  EXPECT_EQ(rp.Read(iso, true).second, (Bytes{1, 0, 0x00, 0x00, 0x07, 0xE0, 0xFF, 0}));  // sent
  // The answer: too long for a small buffer, then read whole.
  auto small = rp.Read(iso, true, 12);
  EXPECT_EQ(small.first, -ERR_MESSAGE_TOO_LONG);
  auto vin = rp.Read(iso, true);
  ASSERT_EQ(vin.first, 4 + 7 + 3 + 17);
  EXPECT_EQ(Bytes(vin.second.begin(), vin.second.begin() + 10),
            (Bytes{0, 0, 0x00, 0x00, 0x07, 0xE8, 0xFF, 0x62, 0xF1, 0x90}));
  EXPECT_EQ(std::string(vin.second.begin() + 10, vin.second.end()), "WPELKOSIM00000017");

  EXPECT_EQ(rp.Read(111, false).first, -ERR_INVALID_CLIENT_ID);
  EXPECT_EQ(rp.read(iso, nullptr, 10, 0), -ERR_MESSAGE_TOO_LONG);
  EXPECT_EQ(rp.Send(iso, {0, 0x00}), ERR_MESSAGE_NOT_SENT);
  EXPECT_EQ(rp.Command(iso, 9, {0, 1, 2}), ERR_INVALID_COMMAND);
  EXPECT_EQ(rp.Command(iso, 200, {}), ERR_COMMAND_NOT_SUPPORTED);

  EXPECT_EQ(rp.disconnect(can), 0);
  EXPECT_EQ(rp.disconnect(iso), 0);
  EXPECT_TRUE(ChannelOpen(99, false));
  EXPECT_TRUE(ChannelOpen(100, false));
}

// The J2534 library beside it: each finds and opens the VCI on its own link, works, and
// neither sees the other's devices, channels or last error.
TEST_F(SimClient, BothDriversWorkSideBySideWithoutSharingState) {
  J2534Client j;
  unsigned long device = 0, channel = 0;
  short id = -1;
  ASSERT_NO_FATAL_FAILURE(OpenBoth(j, PELKO_J2534_LIB, &device, &channel, &id));
  EXPECT_GE(sim.Status().links, 2u);  // one link each

  // The J2534 side: a pass-all filter, a frame out and its copy back from the bus.
  PASSTHRU_MSG mask = J2534Msg(CAN, {0, 0, 0, 0}), pattern = mask;
  unsigned long filter = 0;
  ASSERT_EQ(j.StartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter), STATUS_NOERROR);
  const Bytes frame = {0x00, 0x00, 0x01, 0x23, 0x44, 0x55};
  PASSTHRU_MSG out = J2534Msg(CAN, frame);
  unsigned long n = 1;
  ASSERT_EQ(j.WriteMsgs(channel, &out, &n, 1000), STATUS_NOERROR);
  PASSTHRU_MSG in{};
  n = 1;
  ASSERT_EQ(j.ReadMsgs(channel, &in, &n, 5000), STATUS_NOERROR);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(J2534Data(in), frame);

  // The RP1210 side on its own link, at the same time.
  ASSERT_EQ(rp.Send(id, {0x00, 0xEA, 0x00, 6, 0xF9, 0x00, 0xEE, 0xFE, 0x00}), 0);
  EXPECT_EQ(rp.Read(id, true).second,
            (Bytes{0xEE, 0xFE, 0x00, 6, 0x00, 0xFF, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  // Last errors stay in their own library.
  EXPECT_EQ(j.Connect(device, 0x7777, 0, 500000, &channel), ERR_INVALID_PROTOCOL_ID);
  char before[80] = {}, after[80] = {};
  ASSERT_EQ(j.GetLastError(before), STATUS_NOERROR);
  EXPECT_EQ(rp.Connect("KWP"), ERR_INVALID_PROTOCOL);
  EXPECT_EQ(rp.Send(id, {0}), ERR_MESSAGE_NOT_SENT);
  ASSERT_EQ(j.GetLastError(after), STATUS_NOERROR);
  EXPECT_STREQ(before, after);

  // Closing the J2534 device leaves the RP1210 client working.
  EXPECT_EQ(j.Close(device), STATUS_NOERROR);
  EXPECT_TRUE(ChannelOpen(99, false));
  ASSERT_GE(sim.PushRx(30, {0x18, 0xFE, 0xF1, 0x00, 0xFF, 0x07}), 0);
  EXPECT_EQ(rp.Read(id, true).second, (Bytes{0xF1, 0xFE, 0x00, 6, 0x00, 0xFF, 0x07}));
  EXPECT_EQ(rp.disconnect(id), 0);
  EXPECT_TRUE(ChannelOpen(30, false));
}

// The port drivers' write lines in the trace files of a folder that carry these bytes.
int WriteLinesWith(const std::string &folder, const std::string &hex) {
  int n = 0;
  std::error_code ec;
  for (const auto &f : std::filesystem::directory_iterator(folder, ec)) {
    std::ifstream in(f.path());
    std::string line;
    while (std::getline(in, line)) n += line.find("/T write(len=") != std::string::npos && line.find(hex) != std::string::npos;
  }
  return n;
}

// Each library writes the bytes of its own link into its own trace: the J2534 library
// beside its ini in a folder of its own, the RP1210 library in the data root's logs.
TEST_F(SimClient, BothDriversTraceTheirOwnLinksIntoTheirOwnFiles) {
  scratch::TempDir j2534Root{"pelko-j2534-copy"};
  const std::string apps = j2534Root.path() + "/Apps";
  std::filesystem::create_directories(apps);
  std::filesystem::copy_file(PELKO_J2534_LIB, apps + "/Pelko J2534.so");
  scratch::WriteFile(apps + "/Pelko J2534.ini", "[api_j2534]\nlog_enable=1\n");
  scratch::WriteFile(world.data.path() + "/Apps/Pelko J2534.ini", "[api_j2534]\nlog_enable=1\n");
  const std::string j2534Logs = j2534Root.path() + "/logs", rp1210Logs = world.data.path() + "/logs";

  J2534Client j;
  unsigned long device = 0, channel = 0;
  short id = -1;
  ASSERT_NO_FATAL_FAILURE(OpenBoth(j, (apps + "/Pelko J2534.so").c_str(), &device, &channel, &id));

  PASSTHRU_MSG out = J2534Msg(CAN, {0x00, 0x00, 0x01, 0x23, 0xA5, 0x5A, 0xC3, 0x3C});
  unsigned long n = 1;
  ASSERT_EQ(j.WriteMsgs(channel, &out, &n, 1000), STATUS_NOERROR);
  // Proprietary A to 0x17, four bytes of data.
  ASSERT_EQ(rp.Send(id, {0x00, 0xEF, 0x00, 6, 0xF9, 0x17, 0x96, 0x69, 0xE7, 0x7E}), 0);

  const std::string j2534Bytes = "A5 5A C3 3C ", rp1210Bytes = "96 69 E7 7E ";
  EXPECT_EQ(WriteLinesWith(j2534Logs, j2534Bytes), 1);
  EXPECT_EQ(WriteLinesWith(j2534Logs, rp1210Bytes), 0);
  EXPECT_EQ(WriteLinesWith(rp1210Logs, rp1210Bytes), 1);
  EXPECT_EQ(WriteLinesWith(rp1210Logs, j2534Bytes), 0);

  EXPECT_EQ(j.Close(device), STATUS_NOERROR);
  EXPECT_EQ(rp.disconnect(id), 0);
}

// A fork after a connect: in the child the parent's client answers as a client of a gone
// device at once, a fresh connect works on a link of its own, and the parent's client works on.
TEST_F(SimClient, AChildOfAForkLeavesItsParentsClientAlone) {
  short can = rp.Connect("CAN:Baud=500");
  ASSERT_GE(can, 0);
  int status = -1;
  std::string got = scratch::RunInChild([&] {
    std::ostringstream out;
    auto t0 = std::chrono::steady_clock::now();
    out << "read=" << rp.Read(can, true).first << " send=" << rp.Send(can, {0, 0x01, 0x23, 0x11})
        << " command=" << rp.Command(can, 3, {}) << " disconnect=" << rp.disconnect(can);
    out << " quick=" << (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3));
    if (!scratch::kChildMayStartThreads) return out.str();
    short fresh = rp.Connect("ISO15765:Baud=500");
    out << " fresh=" << (fresh >= 0 && fresh < 128) << " freshdisconnect=" << rp.disconnect(fresh);
    return out.str();
  }, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
  std::string want = "read=-148 send=148 command=148 disconnect=128 quick=1";
  if (scratch::kChildMayStartThreads) want += " fresh=1 freshdisconnect=0";
  EXPECT_EQ(got, want);

  ASSERT_EQ(rp.Send(can, {0, 0x01, 0x23, 0x11, 0x22}), 0);
  EXPECT_EQ(rp.Read(can, true).second, (Bytes{0x00, 0x01, 0x23, 0x11, 0x22}));
  EXPECT_EQ(rp.disconnect(can), 0);
}

}  // namespace
