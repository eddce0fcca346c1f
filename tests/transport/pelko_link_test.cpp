// Stack detection, and the maker-framed and RAW stacks end to end: a communication system
// whose misc ports carry the bytes to in-process peers (maker_peer.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "maker_peer.h"
#include "support/log_capture.h"
#include "transport/stack/comsys.h"
#include "transport/stack/pelkoframe.h"
#include "transport/stack/pelkosess.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/base/poolbuf.h"
#include "transport/stack/stkreg.h"
#include "transport/stack/xsock.h"

namespace {

using maker::Bytes;

// ---- Detection, fed directly -------------------------------------------------------------

std::vector<Bytes> g_detData;
int g_detBound = 0;
void DetRecv(SessNode *, const uint8_t *b, int n) { g_detData.emplace_back(b, b + n); }
void OnDetectListen(PortDev *, StkEntry *e) {
  g_detBound++;
  if (e->id == STACK_PELKO_SESS) PelkoSess_AddListenNode(e->session.load(), DetRecv, nullptr, nullptr);
}

struct DetCase {
  const char *name;
  std::vector<Bytes> reads;
  int wantStack;  // 0: none
  std::vector<std::string> lines;
};

TEST(Detection, ProbesMakerFrameThenIcapAndWaitsForShortInput) {
  Bytes req = maker::Request(7, {0x42});  // 55 AA 00 07 00 01 FF FE 42 xx
  std::vector<DetCase> cases = {
      {"80 00 waits", {{0x80, 0x00}}, 0, {"I/COM_SYS: continue detect for port det with data size 2."}},
      {"3 bytes from 0x80 bind ICAP", {{0x80, 0x00, 0x08}}, STACK_ICAP_KM4410T,
       {"I/COM_SYS: detect icap stack bound on port det."}},
      {"8 bytes of a requester's head bind PELKO-SESS", {{0x55, 0xAA, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF}},
       STACK_PELKO_SESS, {"I/COM_SYS: detect pelko stack bound on port det."}},
      {"short maker head waits", {{0x55, 0xAA, 0x00}}, 0,
       {"I/COM_SYS: continue detect for port det with data size 3."}},
      {"bad complement", {{0x55, 0xAA, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFE}}, 0,
       {"I/COM_SYS: detect fault icap format on port det."}},
      {"responder's head", {{0xAA, 0x55, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF}}, 0,
       {"I/COM_SYS: detect fault icap format on port det."}},
      {"oversized length", {{0x55, 0xAA, 0x00, 0x01, 0x1F, 0xF8, 0xE0, 0x07}}, 0,
       {"I/COM_SYS: detect fault icap format on port det."}},
      {"frame over three reads", {Bytes(req.begin(), req.begin() + 3), Bytes(req.begin() + 3, req.begin() + 7),
                                  Bytes(req.begin() + 7, req.end())},
       STACK_PELKO_SESS,
       {"I/COM_SYS: continue detect for port det with data size 3.",
        "I/COM_SYS: continue detect for port det with data size 7.",
        "I/COM_SYS: detect pelko stack bound on port det."}},
  };
  for (const DetCase &c : cases) {
    SCOPED_TRACE(c.name);
    g_detData.clear();
    g_detBound = 0;
    LogCapture log;
    ComSys *sys = ComSys_Create(1, OnDetectListen);
    ASSERT_NE(sys, nullptr);
    PortDev *d = PortDev_Create("det", nullptr, 0, 17, nullptr);
    ASSERT_EQ(PortBus_ProbeDevice(sys->bus, d), 0);
    for (const Bytes &r : c.reads) ComSys_OnPortData(d, r.data(), static_cast<int>(r.size()));
    StkEntry *e = d->stack.load();
    if (c.wantStack) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->id, c.wantStack);
      EXPECT_EQ(e->ownerKind, STACK_OWNER_DETECT);
      EXPECT_EQ(g_detBound, 1);
    } else {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(g_detBound, 0);
    }
    for (const std::string &l : c.lines) EXPECT_EQ(log.Count(l), 1) << l;
    PortDev_Destroy(d);
    ComSys_Destroy(sys);
  }
  // Every byte of the split frame reached the bound stack.
  EXPECT_EQ(g_detData, std::vector<Bytes>{{0x42}});
}

// ---- Over the misc seam ------------------------------------------------------------------

// What the owner of a socket or detected stack hears.
struct Owner {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> events, closes;
  Bytes recv;
  int detected = 0;

  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(5), pred);
  }
} *g_owner;

void OnEvent(Xsock *, int code) {
  std::lock_guard<std::mutex> g(g_owner->m);
  g_owner->events.push_back(code);
  g_owner->cv.notify_all();
}
void OnClose(Xsock *, int reason) {
  std::lock_guard<std::mutex> g(g_owner->m);
  g_owner->closes.push_back(reason);
  g_owner->cv.notify_all();
}
void OnRecv(Xsock *, const uint8_t *b, int n) {
  std::lock_guard<std::mutex> g(g_owner->m);
  g_owner->recv.insert(g_owner->recv.end(), b, b + n);
  g_owner->cv.notify_all();
}

// A detected PELKO-SESS stack served by its owner: each request is answered with its
// payload and one byte EE, through the framing layer below the session.
void AnswerRequest(SessNode *node, const uint8_t *b, int n) {
  Bytes reply(b, b + n);
  reply.push_back(0xEE);
  ProtoLayer *framing = node->layer->lower;
  framing->send(framing, reply.data(), static_cast<int>(reply.size()));
}
void OnDetectServe(PortDev *, StkEntry *e) {
  {
    std::lock_guard<std::mutex> g(g_owner->m);
    g_owner->detected++;
  }
  PelkoSess_AddListenNode(e->session.load(), AnswerRequest, nullptr, nullptr);
}

class LinkTest : public ::testing::Test {
 protected:
  void Start(int autoDetect, ComSysDetectCb cb) {
    g_owner = &owner;
    maker::Ports::Reset();
    sys = ComSys_Create(autoDetect, cb);
    ASSERT_NE(sys, nullptr);
    ASSERT_EQ(ComSys_Start(sys), 0);
    maker::Ports::Attach("mk0", &peer);
  }
  void TearDown() override {
    if (sys) ComSys_Destroy(sys);
    maker::Ports::Reset();
  }
  // Waits for the replies to the requests with these ids.
  bool WaitReplies(size_t n) {
    return peer.WaitFor([&] { return peer.frames.size() >= n; });
  }
  PortDev *Device(const char *name = "mk0") {
    PortDev *d = PortBus_FindDevice(sys->bus, name);
    PortDev_Destroy(d);  // the bus keeps it
    return d;
  }

  LogCapture log;
  Owner owner;
  maker::Peer peer;
  ComSys *sys = nullptr;
};

TEST_F(LinkTest, DetectedPelkoSessStackAnswersRequestsEndToEnd) {
  Start(1, OnDetectServe);
  PortDev *d = PortDev_Create("mk0", nullptr, 0, 17, nullptr);
  ASSERT_EQ(PortBus_ProbeDevice(sys->bus, d), 0);
  ASSERT_EQ(PortDev_Open(d), 0);

  // The first request arrives in two reads: detection waits, then binds.
  Bytes r1 = maker::Request(0x0101, {1, 2, 3});
  peer.Push(Bytes(r1.begin(), r1.begin() + 5));
  peer.Push(Bytes(r1.begin() + 5, r1.end()));
  ASSERT_TRUE(WaitReplies(1));

  // Garbage and a corrupted request before the next one, which comes in three reads.
  Bytes r2 = maker::Request(0x0102, {4});
  Bytes bad = maker::Request(0x0666, {6});
  bad.back() ^= 0xFF;
  Bytes noisy = maker::Cat({{0x13, 0x55, 0x00}, bad, r2});
  peer.Push(Bytes(noisy.begin(), noisy.begin() + 6));
  peer.Push(Bytes(noisy.begin() + 6, noisy.end() - 4));
  peer.Push(Bytes(noisy.end() - 4, noisy.end()));
  ASSERT_TRUE(WaitReplies(2));

  // Two requests in one read.
  peer.Push(maker::Cat({maker::Request(0x0103, {}), maker::Request(0xFFFF, {9, 9})}));
  ASSERT_TRUE(WaitReplies(4));

  auto g = peer.Lock();
  std::vector<std::pair<uint16_t, Bytes>> got;
  for (const maker::Parsed &f : peer.frames) {
    EXPECT_FALSE(f.request);  // the answering side writes AA 55
    got.emplace_back(f.id, f.payload);
  }
  std::vector<std::pair<uint16_t, Bytes>> want = {
      {0x0101, {1, 2, 3, 0xEE}}, {0x0102, {4, 0xEE}}, {0x0103, {0xEE}}, {0xFFFF, {9, 9, 0xEE}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(peer.FramingErrors(), 0);
  EXPECT_EQ(owner.detected, 1);
  EXPECT_EQ(log.Count("I/COM_SYS: continue detect for port mk0 with data size 5."), 1);
  EXPECT_EQ(log.Count("I/COM_SYS: detect pelko stack bound on port mk0."), 1);
  EXPECT_EQ(d->stack.load()->id, STACK_PELKO_SESS);
  g.unlock();
  PortDev_Destroy(d);
}

PoolBufChain *OneByteChain() {
  static uint8_t b = 1;
  PoolBufChain *c = PoolBufChain_Create(1);
  c->bufs[0] = PoolBuf_New(&b, 1);
  return c;
}

// Mode 0: the socket asks (55 AA), the VCI answers (AA 55). There is no connect exchange:
// the socket is connected once its port is open.
TEST_F(LinkTest, PelkoSessSocketReceivesTheAnswersAndTellsItsOwnerOnClose) {
  Start(0, nullptr);
  Xsock *s = Xsock_RegisterDevice(sys, XSOCK_MODE_PELKO_SESS, DRV_TYPE_MISC, "mk0", OnClose, OnEvent);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->stack->id, STACK_PELKO_SESS);
  EXPECT_EQ(Xsock_Connect(s, 0), 0);
  EXPECT_EQ(Xsock_GetState(s), XSOCK_CONNECTED);
  ASSERT_TRUE(owner.Wait([&] { return owner.events.size() == 1; }));
  EXPECT_EQ(owner.events[0], 0);
  EXPECT_EQ(PelkoFrame_HeadMode(s->stack->framing.load()), PELKO_MODE_REQUESTER);
  ASSERT_EQ(Xsock_SetRecvCallback(s, OnRecv), 0);

  // A request's head is not what the asking side reads.
  peer.Push(maker::Request(5, {0xBA, 0xD0}));
  peer.Push(maker::Response(6, {0xA, 0xB}));
  ASSERT_TRUE(owner.Wait([&] { return owner.recv.size() >= 2; }));
  EXPECT_EQ(owner.recv, (Bytes{0xA, 0xB}));

  PoolBufChain *c = OneByteChain();
  EXPECT_EQ(Xsock_Send(s, c), XSOCK_NOT_SENT);  // this mode sends nothing
  PoolBufChain_Release(c);
  EXPECT_EQ(Xsock_RegisterDevice(sys, XSOCK_MODE_ICAP_KM4410T, DRV_TYPE_MISC, "mk0", OnClose, OnEvent), nullptr);
  EXPECT_EQ(log.Count("W/SOCK: build stack failed."), 1);

  Xsock_Free(s, 6);
  EXPECT_EQ(owner.closes, std::vector<int>{6});
  EXPECT_EQ(log.Count("pelko sess remove pair node 10000."), 1);
  EXPECT_EQ(log.Count("I/SOCK: pelko sess pair node 10000 closed."), 1);
  auto g = peer.Lock();
  EXPECT_TRUE(peer.raw.empty());
}

// A responder's head whose length claims 8,183 bytes that never come, with a whole answer
// behind it: once the port has been quiet for the gap the claim is given up and the answer
// read.
TEST_F(LinkTest, AClaimThatIsNeverCompletedIsGivenUpAfterTheGap) {
  Start(0, nullptr);
  Xsock *s = Xsock_RegisterDevice(sys, XSOCK_MODE_PELKO_SESS, DRV_TYPE_MISC, "mk0", OnClose, OnEvent);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Xsock_Connect(s, 0), 0);
  ASSERT_EQ(Xsock_SetRecvCallback(s, OnRecv), 0);
  peer.Push(maker::Cat({{0xAA, 0x55, 0, 9, 0x1F, 0xF7, 0xE0, 0x08}, maker::Response(6, {0xA, 0xB})}));
  ASSERT_TRUE(owner.Wait([&] { return owner.recv.size() >= 2; }));
  EXPECT_EQ(owner.recv, (Bytes{0xA, 0xB}));
  Xsock_Free(s, 6);
}

TEST_F(LinkTest, PelkoSessSocketOnALostPortFailsOnceAndFreesCleanly) {
  Start(0, nullptr);
  Xsock *s = Xsock_RegisterDevice(sys, XSOCK_MODE_PELKO_SESS, DRV_TYPE_MISC, "mk0", OnClose, OnEvent);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(Xsock_Connect(s, 0), 0);
  ASSERT_EQ(PortBus_RemoveDevice(sys->bus, Device()), 0);
  EXPECT_EQ(Xsock_GetState(s), XSOCK_FAILED);
  EXPECT_EQ(owner.closes, std::vector<int>{XSOCK_REASON_LINK_LOST});
  Xsock_Free(s, 5);
  EXPECT_EQ(owner.closes.size(), 1u);

  // A port that cannot be opened: the connect fails and the node goes again.
  Xsock *t = Xsock_RegisterDevice(sys, XSOCK_MODE_PELKO_SESS, DRV_TYPE_MISC, "nobody", OnClose, OnEvent);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Xsock_Connect(t, 0), -2);
  EXPECT_EQ(Xsock_GetState(t), XSOCK_FAILED);
  EXPECT_EQ(PelkoSess_FindPairNode(t->stack->session.load()), nullptr);
  EXPECT_EQ(owner.closes, (std::vector<int>{XSOCK_REASON_LINK_LOST, 1}));
  EXPECT_EQ(Xsock_Connect(t, 0), -3);
  Xsock_Free(t, 5);
  EXPECT_EQ(owner.closes.size(), 2u);
}

// Mode 2: bytes pass unchanged; the socket is connected as soon as the port is open.
TEST_F(LinkTest, RawSocketCarriesBytesUnchanged) {
  Start(0, nullptr);
  Xsock *s = Xsock_RegisterDevice(sys, XSOCK_MODE_RAW, DRV_TYPE_MISC, "mk0", OnClose, OnEvent);
  ASSERT_NE(s, nullptr);
  StkEntry *e = s->stack;
  EXPECT_EQ(e->id, STACK_RAW);
  EXPECT_EQ(Xsock_Connect(s, 0), 0);
  EXPECT_EQ(Xsock_GetState(s), XSOCK_CONNECTED);
  EXPECT_EQ(owner.events, std::vector<int>{0});
  ASSERT_EQ(Xsock_SetRecvCallback(s, OnRecv), 0);

  Bytes a = {0x80, 0x00, 0x08, 0x55, 0xAA};
  Bytes b = {0x00, 0xFF};
  peer.Push(a);
  peer.Push(b);
  ASSERT_TRUE(owner.Wait([&] { return owner.recv.size() >= a.size() + b.size(); }));
  EXPECT_EQ(owner.recv, maker::Cat({a, b}));

  PoolBufChain *c = OneByteChain();
  EXPECT_EQ(Xsock_Send(s, c), XSOCK_NOT_SENT);
  PoolBufChain_Release(c);
  ProtoLayer *raw = e->framing.load();
  EXPECT_EQ(raw->send(raw, a.data(), static_cast<int>(a.size())), static_cast<int>(a.size()));
  {
    auto g = peer.Lock();
    EXPECT_EQ(peer.raw, a);
  }

  // Freeing tells the owner and hands the stack back: the port takes a new socket of any mode.
  Xsock_Free(s, 6);
  EXPECT_EQ(owner.closes, std::vector<int>{6});
  EXPECT_EQ(Device()->stack.load(), nullptr);
  Xsock *again = Xsock_RegisterDevice(sys, XSOCK_MODE_RAW, DRV_TYPE_MISC, "mk0", OnClose, OnEvent);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->stack, e);  // the entry waited for reuse
  EXPECT_EQ(Xsock_Connect(again, 0), 0);
  ASSERT_EQ(Xsock_SetRecvCallback(again, OnRecv), 0);
  {
    std::lock_guard<std::mutex> g(owner.m);
    owner.recv.clear();
  }
  peer.Push(b);
  ASSERT_TRUE(owner.Wait([&] { return owner.recv.size() >= b.size(); }));
  EXPECT_EQ(owner.recv, b);
  Xsock_Free(again, 5);

  // A port that cannot be opened.
  Xsock *t = Xsock_RegisterDevice(sys, XSOCK_MODE_RAW, DRV_TYPE_MISC, "nobody", OnClose, OnEvent);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Xsock_Connect(t, 0), -2);
  EXPECT_EQ(Xsock_GetState(t), XSOCK_FAILED);
  Xsock_Free(t, 5);
}

}  // namespace
