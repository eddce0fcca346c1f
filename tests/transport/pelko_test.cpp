// Maker framing, PELKO-SESS and RAW layers on a port whose writes are captured. Frames are
// built and checked with the peer's own encoder and decoder (maker_peer.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "maker_peer.h"
#include "gap_case.h"
#include "support/log_capture.h"
#include "transport/stack/pelkoframe.h"
#include "transport/stack/pelkosess.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/stack/raw.h"
#include "transport/stack/stkbldr.h"
#include "transport/stack/stkreg.h"

namespace {

using maker::Bytes;

// The port: every write lands in g_wire; g_writeResult (when not -1) replaces the count.
Bytes g_wire;
int g_writeResult = -1;

int WireWrite(PortDev *, const uint8_t *b, int n) {
  if (g_writeResult != -1) return g_writeResult;
  g_wire.insert(g_wire.end(), b, b + n);
  return n;
}
int Zero(PortDev *) { return 0; }
void Nop(PortDev *) {}
int Match(PortDev *, int) { return 0; }
int Info(PortDev *, int, void *) { return 0; }
int NoWriteBuf(PortDev *, PoolBufChain *) { return 0; }
int NoRead(PortDev *, uint8_t *, int) { return 0; }

// What an upper layer hears.
std::vector<Bytes> g_up;
int UpRecv(ProtoLayer *, const uint8_t *b, int n) {
  g_up.emplace_back(b, b + n);
  return n;
}

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wire.clear();
    g_up.clear();
    g_writeResult = -1;
    drv.type = 16;
    drv.ops = DrvOps{Zero, Nop, Nop, Zero, Zero, Match, Zero, Info, Zero, WireWrite, NoWriteBuf, NoRead};
    drv.bus = nullptr;
    dev = PortDev_Create("wire", nullptr, 0, 16, nullptr);
    dev->drv = &drv;
    dev->state = PORTDEV_OPEN;
    reg = StkReg_Create();
  }
  void TearDown() override {
    if (frame) frame->upper = sess;  // the entry takes its own layers down
    StkReg_Destroy(reg);
    PortDev_Destroy(dev);
  }
  // The maker-framing stack on the port, its reader feeding UpRecv.
  ProtoLayer *Framing(int mode = PELKO_MODE_UNKNOWN) {
    StkEntry *e = StkBldr_BuildPelkoSess(reg, dev, STACK_OWNER_SOCKET);
    frame = e->framing.load();
    sess = e->session.load();
    up.recv = UpRecv;
    frame->upper = &up;
    if (mode != PELKO_MODE_UNKNOWN) {
      EXPECT_EQ(frame->option(frame, PELKO_OPT_HEAD_MODE, &mode), 0);
    }
    return frame;
  }
  void Feed(const Bytes &b) { PelkoFrame_Parse(frame, b.data(), static_cast<int>(b.size())); }

  DrvType drv{};
  PortDev *dev = nullptr;
  StkReg *reg = nullptr;
  ProtoLayer *frame = nullptr, *sess = nullptr;
  ProtoLayer up{};
  LogCapture log;
};

TEST_F(LayerTest, WriterBuildsFramesByTheTable) {
  ProtoLayer *f = Framing();
  // Mode not known yet: a responder's head and id 0. L = 0 is 9 bytes.
  EXPECT_EQ(PelkoFrame_Send(f, nullptr, 0), 0);
  EXPECT_EQ(g_wire, (Bytes{0xAA, 0x55, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x55 ^ 0xAA ^ 0xFF ^ 0xFF}));
  EXPECT_EQ(g_wire, maker::Response(0, {}));

  int mode = PELKO_MODE_REQUESTER;
  ASSERT_EQ(f->option(f, PELKO_OPT_HEAD_MODE, &mode), 0);
  g_wire.clear();
  Bytes p = {1, 2, 3};
  EXPECT_EQ(f->send(f, p.data(), 3), 3);
  EXPECT_EQ(f->send(f, p.data(), 3), 3);
  EXPECT_EQ(g_wire, maker::Cat({maker::Request(1, p), maker::Request(2, p)}));

  // The largest frame is 8,192 bytes; one byte more is refused and nothing is written.
  g_wire.clear();
  Bytes big(PELKO_PAYLOAD_MAX);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 13);
  EXPECT_EQ(PelkoFrame_Send(f, big.data(), 8183), 8183);
  EXPECT_EQ(g_wire.size(), 8192u);
  EXPECT_EQ(g_wire, maker::Request(3, big));
  g_wire.clear();
  Bytes over(8184);
  EXPECT_EQ(PelkoFrame_Send(f, over.data(), 8184), -1);
  EXPECT_EQ(PelkoFrame_Send(f, p.data(), -1), -1);
  EXPECT_TRUE(g_wire.empty());

  // A refused write is the write's result; a closed port writes nothing.
  g_writeResult = -7;
  EXPECT_EQ(PelkoFrame_Send(f, p.data(), 3), -7);
  g_writeResult = -1;
  dev->state = PORTDEV_CLOSED;
  EXPECT_EQ(PelkoFrame_Send(f, p.data(), 3), 0);
  EXPECT_TRUE(g_wire.empty());
}

TEST_F(LayerTest, RequesterIdsRunFrom1To65535ThenStartAgainAt1) {
  ProtoLayer *f = Framing(PELKO_MODE_REQUESTER);
  for (int i = 1; i <= 65535; i++) {
    g_wire.clear();
    ASSERT_EQ(PelkoFrame_Send(f, nullptr, 0), 0);
  }
  EXPECT_EQ(g_wire, maker::Request(65535, {}));
  g_wire.clear();
  PelkoFrame_Send(f, nullptr, 0);
  EXPECT_EQ(g_wire, maker::Request(1, {}));
}

TEST_F(LayerTest, FirstFrameReadFixesTheSideAndTheResponderRepeatsTheId) {
  ProtoLayer *f = Framing();
  EXPECT_EQ(PelkoFrame_HeadMode(f), PELKO_MODE_UNKNOWN);
  Bytes req = maker::Request(0x1234, {9, 8});
  Feed(req);
  ASSERT_EQ(g_up, (std::vector<Bytes>{{9, 8}}));
  EXPECT_EQ(PelkoFrame_HeadMode(f), PELKO_MODE_RESPONDER);
  Bytes reply = {7};
  EXPECT_EQ(f->send(f, reply.data(), 1), 1);
  EXPECT_EQ(g_wire, maker::Response(0x1234, reply));
  // The input is logged bare, one line of hex.
  std::string hex = "pelko original data:";
  char t[3];
  for (uint8_t b : req) {
    snprintf(t, sizeof t, "%02x", b);
    hex += t;
  }
  EXPECT_EQ(log.Count(hex + "\n"), 1);
  for (const std::string &l : log.Lines())
    if (l.find("pelko original data:") != std::string::npos) {
      EXPECT_EQ(l, hex + "\n");
    }

  // Read by a requester, the responder's head fixes the other side.
  g_up.clear();
  PortDev *d2 = PortDev_Create("wire2", nullptr, 0, 16, nullptr);
  StkEntry *e2 = StkBldr_BuildPelkoSess(reg, d2, STACK_OWNER_SOCKET);
  ProtoLayer *f2 = e2->framing.load();
  ProtoLayer *s2 = f2->upper;
  f2->upper = &up;
  Bytes rsp = maker::Response(3, {1});
  PelkoFrame_Parse(f2, rsp.data(), static_cast<int>(rsp.size()));
  EXPECT_EQ(PelkoFrame_HeadMode(f2), PELKO_MODE_REQUESTER);
  EXPECT_EQ(g_up.size(), 1u);
  f2->upper = s2;
  StkReg_Detach(e2);
  PortDev_Destroy(d2);
}

struct ReadCase {
  const char *name;
  int mode;
  std::vector<Bytes> reads;
  std::vector<Bytes> want;
  int errors;  // "recv an error pelko package." lines (-1: not counted)
};

Bytes Corrupt(Bytes f, size_t at) {
  f[at] ^= 0x01;
  return f;
}

Bytes EveryByte(const Bytes &b, std::vector<Bytes> &out) {
  for (uint8_t x : b) out.push_back(Bytes{x});
  return b;
}

TEST_F(LayerTest, ReaderDeliversGoodFramesAndResynchronises) {
  Bytes a = maker::Request(1, {0xA1});
  Bytes b = maker::Request(2, {0xB1, 0xB2});
  Bytes empty = maker::Request(3, {});
  Bytes big(8183, 0x5A);
  Bytes bigFrame = maker::Request(4, big);
  Bytes claim = {0x55, 0xAA, 0, 9, 0x1F, 0xF7, 0xE0, 0x08};  // L = 8183, then junk only
  Bytes junk(8200, 0x00);
  Bytes oversized = {0x55, 0xAA, 0, 1, 0x1F, 0xF8, 0xE0, 0x07};  // L = 8184, complement right
  Bytes falseHeads;
  for (int i = 0; i < 4100; i++) falseHeads.insert(falseHeads.end(), {0x55, 0xAA});
  std::vector<Bytes> split;
  EveryByte(maker::Cat({a, b}), split);

  std::vector<ReadCase> cases = {
      {"empty payload", 0, {empty}, {{}}, 0},
      {"two frames in one read", 0, {maker::Cat({a, b})}, {{0xA1}, {0xB1, 0xB2}}, 0},
      {"one byte per read", 0, split, {{0xA1}, {0xB1, 0xB2}}, 0},
      {"frame split after its head", 0, {Bytes(a.begin(), a.begin() + 8), Bytes(a.begin() + 8, a.end())}, {{0xA1}}, 0},
      {"garbage in front", 0, {maker::Cat({{0x00, 0x55, 0x13, 0xAA, 0x12}, a})}, {{0xA1}}, 0},
      {"bad complement, good frame behind", 0, {maker::Cat({Corrupt(a, 7), b})}, {{0xB1, 0xB2}}, 1},
      {"bad checksum, good frame behind", 0, {maker::Cat({Corrupt(a, 8), b})}, {{0xB1, 0xB2}}, 1},
      {"oversized length refused", 0, {maker::Cat({oversized, a})}, {{0xA1}}, 1},
      {"largest frame over three reads", 0,
       {Bytes(bigFrame.begin(), bigFrame.begin() + 4096), Bytes(bigFrame.begin() + 4096, bigFrame.end() - 1),
        maker::Cat({Bytes(bigFrame.end() - 1, bigFrame.end()), a})},
       {big, {0xA1}}, 0},
      {"false head over more than a buffer of junk", 0, {claim, junk, a}, {{0xA1}}, 1},
      {"more than a buffer of false heads", 0, {falseHeads, a}, {{0xA1}}, -1},
      {"responder ignores a responder's frame", PELKO_MODE_RESPONDER, {maker::Response(5, {0xC1}), a}, {{0xA1}}, 0},
      {"requester reads the responder's head", PELKO_MODE_REQUESTER, {a, maker::Response(5, {0xC1})}, {{0xC1}}, 0},
  };
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLog;
    TearDown();
    SetUp();
    Framing(c.mode);
    for (const Bytes &r : c.reads) Feed(r);
    EXPECT_EQ(g_up, c.want);
    if (c.errors >= 0) {
      EXPECT_EQ(caseLog.Count("recv an error pelko package."), c.errors);
    }
  }
}

// A head whose length claims 8,183 bytes that never come: once the link has been quiet for
// the gap the claim is given up like a bad frame. Frames that came behind it within the gap
// are found at the tick; bytes that come after the gap are read at once.
TEST_F(LayerTest, IncompleteFrameIsGivenUpAfterTheGap) {
  const Bytes claim = {0x55, 0xAA, 0, 9, 0x1F, 0xF7, 0xE0, 0x08};
  Bytes a = maker::Request(1, {0xA1});
  Bytes b = maker::Request(2, {0xB1});
  Framing();
  ProtoLayer *late = PelkoFrame_Create();
  ASSERT_EQ(PelkoFrame_Init(late), 0);
  late->upper = &up;

  Feed(maker::Cat({claim, a}));
  PelkoFrame_Parse(late, claim.data(), static_cast<int>(claim.size()));
  frame->event(frame, PROTO_EVENT_TICK);
  EXPECT_TRUE(g_up.empty());  // within the gap the reader still waits

  std::this_thread::sleep_for(std::chrono::milliseconds(PELKO_GAP_MS + 50));
  frame->event(frame, PROTO_EVENT_TICK);
  EXPECT_EQ(g_up, (std::vector<Bytes>{{0xA1}}));
  g_up.clear();
  Feed(b);
  EXPECT_EQ(g_up, (std::vector<Bytes>{{0xB1}}));

  // No tick came: the next bytes find the old claim stale.
  g_up.clear();
  PelkoFrame_Parse(late, b.data(), static_cast<int>(b.size()));
  EXPECT_EQ(g_up, (std::vector<Bytes>{{0xB1}}));
  PelkoFrame_Deinit(late);
  delete late;
}

// A frame cut in two: its rest coming within the gap (a tick meanwhile changes nothing) is
// joined to it; coming after the gap, it finds the claim given up and is dropped. A machine
// too slow to make the short pause short enough to tell is skipped.
TEST_F(LayerTest, ARestWithinTheGapIsJoinedAndOneAfterItIsDropped) {
  Framing();
  const Bytes f = maker::Request(1, {0x11, 0x22, 0x33, 0x44, 0x55});
  const Bytes head(f.begin(), f.begin() + 10), rest(f.begin() + 10, f.end());
  const Bytes next = maker::Request(2, {0x66});
  for (const gapcase::Pause &c : gapcase::Pauses(PELKO_GAP_MS)) {
    SCOPED_TRACE(c.ms);
    g_up.clear();
    auto feed = [&](const Bytes &b) { Feed(b); };
    auto tick = [&] { frame->event(frame, PROTO_EVENT_TICK); };
    if (!gapcase::FeedAcross(c, PELKO_GAP_MS, feed, tick, head, rest))
      GTEST_SKIP() << "the pause took too long to tell";
    Feed(next);
    const Bytes whole{0x11, 0x22, 0x33, 0x44, 0x55};
    if (c.within) EXPECT_EQ(g_up, (std::vector<Bytes>{whole, {0x66}}));
    else EXPECT_EQ(std::count(g_up.begin(), g_up.end(), whole), 0);  // (the rest is a bad head)
  }
}

TEST_F(LayerTest, ReaderLogsWhatItDoes) {
  Framing();
  Bytes a = maker::Request(1, {1});
  Feed(maker::Cat({a, a}));
  EXPECT_EQ(log.Count("pelko parse: there are more than one pack in buf.\n"), 1);
  Feed(Bytes(a.begin(), a.end() - 1));
  EXPECT_EQ(log.Count("pelko parse data not enough,continue recv...\n"), 1);
  Feed({a.back()});
  Feed({0x55, 0xAA, 0, 1, 0x1F, 0xF8, 0xE0, 0x07});
  EXPECT_EQ(log.Count("pelko attack,pack size 8193 larger than 8192.\n"), 1);
  // The reader's lines are bare: no level, no tag.
  std::vector<std::string> lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "recv an error pelko package.\n"), lines.end());
  EXPECT_EQ(g_up.size(), 3u);
}

TEST(PelkoFrame, ProbeAndOption) {
  Bytes ok = {0x55, 0xAA, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF};
  struct {
    Bytes b;
    int want;
  } probes[] = {
      {{}, 2},
      {{0x55, 0xAA, 0, 1, 0, 0, 0xFF}, 2},
      {ok, 0},
      {{0xAA, 0x55, 0, 1, 0, 0, 0xFF, 0xFF}, 1},          // a responder's frame
      {{0x55, 0xAA, 0, 1, 0, 0, 0xFF, 0xFE}, 1},          // complement wrong
      {{0x55, 0xAA, 0, 1, 0x1F, 0xF7, 0xE0, 0x08}, 0},    // L = 8183
      {{0x55, 0xAA, 0, 1, 0x1F, 0xF8, 0xE0, 0x07}, 1},    // L = 8184
      {{0x80, 0x00, 0x08, 0x01, 0, 0, 0x45, 0x00}, 1},
  };
  for (const auto &p : probes) EXPECT_EQ(PelkoFrame_Probe(p.b.data(), static_cast<int>(p.b.size())), p.want);

  ProtoLayer *f = PelkoFrame_Create();
  int two = 2, bad = 3;
  EXPECT_EQ(PelkoFrame_SetOption(f, 1, &two), 1);  // no state yet
  ASSERT_EQ(f->init(f), 0);
  EXPECT_EQ(PelkoFrame_SetOption(f, 1, &two), 0);
  EXPECT_EQ(PelkoFrame_HeadMode(f), 2);
  EXPECT_EQ(PelkoFrame_SetOption(f, 2, &two), 1);
  EXPECT_EQ(PelkoFrame_SetOption(f, 1, &bad), 1);
  EXPECT_EQ(PelkoFrame_SetOption(f, 1, nullptr), 1);
  EXPECT_EQ(PelkoFrame_HeadMode(f), 2);
  LogCapture log;
  f->deinit(f);
  EXPECT_EQ(log.Count("I/PELKO: pelko protocol deinit."), 1);
  delete f;
}

// PELKO-SESS: every payload goes to pair node 10000, built on first data.
struct SessEvents {
  std::vector<std::string> calls;
  std::vector<Bytes> data;
} g_sess;

void SessRecv(SessNode *n, const uint8_t *b, int len) {
  g_sess.calls.push_back("recv " + std::to_string(n->id));
  g_sess.data.emplace_back(b, b + len);
}
void SessClose(SessNode *n, int reason) {
  g_sess.calls.push_back("close " + std::to_string(n->id) + " " + std::to_string(reason));
}
void SessConnect(SessNode *n, int result) {
  g_sess.calls.push_back("connect " + std::to_string(n->id) + " " + std::to_string(result));
}
void SessDestroy(SessNode *n) {
  g_sess.calls.push_back("destroy " + std::to_string(n->id));
  delete static_cast<std::string *>(n->priv);
}

TEST(PelkoSess, PayloadsGoToPairNode10000BuiltOnFirstData) {
  g_sess = SessEvents();
  LogCapture log;
  ProtoLayer *s = PelkoSess_Create();
  EXPECT_EQ(s->type, 11);
  Bytes p = {1, 2};
  // No listen node: nothing can take the data.
  EXPECT_EQ(PelkoSess_Recv(s, p.data(), 2), 2);
  EXPECT_TRUE(g_sess.calls.empty());
  EXPECT_EQ(log.Count("pelko sess no pair node 10000 found,build it."), 1);

  SessNode *listen = PelkoSess_AddListenNode(s, SessRecv, SessClose, SessConnect);
  ASSERT_NE(listen, nullptr);
  EXPECT_EQ(listen->id, 1);
  EXPECT_EQ(listen->kind, SESSNODE_LISTEN);
  EXPECT_EQ(PelkoSess_AddListenNode(s, nullptr, nullptr, nullptr), listen);
  s->recv(s, p.data(), 2);
  s->recv(s, p.data(), 1);
  EXPECT_EQ(g_sess.calls, (std::vector<std::string>{"connect 10000 0", "recv 10000", "recv 10000"}));
  EXPECT_EQ(g_sess.data, (std::vector<Bytes>{{1, 2}, {1}}));
  EXPECT_EQ(log.Count("pelko sess add pair node:10000-10000,priv_data:"), 1);
  EXPECT_EQ(log.Count("pelko sess recv 2 bytes data."), 2);

  // The newest pair node is the one that receives.
  SessNode *own = PelkoSess_AddPairNode(listen, new std::string("mine"));
  own->destroyCb = SessDestroy;
  EXPECT_EQ(PelkoSess_FindPairNode(s), own);
  EXPECT_EQ(listen->pairCount, 2);

  // A pair node owns its private pointer: released by its destroy callback (no leak of
  // what it holds), else with free().
  g_sess.calls.clear();
  PelkoSess_RemovePairNode(own, 6);
  EXPECT_EQ(g_sess.calls, (std::vector<std::string>{"close 10000 6", "destroy 10000"}));
  EXPECT_EQ(log.Count("pelko sess remove pair node 10000."), 1);
  EXPECT_EQ(listen->pairCount, 1);
  PelkoSess_AddPairNode(listen, malloc(16));

  g_sess.calls.clear();
  s->deinit(s);
  EXPECT_EQ(g_sess.calls, (std::vector<std::string>{"close 10000 5", "close 10000 5"}));
  EXPECT_EQ(log.Count("pelko sess protocol deinit."), 1);
  EXPECT_EQ(log.Count("pelko sess remove listen node."), 1);
  EXPECT_EQ(log.Count("listen node no priv data."), 1);
  delete s;
}

TEST_F(LayerTest, RawPassesBytesThroughBothWays) {
  StkEntry *e = StkBldr_BuildRaw(reg, dev, STACK_OWNER_SOCKET);
  ProtoLayer *raw = e->framing.load();
  Bytes b = {0x55, 0xAA, 0x80, 0x00, 0xFF};
  EXPECT_EQ(raw->recv(raw, b.data(), 5), 5);  // no callback: dropped
  static Bytes got;
  static void *ctx;
  got.clear();
  ASSERT_EQ(Raw_SetRecvCallback(
                raw,
                [](ProtoLayer *l, const uint8_t *p, int n) {
                  got.insert(got.end(), p, p + n);
                  ctx = Raw_RecvContext(l);
                },
                &got),
            0);
  EXPECT_EQ(raw->recv(raw, b.data(), 5), 5);
  EXPECT_EQ(got, b);
  EXPECT_EQ(ctx, &got);

  EXPECT_EQ(raw->send(raw, b.data(), 5), 5);
  EXPECT_EQ(g_wire, b);
  g_writeResult = 0;
  EXPECT_EQ(raw->send(raw, b.data(), 5), 0);
  g_writeResult = -1;
  StkReg_Detach(e);
  EXPECT_EQ(raw->send(raw, b.data(), 5), RAW_NOT_SENT);  // no port
  EXPECT_EQ(g_wire, b);
}

}  // namespace
