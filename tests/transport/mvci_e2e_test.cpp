// The segmented message driver over a real message socket (installed by the reply
// waiters' global set-up) and the service layer on it, against the simulated VCI over TCP
// loopback, a Unix socket and a pty: every VCI command answered, refusals, silence, a
// dropped link, and opens the VCI refuses.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "support/log_capture.h"
#include "transport/port/portloop.h"
#include "transport/service/drv211.h"
#include "platform/serialport.h"
#include "transport/stack/icap.h"
#include "transport/port/sockdrv.h"
#include "transport/port/ttydrv.h"
#include "transport/service/drv211xsock.h"
#include "transport/service/mvci.h"
#include "transport/base/poolbuf.h"
#include "transport/service/reqwait.h"
#include "transport/service/vcicmd.h"

namespace {

using namespace e2e;
using portfix::Bytes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int linkLost = 0;
  std::vector<Bytes> rx;  // channel messages from the bound channel
  std::vector<std::thread::id> rxThreads;  // the thread each came on
} g_seen;

void OnLink(Drv211 *) {
  std::lock_guard<std::mutex> g(g_seen.mu);
  g_seen.linkLost++;
  g_seen.cv.notify_all();
}
void OnChannelRx(void *, Drv211Msg *msg, void *) {
  std::lock_guard<std::mutex> g(g_seen.mu);
  g_seen.rx.emplace_back(msg->data, msg->data + msg->length);
  g_seen.rxThreads.push_back(std::this_thread::get_id());
  g_seen.cv.notify_all();
}

// The reply waiters use the system; a driver and its service object are opened on it.
class Opened {
 public:
  explicit Opened(Tp tp, vcisim::SimConfig cfg = vcisim::SimConfig()) : s(tp, cfg) {
    {
      std::lock_guard<std::mutex> g(g_seen.mu);
      g_seen.linkLost = 0;
      g_seen.rx.clear();
      g_seen.rxThreads.clear();
    }
    ReqWait_GlobalInit(s.sys);
    Drv211Xsock_Install(s.sys);
    drv = Drv211_Open(s.kind, s.name.c_str(), nullptr, OnLink, nullptr, 0);
    if (drv) mvci = Mvci_Create(1, drv);
  }
  ~Opened() {
    CloseDriver();
    Drv211Xsock_Remove();
    ReqWait_GlobalTeardown();
  }
  void CloseDriver() {
    Mvci_Destroy(mvci);  // the service object goes first, then the driver
    Drv211_Close(drv);
    mvci = nullptr;
    drv = nullptr;
  }
  // A new driver and service object on the same port, as a device opened again gets them.
  void Reopen() {
    CloseDriver();
    drv = Drv211_Open(s.kind, s.name.c_str(), nullptr, OnLink, nullptr, 0);
    if (drv) mvci = Mvci_Create(1, drv);
  }
  SimSystem s;
  Drv211 *drv = nullptr;
  Mvci *mvci = nullptr;
};

class MvciE2E : public ::testing::TestWithParam<Tp> {};

// VCI channel chn opened, its frames bound to OnChannelRx and received for id 0x1001.
void StartChannelRx(Mvci *mvci, uint8_t chn) {
  ASSERT_EQ(VciCmd_OpenChannel(mvci, 7, chn), 0);
  ASSERT_EQ(VciCmd_BindChannelRx(mvci, chn, OnChannelRx, nullptr), 0);
  uint8_t hdr[64];
  size_t n = VciCmd_PackMsg(hdr, sizeof hdr, 0x1001, 0, 1000, 1, 1, 1, 0);
  ASSERT_EQ(VciCmd_StartRx(mvci, hdr, n), 0);
}

TEST_P(MvciE2E, EveryCommandSentAndAnswered) {
  Opened o(GetParam());
  ASSERT_NE(o.drv, nullptr);
  ASSERT_NE(o.mvci, nullptr);
  ASSERT_NE(o.mvci->chan, nullptr);  // 93 is in the VCI's list
  const uint32_t ident = 0x1001;
  const uint8_t chn = 3;

  EXPECT_EQ(VciCmd_AnnounceChannel(o.mvci, 4, ident, chn, 0), 0);
  EXPECT_EQ(VciCmd_OpenChannel(o.mvci, 7, chn), 0);
  EXPECT_EQ(VciCmd_SetChannelParam(o.mvci, chn, 1, 10400), 0);
  EXPECT_EQ(VciCmd_SetTiming(o.mvci, ident, nullptr, 0), 0);
  const uint8_t init[] = {0xC1, 0x33, 0xF1, 0x81};
  EXPECT_EQ(VciCmd_FastInit(o.mvci, ident, 300, 50, 25, init, sizeof init), 0);
  EXPECT_EQ(VciCmd_FiveBaudInit(o.mvci, ident, 0x33), 0);
  EXPECT_EQ(VciCmd_ClearRx(o.mvci, ident), 0);
  uint8_t hdr[64];
  size_t n = VciCmd_PackMsg(hdr, sizeof hdr, ident, 0, 1000, 1, 1, 1, 0);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(VciCmd_StartRx(o.mvci, hdr, n), 0);
  Bytes periodic(30, 0);
  periodic[3] = 1;
  periodic[9] = 1;
  EXPECT_EQ(VciCmd_Periodic(o.mvci, periodic.data(), periodic.size()), 0);
  EXPECT_EQ(VciCmd_BindChannelRx(o.mvci, chn, OnChannelRx, nullptr), 0);
  Bytes msg(n);
  std::copy(hdr, hdr + n, msg.begin());
  msg.insert(msg.end(), {0x81, 0x10, 0xF1, 0x3E});
  EXPECT_EQ(VciCmd_SendMsg(o.mvci, chn, msg.data(), msg.size()), 0);
  // An unsolicited frame reaches the bound channel's handler.
  ASSERT_GE(o.s.sim.PushRx(chn, Bytes{0x55, 0x66, 0x77}), 0);
  {
    std::unique_lock<std::mutex> g(g_seen.mu);
    ASSERT_TRUE(g_seen.cv.wait_for(g, 5s, [] {
      for (auto &r : g_seen.rx)
        if (r.size() >= 3 && Bytes(r.end() - 3, r.end()) == Bytes{0x55, 0x66, 0x77}) return true;
      return false;
    }));
  }
  uint32_t mv = 0;
  EXPECT_EQ(VciCmd_ReadVbatt(o.mvci, &mv), 0);
  EXPECT_EQ(mv, 12600u);
  EXPECT_EQ(VciCmd_UnbindChannelRx(o.mvci, chn), 0);
  EXPECT_EQ(VciCmd_CloseChannel(o.mvci, chn), 0);
  EXPECT_EQ(VciCmd_ReleaseChannel(o.mvci, ident), 0);

  // Every command reached the VCI with the driver's own layout.
  struct Want {
    uint8_t sid, cmd;
  };
  for (Want w : {Want{90, 6}, Want{93, 1}, Want{93, 2}, Want{90, 12}, Want{89, 0}, Want{89, 1}, Want{89, 2},
                 Want{89, 3}, Want{90, 14}, Want{93, 5}, Want{93, 3}, Want{87, 27}, Want{93, 6}, Want{93, 7},
                 Want{93, 8}})
    EXPECT_EQ(o.s.sim.RequestCount(w.sid, w.cmd), 1u) << int(w.sid) << "/" << int(w.cmd);
  auto sent = o.s.sim.Status().channels[chn].sent;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Bytes{0x81, 0x10, 0xF1, 0x3E}));
  EXPECT_TRUE(o.s.sim.Status().anomalies.empty());
  EXPECT_EQ(g_seen.linkLost, 0);
}

TEST_P(MvciE2E, DroppedLinkWakesTheWaiterAtOnceAndTellsTheDevice) {
  if (GetParam() == Tp::Misc) GTEST_SKIP() << "a misc port has no link of its own to lose";
  Opened o(GetParam());
  ASSERT_NE(o.mvci, nullptr);
  o.s.sim.Script(93, 7, vcisim::SimAction::DropLink());
  auto t0 = Clock::now();
  EXPECT_EQ(VciCmd_CloseChannel(o.mvci, 3), MVCI_RESULT_NONE);
  EXPECT_LT(Clock::now() - t0, 8s);  // nowhere near the 16 s of a reply time-out
  std::unique_lock<std::mutex> g(g_seen.mu);
  EXPECT_TRUE(g_seen.cv.wait_for(g, 5s, [] { return g_seen.linkLost == 1; }));
  g.unlock();
  EXPECT_FALSE(Drv211_IsLinkUp(o.drv));
  EXPECT_EQ(VciCmd_ClearRx(o.mvci, 1), MVCI_RESULT_NONE);  // a dead link fails at once
}

// The timers of the port loop that are running, counted on the loop thread.
struct LoopTimers {
  int periodic = 0;  // repeating timers
  bool pass = false;
  bool tick = false;
};
int CountTimers(void *arg) {
  auto *t = static_cast<std::pair<PortLoop *, LoopTimers> *>(arg);
  uv_walk(
      t->first->loop,
      [](uv_handle_t *h, void *a) {
        if (h->type == UV_TIMER && uv_is_active(h) && uv_timer_get_repeat(reinterpret_cast<uv_timer_t *>(h)) > 0)
          static_cast<LoopTimers *>(a)->periodic++;
      },
      &t->second);
  auto active = [](uv_timer_t *h) { return h && uv_is_active(reinterpret_cast<uv_handle_t *>(h)) != 0; };
  t->second.pass = active(t->first->passTimer);
  t->second.tick = active(t->first->tickTimer);
  return 0;
}
LoopTimers TimersOf(ComSys *sys) {
  std::pair<PortLoop *, LoopTimers> t{sys->loop.load(), LoopTimers()};
  EXPECT_EQ(PortLoop_Call(t.first, CountTimers, &t), 0);
  return t.second;
}

// An open device with a channel receiving, left idle: the loop keeps no timer running, so it
// sleeps until the link has data or a caller comes. A misc port has no descriptor to poll and
// is read by the pass, which then is the one periodic timer.
TEST_P(MvciE2E, AnIdleOpenDeviceKeepsNoTimerRunning) {
  Opened o(GetParam());
  ASSERT_NE(o.mvci, nullptr);
  const uint8_t chn = 3;
  ASSERT_NO_FATAL_FAILURE(StartChannelRx(o.mvci, chn));
  ASSERT_GE(o.s.sim.PushRx(chn, Bytes{0x55, 0x66, 0x77}, 3), 0);
  {
    std::unique_lock<std::mutex> g(g_seen.mu);
    ASSERT_TRUE(g_seen.cv.wait_for(g, 5s, [] { return g_seen.rx.size() == 3; }));
  }
  EXPECT_EQ(VciCmd_ClearRx(o.mvci, 0x1001), 0);  // a request and its reply after the frames
  LoopTimers t = TimersOf(o.s.sys);
  const bool misc = GetParam() == Tp::Misc;
  EXPECT_EQ(t.periodic, misc ? 1 : 0);
  EXPECT_EQ(t.pass, misc);
  EXPECT_FALSE(t.tick);  // no packet is held incomplete
}

// The voluntary context switches of the calling thread so far.
long ThreadSwitches() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return r.ru_nvcsw;
}

// A caller waiting on a link that no caller can read itself (a serial port, a misc port)
// sleeps until its reply or its time-out: nothing wakes it meanwhile to look at the link
// again. (A caller reads a socket link itself while it waits: see below.)
TEST_P(MvciE2E, ACallerWaitingOnALinkItCannotReadSleepsUntilItsTimeOut) {
  if (GetParam() == Tp::Tcp || GetParam() == Tp::Unix) GTEST_SKIP() << "the caller reads a socket link itself";
  Opened o(GetParam());
  ASSERT_NE(o.mvci, nullptr);
  o.s.sim.Script(210, 1, vcisim::SimAction::Silent().Times(1));
  const uint8_t p[1] = {1};
  const long before = ThreadSwitches();
  const auto t0 = Clock::now();
  EXPECT_EQ(mvci_svc_reqresp_timeout(o.drv, 210, 1, p, 1, 1000), nullptr);
  const auto took = Clock::now() - t0;
  const long switches = ThreadSwitches() - before;
  EXPECT_GE(took, 990ms);
  // The send and the wait sleep a few times; a look every few milliseconds would be hundreds.
  EXPECT_LT(switches, 40) << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A packet cut short on the link, and then silence: the reader gives it up once the gap has
// passed although no further byte comes to make it look, and the link goes on serving.
TEST_P(MvciE2E, APacketCutShortIsGivenUpAfterTheGapWithoutFurtherBytes) {
  Opened o(GetParam());
  ASSERT_NE(o.mvci, nullptr);
  LogCapture log;
  o.s.sim.SendRaw(Bytes{0x80, 0xFF, 0xFF, 0x01, 0x00, 0x31, 0x45});  // a head that announces 64 KiB
  auto end = Clock::now() + 5s;
  while (log.Count(ICAP_GIVEN_UP_TEXT) == 0 && Clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log.Count(ICAP_GIVEN_UP_TEXT), 1);
  EXPECT_FALSE(TimersOf(o.s.sys).tick);
  EXPECT_EQ(VciCmd_ClearRx(o.mvci, 0x1001), 0);
}

// Threads share one driver: each request (some of two segments, so two packets that must
// leave back to back, some larger than a segment) is matched to its own reply, and the VCI
// sees every request whole, with no packet of another request inside it.
TEST_P(MvciE2E, ConcurrentRequestsGetTheirOwnRepliesAndNeverInterleave) {
  if (GetParam() == Tp::Misc) GTEST_SKIP() << "the misc port's hooks carry one write at a time already";
  Opened o(GetParam());
  ASSERT_NE(o.mvci, nullptr);
  const int kThreads = 4, kRounds = GetParam() == Tp::Pty ? 10 : 40;
  for (int t = 0; t < kThreads; t++) {
    o.s.sim.Script(static_cast<uint8_t>(200 + t), 1, vcisim::SimAction::Reply({0, static_cast<uint8_t>(t)}));
    o.s.sim.Script(static_cast<uint8_t>(200 + t), 2, vcisim::SimAction::Reply({static_cast<uint8_t>(0x80 | t)}));
  }
  // What thread t sends in round i: a payload of its own, now and then longer than a segment.
  auto payload = [](int t, int i) {
    size_t n = i % 13 == 5 ? 70000 : static_cast<size_t>(1 + (i * 37 + t * 11) % 300);
    Bytes b(n);
    for (size_t k = 0; k < n; k++) b[k] = static_cast<uint8_t>(t * 64 + i + k);
    return b;
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      const uint8_t sid = static_cast<uint8_t>(200 + t);
      for (int i = 0; i < kRounds; i++) {
        Bytes p = payload(t, i);
        if (i % 2 == 0) {
          Drv211Msg *r = mvci_svc_reqresp_timeout(o.drv, sid, 1, p.data(), p.size(), 5000);
          if (!r || r->length != 2 || r->data[1] != t) wrong++;
          Drv211_FreeMsg(r);
        } else {
          // Two pieces: two segments, numbered across the pieces.
          PoolBufChain *c = PoolBufChain_Create(2);
          c->bufs[0] = PoolBuf_New(p.data(), 1);
          c->bufs[1] = PoolBuf_New(p.data() + 1, p.size() - 1);
          if (mvci_svc_reqresp_buf(o.drv, sid, 2, c) != (0x80 | t)) wrong++;
          PoolBufChain_Release(c);
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(o.s.sim.Status().anomalies.empty()) << ::testing::PrintToString(o.s.sim.Status().anomalies);
  std::vector<int> next(kThreads, 0);
  for (const auto &r : o.s.sim.Requests()) {
    int t = r.sid - 200;
    if (t < 0 || t >= kThreads) continue;
    int i = next[static_cast<size_t>(t)]++;
    EXPECT_EQ(r.cmd, i % 2 == 0 ? 1 : 2) << "thread " << t << " round " << i;
    EXPECT_TRUE(r.payload == payload(t, i)) << "thread " << t << " round " << i;
  }
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[static_cast<size_t>(t)], kRounds) << t;
  EXPECT_EQ(g_seen.linkLost, 0);
}

// Replies that come just as their requests time out: every call ends, with its reply or
// none, and a reply stored as its waiter gives up is freed with the request.
TEST_P(MvciE2E, RepliesRacingTheirTimeOuts) {
  if (GetParam() == Tp::Misc) GTEST_SKIP() << "the misc port's hooks carry one write at a time already";
  Opened o(GetParam());
  ASSERT_NE(o.mvci, nullptr);
  o.s.sim.Script(210, 1, vcisim::SimAction::Reply({0, 1}, 10ms));
  int answered = 0, timedOut = 0;
  for (int i = 0; i < 30; i++) {
    uint8_t p[3] = {1, 2, static_cast<uint8_t>(i)};
    Drv211Msg *r = mvci_svc_reqresp_timeout(o.drv, 210, 1, p, sizeof p, 8 + i % 5);
    (r ? answered : timedOut)++;
    Drv211_FreeMsg(r);
  }
  EXPECT_EQ(answered + timedOut, 30);

  // A late reply went to the next request or to nobody; the link carries on.
  uint8_t p[1] = {9};
  o.s.sim.Script(210, 2, vcisim::SimAction::Reply({0, 2}));
  Drv211Msg *r = mvci_svc_reqresp_timeout(o.drv, 210, 2, p, 1, 2000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data[1], 2);
  Drv211_FreeMsg(r);
  EXPECT_TRUE(o.s.sim.Status().anomalies.empty());
}

// While a caller waits for a late reply over a pipe or TCP it reads the link itself: frames
// that come meanwhile reach their channel (on the caller's thread), the reply reaches the
// caller, and the loop reads the link again afterwards. A wait that another thread ends
// (a close giving up on a silent VCI) ends at once, and the link goes on serving.
TEST_P(MvciE2E, FramesDuringAWaitReachTheirChannelAndAWaitEndedElsewhereEndsAtOnce) {
  Opened o(GetParam());
  ASSERT_NE(o.mvci, nullptr);
  const uint8_t chn = 3;
  ASSERT_NO_FATAL_FAILURE(StartChannelRx(o.mvci, chn));

  o.s.sim.Script(211, 1, vcisim::SimAction::Reply({0, 7}, 1000ms));
  std::thread pusher([&] {
    // Pushed well after the request is in (the caller has begun its wait, even on a loaded
    // machine) and well before its reply.
    o.s.sim.WaitRequest(211, 1, 5s);
    std::this_thread::sleep_for(300ms);
    o.s.sim.PushRx(chn, Bytes{0x11, 0x22, 0x33}, 5);
  });
  uint8_t p[1] = {1};
  Drv211Msg *r = mvci_svc_reqresp_timeout(o.drv, 211, 1, p, 1, 5000);
  pusher.join();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data[1], 7);
  Drv211_FreeMsg(r);
  {
    std::unique_lock<std::mutex> g(g_seen.mu);
    ASSERT_TRUE(g_seen.cv.wait_for(g, 5s, [] { return g_seen.rx.size() == 5; }));
    const bool stream = GetParam() == Tp::Tcp || GetParam() == Tp::Unix;
    for (auto id : g_seen.rxThreads) EXPECT_EQ(id == std::this_thread::get_id(), stream);
  }
  // With nobody waiting, the loop hands frames up again.
  ASSERT_GE(o.s.sim.PushRx(chn, Bytes{0x44}, 2), 0);
  {
    std::unique_lock<std::mutex> g(g_seen.mu);
    ASSERT_TRUE(g_seen.cv.wait_for(g, 5s, [] { return g_seen.rx.size() == 7; }));
    EXPECT_NE(g_seen.rxThreads.back(), std::this_thread::get_id());
  }

  o.s.sim.Script(211, 2, vcisim::SimAction::Silent());
  std::thread ender([&] {
    std::this_thread::sleep_for(100ms);
    Drv211_EndWaits(o.drv);
  });
  auto t0 = Clock::now();
  r = mvci_svc_reqresp_timeout(o.drv, 211, 2, p, 1, 5000);
  ender.join();
  EXPECT_EQ(r, nullptr);
  Drv211_FreeMsg(r);
  EXPECT_LT(Clock::now() - t0, 2s);
  o.s.sim.Script(211, 3, vcisim::SimAction::Reply({0, 9}));
  r = mvci_svc_reqresp_timeout(o.drv, 211, 3, p, 1, 5000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data[1], 9);
  Drv211_FreeMsg(r);
  EXPECT_EQ(g_seen.linkLost, 0);
}

// ---------------------------------------------------------------------------------------
// A link lost and opened again

// TCP sends through a switch: the next send fails with a given error before any byte leaves
// (ENOBUFS: the system refused it, the link stands; ECONNRESET: the connection was reset).
std::atomic<int> g_failNextSend{0};
ssize_t SwitchedSend(int fd, const void *buf, size_t len, int flags) {
  if (int err = g_failNextSend.exchange(0)) {
    errno = err;
    return -1;
  }
  return ::send(fd, buf, len, flags);
}
struct SendSwitch {
  SendSwitch() { SockDrv_SetSendFn(SwitchedSend); }
  ~SendSwitch() {
    SockDrv_SetSendFn(nullptr);
    g_failNextSend = 0;
  }
};

// The serial layer with a hang-up on demand, for the port open at that moment until it is
// closed: the kernel's answers for a tty whose far end hung up (the VCI's USB adapter
// unplugged). A pty cannot hang up and come back under the same name, so the system's layer
// does everything else.
const SerialPortOps *g_sysSerial = nullptr;
std::atomic<int> g_hungFd{-1};
int HupOpen(const char *path, int baud, int *err) { return g_sysSerial->open(path, baud, err); }
int HupAvailable(int fd) { return fd == g_hungFd ? -EIO : g_sysSerial->available(fd); }
ssize_t HupRead(int fd, uint8_t *buf, size_t cap) { return fd == g_hungFd ? -EIO : g_sysSerial->read(fd, buf, cap); }
ssize_t HupWrite(int fd, const uint8_t *buf, size_t n, int ms) {
  return fd == g_hungFd ? -EIO : g_sysSerial->write(fd, buf, n, ms);
}
void HupClose(int fd) {
  int hung = fd;
  g_hungFd.compare_exchange_strong(hung, -1);
  g_sysSerial->close(fd);
}
const SerialPortOps kHupOps = {HupOpen, HupAvailable, HupRead, HupWrite, HupClose, 1};
struct HangUpSerial {
  HangUpSerial() {
    g_sysSerial = SerialPort_Ops();
    SerialPort_SetOps(&kHupOps);
  }
  ~HangUpSerial() {
    SerialPort_SetOps(nullptr);
    g_hungFd = -1;
  }
};

// The port device of the opened name, with a reference; null when the bus has none.
PortDev *PortOf(Opened &o) { return PortBus_FindDevice(o.s.sys->bus, o.s.name.c_str()); }

bool WaitLinkLost(int n, std::chrono::milliseconds span) {
  std::unique_lock<std::mutex> g(g_seen.mu);
  return g_seen.cv.wait_for(g, span, [n] { return g_seen.linkLost >= n; });
}

// One use of an opened device, written down as it went: an answered command, a request the
// VCI leaves unanswered (it times out in its own time) and one it answers after it, over TCP
// a send the system refuses with the link standing, and a channel opened, fed and closed.
std::vector<std::string> Use(Opened &o, Tp tp) {
  std::vector<std::string> got;
  auto note = [&](const std::string &what, long v) { got.push_back(what + "=" + std::to_string(v)); };
  const int lostBefore = [] {
    std::lock_guard<std::mutex> g(g_seen.mu);
    return g_seen.linkLost;
  }();
  uint32_t mv = 0;
  note("vbatt", VciCmd_ReadVbatt(o.mvci, &mv));
  note("mv", mv);

  o.s.sim.Script(210, 1, vcisim::SimAction::Silent().Times(1));
  const uint8_t p[1] = {1};
  auto t0 = Clock::now();
  Drv211Msg *r = mvci_svc_reqresp_timeout(o.drv, 210, 1, p, 1, 300);
  const auto took = Clock::now() - t0;
  note("unanswered", r != nullptr);
  note("waited its time-out", took >= 290ms && took < 3s);
  Drv211_FreeMsg(r);
  o.s.sim.Script(210, 2, vcisim::SimAction::Reply({0, 9}));
  r = mvci_svc_reqresp_timeout(o.drv, 210, 2, p, 1, 5000);
  note("answered", r && r->length == 2 ? r->data[1] : -1);
  Drv211_FreeMsg(r);

  if (tp == Tp::Tcp) {
    g_failNextSend = ENOBUFS;
    r = mvci_svc_reqresp_timeout(o.drv, 210, 3, p, 1, 5000);
    note("refused send", r != nullptr);
    Drv211_FreeMsg(r);
    o.s.sim.Script(210, 4, vcisim::SimAction::Reply({0, 4}));
    r = mvci_svc_reqresp_timeout(o.drv, 210, 4, p, 1, 5000);
    note("after the refused send", r && r->length == 2 ? r->data[1] : -1);
    Drv211_FreeMsg(r);
  }

  const uint8_t chn = 3;
  note("open channel", VciCmd_OpenChannel(o.mvci, 7, chn));
  note("bind", VciCmd_BindChannelRx(o.mvci, chn, OnChannelRx, nullptr));
  {
    std::lock_guard<std::mutex> g(g_seen.mu);
    g_seen.rx.clear();
  }
  o.s.sim.PushRx(chn, Bytes{0x55, 0x66, 0x77});
  {
    std::unique_lock<std::mutex> g(g_seen.mu);
    note("frame", g_seen.cv.wait_for(g, 5s, [] { return !g_seen.rx.empty(); }) ? g_seen.rx[0].back() : -1);
  }
  note("unbind", VciCmd_UnbindChannelRx(o.mvci, chn));
  note("close channel", VciCmd_CloseChannel(o.mvci, chn));
  std::lock_guard<std::mutex> g(g_seen.mu);
  note("losses", g_seen.linkLost - lostBefore);
  return got;
}

// How the link goes.
enum class Loss {
  Dropped,             // the VCI closes the link
  DroppedWithNoDriver,  // ... while no driver holds the port (it stays open between drivers)
  ResetOnWrite,        // a write finds the connection reset
  HungUp,              // the serial port hangs up
  Silent,              // the VCI stops answering, past the idle limit
};
const char *LossName(Loss l) {
  switch (l) {
    case Loss::Dropped: return "dropped by the VCI";
    case Loss::DroppedWithNoDriver: return "dropped while no driver holds the port";
    case Loss::ResetOnWrite: return "a write meets a reset connection";
    case Loss::HungUp: return "the port hangs up";
    default: return "the VCI falls silent";
  }
}

// The losses each transport can meet.
std::vector<Loss> LossesOf(Tp tp) {
  switch (tp) {
    case Tp::Tcp: return {Loss::Dropped, Loss::DroppedWithNoDriver, Loss::ResetOnWrite};
    case Tp::Unix: return {Loss::Dropped, Loss::DroppedWithNoDriver};
    case Tp::Pty: return {Loss::HungUp, Loss::Silent};
    default: return {};
  }
}

// Use, loss, back, use: the device opened again after its link was lost serves exactly as
// it did the first time, with a new session wherever the link itself was new, and nothing
// the first life left behind (a link marked gone, a port marked lost, a session the port
// no longer has) stands in its way.
TEST_P(MvciE2E, ALinkLostAndOpenedAgainServesAsItsFirstLife) {
  const std::vector<Loss> losses = LossesOf(GetParam());
  if (losses.empty()) GTEST_SKIP() << "a misc port has no link of its own to lose";
  SendSwitch sends;
  HangUpSerial serial;
  for (Loss loss : losses) {
    SCOPED_TRACE(LossName(loss));
    Opened o(GetParam());
    ASSERT_NE(o.mvci, nullptr);
    const std::vector<std::string> first = Use(o, GetParam());
    const int sessions = o.s.sim.Status().sessions;
    const uint8_t p[1] = {1};
    switch (loss) {
      case Loss::Dropped:
        o.s.sim.DropLinks();
        ASSERT_TRUE(WaitLinkLost(1, 10s));
        break;
      case Loss::DroppedWithNoDriver: {
        o.CloseDriver();
        o.s.sim.DropLinks();
        PortDev *dev = PortOf(o);
        ASSERT_NE(dev, nullptr);
        auto end = Clock::now() + 10s;
        while (dev->state.load() != PORTDEV_CLOSED && Clock::now() < end) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(dev->state.load(), PORTDEV_CLOSED) << "the port never saw the link end";
        PortDev_Destroy(dev);
        break;
      }
      case Loss::ResetOnWrite: {
        g_failNextSend = ECONNRESET;
        auto t0 = Clock::now();
        EXPECT_EQ(mvci_svc_reqresp_timeout(o.drv, 210, 5, p, 1, 5000), nullptr);
        EXPECT_LT(Clock::now() - t0, 3s);
        ASSERT_TRUE(WaitLinkLost(1, 10s));
        break;
      }
      case Loss::HungUp: {
        PortDev *dev = PortOf(o);
        ASSERT_NE(dev, nullptr);
        int fd = -1;
        PortDev_Info(dev, TTYDRV_INFO_HANDLE, &fd);
        PortDev_Destroy(dev);
        ASSERT_GE(fd, 0);
        g_hungFd = fd;
        o.s.sim.SendRaw(Bytes{0x00});  // a byte for the loop to find the port gone by
        ASSERT_TRUE(WaitLinkLost(1, 10s));
        break;
      }
      case Loss::Silent: {
        o.s.sim.SetMuted(true);
        EXPECT_EQ(mvci_svc_reqresp_timeout(o.drv, 210, 5, p, 1, 300), nullptr);
        const auto timedOut = Clock::now();
        ASSERT_TRUE(WaitLinkLost(1, 20s)) << "not lost at the idle limit";
        EXPECT_GE(Clock::now() - timedOut, std::chrono::milliseconds(DRV211_IDLE_LIMIT_MS) - 500ms)
            << "lost before the idle limit";
        o.s.sim.SetMuted(false);
        break;
      }
    }
    o.Reopen();
    ASSERT_NE(o.mvci, nullptr) << "not opened again";
    const bool newLink = loss != Loss::Silent;
    EXPECT_EQ(o.s.sim.Status().sessions, sessions + (newLink ? 1 : 0));
    EXPECT_EQ(Use(o, GetParam()), first);
    EXPECT_TRUE(o.s.sim.Status().anomalies.empty()) << ::testing::PrintToString(o.s.sim.Status().anomalies);
  }
}

// A VCI that leaves one request unanswered and answers the next is no lost VCI: a tear-down
// waits for its replies again, and when the idle limit after the time-out has passed, the
// link still stands and serves.
TEST_P(MvciE2E, AMissedReplyThenAnswersIsNoLossAtTheIdleLimit) {
  if (GetParam() == Tp::Misc) GTEST_SKIP() << "the transports with a link of their own suffice";
  Opened o(GetParam());
  ASSERT_NE(o.mvci, nullptr);
  o.s.sim.Script(210, 1, vcisim::SimAction::Silent().Times(1));
  const uint8_t p[1] = {1};
  EXPECT_EQ(mvci_svc_reqresp_timeout(o.drv, 210, 1, p, 1, 300), nullptr);
  const auto timedOut = Clock::now();
  o.s.sim.Script(210, 2, vcisim::SimAction::Reply({0, 2}));
  Drv211Msg *r = mvci_svc_reqresp_timeout(o.drv, 210, 2, p, 1, 5000);
  EXPECT_NE(r, nullptr);
  Drv211_FreeMsg(r);
  {
    // A tear-down (a disconnect, a close) waits for the replies of a VCI that answers again.
    ReqWaitTeardown teardown(5000);
    o.s.sim.Script(210, 4, vcisim::SimAction::Reply({0, 4}, 100ms));
    r = mvci_svc_reqresp_timeout(o.drv, 210, 4, p, 1, 5000);
    EXPECT_NE(r, nullptr) << "a tear-down's request was not waited for";
    Drv211_FreeMsg(r);
  }
  // Past the idle limit, and the loop's deadline for it run.
  const auto limit = timedOut + std::chrono::milliseconds(DRV211_IDLE_LIMIT_MS);
  while (Clock::now() < limit + 15s && (Clock::now() < limit + 200ms || TimersOf(o.s.sys).tick))
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(TimersOf(o.s.sys).tick);
  {
    std::lock_guard<std::mutex> g(g_seen.mu);
    EXPECT_EQ(g_seen.linkLost, 0);
  }
  EXPECT_TRUE(Drv211_IsLinkUp(o.drv));
  o.s.sim.Script(210, 3, vcisim::SimAction::Reply({0, 3}));
  r = mvci_svc_reqresp_timeout(o.drv, 210, 3, p, 1, 5000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data[1], 3);
  Drv211_FreeMsg(r);
}

INSTANTIATE_TEST_SUITE_P(Transports, MvciE2E, ::testing::Values(Tp::Tcp, Tp::Unix, Tp::Pty, Tp::Misc),
                         [](const ::testing::TestParamInfo<Tp> &i) { return TpName(i.param); });

TEST(MvciE2EFaults, RefusalsAndSilence) {
  Opened o(Tp::Tcp);
  ASSERT_NE(o.mvci, nullptr);
  o.s.sim.Script(93, 1, vcisim::SimAction::Refuse(0x33));
  EXPECT_EQ(VciCmd_OpenChannel(o.mvci, 7, 3), 0x33);
  o.s.sim.Script(93, 5, vcisim::SimAction::Refuse(0x21));
  EXPECT_EQ(VciCmd_BindChannelRx(o.mvci, 3, OnChannelRx, nullptr), 0x21);
  o.s.sim.ClearScript();
  EXPECT_EQ(VciCmd_BindChannelRx(o.mvci, 3, OnChannelRx, nullptr), 0);  // the refused bind was undone
  EXPECT_EQ(VciCmd_ClearRx(o.mvci, 0x1001), 0);
  // A request the VCI does not know.
  EXPECT_EQ(mvci_svc_reqresp_result(o.drv, 90, 77, nullptr, 0), 0x01);
  // Silence: no reply in the request's time.
  o.s.sim.Script(87, 27, vcisim::SimAction::Silent());
  uint32_t mv = 99;
  EXPECT_EQ(VciCmd_ReadVbatt(o.mvci, &mv), MVCI_RESULT_NONE);
  EXPECT_EQ(mv, 0u);  // no reading yet on this device
  // A flow-control unit means "still working": the real reply that follows is taken.
  o.s.sim.ClearScript();
  o.s.sim.Script(87, 8, vcisim::SimAction::FlowControl());
  std::thread vci([&] {
    if (o.s.sim.WaitRequest(87, 8, 5000ms)) o.s.sim.SendUnsolicited(87, 8, Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8});
  });
  Drv211Msg *v = mvci_svc_reqresp_timeout(o.drv, 87, 8, nullptr, 0, 3000);
  vci.join();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Bytes(v->data, v->data + v->length), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  Drv211_FreeMsg(v);
  EXPECT_EQ(g_seen.linkLost, 0);
}

TEST(MvciE2EFaults, OpensTheVciRefusesFailWithoutHanging) {
  struct Case {
    const char *what;
    std::function<void(vcisim::SimConfig &)> change;
  };
  const Case cases[] = {
      {"no listen node 17", [](vcisim::SimConfig &c) { c.listenNodes = {18}; }},
      {"session refused", [](vcisim::SimConfig &c) { c.refuseSession = true; }},
      {"mute VCI", [](vcisim::SimConfig &c) { c.muted = true; }},
  };
  for (const Case &c : cases) {
    vcisim::SimConfig cfg;
    c.change(cfg);
    auto t0 = Clock::now();
    Opened o(Tp::Tcp, cfg);
    EXPECT_EQ(o.drv, nullptr) << c.what;
    EXPECT_LT(Clock::now() - t0, 12s) << c.what;
  }
}

TEST(MvciE2EFaults, NoSuchPortOpensNothing) {
  for (Tp tp : {Tp::Tcp, Tp::Unix, Tp::Pty}) {
    SimSystem s(tp);
    ReqWait_GlobalInit(s.sys);
    Drv211Xsock_Install(s.sys);
    std::string bad = tp == Tp::Tcp ? "127.0.0.1:1" : tp == Tp::Unix ? "no_such_pipe" : "pts/99999";
    EXPECT_EQ(Drv211_Open(s.kind, bad.c_str(), nullptr, OnLink, nullptr, 0), nullptr) << TpName(tp);
    Drv211Xsock_Remove();
    ReqWait_GlobalTeardown();
  }
}

}  // namespace
