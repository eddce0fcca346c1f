/*
 * Tests the MVCI service layer over a fake link and a fake VCI, checking creation, request/reply,
 * routing, concurrency and link loss. Creation sends one service-list query (sid 87, cmd 7), and
 * the ids in the reply decide which of the channel, evt96 and evt98 records exist. The tests then
 * check request/reply helpers with their result bytes, time-outs and logs, and the routing of
 * unsolicited frames either to a service's listeners or to the device sink. Most tests start with
 * the fixture's Open and a service-id list before touching mvci. Callbacks write strings into the
 * shared g_seen, which each case empties with Take.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service_fixture.h"
#include "support/log_capture.h"
#include "transport/service/mvcichan.h"
#include "transport/service/mvcievt96.h"
#include "transport/service/mvcievt98.h"
#include "transport/service/reqwait.h"
#include "transport/service/vcicmd.h"

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// Creation

TEST_F(ServiceTest, ServiceListDecidesTheRecords) {
  // Each case pairs a service-list reply with the records it must produce: {93,93,90,12} gives
  // only the channel record, and an empty list still creates an Mvci with no records at all.
  struct Case {
    Bytes list;
    bool chan, e96, e98;
  };
  for (Case c : {Case{{93, 96, 98}, true, true, true}, Case{{93, 93, 90, 12}, true, false, false},
                 Case{{98, 96, 96}, false, true, true}, Case{{}, false, false, false}}) {
    FakeLink l;
    FakeVci v(l);
    // Queues the answer to the service-list query; creation must send exactly that one request,
    // with an empty payload, as checked below.
    v.Reply(87, 7, c.list);
    Drv211 *d = Drv211_OpenLink(l.link(), nullptr, nullptr, nullptr);
    ASSERT_NE(d, nullptr);
    Mvci *m = Mvci_Create(3, d);
    ASSERT_NE(m, nullptr);
    auto reqs = v.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].sid, 87);
    EXPECT_EQ(reqs[0].cmd, 7);
    EXPECT_TRUE(reqs[0].payload.empty());
    EXPECT_EQ(m->owner, 3u);
    EXPECT_NE(m->device, nullptr);
    EXPECT_EQ(m->chan != nullptr, c.chan);
    EXPECT_EQ(m->evt96 != nullptr, c.e96);
    EXPECT_EQ(m->evt98 != nullptr, c.e98);
    // The Mvci was created on d, so it is destroyed before d is closed.
    Mvci_Destroy(m);
    Drv211_Close(d);
  }
}

// No reply is queued, so the service-list query times out: creation returns null and logs both
// lines, and a null driver is refused too.
TEST_F(ServiceTest, SilentVciFailsCreationAndLeavesTheDriverAsItWas) {
  LogCapture log;
  drv = Drv211_OpenLink(link.link(), DeviceSink::OnMsg, nullptr, &dev);
  ASSERT_NE(drv, nullptr);
  EXPECT_EQ(Mvci_Create(1, drv), nullptr);
  EXPECT_EQ(log.Count("D/MVCI_SVC: timeout\r\n"), 1);
  EXPECT_EQ(log.Count("D/MVCI: no svc list items.\r\n"), 1);
  EXPECT_EQ(Mvci_Create(1, nullptr), nullptr);
  // A sid-93 frame now reaches the device sink directly, so the failed creation left no hook in
  // the driver's path.
  link.Inject(wire::Unit(93, 0, 0, {1}));
  EXPECT_EQ(dev.Msgs().size(), 1u);  // nothing in between any more
  // The hook slot is free again.
  ASSERT_EQ(Drv211_SetHook(drv, Mvci_OnDriverMsg, Mvci_OnDriverEvent, nullptr), 0);
  Drv211_ClearHook(drv);
}

// ---------------------------------------------------------------------------------------
// Request/reply

TEST_F(ServiceTest, ResultBytes) {
  Open({93});
  struct Case {
    Bytes reply;
    int result;
  };
  // The traced result rule: one byte gives that byte ({05}→5), two or more give the second byte
  // ({00,07}→7, {09,00,03}→0), and an empty reply gives 255.
  for (Case c : {Case{{0x05}, 5}, Case{{0x00, 0x07}, 7}, Case{{0x00}, 0}, Case{{0x09, 0x00, 0x03}, 0}, Case{{}, 255}}) {
    vci.Reply(90, 12, c.reply);
    EXPECT_EQ(mvci_svc_reqresp_result(drv, 90, 12, nullptr, 0), c.result);
  }
  // 255 is also the result when there is no reply at all.
  EXPECT_EQ(Mvci_ResultByte(nullptr), 255);
}

TEST_F(ServiceTest, TimeOutIsLoggedWithThePayload) {
  Open({93});
  LogCapture log;
  Bytes p{0x01, 0xAB};
  // The wait is the whole time-out, in milliseconds; the upper bound only catches a hang.
  const auto t0 = std::chrono::steady_clock::now();
  // No reply is queued, so the call waits the full 40 ms and returns null, logging sid, cmd, wait
  // and the payload as spaced hex.
  EXPECT_EQ(mvci_svc_reqresp_timeout(drv, 89, 2, p.data(), p.size(), 40), nullptr);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 40ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(log.Count("W/MVCI_BASE: request timeout.\r\n"), 1);
  EXPECT_EQ(log.Count("W/MVCI_BASE: mvci_svc_reqresp_timeout,69 send sid=89,cmd=2,millisec=40\n"), 1);
  EXPECT_EQ(log.Count("W/MVCI_BASE: 01 AB \n"), 1);
}

TEST_F(ServiceTest, TimeOutBelowOneMeansTheDefault) {
  Open({93});
  // A wait of 0 or below must stand for some longer default, since the reply arrives about 100 ms
  // after the request.
  for (int t : {0, -5}) {
    vci.ClearRequests();
    // The reply comes after a while: a zero wait would have missed it.
    std::thread late([&] {
      // The reply is injected only after the request has been seen, so it cannot arrive before
      // anyone waits for it.
      ASSERT_TRUE(vci.WaitRequests(1));
      std::this_thread::sleep_for(100ms);
      link.Inject(wire::Unit(89, 3, 0, {0, 0}));
    });
    Drv211Msg *m = mvci_svc_reqresp_timeout(drv, 89, 3, nullptr, 0, t);
    late.join();
    ASSERT_NE(m, nullptr) << t;
    Drv211_FreeMsg(m);
  }
}

TEST_F(ServiceTest, RequestThatCannotBeSentFailsAtOnce) {
  Open({93});
  LogCapture log;
  // With sendResult 0 the link refuses the send, so the helper returns 255 at once instead of
  // waiting.
  link.sendResult = 0;
  EXPECT_EQ(mvci_svc_reqresp_result(drv, 93, 7, nullptr, 0), 255);
  EXPECT_EQ(log.Count("D/MVCI_BASE: request failed.\r\n"), 1);
}

TEST_F(ServiceTest, ReadVersionCopiesTheReply) {
  Open({93});
  // Any reply bytes are copied unchanged into a PoolBuf that the caller must release; an empty
  // reply or a null Mvci gives null.
  Bytes ver{0, 1, 2, 3, 4, 5, 6, 2, 5, 0x01, 0x02};
  vci.Reply(87, 8, ver);
  PoolBuf *b = Mvci_ReadVersion(mvci);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Bytes(b->data, b->data + b->length), ver);
  PoolBuf_Release(b);
  vci.Reply(87, 8, {});
  EXPECT_EQ(Mvci_ReadVersion(mvci), nullptr);
  EXPECT_EQ(Mvci_ReadVersion(nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------
// Unsolicited messages

struct Seen {
  // Callbacks may run on the thread that injects frames, so the list is guarded by a mutex.
  std::mutex lock;
  std::vector<std::string> events;
  void Add(const std::string &s) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(s);
  }
  // Returns and clears the list, so each case sees only its own callbacks.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(lock);
    auto e = events;
    events.clear();
    return e;
  }
};
Seen g_seen;
// Callbacks append "wrong owner" when the owner they receive differs from this.
void *g_expectOwner = nullptr;

// Uppercase two-digit hex with no separator, e.g. {2,9,9} gives "020909"; b holds two digits and
// the terminator.
std::string Hex(const uint8_t *d, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02X", d[i]);
    s += b;
  }
  return s;
}

void OnChannel(void *owner, Drv211Msg *m, void *ctx) {
  g_seen.Add("chan " + std::to_string(reinterpret_cast<uintptr_t>(ctx)) + " " + Hex(m->data, m->length) +
             (owner == g_expectOwner ? "" : " wrong owner"));
}
void OnEvt96Kind0(void *owner, uint8_t code, const MvciEvt96Rec *rec) {
  std::string s = "e96.0 code " + std::to_string(code) + " word " + std::to_string(rec->be32At2) + " block " +
                  Hex(rec->bytesAt6, 16) + " tail " + std::to_string(rec->byteAt22);
  for (ListNode *n = rec->entries->head; n; n = n->next) {
    auto *e = static_cast<MvciEvt96Entry *>(n->elem);
    uint8_t raw[4];
    // The entry's bytes at offset 6 are copied raw, so they print in wire order (01020304) rather
    // than as a number.
    memcpy(raw, &e->rawAt6, 4);
    s += " [" + std::to_string(e->be32At2) + " " + Hex(raw, 4) + " " + std::to_string(e->be16At10) + " " +
         std::to_string(e->byteAt12) + " " + std::to_string(e->byteAt13) + " " + std::to_string(e->be32At14) + "]";
  }
  g_seen.Add(s + (owner == g_expectOwner ? "" : " wrong owner"));
}
void OnEvt96Kind1(uint16_t id, const uint32_t w[4]) {
  g_seen.Add("e96.1 " + std::to_string(id) + " " + std::to_string(w[0]) + " " + std::to_string(w[1]) + " " +
             std::to_string(w[2]) + " " + std::to_string(w[3]));
}
void OnEvt98(void *owner, int code, PoolBuf *buf, void *ctx) {
  g_seen.Add("e98 " + std::to_string(code) + " " + Hex(buf->data, buf->length) + " " +
             std::to_string(reinterpret_cast<uintptr_t>(ctx)) + (owner == g_expectOwner ? "" : " wrong owner"));
}

// A 23-byte header plus one 18-byte entry. Header bytes 2–5 read big-endian give 258, bytes 6–21
// are A0..AF and byte 22 is 9. In the entry, be32 at 2 is 7, be16 at 10 is 0x0100 = 256, and be32
// at 14 is 0x00010000 = 65536, matching the expected string.
Bytes Evt96Record() {
  Bytes r(23 + 18, 0);
  r[0] = 0xEE, r[1] = 0xEE;  // not read
  r[2] = 0, r[3] = 0, r[4] = 1, r[5] = 2;  // 258
  for (int i = 0; i < 16; i++) r[6 + i] = static_cast<uint8_t>(0xA0 + i);
  r[22] = 9;
  uint8_t *e = &r[23];
  e[2] = 0, e[3] = 0, e[4] = 0, e[5] = 7;
  e[6] = 1, e[7] = 2, e[8] = 3, e[9] = 4;
  e[10] = 0x01, e[11] = 0x00;
  e[12] = 5, e[13] = 6;
  e[14] = 0, e[15] = 1, e[16] = 0, e[17] = 0;
  return r;
}

TEST_F(ServiceTest, UnsolicitedMessagesReachTheirServiceOrTheDevice) {
  Open({93, 96, 98});
  g_expectOwner = mvci;
  g_seen.Take();
  ASSERT_EQ(MvciChan_Claim(mvci->chan, 2, OnChannel, reinterpret_cast<void *>(22)), 0);
  ASSERT_EQ(MvciEvt96_AddListener0(mvci->evt96, OnEvt96Kind0), 0);
  ASSERT_EQ(MvciEvt96_AddListener1(mvci->evt96, OnEvt96Kind1), 0);
  ASSERT_EQ(MvciEvt98_AddListener(mvci->evt98, OnEvt98, reinterpret_cast<void *>(5)), 0);

  // Kind 0 and code 4, followed by the record.
  Bytes k0{0, 4};
  Bytes rec = Evt96Record();
  k0.insert(k0.end(), rec.begin(), rec.end());
  // Kind 1 with id 0x0102 = 258, then four big-endian words; bytes 3 and 7 make the first two
  // words 1 and 2.
  Bytes k1{1, 0x01, 0x02};
  for (int i = 0; i < 16; i++) k1.push_back(static_cast<uint8_t>(i == 3 ? 1 : i == 7 ? 2 : 0));
  Bytes k0bad{0, 4};
  // One byte short of a whole entry: the record is dropped silently (no warning), while a short
  // kind-1 message does warn.
  k0bad.insert(k0bad.end(), rec.begin(), rec.end() - 1);
  Bytes k1short(k1.begin(), k1.end() - 1);
  // Exactly 23 bytes is a record with no entries and is delivered; 22 bytes is dropped without a
  // warning.
  Bytes k0bare{0, 4}, k0under{0, 4};  // a record without entries, and one byte short of it
  k0bare.insert(k0bare.end(), rec.begin(), rec.begin() + 23);
  k0under.insert(k0under.end(), rec.begin(), rec.begin() + 22);

  struct Case {
    uint8_t sid, cmd;
    Bytes data;
    bool toDevice;
    std::vector<std::string> seen;
    int warnings;
  };
  // For sid 93 cmd 0x20 the first data byte is the channel. Only cmd 255 is an event for sids 96
  // and 98, where the first byte selects kind or code; e98 code 0 delivers the remaining bytes, so
  // {0,5,6} gives "e98 0 0506 5".
  std::vector<Case> cases = {
      {93, 0x20, {2, 9, 9}, false, {"chan 22 020909"}, 0},
      {93, 0x20, {3, 9}, true, {}, 0},  // no binding for channel 3
      {93, 0x20, {}, true, {}, 0},      // empty channel message: declined, not read
      {87, 1, {1}, true, {}, 0},
      {99, 1, {}, true, {}, 0},
      {96, 1, {1, 0, 1}, true, {}, 0},  // not an event
      {96, 255, k1, false, {"e96.1 258 1 2 0 0"}, 0},
      {96, 255, {1, 0, 1}, false, {}, 1},  // too short for kind 1
      {96, 255, k1short, false, {}, 1},
      {96, 255, k0bare, false, {"e96.0 code 4 word 258 block A0A1A2A3A4A5A6A7A8A9AAABACADAEAF tail 9"}, 0},
      {96, 255, k0under, false, {}, 0},
      {96, 255, {0, 4}, false, {}, 0},
      {96, 255, k0, false,
       {"e96.0 code 4 word 258 block A0A1A2A3A4A5A6A7A8A9AAABACADAEAF tail 9 [7 01020304 256 5 6 65536]"}, 0},
      {96, 255, k0bad, false, {}, 0},  // no record: nobody called
      {96, 255, {0}, false, {}, 1},
      {96, 255, {}, false, {}, 1},
      {96, 255, {7, 1}, false, {}, 0},
      {98, 255, {1, 5}, false, {}, 0},  // consumed, delivered to nobody
      {98, 255, {0, 5, 6}, false, {"e98 0 0506 5"}, 0},
      {98, 255, {}, false, {}, 1},
      {98, 3, {0}, true, {}, 0},
  };
  for (auto &c : cases) {
    // A fresh capture per case, so the warning count covers only this frame.
    LogCapture log;
    dev.Clear();
    link.Inject(wire::Unit(c.sid, c.cmd, 0, c.data));
    std::string name = std::to_string(c.sid) + "/" + std::to_string(c.cmd) + " " + Hex(c.data.data(), c.data.size());
    EXPECT_EQ(dev.Msgs().size(), c.toDevice ? 1u : 0u) << name;
    EXPECT_EQ(g_seen.Take(), c.seen) << name;
    EXPECT_EQ(log.Count("W/MVCI: "), c.warnings) << name;
  }
}

// A listener may change the listener list from inside its own call.
MvciSvc *g_svc98 = nullptr;
void SecondListener(void *, int, PoolBuf *, void *) { g_seen.Add("second"); }
// Removes itself and adds another listener mid-dispatch; the test expects the new listener to run
// only from the next event.
void SelfRemovingListener(void *, int, PoolBuf *, void *ctx) {
  g_seen.Add("first");
  MvciEvt98_RemoveListener(g_svc98, SelfRemovingListener, ctx);
  MvciEvt98_AddListener(g_svc98, SecondListener, nullptr);
}

TEST_F(ServiceTest, ListenersMayChangeTheirListWhileCalled) {
  Open({98});
  g_seen.Take();
  g_svc98 = mvci->evt98;
  ASSERT_EQ(MvciEvt98_AddListener(mvci->evt98, SelfRemovingListener, nullptr), 0);
  link.Inject(wire::Unit(98, 255, 0, {0, 1}));
  EXPECT_EQ(g_seen.Take(), std::vector<std::string>{"first"});
  link.Inject(wire::Unit(98, 255, 0, {0, 1}));
  EXPECT_EQ(g_seen.Take(), std::vector<std::string>{"second"});
}

TEST_F(ServiceTest, WithoutTheChannelServiceChannelMessagesGoToTheDevice) {
  Open({96});
  link.Inject(wire::Unit(93, 0x20, 0, {2, 1}));
  EXPECT_EQ(dev.Msgs().size(), 1u);
  // Without sid 93 in the list there is no channel record, and claiming on it reports
  // MVCICHAN_ERR_NO_TABLE.
  EXPECT_EQ(MvciChan_Claim(mvci->chan, 2, OnChannel, nullptr), MVCICHAN_ERR_NO_TABLE);
}

// Every callback checks that its context is still alive; unbinding must not return while
// a callback of the channel runs, so the context can be freed right after.
struct RxCtx {
  // Cleared just before delete, so a callback that reads it afterwards counts as dead.
  std::atomic<uint32_t> magic{0xC0FFEE};
  std::atomic<int> calls{0};
};
std::atomic<int> g_dead{0};
void OnChannelCtx(void *, Drv211Msg *, void *ctx) {
  auto *c = static_cast<RxCtx *>(ctx);
  if (c->magic.load() != 0xC0FFEE) g_dead++;
  // Yielding between the two checks widens the window in which an unbind could free the context.
  std::this_thread::yield();
  if (c->magic.load() != 0xC0FFEE) g_dead++;
  c->calls++;
}

TEST_F(ServiceTest, UnbindWhileDispatchingNeverLeavesACallbackOnAFreedContext) {
  Open({93});
  vci.Reply(93, 5, {0});
  vci.Reply(93, 6, {0});
  g_dead = 0;
  std::atomic<bool> stop{false};
  // Floods channel 4 for the whole test, so every unbind races with dispatch.
  std::thread loop([&] {
    Bytes frame = wire::Unit(93, 0x20, 0, {4, 1, 2, 3});
    while (!stop) link.Inject(frame);
  });
  int total = 0;
  for (int i = 0; i < 200; i++) {
    auto *ctx = new RxCtx;
    ASSERT_EQ(VciCmd_BindChannelRx(mvci, 4, OnChannelCtx, ctx), 0);
    // Unbind only once frames are flowing to this binding (bounded wait).
    auto until = std::chrono::steady_clock::now() + 5s;
    while (ctx->calls == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(VciCmd_UnbindChannelRx(mvci, 4), 0);
    total += ctx->calls;
    // Once unbind has returned no callback may still hold ctx, so poisoning and deleting it must
    // never be seen.
    ctx->magic = 0;
    delete ctx;
  }
  stop = true;
  loop.join();
  EXPECT_EQ(g_dead.load(), 0);
  // Each round waits up to 5 s for a first call, so at least one call per round is expected.
  EXPECT_GE(total, 200);
}

TEST_F(ServiceTest, DestroyWhileMessagesFlowWaitsForRunningHandlers) {
  Open({93, 96, 98});
  // The listener yields to make handlers run longer while Destroy runs.
  ASSERT_EQ(MvciEvt98_AddListener(mvci->evt98, [](void *, int, PoolBuf *, void *) { std::this_thread::yield(); },
                                  nullptr),
            0);
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    Bytes e98 = wire::Unit(98, 255, 0, {0, 1}), e96 = wire::Unit(96, 255, 0, {7, 1}), ch = wire::Unit(93, 1, 0, {1});
    while (!stop) {
      link.Inject(e98);
      link.Inject(e96);
      link.Inject(ch);
    }
  });
  std::this_thread::sleep_for(20ms);  // let traffic run; correctness does not depend on it
  // Destroy must wait for handlers already running on the loop thread before the records go away.
  Mvci_Destroy(mvci);
  mvci = nullptr;
  std::this_thread::sleep_for(5ms);
  stop = true;
  loop.join();
  EXPECT_FALSE(dev.Msgs().empty());  // after the unhook, everything reaches the device
}

// The device closes itself from its link-lost callback, as a J2534 device does.
struct ClosingDevice {
  Drv211 *drv = nullptr;
  Mvci *mvci = nullptr;
  int lost = 0;
  static void OnLinkLost(Drv211 *d) {
    auto *self = static_cast<ClosingDevice *>(Drv211_GetContext(d));
    self->lost++;
    // Destroys the Mvci before closing its driver, the same order as in the other tests.
    Mvci_Destroy(self->mvci);
    Drv211_Close(self->drv);
    self->mvci = nullptr;
    self->drv = nullptr;
  }
};

TEST(ServiceLinkLoss, DeviceThatClosesItselfOnLinkLoss) {
  PoolScope pool;
  FakeLink link;
  FakeVci vci(link);
  vci.Reply(87, 7, {93, 96, 98});
  ClosingDevice dev;
  dev.drv = Drv211_OpenLink(link.link(), nullptr, ClosingDevice::OnLinkLost, &dev);
  ASSERT_NE(dev.drv, nullptr);
  dev.mvci = Mvci_Create(1, dev.drv);
  ASSERT_NE(dev.mvci, nullptr);
  // A caller still waiting for a reply when the link goes.
  Drv211 *d = dev.drv;
  // A reply wait still pending when the link drops; afterwards it must give 0 and no response.
  ReqWait *r = ReqWait_Create(d, 93, 1, nullptr, 0);
  ASSERT_NE(r, nullptr);
  link.Lost(4);
  EXPECT_EQ(dev.lost, 1);
  EXPECT_EQ(dev.drv, nullptr);
  EXPECT_EQ(ReqWait_Wait(r, 16000), 0);
  EXPECT_EQ(ReqWait_TakeResponse(r), nullptr);
  ReqWait_Release(r, 1);
  // The reason given to Lost reaches the link's free path unchanged.
  EXPECT_EQ(link.freeReason.load(), 4);
}

}  // namespace
