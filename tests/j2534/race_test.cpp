// Calls that race each other and a VCI that goes away under them, through the built library
// loaded by path against the simulated VCI on its pipe: a connect that loses to a close, many
// threads mixing every channel call while frames flow, and the link dropped or the VCI killed
// while a read, a write or an ioctl waits on it. In the sanitizer builds these show any call
// or receive dispatch that touches a freed channel.
//
// Every case runs discovery, whose replies come back to the fixed local port 59862: the cases
// hold the same CTest resource lock as the other cases that do.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_api.h"
#include "support/scratch.h"
#include "vcisim.h"
#include "vcisimchild.h"

namespace {

using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// VCI channel numbers of CAN and ISO 15765.
constexpr uint8_t kCanChannel = 99, kIsoTpChannel = 100;
// Channel service (sid 93) commands: open, parameter, bind, unbind, close, release, send.
constexpr uint8_t kSidChannel = 93;
constexpr uint8_t kOpen = 1, kParam = 2, kBind = 5, kUnbind = 6, kClose = 7, kRelease = 8, kSend = 3;

PASSTHRU_MSG CanMsg(unsigned long protocol, unsigned char tag) {
  return J2534Msg(protocol, {0x00, 0x00, 0x07, 0xE0, 0x02, 0x10, tag});
}

class Race : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Api().Load(PELKO_J2534_LIB)) << Api().error;
    sim.reset(new vcisim::VciSim(cfg));
  }
  void TearDown() override {
    StopFlood();
    if (device) Api().Close(device);
  }

  void ServePipe() { ASSERT_FALSE(sim->ServePipe(world.pipes.path()).empty()) << sim->LastError(); }

  unsigned long OpenDevice() {
    unsigned long id = 0;
    EXPECT_EQ(Api().Open(nullptr, &id), STATUS_NOERROR) << Api().LastErrorText();
    return id;
  }

  // Receive frames on the VCI channels, sent by the VCI as fast as it goes until StopFlood;
  // while no link is up they go nowhere.
  void Flood(std::vector<uint8_t> channels) {
    flooding = true;
    flood = std::thread([this, channels] {
      unsigned char n = 0;
      while (flooding) {
        for (uint8_t c : channels)
          sim->SendUnsolicited(kSidChannel, cfg.rxCmd, {c, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x07, 0xE8, n++});
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  void StopFlood() {
    flooding = false;
    if (flood.joinable()) flood.join();
  }

  scratch::DriverScratch world{91};
  vcisim::SimConfig cfg;
  std::unique_ptr<vcisim::VciSim> sim;
  unsigned long device = 0;
  std::atomic<bool> flooding{false};
  std::thread flood;
};

// A VCI that floods the channel's VCI channel and answers every request half a second late;
// PassThruClose comes 1.2 s into a PassThruConnect, while the connect waits for its bind. A
// version read still waiting for its answer keeps the close waiting too, so frames keep
// coming for a while after the connect returned.
TEST_F(Race, AConnectThatLosesToACloseReportsTheDeviceGone) {
  ServePipe();
  device = OpenDevice();
  ASSERT_NE(device, 0ul);
  for (uint8_t cmd : {kOpen, kParam, kBind, kUnbind, kClose, kRelease})
    sim->Script(kSidChannel, cmd, vcisim::SimAction::Default(Ms(500)));
  sim->Script(90, 6, vcisim::SimAction::Default(Ms(500)));  // the channel's announcement
  sim->Script(87, 8, vcisim::SimAction::Default(Ms(1500)));  // the firmware version
  Flood({kCanChannel});

  long connectRc = -1;
  unsigned long can = 0;
  std::thread a([&] { connectRc = Api().Connect(device, CAN, 0, 500000, &can); });
  std::this_thread::sleep_for(Ms(1000));
  std::thread v([&] {
    char fw[80], dll[80], api[80];
    Api().ReadVersion(device, fw, dll, api);
  });
  std::this_thread::sleep_for(Ms(200));
  const long closeRc = Api().Close(device);
  a.join();
  v.join();
  const unsigned long closed = device;
  device = 0;
  EXPECT_EQ(closeRc, STATUS_NOERROR);
  EXPECT_EQ(connectRc, ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(can, 0ul) << "a channel id of a device already closed";
  EXPECT_EQ(Api().Close(closed), ERR_INVALID_DEVICE_ID);

  // The frames still flow: a new open and connect work, and its reader gets them.
  sim->ClearScript();
  device = OpenDevice();
  ASSERT_NE(device, 0ul);
  ASSERT_EQ(Api().Connect(device, CAN, 0, 500000, &can), STATUS_NOERROR) << Api().LastErrorText();
  PASSTHRU_MSG m;
  unsigned long n = 1;
  EXPECT_EQ(Api().ReadMsgs(can, &m, &n, 2000), STATUS_NOERROR);
  EXPECT_EQ(n, 1ul);
}

// Connectors, a reader, a writer, an ioctl caller and a closer that reopens, on two protocols
// whose VCI channels get frames all the time. Every call returns one of its codes; afterwards
// the device works as before.
TEST_F(Race, ManyThreadsMixingEveryChannelCallWithFramesFlowing) {
  ServePipe();
  device = OpenDevice();
  ASSERT_NE(device, 0ul);
  Flood({kCanChannel, kIsoTpChannel});

  const unsigned long protocols[2] = {CAN, ISO15765};
  std::atomic<unsigned long> dev{device};
  std::atomic<unsigned long> chans[2] = {{0}, {0}};
  std::mutex lock;
  std::vector<std::string> odd;  // calls that returned a code they have no reason to
  std::atomic<int> connects{0}, reopens{0};
  auto check = [&](const char *call, long rc, std::set<long> allowed) {
    if (allowed.count(rc)) return;
    std::lock_guard<std::mutex> g(lock);
    odd.push_back(std::string(call) + " returned " + std::to_string(rc));
  };
  const auto end = Clock::now() + Ms(3000);
  // Codes of a call on a channel that may be gone: disconnected (2) or its device closed (8).
  const std::set<long> gone = {ERR_INVALID_CHANNEL_ID, ERR_DEVICE_NOT_CONNECTED};
  auto plus = [&](std::set<long> s) {
    s.insert(gone.begin(), gone.end());
    return s;
  };

  std::vector<std::thread> threads;
  for (int k = 0; k < 2; k++) {
    threads.emplace_back([&, k] {
      while (Clock::now() < end) {
        unsigned long ch = 0;
        long rc = Api().Connect(dev, protocols[k], 0, 500000, &ch);
        check("PassThruConnect", rc, {STATUS_NOERROR, ERR_DEVICE_NOT_CONNECTED, ERR_CHANNEL_IN_USE});
        if (rc != STATUS_NOERROR) {
          std::this_thread::sleep_for(Ms(5));
          continue;
        }
        chans[k] = ch;
        connects++;
        std::this_thread::sleep_for(Ms(30));
        check("PassThruDisconnect", Api().Disconnect(ch), plus({STATUS_NOERROR}));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; Clock::now() < end; i++) {
      PASSTHRU_MSG msgs[4];
      unsigned long n = 4;
      long rc = Api().ReadMsgs(chans[i % 2], msgs, &n, 10);
      check("PassThruReadMsgs", rc, plus({STATUS_NOERROR, ERR_TIMEOUT, ERR_BUFFER_EMPTY, ERR_BUFFER_OVERFLOW}));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; Clock::now() < end; i++) {
      PASSTHRU_MSG m = CanMsg(protocols[i % 2], static_cast<unsigned char>(i));
      unsigned long n = 1;
      long rc = Api().WriteMsgs(chans[i % 2], &m, &n, 10);
      check("PassThruWriteMsgs", rc, plus({STATUS_NOERROR, ERR_TIMEOUT}));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; Clock::now() < end; i++) {
      unsigned long ch = chans[i % 2];
      SCONFIG cfgs[2] = {{LOOPBACK, static_cast<unsigned long>(i & 1)}, {DATA_RATE, 500000}};
      SCONFIG_LIST list{2, cfgs};
      unsigned long mv = 0;
      check("SET_CONFIG", Api().Ioctl(ch, SET_CONFIG, &list, nullptr), plus({STATUS_NOERROR}));
      check("GET_CONFIG", Api().Ioctl(ch, GET_CONFIG, &list, nullptr), plus({STATUS_NOERROR}));
      check("CLEAR_RX_BUFFER", Api().Ioctl(ch, CLEAR_RX_BUFFER, nullptr, nullptr), plus({STATUS_NOERROR}));
      check("READ_VBATT", Api().Ioctl(ch, READ_VBATT, nullptr, &mv), plus({STATUS_NOERROR}));
    }
  });
  threads.emplace_back([&] {
    while (Clock::now() < end) {
      std::this_thread::sleep_for(Ms(400));
      check("PassThruClose", Api().Close(dev), {STATUS_NOERROR, ERR_INVALID_DEVICE_ID});
      unsigned long id = 0;
      long rc = Api().Open(nullptr, &id);
      check("PassThruOpen", rc, {STATUS_NOERROR});
      if (rc == STATUS_NOERROR) {
        dev = id;
        reopens++;
      }
    }
  });
  for (auto &t : threads) t.join();
  device = dev;
  EXPECT_TRUE(odd.empty()) << ::testing::PrintToString(odd);
  EXPECT_GT(connects.load(), 0);
  EXPECT_GT(reopens.load(), 0);

  // Whatever the threads left behind, the device still carries a channel's traffic.
  StopFlood();
  unsigned long can = 0;
  ASSERT_EQ(Api().Connect(device, CAN, 0, 500000, &can), STATUS_NOERROR) << Api().LastErrorText();
  PASSTHRU_MSG m = CanMsg(CAN, 0x42), got;
  unsigned long n = 1;
  ASSERT_EQ(Api().WriteMsgs(can, &m, &n, 1000), STATUS_NOERROR);
  n = 1;
  EXPECT_EQ(Api().ReadMsgs(can, &got, &n, 2000), STATUS_NOERROR);
  EXPECT_EQ(J2534Data(got), J2534Data(m));
}

// ---- the VCI goes away under a call --------------------------------------------------------

// A call that waits on the VCI, on a connected CAN channel; it returns the call's result.
struct WaitingCall {
  const char *name;
  std::function<long(unsigned long ch)> call;
  uint8_t sid, cmd;  // the request it waits for (0: none, it waits for frames)
};

const WaitingCall kCalls[] = {
    {"a blocked read",
     [](unsigned long ch) {
       PASSTHRU_MSG m;
       unsigned long n = 1;
       return Api().ReadMsgs(ch, &m, &n, 20000);
     },
     0, 0},
    {"a write",
     [](unsigned long ch) {
       PASSTHRU_MSG m = CanMsg(CAN, 1);
       unsigned long n = 1;
       return Api().WriteMsgs(ch, &m, &n, 20000);
     },
     kSidChannel, kSend},
    {"an ioctl",
     [](unsigned long ch) {
       SCONFIG c{DATA_RATE, 250000};
       SCONFIG_LIST list{1, &c};
       return Api().Ioctl(ch, SET_CONFIG, &list, nullptr);
     },
     kSidChannel, kParam},
};

// Runs the call on its own thread, lets the VCI go away 200 ms into it, and checks that it
// returns 8 long before any of its own time-outs.
void ExpectGoneInTime(const WaitingCall &c, unsigned long ch, const std::function<void()> &goAway) {
  long rc = -1;
  const auto start = Clock::now();
  std::thread t([&] { rc = c.call(ch); });
  std::this_thread::sleep_for(Ms(200));
  goAway();
  t.join();
  EXPECT_EQ(rc, ERR_DEVICE_NOT_CONNECTED) << c.name;
  EXPECT_LT(Clock::now() - start, Ms(8000)) << c.name << " sat out its time-out";
  EXPECT_EQ(Api().LastErrorText(), "PassThru device is not connected to the PC") << c.name;
}

// Writers keep sending on a channel (each request leaves in one write from its caller's
// thread) while PassThruClose runs: every write ends with a code, none after the close is
// sent on the closed link, and the next open finds a sound VCI.
TEST_F(Race, WritesRacingACloseEndAndTheVciStaysSound) {
  ServePipe();
  for (int round = 0; round < 5; round++) {
    device = OpenDevice();
    ASSERT_NE(device, 0ul);
    unsigned long can = 0;
    ASSERT_EQ(Api().Connect(device, CAN, 0, 500000, &can), STATUS_NOERROR) << Api().LastErrorText();
    std::atomic<bool> closed{false};
    std::atomic<int> writes{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; t++) {
      writers.emplace_back([&, t] {
        for (int i = 0; !closed; i++) {
          PASSTHRU_MSG m = CanMsg(CAN, static_cast<unsigned char>(t * 50 + i));
          unsigned long n = 1;
          if (Api().WriteMsgs(can, &m, &n, 100) == STATUS_NOERROR) writes++;
        }
      });
    }
    while (writes < 20) std::this_thread::sleep_for(Ms(1));
    auto t0 = Clock::now();
    EXPECT_EQ(Api().Close(device), STATUS_NOERROR);
    device = 0;
    closed = true;
    for (auto &w : writers) w.join();
    EXPECT_LT(Clock::now() - t0, Ms(5000));
  }
  EXPECT_TRUE(sim->Status().anomalies.empty()) << ::testing::PrintToString(sim->Status().anomalies);
  device = OpenDevice();
  ASSERT_NE(device, 0ul);
  unsigned long can = 0;
  ASSERT_EQ(Api().Connect(device, CAN, 0, 500000, &can), STATUS_NOERROR) << Api().LastErrorText();
  PASSTHRU_MSG m = CanMsg(CAN, 1);
  unsigned long n = 1;
  EXPECT_EQ(Api().WriteMsgs(can, &m, &n, 1000), STATUS_NOERROR) << Api().LastErrorText();
}

TEST_F(Race, TheLinkDroppedUnderAWaitingCallReportsTheDeviceGone) {
  ServePipe();
  for (const WaitingCall &c : kCalls) {
    device = OpenDevice();
    ASSERT_NE(device, 0ul);
    unsigned long can = 0;
    ASSERT_EQ(Api().Connect(device, CAN, 0, 500000, &can), STATUS_NOERROR) << Api().LastErrorText();
    // The request stays unanswered until the VCI drops the link.
    if (c.sid) sim->Script(c.sid, c.cmd, vcisim::SimAction::Silent().Times(1));
    ExpectGoneInTime(c, can, [&] { sim->DropLinks(); });
    sim->ClearScript();
    EXPECT_EQ(Api().Close(device), STATUS_NOERROR) << c.name;
    device = 0;
  }
}

TEST_F(Race, TheVciKilledUnderAWaitingCallReportsTheDeviceGone) {
  for (const WaitingCall &c : kCalls) {
    vcisim::VciSimChild child;
    child.Spawn({"--pipe-dir", world.pipes.path()});
    ASSERT_TRUE(child.SawLine("pipe ", Ms(5000))) << c.name;
    device = OpenDevice();
    ASSERT_NE(device, 0ul);
    unsigned long can = 0;
    ASSERT_EQ(Api().Connect(device, CAN, 0, 500000, &can), STATUS_NOERROR) << Api().LastErrorText();
    // Stopped, the VCI answers nothing: the call waits until the process dies.
    ::kill(child.pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, WUNTRACED), child.pid) << c.name;
    ASSERT_TRUE(WIFSTOPPED(status)) << c.name;
    ExpectGoneInTime(c, can, [&] { ::kill(child.pid, SIGKILL); });
    EXPECT_EQ(child.Wait(Ms(5000)), 128 + SIGKILL);
    EXPECT_EQ(Api().Close(device), STATUS_NOERROR) << c.name;
    device = 0;
  }
}

}  // namespace
