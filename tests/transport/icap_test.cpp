// ICAP framing: packets, the session handshake, stream resynchronisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "icap_peer.h"
#include "gap_case.h"
#include "support/log_capture.h"
#include "transport/stack/icap.h"
#include "transport/stack/stkreg.h"
#include "transport/base/threadrole.h"
#include "wire_fixture.h"

namespace {

using peer::Bytes;
using peer::Frame;

// Stands in for the session layer: records what the framing hands up.
std::vector<Bytes> g_up;
int g_broken = 0;
int CaptureRecv(ProtoLayer *, const uint8_t *b, int n) {
  g_up.emplace_back(b, b + n);
  return n;
}
void CaptureEvent(ProtoLayer *, int code) { g_broken += code == PROTO_EVENT_STREAM_BROKEN; }

// The session callback and its log line follow the wake-up of the connecting thread.
bool WaitLog(const LogCapture &log, const char *text) {
  for (int i = 0; i < 500; i++) {
    if (log.Count(text) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class IcapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_up.clear();
    g_broken = 0;
    capture.recv = CaptureRecv;
    capture.event = CaptureEvent;
    s.icap->upper = &capture;
  }
  void TearDown() override { s.icap->upper = s.km; }
  void Feed(const Bytes &b) { Icap_Parse(s.icap, b.data(), static_cast<int>(b.size())); }

  LogCapture log;
  peer::IcapPeer vci;  // outlives the stack's feeder thread
  wire::Stack s;
  ProtoLayer capture{};
};

TEST(IcapPack, TypeBytesAndProbe) {
  for (int c = 1; c <= 10; c++) EXPECT_EQ(Icap_TypeByte(0, c), c);
  for (int c = 1; c <= 5; c++) EXPECT_EQ(Icap_TypeByte(1, c), 0x40 | c);
  EXPECT_EQ(Icap_TypeByte(1, 63), 0x7F);
  EXPECT_EQ(Icap_TypeByte(0, 11), 0);
  EXPECT_EQ(Icap_TypeByte(1, 6), 0);
  EXPECT_EQ(Icap_TypeByte(2, 1), 0);

  const uint8_t head[] = {0x80, 0x00, 0x08};
  const uint8_t other[] = {0x55, 0xAA, 0x00};
  EXPECT_EQ(Icap_Probe(head, 2), 2);
  EXPECT_EQ(Icap_Probe(head, 3), 0);
  EXPECT_EQ(Icap_Probe(other, 3), 1);
}

TEST(IcapPack, DecodeCodes) {
  Bytes good = Frame(0x45, {1, 2, 3}, 0x31);
  IcapPack pk;
  ASSERT_EQ(IcapPack_Decode(good.data(), 0, static_cast<int>(good.size()), &pk), ICAP_DECODE_OK);
  EXPECT_EQ(pk.len, 3);
  EXPECT_EQ(pk.sessSeq, 0x31);
  EXPECT_EQ(pk.type, 0x45);
  EXPECT_EQ(IcapPack_Decode(good.data(), 1, 10, &pk), ICAP_DECODE_NO_HEAD);
  EXPECT_EQ(IcapPack_Decode(good.data(), 0, 7, &pk), ICAP_DECODE_SHORT);
  EXPECT_EQ(IcapPack_Decode(good.data(), 0, 10, &pk), ICAP_DECODE_SHORT);
  Bytes bad = good;
  bad.back() ^= 1;
  EXPECT_EQ(IcapPack_Decode(bad.data(), 0, static_cast<int>(bad.size()), &pk), ICAP_DECODE_BAD_XOR);
  const uint8_t shortT[] = {0x80, 0x00, 0x05, 0x01, 0, 0, 0, 0};
  const uint8_t badVersion[] = {0x80, 0x00, 0x08, 0x02, 0, 0, 0x45, 0xCF};
  EXPECT_EQ(IcapPack_Decode(shortT, 0, 8, &pk), ICAP_DECODE_NOT_A_HEAD);
  EXPECT_EQ(IcapPack_Decode(badVersion, 0, 8, &pk), ICAP_DECODE_NOT_A_HEAD);

  // The length field at its bounds, each packet with a right checksum: a total one short of
  // the packet's own overhead is no packet (its payload would be -1 bytes long), the overhead
  // alone is an empty payload; a packet one byte short of its total waits for more.
  auto packet = [](int total, int size) {
    Bytes b(static_cast<size_t>(size), 0);
    b[0] = 0x80, b[1] = static_cast<uint8_t>(total >> 8), b[2] = static_cast<uint8_t>(total), b[3] = 1;
    for (int i = 7; i < size; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    if (total >= 1 && total <= size) {
      uint8_t x = 0;
      for (int i = 0; i < total - 1; i++) x ^= b[static_cast<size_t>(i)];
      b[static_cast<size_t>(total - 1)] = x;
    }
    return b;
  };
  const struct {
    int total, avail, result, len;
  } edges[] = {
      {ICAP_OVERHEAD - 1, ICAP_OVERHEAD - 1, ICAP_DECODE_NOT_A_HEAD, 0},
      {ICAP_OVERHEAD - 1, ICAP_OVERHEAD + 4, ICAP_DECODE_NOT_A_HEAD, 0},
      {ICAP_OVERHEAD, ICAP_OVERHEAD, ICAP_DECODE_OK, 0},
      {ICAP_OVERHEAD + 1, ICAP_OVERHEAD + 1, ICAP_DECODE_OK, 1},
      {ICAP_OVERHEAD + 1, ICAP_OVERHEAD, ICAP_DECODE_SHORT, 0},
      {ICAP_OVERHEAD + 1, ICAP_OVERHEAD + 2, ICAP_DECODE_OK, 1},
      {0xFFFF, 0xFFFF, ICAP_DECODE_OK, 0xFFFF - ICAP_OVERHEAD},
      {0xFFFF, 0xFFFE, ICAP_DECODE_SHORT, 0},
  };
  for (const auto &e : edges) {
    SCOPED_TRACE("total " + std::to_string(e.total) + ", " + std::to_string(e.avail) + " bytes");
    // A heap copy of exactly the bytes at hand: a read past them is caught.
    Bytes b = packet(e.total, e.avail);
    IcapPack got{};
    ASSERT_EQ(IcapPack_Decode(b.data(), 0, e.avail, &got), e.result);
    if (e.result == ICAP_DECODE_OK) {
      EXPECT_EQ(got.len, e.len);
      EXPECT_EQ(got.payload, b.data() + ICAP_HEAD_LEN);
    }
  }

  // The writer and the peer's own framer agree byte for byte.
  uint8_t out[16];
  IcapPack enc{1, 0, 0x31, 0x45, good.data() + 7, 3};
  ASSERT_EQ(IcapPack_Encode(&enc, out, sizeof out), static_cast<int>(good.size()));
  EXPECT_EQ(Bytes(out, out + good.size()), good);
}

// The client's side of the handshake, byte by byte, against the peer answering through a
// thread that plays the port loop.
TEST_F(IcapTest, HandshakeTrace) {
  s.icap->upper = s.km;
  vci.sessionNumber = 5;
  s.ConnectPeer(&vci);
  s.StartFeeder(&vci);
  ASSERT_EQ(Icap_Connect(s.icap, 5000), 0);
  EXPECT_EQ(Icap_SessionState(s.icap), ICAP_SESS_ESTABLISHED);
  EXPECT_EQ(Icap_SessionNumber(s.icap), 5);
  ASSERT_TRUE(vci.WaitFor([&] { return vci.ends == 1; }));
  s.StopFeeder();

  int errors = -1;
  auto sent = s.Packets(&errors);
  EXPECT_EQ(errors, 0);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].type, 0x01);
  EXPECT_EQ(sent[0].payload, peer::ConsultRequest());
  EXPECT_EQ(sent[0].b5, 0x01);  // no session yet, first sequence number
  EXPECT_EQ(sent[0].b4, 0x00);
  EXPECT_EQ(sent[1].type, 0x03);
  EXPECT_EQ(sent[1].payload, Bytes{0x30});
  EXPECT_EQ(sent[1].b5, 0x02);
  EXPECT_EQ(sent[2].type, 0x07);
  EXPECT_TRUE(sent[2].payload.empty());
  EXPECT_EQ(sent[2].b5, 0x53);  // the VCI's session number, our next sequence nibble
  EXPECT_TRUE(WaitLog(log, "I/ICAP: client icap session estublished ok,sess 5."));
  EXPECT_TRUE(WaitLog(log, "I/STK_BLDR: an icap session opened."));

  // Established: a second connect answers at once without a packet.
  s.ClearWire();
  EXPECT_EQ(Icap_Connect(s.icap, 5000), 0);
  EXPECT_TRUE(s.Packets().empty());
}

// The whole answer arrives while the request is still being written, before the caller
// gets to wait: the session is up and the connect must say so.
TEST_F(IcapTest, AnswerBeforeTheWaitIsNotLost) {
  s.icap->upper = s.km;
  bool inRequest = false;
  s.wire.onWrite = [&](const uint8_t *b, size_t n) {
    vci.FromDriver(b, n);
    if (inRequest || b[6] != 0x01) return;
    inRequest = true;  // feed the replies from inside the consult request's write
    uint8_t buf[256];
    for (size_t got; (got = vci.ToDriver(buf, sizeof buf)) > 0;) Icap_Parse(s.icap, buf, static_cast<int>(got));
  };
  EXPECT_EQ(Icap_Connect(s.icap, 5000), 0);
  EXPECT_EQ(Icap_SessionState(s.icap), ICAP_SESS_ESTABLISHED);
}

TEST_F(IcapTest, RefusedSessionFailsWithMinusFour) {
  s.icap->upper = s.km;
  vci.refuseSession = true;
  s.ConnectPeer(&vci);
  s.StartFeeder(&vci);
  EXPECT_EQ(Icap_Connect(s.icap, 5000), -4);
  EXPECT_EQ(Icap_SessionState(s.icap), ICAP_SESS_NONE);
  EXPECT_TRUE(WaitLog(log, "I/ICAP: client icap session estublished failed."));
  EXPECT_TRUE(WaitLog(log, "I/STK_BLDR: an icap session open failed, code: -1."));
}

TEST_F(IcapTest, SilentPeerTimesOutAndNextConnectStartsOver) {
  s.icap->upper = s.km;
  vci.silentHandshake = true;
  s.ConnectPeer(&vci);
  s.StartFeeder(&vci);
  EXPECT_EQ(Icap_Connect(s.icap, 30), -3);
  EXPECT_EQ(log.Count("I/ICAP: connect timeout for 30."), 1);
  EXPECT_EQ(Icap_SessionState(s.icap), ICAP_SESS_NONE);

  {
    auto g = vci.Lock();  // the peer reads it under its lock
    vci.silentHandshake = false;
  }
  s.ClearWire();
  EXPECT_EQ(Icap_Connect(s.icap, 5000), 0);
  EXPECT_EQ(s.Packets()[0].type, 0x01);
}

TEST_F(IcapTest, WriteFailureAndLoopThreadAreRefused) {
  s.wire.writeResult = -1;
  EXPECT_EQ(Icap_Connect(s.icap, 100), -2);
  s.wire.writeResult = 0;

  // On the loop thread nobody could deliver the answer: refused at once, not waited out.
  std::thread([&] {
    ThreadRole_SetLoopThread(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Icap_Connect(s.icap, 5000), -3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }).join();
}

TEST_F(IcapTest, SendsNeedSessionAndRespectMaximum) {
  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(Icap_SendCtrl(s.icap, 5, data, 4), ICAP_NOT_SENT);
  EXPECT_EQ(log.Count("W/ICAP: no icap session yet,state 0,sess 0."), 1);

  s.Establish(3);
  EXPECT_EQ(Icap_SendCtrl(s.icap, 5, nullptr, 0), 0);
  auto sent = s.Packets();
  ASSERT_EQ(sent.size(), 1u);
  // An empty data packet: 80 00 08 01 00 3x 45 cs.
  Bytes raw;
  {
    std::lock_guard<std::mutex> g(s.wire.m);
    raw = s.wire.bytes;
  }
  ASSERT_EQ(raw.size(), 8u);
  EXPECT_EQ(raw[0], 0x80);
  EXPECT_EQ(raw[1], 0x00);
  EXPECT_EQ(raw[2], 0x08);
  EXPECT_EQ(raw[3], 0x01);
  EXPECT_EQ(raw[5] >> 4, 3);
  EXPECT_EQ(raw[6], 0x45);

  EXPECT_EQ(Icap_SendCtrl(s.icap, 5, data, 4), 4);
  uint16_t max = 11;
  ASSERT_EQ(Icap_SetOption(s.icap, 2, &max), 0);
  EXPECT_EQ(Icap_SendCtrl(s.icap, 5, data, 4), -1);
  EXPECT_EQ(Icap_SetOption(s.icap, 12, nullptr), 0);
  EXPECT_EQ(Icap_SetOption(s.icap, 7, &max), 1);

  // A failed write is not a sent packet.
  max = 0xFFFF;
  Icap_SetOption(s.icap, 2, &max);
  s.wire.writeResult = -1;
  EXPECT_EQ(Icap_SendCtrl(s.icap, 5, data, 4), ICAP_NOT_SENT);
}

TEST_F(IcapTest, SequenceRunsOneTo255ThenRestartsAtOne) {
  s.Establish();
  uint8_t b = 0;
  for (int i = 0; i < 256; i++) ASSERT_EQ(Icap_SendCtrl(s.icap, 5, &b, 1), 1);
  auto sent = s.Packets();
  ASSERT_EQ(sent.size(), 256u);
  // The handshake's result packet used the first number: data packets start at 2.
  EXPECT_EQ(sent[0].b5 & 15, 2);
  EXPECT_EQ(sent[253].b5 & 15, 255 & 15);
  EXPECT_EQ(sent[254].b5 & 15, 1);  // after 255 comes 1, not 0
  EXPECT_EQ(sent[255].b5 & 15, 2);
}

TEST_F(IcapTest, DataWithoutSessionIsDropped) {
  Feed(Frame(0x45, {9}));
  EXPECT_TRUE(g_up.empty());
  EXPECT_EQ(log.Count("I/ICAP: no icap session exists."), 1);
}

struct ResyncCase {
  const char *name;
  Bytes stream;
  std::vector<Bytes> delivered;
  const char *logLine;  // or null
};

TEST_F(IcapTest, ResynchronisesOnBrokenStreams) {
  Bytes a = Frame(0x45, {0xA1, 0xA2});
  Bytes b = Frame(0x45, {0xB1});
  Bytes badXor = Frame(0x45, {0xC1, 0xC2});
  badXor.back() ^= 0xFF;
  // A corrupted packet that carries a whole valid packet inside its payload.
  Bytes inner = Frame(0x45, {0xD1});
  Bytes outer = Frame(0x45, inner);
  outer.back() ^= 0xFF;
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<ResyncCase> cases = {
      {"garbage in front", cat({{0x11, 0x22, 0x33}, a}), {{0xA1, 0xA2}}, "icap buf has invalid data in front,flag at 3."},
      {"length below 8", cat({{0x80, 0x00, 0x03}, a}), {{0xA1, 0xA2}}, nullptr},
      {"length zero", cat({{0x80, 0x00, 0x00, 0x01}, a, b}), {{0xA1, 0xA2}, {0xB1}}, nullptr},
      {"version not 1", cat({{0x80, 0x00, 0x09, 0x02}, a}), {{0xA1, 0xA2}}, nullptr},
      {"xor mismatch", cat({badXor, b}), {{0xB1}}, "W/ICAP: crc error."},
      {"packet inside a corrupted one", cat({outer, b}), {{0xD1}, {0xB1}}, "W/ICAP: crc error."},
      {"no head at all", cat({{0x01, 0x02, 0x03, 0x04}}), {}, "W/ICAP: icap attack,no head flag found."},
  };
  for (const ResyncCase &c : cases) {
    SCOPED_TRACE(c.name);
    wire::Stack fresh;
    fresh.Establish();
    fresh.icap->upper = &capture;
    g_up.clear();
    log.Clear();
    Icap_Parse(fresh.icap, c.stream.data(), static_cast<int>(c.stream.size()));
    EXPECT_EQ(g_up, c.delivered);
    if (c.logLine) {
      EXPECT_GE(log.Count(c.logLine), 1);
    }
    // The stream is clean afterwards: the next packet goes through at once.
    g_up.clear();
    Icap_Parse(fresh.icap, b.data(), static_cast<int>(b.size()));
    EXPECT_EQ(g_up, (std::vector<Bytes>{{0xB1}}));
    fresh.icap->upper = fresh.km;
  }
}

TEST_F(IcapTest, StreamWithoutHeadTellsTheUpperLayer) {
  s.Establish();
  Feed({0x01, 0x02, 0x03});
  EXPECT_EQ(g_broken, 1);
}

// A stray head with a large length holds packets back only until that many bytes came:
// then its checksum fails and every packet behind it is still delivered.
TEST_F(IcapTest, StrayHeadWithLargeLengthDelaysButLosesNothing) {
  s.Establish();
  Bytes stream = {0x80, 0x00, 0x40, 0x01};
  std::vector<Bytes> want;
  for (uint8_t i = 0; i < 12; i++) {
    Bytes p = Frame(0x45, {i, i});
    stream.insert(stream.end(), p.begin(), p.end());
    want.push_back({i, i});
  }
  Feed(stream);
  EXPECT_EQ(g_up, want);
}

// A head that announces 0xFFFF bytes and then nothing more: once the link has been quiet
// for the gap, the head is given up as a corrupted packet would be. Packets that came
// behind it within the gap are found at the tick; bytes that come after the gap are read
// at once.
TEST_F(IcapTest, IncompletePacketIsGivenUpAfterTheGap) {
  const Bytes longHead = {0x80, 0xFF, 0xFF, 0x01, 0x00, 0x31, 0x45};
  Bytes a = Frame(0x45, {0xA1, 0xA2});
  Bytes b = Frame(0x45, {0xB1});
  Bytes c = Frame(0x45, {0xC1});
  wire::Stack early, late;
  early.Establish();
  late.Establish();
  early.icap->upper = &capture;
  late.icap->upper = &capture;

  Bytes stream = longHead;
  stream.insert(stream.end(), a.begin(), a.end());
  Icap_Parse(early.icap, stream.data(), static_cast<int>(stream.size()));
  Icap_Parse(late.icap, longHead.data(), static_cast<int>(longHead.size()));
  // Within the gap the parser still waits for the rest.
  early.icap->event(early.icap, PROTO_EVENT_TICK);
  EXPECT_TRUE(g_up.empty());

  std::this_thread::sleep_for(std::chrono::milliseconds(ICAP_GAP_MS + 50));
  early.icap->event(early.icap, PROTO_EVENT_TICK);
  EXPECT_EQ(g_up, (std::vector<Bytes>{{0xA1, 0xA2}}));
  g_up.clear();
  Icap_Parse(early.icap, b.data(), static_cast<int>(b.size()));
  EXPECT_EQ(g_up, (std::vector<Bytes>{{0xB1}}));

  // No tick came: the next bytes find the old head stale.
  g_up.clear();
  Icap_Parse(late.icap, c.data(), static_cast<int>(c.size()));
  EXPECT_EQ(g_up, (std::vector<Bytes>{{0xC1}}));
  early.icap->upper = early.km;
  late.icap->upper = late.km;
}

// A packet cut in two: its rest coming within the gap (a tick meanwhile changes nothing) is
// joined to it; coming after the gap, it finds the head given up and is dropped, and the
// next packet is read as usual. A machine too slow to make the short pause short enough to
// tell is skipped.
TEST_F(IcapTest, ARestWithinTheGapIsJoinedAndOneAfterItIsDropped) {
  s.Establish();
  const Bytes p = Frame(0x45, {0x11, 0x22, 0x33, 0x44, 0x55});
  ASSERT_EQ(std::count(p.begin() + 1, p.end(), 0x80), 0);  // the rest holds no head byte
  const Bytes head(p.begin(), p.begin() + 9), rest(p.begin() + 9, p.end());
  const Bytes next = Frame(0x45, {0x66});
  for (const gapcase::Pause &c : gapcase::Pauses(ICAP_GAP_MS)) {
    SCOPED_TRACE(c.ms);
    g_up.clear();
    auto feed = [&](const Bytes &b) { Feed(b); };
    auto tick = [&] { s.icap->event(s.icap, PROTO_EVENT_TICK); };
    if (!gapcase::FeedAcross(c, ICAP_GAP_MS, feed, tick, head, rest))
      GTEST_SKIP() << "the pause took too long to tell";
    Feed(next);
    if (c.within) EXPECT_EQ(g_up, (std::vector<Bytes>{{0x11, 0x22, 0x33, 0x44, 0x55}, {0x66}}));
    else EXPECT_EQ(g_up, (std::vector<Bytes>{{0x66}}));
  }
}

TEST_F(IcapTest, SplitAtEveryByteDeliversTheSameSequence) {
  s.Establish();
  Bytes stream = {0x42, 0x80};  // garbage and a lone head byte in front
  std::vector<Bytes> want;
  for (int i = 0; i < 4; i++) {
    Bytes payload(static_cast<size_t>(i * 7), static_cast<uint8_t>(0x80 + i));  // heads inside payloads too
    Bytes p = Frame(0x45, payload, 0x31);
    stream.insert(stream.end(), p.begin(), p.end());
    want.push_back(payload);
  }
  for (size_t cut = 0; cut <= stream.size(); cut++) {
    SCOPED_TRACE(cut);
    g_up.clear();
    Icap_Parse(s.icap, stream.data(), static_cast<int>(cut));
    Icap_Parse(s.icap, stream.data() + cut, static_cast<int>(stream.size() - cut));
    EXPECT_EQ(g_up, want);
  }
  g_up.clear();
  for (uint8_t byte : stream) Icap_Parse(s.icap, &byte, 1);
  EXPECT_EQ(g_up, want);
}

}  // namespace
