// The segmented message driver over a real message socket (installed by the reply
// waiters' global set-up) and the service layer on it, against the simulated VCI over TCP
// loopback, a Unix socket and a pty: every VCI command answered, refusals, silence, a
// dropped link, and opens the VCI refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "support/log_capture.h"
#include "transport/port/portloop.h"
#include "transport/service/drv211.h"
#include "transport/stack/icap.h"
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
    Mvci_Destroy(mvci);  // the service object goes first, then the driver
    Drv211_Close(drv);
    Drv211Xsock_Remove();
    ReqWait_GlobalTeardown();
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
