/*
 * Exercises the message driver over a FakeLink. It covers how outgoing messages are cut into plain
 * or segmented units and how incoming units are reassembled or dropped with warnings. It also
 * covers how ReqWait requests are matched to replies and how link loss, close, hooks and opening
 * behave. Each fixture test opens a driver whose context is the Sink, so messages nobody waits for
 * and link-lost events land there. TearDown closes whatever drv still holds, which is why tests
 * that close the driver themselves set drv to null.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "transport/service/drv211.h"
#include "transport/service/reqwait.h"
#include "transport/base/threadrole.h"
#include "fake_link.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Received {
  uint8_t sid, fid;
  Bytes data;
};

// Collects what reaches the driver's message callback and link callback.
struct Sink {
  // Callbacks can run on threads the tests start, so msgs is only touched under this lock, and
  // Msgs returns a copy.
  std::mutex lock;
  std::vector<Received> msgs;
  std::atomic<int> linkLost{0};

  static void OnMsg(Drv211 *d, Drv211Msg *m) {
    // The context is the pointer given to Drv211_OpenLink, here the fixture's Sink.
    auto *s = static_cast<Sink *>(Drv211_GetContext(d));
    std::lock_guard<std::mutex> g(s->lock);
    s->msgs.push_back({m->sid, m->fid, Bytes(m->data, m->data + m->length)});
  }
  static void OnLink(Drv211 *d) { static_cast<Sink *>(Drv211_GetContext(d))->linkLost++; }
  std::vector<Received> Msgs() {
    std::lock_guard<std::mutex> g(lock);
    return msgs;
  }
};

// Byte i is i*7 + seed + i/65536, cut to 8 bits, so a misplaced segment shows in comparisons; with
// seed 0, byte 256 equals byte 0 but byte 65536 is 1.
Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 16));
  return b;
}

class Drv211Test : public ::testing::Test {
 protected:
  void SetUp() override {
    drv = Drv211_OpenLink(link.link(), Sink::OnMsg, Sink::OnLink, &sink);
    ASSERT_NE(drv, nullptr);
  }
  void TearDown() override { Drv211_Close(drv); }

  // Declared first so the memory pool exists before the link and sink and outlives them.
  PoolScope pool;
  FakeLink link;
  Sink sink;
  Drv211 *drv = nullptr;
};

// ---------------------------------------------------------------------------------------
// Sending

TEST_F(Drv211Test, SegmentHeadsAtTheSizeBoundaries) {
  struct Case {
    size_t len;
    size_t units;
  };
  // A segment carries at most 65,513 bytes: up to that, one plain unit with a 5-byte head; above
  // it, units with 9-byte heads. 131,026 is exactly two segments and 1,113,721 exactly 17, the
  // most a message may use.
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{65513, 1}, Case{65514, 2}, Case{131026, 2}, Case{131027, 3},
                 Case{1113721, 17}}) {
    link.ClearUnits();
    Bytes data = Pattern(c.len, 3);
    ASSERT_EQ(Drv211_Send(drv, nullptr, 93, 3, data.data(), data.size()), 0) << c.len;
    auto units = link.Units();
    ASSERT_EQ(units.size(), c.units) << c.len;
    Bytes joined;
    for (size_t i = 0; i < units.size(); i++) {
      const Bytes &u = units[i];
      wire::Head h = wire::ParseHead(u);
      EXPECT_EQ(h.sid, 93);
      EXPECT_EQ(h.fid, 3);
      size_t piece = u.size() - h.headSize;
      EXPECT_EQ(h.len, piece) << c.len << " unit " << i;
      if (c.units == 1) {
        EXPECT_EQ(h.flags, 0) << c.len;
        EXPECT_EQ(h.headSize, 5u);
      } else {
        EXPECT_EQ(h.flags, 1) << c.len;
        EXPECT_EQ(h.count, c.units);
        EXPECT_EQ(h.num, i + 1);
        // Every segment but the last is full; for 131,027 bytes the third holds 131,027 - 2*65,513
        // = 1 byte.
        EXPECT_EQ(piece, i + 1 < units.size() ? 65513u : c.len - 65513 * i) << c.len;
      }
      joined.insert(joined.end(), u.begin() + static_cast<long>(h.headSize), u.end());
    }
    EXPECT_EQ(joined, data) << c.len;
  }
  // One byte past 17 full segments is refused with -1 before any unit goes out.
  Bytes big(1113722);
  link.ClearUnits();
  EXPECT_EQ(Drv211_Send(drv, nullptr, 93, 3, big.data(), big.size()), -1);
  EXPECT_EQ(link.UnitCount(), 0u);
}

TEST_F(Drv211Test, ChainPiecesAreCutSeparatelyAndNumberedAcross) {
  Bytes a = Pattern(5), c = Pattern(7, 9), d = Pattern(70000, 1), e = Pattern(1, 2);
  struct Case {
    std::vector<Bytes *> pieces;  // null: an empty slot
    std::vector<size_t> segLens;
    size_t head;
  };
  Bytes empty;
  // More than one piece forces segment heads even for small totals, and empty pieces add no
  // segment. Each piece is cut on its own: 1 byte then 70,000 gives segments of 1, 65,513 and
  // 4,487, numbered 1 to 3 across the chain.
  std::vector<Case> cases = {
      {{&a}, {5}, 5},                         // one piece, one segment: plain head
      {{&a, &empty, &c}, {5, 7}, 9},          // two pieces: segmented even though small
      {{&e, &d}, {1, 65513, 70000 - 65513}, 9},
      {{&empty}, {0}, 5},                     // nothing at all: one empty message
  };
  for (auto &cs : cases) {
    PoolBufChain *ch = PoolBufChain_Create(static_cast<uint32_t>(cs.pieces.size()));
    Bytes all;
    for (size_t i = 0; i < cs.pieces.size(); i++) {
      ch->bufs[i] = PoolBuf_New(cs.pieces[i]->data(), cs.pieces[i]->size());
      all.insert(all.end(), cs.pieces[i]->begin(), cs.pieces[i]->end());
    }
    link.ClearUnits();
    ASSERT_EQ(Drv211_SendBuf(drv, nullptr, 93, 3, ch), 0);
    PoolBufChain_Release(ch);
    auto units = link.Units();
    ASSERT_EQ(units.size(), cs.segLens.size());
    Bytes joined;
    for (size_t i = 0; i < units.size(); i++) {
      wire::Head h = wire::ParseHead(units[i]);
      EXPECT_EQ(h.headSize, cs.head);
      EXPECT_EQ(units[i].size() - h.headSize, cs.segLens[i]);
      if (cs.head == 9) {
        EXPECT_EQ(h.count, cs.segLens.size());
        EXPECT_EQ(h.num, i + 1);
      }
      joined.insert(joined.end(), units[i].begin() + static_cast<long>(h.headSize), units[i].end());
    }
    EXPECT_EQ(joined, all);
  }
}

TEST_F(Drv211Test, RefusedSegmentStopsTheMessage) {
  LogCapture log;
  // Sends from the second unit on return 0 and are not recorded; the unit index keeps counting, so
  // the later request's send fails too.
  link.failFromUnit = 1;
  Bytes data(65514 * 2);
  EXPECT_EQ(Drv211_Send(drv, nullptr, 1, 2, data.data(), data.size()), -2);
  EXPECT_EQ(link.UnitCount(), 1u);  // the first segment only
  EXPECT_EQ(log.Count("I/211_DRV: send failed: 0"), 1);
  // A request whose send fails leaves nothing pending: its reply goes to the callback.
  EXPECT_EQ(ReqWait_Create(drv, 1, 2, data.data(), 3), nullptr);
  // With no request pending for these ids, this reply reaches the message callback.
  link.Inject(wire::Unit(1, 2, 0, {9}));
  ASSERT_EQ(sink.Msgs().size(), 1u);
  EXPECT_EQ(sink.Msgs()[0].data, Bytes{9});
}

// ---------------------------------------------------------------------------------------
// Receiving and reassembly

TEST_F(Drv211Test, ReassemblyDeliversWholeMessagesAndDropsFaultyOnes) {
  using wire::Seg;
  Bytes a = Pattern(65513, 1), b = Pattern(100, 2), c = Pattern(65514, 3);
  struct Case {
    const char *name;
    std::vector<Bytes> units;
    std::vector<Bytes> delivered;
    int warnings;
  };
  Bytes ab = a, bb = b, aa = a;
  ab.insert(ab.end(), b.begin(), b.end());
  aa.insert(aa.end(), a.begin(), a.end());
  bb.insert(bb.end(), b.begin(), b.end());
  // A 65,514-byte piece is one byte more than a segment may carry, so the overrun case delivers
  // nothing. A count of 18 is one above the 17-segment limit. The short units are 4 bytes against
  // a 5-byte head, 8 against a 9-byte head, and empty.
  std::vector<Case> cases = {
      {"in order", {Seg(5, 6, 2, 1, a), Seg(5, 6, 2, 2, b)}, {ab}, 0},
      {"count 1 is at once", {Seg(5, 6, 1, 1, b)}, {b}, 0},
      {"lost middle, then a fresh message", {Seg(5, 6, 3, 1, a), Seg(5, 6, 3, 3, b), Seg(5, 6, 2, 1, a), Seg(5, 6, 2, 2, b)},
       {ab}, 2},
      {"second before first", {Seg(5, 6, 2, 2, b), Seg(5, 6, 2, 1, a), Seg(5, 6, 2, 2, b)}, {ab}, 1},
      {"restart drops the partial", {Seg(5, 6, 2, 1, a), Seg(5, 6, 2, 1, b), Seg(5, 6, 2, 2, b)}, {bb}, 1},
      {"other ids mid-message", {Seg(5, 6, 2, 1, a), Seg(5, 7, 2, 2, b)}, {}, 2},
      {"overrun", {Seg(5, 6, 2, 1, a), Seg(5, 6, 2, 2, c)}, {}, 2},
      {"count above 17", {Seg(5, 6, 18, 1, b)}, {}, 1},
      {"short units", {Bytes{5, 6, 0, 0}, Bytes{5, 6, 1, 0, 0, 0, 2, 0}, Bytes{}}, {}, 3},
      // A head alone, plain or segmented, is a message without data.
      {"heads alone", {Bytes{5, 6, 0, 0, 0}, Seg(5, 6, 1, 1, {}), Seg(5, 6, 2, 1, {}), Seg(5, 6, 2, 2, {})},
       {{}, {}, {}}, 0},
      {"two full segments", {Seg(5, 6, 2, 1, a), Seg(5, 6, 2, 2, a)}, {aa}, 0},
  };
  for (auto &cs : cases) {
    LogCapture log;
    {
      std::lock_guard<std::mutex> g(sink.lock);
      sink.msgs.clear();
    }
    link.InjectAll(cs.units);
    auto got = sink.Msgs();
    ASSERT_EQ(got.size(), cs.delivered.size()) << cs.name;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].sid, 5) << cs.name;
      EXPECT_EQ(got[i].data, cs.delivered[i]) << cs.name;
    }
    int w = 0;
    // The slow-callback warning depends on the machine's load (a sanitizer build under
    // -j8 can take 10 ms to copy 64 KB), not on the units: it is not counted.
    for (auto &l : log.Lines())
      w += l.rfind("W/211_DRV: ", 0) == 0 && l.find("exceeds 10ms") == std::string::npos;
    EXPECT_EQ(w, cs.warnings) << cs.name;
  }
}

TEST_F(Drv211Test, CountOneSegmentLeavesAPartialMessageIntact) {
  Bytes a = Pattern(10, 1), b = Pattern(20, 2), one = Pattern(3, 3);
  // A count-1 unit with other ids is delivered at once while the (5, 6) message is half built; its
  // second segment still completes it.
  link.Inject(wire::Seg(5, 6, 2, 1, a));
  link.Inject(wire::Seg(7, 8, 1, 1, one));
  link.Inject(wire::Seg(5, 6, 2, 2, b));
  auto got = sink.Msgs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, one);
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  EXPECT_EQ(got[1].data, ab);
}

TEST_F(Drv211Test, LargestMessageRoundTripsIntoAWaiter) {
  Bytes big = Pattern(1113721, 5);
  // The request has no payload; it only has to be pending for (93, 3) before the reply arrives.
  ReqWait *r = ReqWait_Create(drv, 93, 3, nullptr, 0);
  ASSERT_NE(r, nullptr);
  // The 17 segments must come back as one 1,113,721-byte message handed to the waiter, not to the
  // callback.
  link.InjectAll(wire::Message(93, 3, big));
  ASSERT_EQ(ReqWait_Wait(r, 1000), 0);
  Drv211Msg *m = ReqWait_TakeResponse(r);
  ReqWait_Release(r, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Bytes(m->data, m->data + m->length), big);
  Drv211_FreeMsg(m);
}

// ---------------------------------------------------------------------------------------
// Reply waiters

TEST_F(Drv211Test, RepliesGoToPendingRequestsInOrderThenToTheCallback) {
  // Requests with the same ids take replies first come, first served: r1 gets {1} and r2 gets {2}.
  // Waiting on r2 first shows the order comes from creation, not from waiting.
  ReqWait *r1 = ReqWait_Create(drv, 93, 3, nullptr, 0);
  ReqWait *r2 = ReqWait_Create(drv, 93, 3, nullptr, 0);
  ReqWait *other = ReqWait_Create(drv, 93, 4, nullptr, 0);
  link.Inject(wire::Unit(93, 3, 0, {1}));
  link.Inject(wire::Unit(93, 3, 0, {2}));
  link.Inject(wire::Unit(93, 3, 0, {3}));  // nobody left to take it
  ASSERT_EQ(ReqWait_Wait(r2, 1000), 0);
  ASSERT_EQ(ReqWait_Wait(r1, 1000), 0);
  Drv211Msg *m1 = ReqWait_TakeResponse(r1);
  Drv211Msg *m2 = ReqWait_TakeResponse(r2);
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->data[0], 1);
  EXPECT_EQ(m2->data[0], 2);
  auto cb = sink.Msgs();
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(cb[0].data, Bytes{3});
  Drv211_FreeMsg(m1);
  Drv211_FreeMsg(m2);
  ReqWait_Release(r1, 1);
  ReqWait_Release(r2, 1);
  // A reply that was never taken goes with its request (whatever taken says).
  link.Inject(wire::Unit(93, 4, 0, {5, 5, 5}));
  ReqWait_Release(other, 1);
  // Released: a late reply finds nobody.
  link.Inject(wire::Unit(93, 4, 0, {4}));
  // The sink holds {3} and the late {4}; the {5, 5, 5} reply went with the released request.
  EXPECT_EQ(sink.Msgs().size(), 2u);
}

TEST_F(Drv211Test, ConcurrentSameIdRequestsEachGetTheirOwnReply) {
  // The VCI answers every request on its own thread with the request's own payload.
  std::mutex qlock;
  std::condition_variable qcond;
  std::deque<Bytes> queue;
  bool stop = false;
  // The responder runs inside the send on the sender's thread, so it only queues the unit there,
  // and the reply is injected from the vci thread.
  link.responder = [&](const Bytes &u) {
    std::lock_guard<std::mutex> g(qlock);
    queue.push_back(u);
    qcond.notify_one();
  };
  std::thread vci([&] {
    std::unique_lock<std::mutex> g(qlock);
    for (;;) {
      qcond.wait(g, [&] { return stop || !queue.empty(); });
      // An empty queue after waking means stop was set, so the thread ends.
      if (queue.empty()) return;
      Bytes u = queue.front();
      queue.pop_front();
      // The lock is dropped while injecting, so senders can keep queueing.
      g.unlock();
      // The reply echoes the request's payload after its 5-byte plain head, so each reply carries
      // its sender's two-byte tag.
      link.Inject(wire::Unit(93, 3, 0, Bytes(u.begin() + 5, u.end())));
      g.lock();
    }
  });
  // 400 requests from 8 threads, all on the same (93, 3) ids.
  const int kThreads = 8, kEach = 50;
  std::atomic<int> failed{0};
  std::mutex gotLock;
  std::multiset<Bytes> got;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        uint8_t tag[2] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        ReqWait *r = ReqWait_Create(drv, 93, 3, tag, 2);
        if (!r || ReqWait_Wait(r, 5000) != 0) {
          failed++;
          ReqWait_Release(r, 0);
          continue;
        }
        Drv211Msg *m = ReqWait_TakeResponse(r);
        ReqWait_Release(r, 1);
        if (!m) {
          failed++;
          continue;
        }
        {
          std::lock_guard<std::mutex> g(gotLock);
          got.insert(Bytes(m->data, m->data + m->length));
        }
        Drv211_FreeMsg(m);
      }
    });
  }
  for (auto &t : ts) t.join();
  {
    std::lock_guard<std::mutex> g(qlock);
    stop = true;
    qcond.notify_one();
  }
  vci.join();
  EXPECT_EQ(failed.load(), 0);
  // Replies carry no transaction id, so which same-id caller gets which reply follows the
  // order of queueing; but every caller gets one and none is handed out twice.
  std::multiset<Bytes> sent;
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kEach; i++) sent.insert(Bytes{static_cast<uint8_t>(t), static_cast<uint8_t>(i)});
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(sink.Msgs().empty());  // no reply was left over
}

TEST_F(Drv211Test, WaitTimesOutAndZeroReturnsAtOnce) {
  ReqWait *r = ReqWait_Create(drv, 87, 8, nullptr, 0);
  ASSERT_NE(r, nullptr);
  // A zero or negative time-out returns 0 at once though no reply has come, and TakeResponse then
  // gives null.
  EXPECT_EQ(ReqWait_Wait(r, 0), 0);
  EXPECT_EQ(ReqWait_Wait(r, -5), 0);
  EXPECT_EQ(ReqWait_TakeResponse(r), nullptr);
  auto t0 = Clock::now();
  // A positive time-out with no reply returns -1, no sooner than its span; a null request gives
  // -2.
  EXPECT_EQ(ReqWait_Wait(r, 30), -1);
  EXPECT_GE(Clock::now() - t0, 30ms);
  ReqWait_Release(r, 0);
  EXPECT_EQ(ReqWait_Wait(nullptr, 10), -2);
}

TEST_F(Drv211Test, FlowControlRestartsTheTimeOut) {
  LogCapture log;
  ReqWait *r = ReqWait_Create(drv, 93, 3, nullptr, 0);
  ASSERT_NE(r, nullptr);
  // The VCI keeps saying "still working" well past the 1 s time-out, then answers.
  std::thread vci([&] {
    // Eight flow-control units 200 ms apart keep the request alive for about 1.6 s, past its 1,000
    // ms time-out, because each one restarts it.
    for (int i = 0; i < 8; i++) {
      std::this_thread::sleep_for(200ms);
      link.Inject(wire::FlowCtl(93, 3));
    }
    link.Inject(wire::Unit(93, 3, 0, {0}));
  });
  auto t0 = Clock::now();
  EXPECT_EQ(ReqWait_Wait(r, 1000), 0);
  EXPECT_GE(Clock::now() - t0, 1000ms);
  vci.join();
  Drv211Msg *m = ReqWait_TakeResponse(r);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->length, 1u);
  Drv211_FreeMsg(m);
  ReqWait_Release(r, 1);
  // Flow control with nobody waiting is only logged.
  link.Inject(wire::FlowCtl(93, 9));
  EXPECT_EQ(log.Count("W/211_DRV: anonymous[sid:93,fid:9] flow control msg."), 1);
  EXPECT_TRUE(sink.Msgs().empty());
}

TEST_F(Drv211Test, LinkLossWakesEveryWaiterAtOnce) {
  std::vector<std::future<std::pair<int, bool>>> waits;
  for (int i = 0; i < 4; i++) {
    // Four waiters over fids 0 and 1, all pending when the link goes.
    ReqWait *r = ReqWait_Create(drv, 93, static_cast<uint8_t>(i % 2), nullptr, 0);
    ASSERT_NE(r, nullptr);
    waits.push_back(std::async(std::launch::async, [r] {
      int rc = ReqWait_Wait(r, 16000);
      Drv211Msg *m = ReqWait_TakeResponse(r);
      ReqWait_Release(r, 1);
      bool had = m != nullptr;
      Drv211_FreeMsg(m);
      return std::make_pair(rc, had);
    }));
  }
  // Lost reports closure with reason 4. Every waiter must return 0 without a message, long before
  // its 16 s time-out, and the link callback must run once.
  link.Lost(4);
  for (auto &w : waits) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    auto res = w.get();
    EXPECT_EQ(res.first, 0);
    EXPECT_FALSE(res.second);
  }
  EXPECT_EQ(sink.linkLost.load(), 1);
  EXPECT_EQ(Drv211_IsLinkUp(drv), 0);
  // Nothing more can be asked on a dead link.
  EXPECT_EQ(ReqWait_Create(drv, 93, 3, nullptr, 0), nullptr);
  // The socket is freed with the reason it reported.
  Drv211_Close(drv);
  EXPECT_EQ(link.freeReason.load(), 4);
  drv = nullptr;
}

TEST_F(Drv211Test, CloseWakesWaitersAndLeavesTheirRequestsValid) {
  ReqWait *r = ReqWait_Create(drv, 93, 3, nullptr, 0);
  ASSERT_NE(r, nullptr);
  auto w = std::async(std::launch::async, [r] { return ReqWait_Wait(r, 16000); });
  // Close while another thread waits; the wait returns 0 with no response.
  Drv211_Close(drv);
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(w.get(), 0);
  EXPECT_EQ(ReqWait_TakeResponse(r), nullptr);
  ReqWait_Release(r, 1);  // the driver's memory is still there for this
  EXPECT_EQ(link.freeReason.load(), DRV211_REASON_LOCAL);
  Drv211_Close(drv);  // a second close does nothing
  EXPECT_EQ(link.freeCalls.load(), 1);
  drv = nullptr;
}

TEST_F(Drv211Test, WaitOnTheLoopThreadIsRefused) {
  LogCapture log;
  ReqWait *r = ReqWait_Create(drv, 93, 3, nullptr, 0);
  int rc = std::async(std::launch::async, [r] {
             // Marks this thread as the loop thread, where a blocking wait is refused with -1 and
             // one error line instead of waiting 16 s.
             ThreadRole_SetLoopThread(1);
             return ReqWait_Wait(r, 16000);
           }).get();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(log.Count("E/211_DRV: "), 1);
  ReqWait_Release(r, 0);
}

// ---------------------------------------------------------------------------------------
// Closing and hooks

TEST_F(Drv211Test, CloseDuringASendFreesTheLinkOnlyAfterIt) {
  std::mutex m;
  std::condition_variable cv;
  bool inSend = false, release = false;
  // Signals that the sender reached the link's send, then holds it there until release is set.
  link.onSendEnter = [&] {
    std::unique_lock<std::mutex> g(m);
    inSend = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  };
  Bytes data(10);
  auto sender = std::async(std::launch::async, [&] { return Drv211_Send(drv, nullptr, 1, 1, data.data(), 10); });
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return inSend; }));
  }
  // Close returns while the send is in flight; the link is freed only after the send has left it.
  Drv211_Close(drv);
  EXPECT_EQ(link.freeCalls.load(), 0);  // the send still uses the link
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(sender.get(), 0);
  EXPECT_EQ(link.freeCalls.load(), 1);
  drv = nullptr;
}

TEST_F(Drv211Test, CloseHooksRunOnce) {
  // Static because the hook is a captureless lambda passed as a plain function pointer.
  static std::atomic<int> calls;
  calls = 0;
  Drv211_AddCloseHook(drv, [](Drv211 *) { calls++; });
  Drv211_Close(drv);
  Drv211_Close(drv);
  EXPECT_EQ(calls.load(), 1);
  drv = nullptr;
}

TEST_F(Drv211Test, HookSeesMessagesFirstAndClearWaitsForARunningCall) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<int> seen{0};
  } gate;
  // Returning 0 passes a message on to the callback and 1 keeps it; for sid 1 the hook blocks
  // until released, to hold a call in progress.
  auto hook = [](void *ctx, Drv211 *, Drv211Msg *msg) -> int {
    auto *g = static_cast<Gate *>(ctx);
    g->seen++;
    if (msg->sid != 1) return 0;  // declined: the device's callback gets it
    std::unique_lock<std::mutex> l(g->m);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(l, [g] { return g->release; });
    return 1;
  };
  ASSERT_EQ(Drv211_SetHook(drv, hook, nullptr, &gate), 0);
  // Only one hook can be set at a time.
  EXPECT_EQ(Drv211_SetHook(drv, hook, nullptr, &gate), DRV211_ERR_HOOK_TAKEN);
  link.Inject(wire::Unit(2, 2, 0, {}));
  EXPECT_EQ(gate.seen.load(), 1);
  EXPECT_EQ(sink.Msgs().size(), 1u);

  std::thread rx([&] { link.Inject(wire::Unit(1, 1, 0, {})); });
  {
    std::unique_lock<std::mutex> l(gate.m);
    ASSERT_TRUE(gate.cv.wait_for(l, 5s, [&] { return gate.entered; }));
  }
  std::atomic<bool> cleared{false};
  // ClearHook must not return while the hook call on the rx thread is still running.
  std::thread clr([&] {
    Drv211_ClearHook(drv);
    cleared = true;
  });
  std::this_thread::sleep_for(50ms);  // only gives a wrong early return the chance to show
  EXPECT_FALSE(cleared.load());
  {
    std::lock_guard<std::mutex> l(gate.m);
    gate.release = true;
    gate.cv.notify_all();
  }
  rx.join();
  clr.join();
  EXPECT_TRUE(cleared.load());
  link.Inject(wire::Unit(1, 1, 0, {}));  // no hook any more
  // The hook was not called again, and that message reached the callback.
  EXPECT_EQ(gate.seen.load(), 2);
  EXPECT_EQ(sink.Msgs().size(), 2u);
}

TEST_F(Drv211Test, LinkCallbackMayCloseTheDriver) {
  Drv211_Close(drv);
  drv = nullptr;
  FakeLink l2;
  struct Ctx {
    Drv211 *d = nullptr;
  } ctx;
  // The link callback closes the driver from inside link-loss handling; the link must still be
  // freed once, and the pending wait must return 0.
  ctx.d = Drv211_OpenLink(
      l2.link(), nullptr, [](Drv211 *d) { Drv211_Close(static_cast<Ctx *>(Drv211_GetContext(d))->d); }, &ctx);
  ASSERT_NE(ctx.d, nullptr);
  ReqWait *r = ReqWait_Create(ctx.d, 1, 1, nullptr, 0);
  l2.Lost(4);
  EXPECT_EQ(l2.freeCalls.load(), 1);
  EXPECT_EQ(ReqWait_Wait(r, 16000), 0);
  ReqWait_Release(r, 0);
}

// ---------------------------------------------------------------------------------------
// Opening

TEST(Drv211Open, ConnectOutcomes) {
  PoolScope pool;
  struct Case {
    FakeLink::ConnectMode mode;
    bool opens;
    int freeReason;
  };
  // A connect that returns an error frees the link as OPEN_FAILED. One that returns 0 but leaves
  // the state failed, with no event, frees it as LOCAL. Neither opens, and no case may take 2 s.
  for (Case c : {Case{FakeLink::kConnectNow, true, -1}, Case{FakeLink::kConnectFails, false, DRV211_REASON_OPEN_FAILED},
                 Case{FakeLink::kConnectStateFails, false, DRV211_REASON_LOCAL}}) {
    FakeLink link;
    link.connectMode = c.mode;
    auto t0 = Clock::now();
    Drv211 *d = Drv211_OpenLink(link.link(), nullptr, nullptr, nullptr);
    EXPECT_LT(Clock::now() - t0, 2s) << c.mode;  // no full connect wait
    EXPECT_EQ(d != nullptr, c.opens) << c.mode;
    EXPECT_EQ(link.connectNode.load(), 17);
    EXPECT_EQ(link.freeReason.load(), c.freeReason) << c.mode;
    if (d) {
      // Receiving is started once, and only for a driver that opened.
      EXPECT_EQ(link.startRecvCalls.load(), 1);
      Drv211_Close(d);
    }
  }
}

TEST(Drv211Open, ConnectEventFromTheLoopOrALostLink) {
  PoolScope pool;
  {
    FakeLink link;
    link.connectMode = FakeLink::kConnectLater;
    // Waits until connect has been called, seen as connectNode leaving -1, before raising the
    // event the open is waiting for.
    std::thread loop([&] {
      while (link.connectNode.load() < 0) std::this_thread::yield();
      link.Connected();
    });
    Drv211 *d = Drv211_OpenLink(link.link(), nullptr, nullptr, nullptr);
    loop.join();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(link.startRecvCalls.load(), 1);
    Drv211_Close(d);
  }
  {
    FakeLink link;
    link.connectMode = FakeLink::kConnectNever;
    // The link is lost instead of connecting, so the open returns null.
    std::thread loop([&] {
      while (link.connectNode.load() < 0) std::this_thread::yield();
      link.Lost(4);
    });
    Drv211 *d = Drv211_OpenLink(link.link(), nullptr, nullptr, nullptr);
    loop.join();
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(link.freeReason.load(), DRV211_REASON_LOCAL);  // the connect request went out
  }
}

struct FactoryLog {
  int calls = 0, type = -1, sockOpt = -1;
  std::string name;
  FakeLink *link = nullptr;
};

// Records its arguments, refuses type 16, and otherwise hands back the fake link's entry points.
int TestFactory(void *ctx, int type, const char *name, int sockOpt, Drv211Link *out) {
  auto *f = static_cast<FactoryLog *>(ctx);
  f->calls++;
  f->type = type;
  f->name = name;
  f->sockOpt = sockOpt;
  if (type == 16) return -1;  // no driver of that type
  *out = *f->link->link();
  return 0;
}

TEST(Drv211Open, InterfaceKindsPickTheTransportType) {
  PoolScope pool;
  LogCapture log;
  Drv211_SetLinkFactory(nullptr, nullptr);
  // With no factory set, this open fails and logs that no socket could be made.
  EXPECT_EQ(Drv211_Open(2, "127.0.0.1:2021", nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(log.Count("I/211_DRV: can not create sock on 127.0.0.1:2021"), 1);

  struct Case {
    int kind, type;
  };
  // Kinds 0 and 1 map to type 10, 2 to 14, 4 to 16, 5 to 17 and 6 to 19; 3, 7 and -1 map to none
  // and never reach the factory. The socket option 77 is passed only for kind 2, and type 16 opens
  // nothing because the factory refuses it.
  for (Case c : {Case{0, 10}, Case{1, 10}, Case{2, 14}, Case{4, 16}, Case{5, 17}, Case{6, 19}, Case{3, -1},
                 Case{7, -1}, Case{-1, -1}}) {
    FakeLink link;
    FactoryLog f;
    f.link = &link;
    Drv211_SetLinkFactory(TestFactory, &f);
    Drv211 *d = Drv211_Open(c.kind, "dev0", nullptr, nullptr, nullptr, 77);
    EXPECT_EQ(f.calls, c.type < 0 ? 0 : 1) << c.kind;
    if (c.type >= 0) {
      EXPECT_EQ(f.type, c.type);
      EXPECT_EQ(f.name, "dev0");
      EXPECT_EQ(f.sockOpt, c.kind == 2 ? 77 : 0);
    }
    EXPECT_EQ(d != nullptr, c.type >= 0 && c.type != 16) << c.kind;
    Drv211_Close(d);
  }
  Drv211_SetLinkFactory(nullptr, nullptr);
}

TEST(Drv211Open, GlobalTeardownClosesEveryDriver) {
  PoolScope pool;
  // Only the pointer given to GlobalInit is checked: it is returned as given and cleared by
  // teardown.
  ReqWait_GlobalInit(reinterpret_cast<ComSys *>(0x1));
  EXPECT_EQ(ReqWait_GetGlobal(), reinterpret_cast<ComSys *>(0x1));
  FakeLink a, b;
  ASSERT_NE(Drv211_OpenLink(a.link(), nullptr, nullptr, nullptr), nullptr);
  ASSERT_NE(Drv211_OpenLink(b.link(), nullptr, nullptr, nullptr), nullptr);
  // Teardown closes every driver still open, freeing each link once.
  ReqWait_GlobalTeardown();
  EXPECT_EQ(a.freeCalls.load(), 1);
  EXPECT_EQ(b.freeCalls.load(), 1);
  EXPECT_EQ(ReqWait_GetGlobal(), nullptr);
}

}  // namespace
