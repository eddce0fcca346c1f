// The simulated VCI over each transport and its scripting, records and faults.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "simclient.h"
#include "support/scratch.h"
#include "vcisim.h"
#include "vcisimchild.h"

namespace vcisim {
namespace {

using namespace std::chrono_literals;

// A per-test folder under the system's temporary folder.
class TempDir : public scratch::TempDir {
 public:
  TempDir() : scratch::TempDir("vcisim") {}
};

// Takes the bytes by value and appends their XorSum, so the checksum becomes the last byte and
// covers every byte before it. A 16-byte hex literal comes back as 17 bytes.
Bytes WithSum(Bytes b) {
  b.push_back(XorSum(b.data(), b.size()));
  return b;
}

// The handshake, byte for byte as the link description gives it, then a first request.
void ExpectHandshakeTrace(TestClient &c) {
  // Every ReadBytes count below is the listed hex plus the one appended sum byte. Here the reply
  // has 18 listed bytes, so 19 are read.
  c.Write(WithSum(FromHex("80 00 11 01 00 01 01 00 FF FF FF FF 01 B7 74 00")));
  EXPECT_EQ(c.ReadBytes(19, 2s), WithSum(FromHex("80 00 13 01 00 01 02 00 FF FF FF FF 01 B7 74 00 00 00")));
  c.Write(WithSum(FromHex("80 00 09 01 00 02 03 30")));
  // Result 0, session 1 in the high nibble, the VCI's second packet.
  EXPECT_EQ(c.ReadBytes(9, 2s), WithSum(FromHex("80 00 09 01 00 12 06 00")));
  // Nothing is read after this packet. The next read expects the node reply, so any answer to this
  // packet would shift that read and fail it.
  c.Write(WithSum(FromHex("80 00 08 01 00 13 07")));
  // Node 10001 asks listen node 17; the VCI's first pair node is 10001 too.
  c.Write(WithSum(FromHex("80 00 0F 01 00 14 45 27 11 00 00 00 00 11")));
  // 13 listed bytes plus the sum gives the 14 read here.
  EXPECT_EQ(c.ReadBytes(14, 2s), WithSum(FromHex("80 00 0E 01 00 13 45 27 11 27 11 01 00")));
  // Service list: sid 87 cmd 7, empty.
  c.Write(WithSum(FromHex("80 00 12 01 00 15 45 27 11 27 11 40 57 07 00 00 00")));
  // 23 listed bytes plus the sum gives 24. The six bytes before the sum are the same service list
  // that DeviceServices expects from a direct 87/7 request.
  auto reply = c.ReadBytes(24, 2s);
  EXPECT_EQ(reply, WithSum(FromHex("80 00 18 01 00 14 45 27 11 27 11 40 57 07 00 00 06 57 59 5A 5D 60 62")));
}

// In process, the client talks to the sim with no transport. The sim's own log then has to hold
// the 87/7 request with an empty payload and no anomalies, which shows every byte of the trace was
// accepted.
TEST(VciSimTransport, HandshakeTraceInProcess) {
  VciSim sim;
  TestClient c(sim);
  ExpectHandshakeTrace(c);
  auto req = sim.WaitRequest(87, 7, 2s);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->payload.empty());
  EXPECT_TRUE(sim.Status().anomalies.empty());
}

TEST(VciSimTransport, HandshakeTraceOverUnixSocket) {
  TempDir dir;
  VciSim sim;
  // ServePipe returns the socket path it created inside the given folder, so the assertion fixes
  // the file name the sim chooses. LastError is printed only when that fails.
  std::string path = sim.ServePipe(dir.path() + "/pipes");
  ASSERT_EQ(path, dir.path() + "/pipes/pelko_kd305") << sim.LastError();
  TestClient c(TestClient::ConnectUnix(path));
  ExpectHandshakeTrace(c);
}

TEST(VciSimTransport, HandshakeTraceOverTcp) {
  VciSim sim;
  // Port 0 leaves the choice to the system. ServeTcp returns the port actually bound, and a value
  // of 0 or less means failure.
  int port = sim.ServeTcp(0);
  ASSERT_GT(port, 0) << sim.LastError();
  TestClient c(TestClient::ConnectTcp(port));
  ExpectHandshakeTrace(c);
}

TEST(VciSimTransport, HandshakeTraceOverPty) {
  VciSim sim;
  // An empty path means the terminal could not be created.
  std::string path = sim.ServePty();
  ASSERT_FALSE(path.empty()) << sim.LastError();
  // A negative descriptor means the terminal could not be opened.
  int fd = TestClient::OpenPty(path);
  ASSERT_GE(fd, 0);
  TestClient c(fd);
  ExpectHandshakeTrace(c);
}

TEST(VciSimTransport, PullModePort) {
  VciSim sim;
  // Without an output callback the port works in pull mode: the test polls Read for the sim's
  // output instead of having it pushed.
  auto port = sim.OpenPort();
  port->Write(WithSum(FromHex("80 00 11 01 00 01 01 00 FF FF FF FF 01 B7 74 00")));
  Bytes got;
  uint8_t buf[64];
  auto deadline = std::chrono::steady_clock::now() + 2s;
  // Collects output until the 19-byte consult reply is complete or 2 s pass. The loop yields
  // whenever Read has nothing yet (0 or less).
  while (got.size() < 19 && std::chrono::steady_clock::now() < deadline) {
    int n = port->Read(buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    else std::this_thread::yield();
  }
  EXPECT_EQ(got.size(), 19u);
  // After the link is dropped, both Read and Write on the same port report -1 instead of blocking.
  sim.DropLinks();
  EXPECT_EQ(port->Read(buf, sizeof buf), -1);
  EXPECT_EQ(port->Write(got), -1);
}


// ---- a session over an in-process port ----------------------------------------------------------

struct Bench {
  // sim is declared before c, so it is built first. c(sim) relies on that order; swapping the two
  // members would hand the client an unbuilt sim.
  explicit Bench(SimConfig cfg = SimConfig()) : sim(std::move(cfg)), c(sim) {}
  // Handshake returns the session number (1 for the first link), and ConnectNode returns 0 on
  // success. A failed ASSERT here returns only from Connect, so the calling test keeps running.
  void Connect() {
    ASSERT_EQ(c.Handshake(), 1);
    ASSERT_EQ(c.ConnectNode(), 0);
  }
  VciSim sim;
  TestClient c;
};

// Big-endian, four bytes: 500000 (0x7A120) becomes 00 07 A1 20.
Bytes Be32(uint32_t v) {
  Bytes b;
  PutBe32(b, v);
  return b;
}
// Joins the parts in the order given. An empty list gives an empty result.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Connects channel ident on VCI channel chn the way a driver does.
void OpenChannel(TestClient &c, uint8_t chn, uint32_t ident, uint8_t protocol) {
  // Runs four requests in order: 93/1 with value 1, then 93/2 sub-command 1 with the baud rate,
  // then 93/5, then 90/6, which binds ident and protocol to chn. TransmitGetsAnAnswerFrame shows
  // the resulting open, bound, baud, channelId and protocol fields.
  auto r = c.Request(93, 1, Cat({{chn}, Be32(1)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, (Bytes{chn, 0}));
  r = c.Request(93, 2, Cat({{chn, 1}, Be32(500000)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, (Bytes{chn, 0}));
  // Only the arrival of this reply is checked, not its content.
  r = c.Request(93, 5, {chn});
  ASSERT_TRUE(r);
  r = c.Request(90, 6, Cat({Be32(ident), {protocol, chn}, Be32(0)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, (Bytes{0, 0}));
}
// Transmit payload: channel, a header naming the channel identifier, then the message.
Bytes TxPayload(uint8_t chn, uint32_t ident, const Bytes &msg) {
  // The first header byte counts the bytes after it: the tag, the length byte and the id. If
  // PackUnsigned yields n bytes, the header is n+3 bytes long and starts with n+2.
  Bytes id = PackUnsigned(ident);
  Bytes hdr{static_cast<uint8_t>(2 + id.size()), kTagChannelId, static_cast<uint8_t>(id.size())};
  hdr.insert(hdr.end(), id.begin(), id.end());
  return Cat({{chn}, hdr, msg});
}

TEST(VciSimServices, DeviceServices) {
  Bench b;
  // The TCP listener is opened before connecting. The module information then lists its address,
  // even though this Bench client is in process.
  int port = b.sim.ServeTcp(0);
  b.Connect();
  auto list = b.c.Request(87, 7, {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->payload, FromHex("57 59 5A 5D 60 62"));

  auto ver = b.c.Request(87, 8, {});
  ASSERT_TRUE(ver);
  // The test checks only a few parts of the 11-byte version reply: the result at byte 0, bytes 7
  // and 8, and a big-endian 16-bit value at bytes 9 and 10.
  ASSERT_EQ(ver->payload.size(), 11u);
  EXPECT_EQ(ver->payload[0], 0);  // result
  EXPECT_EQ(ver->payload[7], 2);
  EXPECT_EQ(ver->payload[8], 1);
  EXPECT_EQ(GetBe16(&ver->payload[9]), 7);

  auto volts = b.c.Request(87, 27, {});
  ASSERT_TRUE(volts);
  EXPECT_EQ(volts->payload, FromHex("00 00 00 31 38"));  // 12600 mV

  auto info = b.c.Request(87, 13, {});
  ASSERT_TRUE(info);
  ModuleInfo m;
  ASSERT_TRUE(ModuleInfoDecode(info->payload.data(), info->payload.size(), &m));
  EXPECT_EQ(m.name, "KD305");
  EXPECT_EQ(m.tail, 230500017u);
  ASSERT_EQ(m.addrs.size(), 1u);
  EXPECT_EQ(ModuleAddrText(m.addrs[0]), "127.0.0.1:" + std::to_string(port));

  // Unknown services are refused, not ignored.
  auto unknown = b.c.Request(87, 99, {});
  // The refusal comes back as a two-byte payload.
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->payload, FromHex("01 01"));

  // The log holds every request in arrival order, refused ones included: cmds 7, 8, 27, 13 and 99.
  // That puts cmd 8 at index 1 and cmd 99 at index 4.
  auto reqs = b.sim.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].cmd, 8);
  EXPECT_EQ(reqs[4].cmd, 99);
  EXPECT_TRUE(b.sim.Status().anomalies.empty());
}

TEST(VciSimServices, SequenceNibbleSkipsZeroAfter255Packets) {
  Bench b;
  // Each of the 300 requests gets exactly one reply packet, numbered k from 4 to 303.
  b.Connect();  // the VCI has sent packets 1 to 3
  for (int k = 4; k < 304; ++k) {
    b.c.SendMessage(87, 27, {});
    auto p = b.c.NextPacket(2s);
    ASSERT_TRUE(p) << k;
    // The sequence runs 1 to 255 and then wraps to 1, never 0. For k=255 it is 255 (nibble 15),
    // and for k=256 it is (255%255)+1=1. The nibble alone can still be 0, for example k=16 gives
    // 16, whose low nibble is 0.
    int seq = (k - 1) % 255 + 1;  // 1..255, then 1 again
    ASSERT_EQ(p->SeqNibble(), seq & 15) << k;
  }
  EXPECT_EQ(b.sim.RequestCount(87, 27), 300u);
}

TEST(VciSimServices, OneByteResultsOnRequest) {
  SimConfig cfg;
  // With one-byte results, the default 93/5 answer is just the result byte. Under default settings
  // the 0x22 refusal in ScriptedActions comes back as two bytes.
  cfg.resultLen = 1;
  Bench b(cfg);
  b.Connect();
  auto r = b.c.Request(93, 5, {100});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, FromHex("00"));
  b.sim.Script(93, 5, SimAction::Refuse(7));
  r = b.c.Request(93, 5, {100});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, FromHex("07"));
}

TEST(VciSimServices, ScriptedActions) {
  Bench b;
  b.Connect();
  // Times(1) lets the scripted reply serve a single request. After that, 93/1 falls back to the
  // built-in answer.
  b.sim.Script(93, 1, SimAction::Reply(FromHex("AA BB CC")).Times(1));
  b.sim.Script(93, 2, SimAction::Refuse(0x22));
  b.sim.Script(93, 5, SimAction::FlowControl());
  b.sim.Script(93, 7, SimAction::Reply(FromHex("01 02"), 150ms));

  auto r = b.c.Request(93, 1, Cat({{100}, Be32(1)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, FromHex("AA BB CC"));
  r = b.c.Request(93, 1, Cat({{100}, Be32(1)}));  // the scripted answer was used up
  ASSERT_TRUE(r);
  // The built-in answer echoes the channel (100 is 0x64) followed by result 0, the same {chn, 0}
  // that OpenChannel expects.
  EXPECT_EQ(r->payload, FromHex("64 00"));

  r = b.c.Request(93, 2, Cat({{100, 1}, Be32(500000)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, FromHex("22 22"));
  // The baud rate is still 0 because the refused 93/2 was never applied.
  EXPECT_EQ(b.sim.Status().channels[100].baud, 0u);  // a refusal changes nothing

  r = b.c.Request(93, 5, {100});
  ASSERT_TRUE(r);
  // A flow-control action yields a unit that carries only the kSegFlowControl flag and no payload.
  EXPECT_EQ(r->flags, kSegFlowControl);
  EXPECT_TRUE(r->payload.empty());

  // A delayed answer does not hold up the next request.
  b.c.SendMessage(93, 7, {100});
  // 87/27 goes out after the 150 ms delayed 93/7 but is answered first. Replies are therefore not
  // queued behind a pending delay.
  b.c.SendMessage(87, 27, {});
  auto first = b.c.NextMessage(2s);
  auto second = b.c.NextMessage(2s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sid, 87);
  EXPECT_EQ(second->cmd, 7);
  EXPECT_EQ(second->payload, FromHex("01 02"));

  // Silence: the request is recorded, nothing comes back before the next answer.
  b.sim.Script(87, 8, SimAction::Silent());
  // The silenced 87/8 is still counted in the log, but the first message back is the reply to the
  // following 87/7.
  b.c.SendMessage(87, 8, {});
  b.c.SendMessage(87, 7, {});
  auto next = b.c.NextMessage(2s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->cmd, 7);
  EXPECT_EQ(b.sim.RequestCount(87, 8), 1u);

  b.sim.Script(87, 27, SimAction::DropLink());
  // DropLink closes the link in place of answering. NextMessage returns nothing and the client
  // marks itself closed.
  b.c.SendMessage(87, 27, {});
  EXPECT_FALSE(b.c.NextMessage(2s));
  EXPECT_TRUE(b.c.closed());
}

TEST(VciSimServices, WaitRequestFindsTheNth) {
  Bench b;
  b.Connect();
  for (uint8_t i = 0; i < 3; ++i) b.c.SendMessage(89, 2, Be32(i));
  // The last argument is a zero-based index, so 2 selects the third request, whose payload is
  // Be32(2). Index 3 does not exist, so that wait gives up after 10 ms.
  auto third = b.sim.WaitRequest(89, 2, 2s, 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->payload, Be32(2));
  EXPECT_FALSE(b.sim.WaitRequest(89, 2, 10ms, 3));
  b.sim.ClearRequests();
  EXPECT_EQ(b.sim.RequestCount(89, 2), 0u);
}

TEST(VciSimSegments, LargestMessageBothWays) {
  Bench b;
  b.Connect();
  Bytes big(kMsgMaxPayload);
  // The pattern i*7 + (i>>16), truncated to 8 bits, varies along the buffer. A unit put back in
  // the wrong place would break the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
  b.sim.Script(93, 3, SimAction::Reply(big));
  b.c.SendMessage(93, 3, big);
  // The 10 s timeout allows for the full-size message in both directions. The reply is expected to
  // arrive in 17 units.
  auto r = b.c.NextMessage(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->units, 17);
  // Comparing with EXPECT_TRUE keeps a failure from printing both full-size buffers.
  EXPECT_TRUE(r->payload == big);
  auto req = b.sim.WaitRequest(93, 3, 2s);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->payload == big);
  EXPECT_TRUE(b.sim.Status().anomalies.empty());
}

TEST(VciSimSegments, OneWriteCarryingAWholeLargeMessage) {
  VciSim sim;
  // The sink callback throws away everything the sim writes. Only the sim's request log is
  // checked.
  auto port = sim.OpenPort([](const uint8_t *, size_t) {});
  // Handshake, node and a 1,113,721-byte request, all in one write of the driver's side.
  Bytes all;
  uint8_t seq = 0;
  // Every packet advances seq through NextSeq, starting from 0. Session 0 covers the consult and
  // accept packets; the later packets use session 1.
  auto icap = [&](uint8_t session, uint8_t type, const Bytes &payload) {
    seq = NextSeq(seq);
    Bytes p = IcapEncode(0, session, seq, type, payload);
    all.insert(all.end(), p.begin(), p.end());
  };
  icap(0, kIcapConsultRequest, Bytes(kConsultPayload, kConsultPayload + 9));
  icap(0, kIcapAccept, {0x30});
  icap(1, kIcapEnd, {});
  icap(1, kIcapDataKm, KmEncode(10001, 0, kKmConnect, FromHex("00 11")));
  Bytes big(kMsgMaxPayload, 0xA5);
  for (const Bytes &u : Segment(96, 1, big.data(), big.size()))
    icap(1, kIcapDataKm, KmEncode(10001, 10001, kKmData, u));
  // The total exceeds 0xA0000 bytes, so the whole stream really goes in one large write. Write
  // must report every byte as taken.
  ASSERT_GT(all.size(), 0xA0000u);
  ASSERT_EQ(port->Write(all), static_cast<int>(all.size()));
  auto req = sim.WaitRequest(96, 1, 5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->payload.size(), kMsgMaxPayload);
  // Each recorded anomaly becomes its own failure message instead of a single count mismatch.
  for (const auto &a : sim.Status().anomalies) ADD_FAILURE() << a;
}

TEST(VciSimSegments, PiecesOfUnequalSizeAndBrokenSequences) {
  Bench b;
  b.Connect();
  // A channel byte and a message sent as two pieces: count 2, lengths 1 and 6.
  SegHead h;
  // Builds the unit headers by hand so the two pieces can have different lengths. The reply "63
  // 00" echoes channel 99 (0x63).
  h.sid = 93;
  h.fid = 3;
  h.flags = kSegSegmented;
  h.count = 2;
  h.number = 1;
  h.length = 1;
  b.c.SendUnit(Cat({SegHeadEncode(h), {99}}));
  h.number = 2;
  h.length = 6;
  b.c.SendUnit(Cat({SegHeadEncode(h), FromHex("03 01 01 01 00 00")}));
  auto r = b.c.NextMessage(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, FromHex("63 00"));
  auto req = b.sim.WaitRequest(93, 3, 2s);
  ASSERT_TRUE(req);
  // The recorded request is the 1-byte piece followed by the 6-byte piece, in that order.
  EXPECT_EQ(req->payload, FromHex("63 03 01 01 01 00 00"));

  // Segment 2 of 3 missing: the message is dropped and the fault recorded.
  h.count = 3;
  // fid is still 3 here. Pieces 1 and 3 arrive without piece 2, so this message must never reach
  // the log.
  h.length = 1;
  h.number = 1;
  b.c.SendUnit(Cat({SegHeadEncode(h), {1}}));
  h.number = 3;
  b.c.SendUnit(Cat({SegHeadEncode(h), {3}}));
  // A segmented head with count 1 is a whole message.
  h.count = 1;
  // A head marked segmented but with count 1 is answered at once, with cmd 5. The 93/3 count stays
  // 1, and the gap above produces the only anomaly.
  h.number = 1;
  h.fid = 5;
  b.c.SendUnit(Cat({SegHeadEncode(h), {99}}));
  r = b.c.NextMessage(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cmd, 5);
  EXPECT_EQ(b.sim.RequestCount(93, 3), 1u);
  auto st = b.sim.Status();
  ASSERT_EQ(st.anomalies.size(), 1u);
  EXPECT_NE(st.anomalies[0].find("out of order"), std::string::npos);
}

TEST(VciSimSegments, RepliesAlwaysSegmentedOnRequest) {
  SimConfig cfg;
  cfg.segHeadAlways = true;
  Bench b(cfg);
  b.Connect();
  b.c.SendMessage(87, 7, {});
  auto p = b.c.NextPacket(2s);
  ASSERT_TRUE(p);
  // The nine bytes after the first five start with sid 87 (0x57) and cmd 7. They show that even a
  // short list reply carries a segment header when segHeadAlways is set.
  EXPECT_EQ(Hex(p->payload.data() + 5, 9), "57 07 01 00 06 00 01 00 01");
}

// ---- channels and the simulated vehicle --------------------------------------------------------

TEST(VciSimChannels, TransmitGetsAnAnswerFrame) {
  Bench b;
  b.Connect();
  OpenChannel(b.c, 100, 1, 3);
  auto st = b.sim.Status();
  EXPECT_TRUE(st.channels[100].open);
  EXPECT_TRUE(st.channels[100].bound);
  EXPECT_EQ(st.channels[100].baud, 500000u);
  EXPECT_EQ(st.channels[100].channelId, 1u);
  EXPECT_EQ(st.channels[100].protocol, 3);

  // The transmit is acknowledged with "64 00", and the vehicle's answer then arrives as a separate
  // 93/4 message. Its payload starts with the channel byte, and the frame begins at offset 9.
  auto r = b.c.Request(93, 3, TxPayload(100, 1, FromHex("00 00 07 E0 22 F1 90")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, FromHex("64 00"));
  auto rx = b.c.NextMessage(2s);
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->sid, 93);
  EXPECT_EQ(rx->cmd, 4);
  ASSERT_GE(rx->payload.size(), 9u);
  EXPECT_EQ(rx->payload[0], 100);
  Bytes msg(rx->payload.begin() + 9, rx->payload.end());
  EXPECT_EQ(Hex(msg.data(), 7), "00 00 07 E8 62 F1 90");
  EXPECT_EQ(std::string(msg.begin() + 7, msg.end()), "WPELKOSIM00000017");
  // The sent log keeps the frame bytes only, without the channel byte or the TxPayload header.
  EXPECT_EQ(b.sim.Status().channels[100].sent.back(), FromHex("00 00 07 E0 22 F1 90"));

  // A plain CAN channel gives the frame back; bit 31 (extended id) is not carried over.
  OpenChannel(b.c, 99, 2, 14);
  // Protocol 14 echoes the frame. As the expected bytes show, the first byte's top bit is cleared
  // (98 becomes 18).
  r = b.c.Request(93, 3, TxPayload(99, 2, FromHex("98 DA 10 F1 01 02")));
  ASSERT_TRUE(r);
  rx = b.c.NextMessage(2s);
  ASSERT_TRUE(rx);
  EXPECT_EQ(Hex(rx->payload.data() + 9, rx->payload.size() - 9), "18 DA 10 F1 01 02");

  // J1939: a request (PGN 59904) for PGN 65262 to everyone; the engine at 0x00 answers.
  OpenChannel(b.c, 30, 3, 19);
  // Only the first six bytes of the answer are compared.
  ASSERT_TRUE(b.c.Request(93, 3, TxPayload(30, 3, FromHex("98 EA FF F9 FF EE FE 00"))));
  rx = b.c.NextMessage(2s);
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->payload[0], 30);
  EXPECT_EQ(Hex(rx->payload.data() + 9, 6), "18 FE EE 00 FF 5A");

  r = b.c.Request(93, 7, {100});
  ASSERT_TRUE(r);
  EXPECT_FALSE(b.sim.Status().channels[100].open);
  // PushRx reports -1 for a channel that has been closed.
  EXPECT_EQ(b.sim.PushRx(100, FromHex("00 00 07 E8 01")), -1);
}

TEST(VciSimChannels, ReceiveConventionsAreParameters) {
  SimConfig cfg;
  cfg.rxCmd = 255;
  cfg.mark29BitRx = true;
  Bench b(cfg);
  b.Connect();
  OpenChannel(b.c, 99, 1, 14);
  // Going by these cases, mark29BitRx sets the top bit only for ids above 0x7FF: 0x7FF passes
  // unchanged, while 0x800 comes back as 80 00 08 00. rxCmd 255 replaces the cmd of every received
  // message.
  struct Case {
    const char *pushed, *received;
  } cases[] = {{"18 DA F1 10 01", "98 DA F1 10 01"}, {"00 00 07 FF 02", "00 00 07 FF 02"},
               {"00 00 08 00 03", "80 00 08 00 03"}};
  for (const auto &c : cases) {
    ASSERT_GT(b.sim.PushRx(99, FromHex(c.pushed)), 0);
    auto rx = b.c.NextMessage(2s);
    ASSERT_TRUE(rx);
    EXPECT_EQ(rx->cmd, 255);
    EXPECT_EQ(Hex(rx->payload.data() + 9, rx->payload.size() - 9), c.received);
  }
}

TEST(VciSimChannels, StreamsAndFilters) {
  Bench b;
  b.Connect();
  OpenChannel(b.c, 99, 1, 14);
  // The count 5 and the 1 ms interval make a stream: the same frame arrives as five separate
  // messages. A positive return means the stream was accepted.
  ASSERT_GT(b.sim.PushRx(99, FromHex("00 00 01 23 AA"), 5, 1ms), 0);
  for (int i = 0; i < 5; ++i) {
    auto rx = b.c.NextMessage(2s);
    ASSERT_TRUE(rx) << i;
    EXPECT_EQ(Hex(rx->payload.data() + 9, 5), "00 00 01 23 AA");
  }

  // One pass entry: 11-bit id 0x7E8 under mask 0x7FF.
  Bytes table = Cat({{0}, Be32(1), {1, 11}, Be32(0), Be32(0x7FF), Be32(0x7E8)});
  // The table is a leading 0, a Be32 entry count, then each entry. Because the first message read
  // carries data byte 2, the 0x7E9 frame pushed before it must have been filtered out.
  auto r = b.c.Request(93, 2, Cat({{99, 2}, table}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, FromHex("63 00"));
  b.sim.PushRx(99, FromHex("00 00 07 E9 01"));
  b.sim.PushRx(99, FromHex("00 00 07 E8 02"));
  auto rx = b.c.NextMessage(2s);
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->payload.back(), 2);

  // The pass-all table lets everything through.
  Bytes all = Cat({{0}, Be32(1), {1, 29}, Bytes(12, 0xFF)});
  // After the pass-all table replaces the first one, 0x7E9 gets through.
  ASSERT_TRUE(b.c.Request(93, 2, Cat({{99, 2}, all})));
  b.sim.PushRx(99, FromHex("00 00 07 E9 03"));
  rx = b.c.NextMessage(2s);
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->payload.back(), 3);

  // A table whose length disagrees with its count is refused.
  r = b.c.Request(93, 2, Cat({{99, 2}, Bytes(table.begin(), table.end() - 1)}));
  // The table is one byte short of what its count requires, so it is refused with "02 02".
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, FromHex("02 02"));

  // Closing the channel ends a running stream.
  int id = b.sim.PushRx(99, FromHex("00 00 01 23 BB"), 1000000, 5ms);
  // A stream of a million frames at 5 ms intervals is still running when the channel closes. After
  // the close, the channel takes no new frames.
  ASSERT_GT(id, 0);
  ASSERT_TRUE(b.c.Request(93, 7, {99}));
  EXPECT_FALSE(b.sim.Status().channels[99].open);
  EXPECT_EQ(b.sim.PushRx(99, FromHex("00 00 01 23 CC")), -1);
}

TEST(VciSimChannels, KLineInitsAndPeriodics) {
  Bench b;
  b.Connect();
  OpenChannel(b.c, 13, 7, 2);
  // The init request is sent to channel identifier 7, the one OpenChannel announced. It is
  // acknowledged with "00 00", and its answer then arrives as a received frame on channel 13.
  auto r = b.c.Request(89, 0, Cat({Be32(7), Be32(0), FromHex("01 2C 00 19 00 19 81 10 F1 81 03")}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, FromHex("00 00"));
  auto rx = b.c.NextMessage(2s);
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->payload[0], 13);
  EXPECT_EQ(Hex(rx->payload.data() + 9, rx->payload.size() - 9), "83 F1 10 C1 EF 8F");

  r = b.c.Request(89, 1, Cat({Be32(7), Be32(0), {0x33}}));
  ASSERT_TRUE(r);
  rx = b.c.NextMessage(2s);
  ASSERT_TRUE(rx);
  EXPECT_EQ(Hex(rx->payload.data() + 9, rx->payload.size() - 9), "E9 8F");

  // An init for a channel identifier never announced is refused.
  r = b.c.Request(89, 1, Cat({Be32(8), Be32(0), {0x33}}));
  // Identifier 8 was never bound with 90/6, so the request is refused with "02 02".
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, FromHex("02 02"));

  auto periodic = [&](uint8_t start) {
    // The start flag sits at payload offset 9, after the 4-byte identifier and five zero bytes. A
    // 1 starts the periodic message and a 0 stops it, as periodicActive shows.
    return Cat({Be32(7), Bytes(5, 0), {start}, Bytes(3, 0), Be32(2000), Be32(2000), Be32(0x7DF), Be32(0x7DF),
                {3}, FromHex("02 3E 00"), {0, 0}});
  };
  ASSERT_TRUE(b.c.Request(90, 14, periodic(1)));
  EXPECT_EQ(b.sim.Status().periodicActive, 1);
  ASSERT_TRUE(b.c.Request(90, 14, periodic(0)));
  EXPECT_EQ(b.sim.Status().periodicActive, 0);
  EXPECT_TRUE(b.sim.Status().anomalies.empty());
}

// ---- KM4410T nodes -------------------------------------------------------------------------------

TEST(VciSimNodes, ConnectRefusalsAndUnknownNodes) {
  SimConfig cfg;
  // With pairIdStart at 65533, the assigned pair nodes are 65534 and 65535. The third connect
  // returns 2 rather than wrapping around, and exactly two pairs exist.
  cfg.pairIdStart = 65533;
  Bench b(cfg);
  ASSERT_EQ(b.c.Handshake(), 1);
  EXPECT_EQ(b.c.ConnectNode(18), 1);
  EXPECT_EQ(b.c.remoteNode, 18);  // a refusal names the requested listen node
  EXPECT_EQ(b.c.ConnectNode(17), 0);
  EXPECT_EQ(b.c.remoteNode, 65534);
  EXPECT_EQ(b.c.ConnectNode(17), 0);
  EXPECT_EQ(b.c.remoteNode, 65535);
  EXPECT_EQ(b.c.ConnectNode(17), 2);
  EXPECT_EQ(b.sim.Status().pairs, 2);

  // Data for a node the VCI does not have: answered with no-such-node to the sender.
  b.c.SendKm(kKmData, FromHex("57 07 00 00 00"), 4242);
  // The no-such-node reply names 4242 as its source and the client's local node as its
  // destination.
  auto no = b.c.NextKm(2s);
  ASSERT_TRUE(no);
  KmMsg m = *no;
  EXPECT_EQ(m.type, kKmNoNode);
  EXPECT_EQ(m.src, 4242);
  EXPECT_EQ(m.dst, b.c.localNode);

  // The driver closes its node.
  b.c.remoteNode = 65535;
  // remoteNode is set first so that the close is addressed to the 65535 pair. The close is handled
  // asynchronously, hence the wait on the pair count.
  b.c.SendKm(kKmClose, {}, 65535);
  EXPECT_TRUE(b.sim.WaitStatus([](const SimStatus &s) { return s.pairs == 1; }, 2s));
}

// ---- a driver that breaks the rules ------------------------------------------------------------

TEST(VciSimRobustness, GarbageSplitInputAndBadPackets) {
  Bench b;
  // Three bytes of garbage, then the consult request one byte at a time.
  b.c.Write(FromHex("01 02 03"));
  // The parser must step past the three garbage bytes and rebuild the consult request from
  // single-byte writes. The garbage accounts for exactly one anomaly.
  Bytes consult = IcapEncode(0, 0, 1, kIcapConsultRequest, Bytes(kConsultPayload, kConsultPayload + 9));
  for (uint8_t x : consult) b.c.Write(Bytes{x});
  auto p = b.c.NextPacket(2s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, kIcapConsultReply);
  EXPECT_EQ(b.sim.Status().anomalies.size(), 1u);

  // Data before the session is dropped.
  b.c.SendIcap(kIcapDataKm, KmEncode(10001, 0, kKmConnect, FromHex("00 11")));
  // A packet with a bad checksum is dropped; a packet whose length is below 8 too.
  Bytes bad = IcapEncode(0, 0, 2, kIcapAccept, Bytes{0x30});
  // Flipping the low bit of the last byte breaks only the checksum.
  bad.back() ^= 1;
  b.c.Write(bad);
  // The length field says 2, which is below the minimum of 8.
  b.c.Write(FromHex("80 00 02 01"));
  // Only this valid accept is answered. The early connect was dropped, since no pair exists, and
  // each rejected packet adds at least one more anomaly.
  b.c.SendIcap(kIcapAccept, Bytes{0x30});
  p = b.c.NextPacket(2s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, kIcapResult);
  EXPECT_GE(b.sim.Status().anomalies.size(), 3u);
  EXPECT_EQ(b.sim.Status().pairs, 0);
}

TEST(VciSimRobustness, RefusedSession) {
  SimConfig cfg;
  cfg.refuseSession = true;
  Bench b(cfg);
  EXPECT_EQ(b.c.Handshake(), -1);
  // An accept without bits 4 and 5 is refused as well.
  VciSim sim;
  // A fresh sim with default settings isolates the accept check from refuseSession.
  TestClient c(sim);
  c.SendIcap(kIcapConsultRequest, Bytes(kConsultPayload, kConsultPayload + 9));
  ASSERT_TRUE(c.NextPacket(2s));
  // 0x10 has bit 4 but not bit 5, while 0x30 in the normal trace has both. The refusal carries
  // result 1 and stays on session 0.
  c.SendIcap(kIcapAccept, Bytes{0x10});
  auto p = c.NextPacket(2s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload, Bytes{1});
  EXPECT_EQ(p->Session(), 0);
}

// ---- faults on the VCI's side --------------------------------------------------------------------

TEST(VciSimFaults, SplitOutputInProcessAndOverTcp) {
  VciSim sim;
  std::atomic<int> calls{0};
  // With split output, every callback receives a single byte. The 19-byte consult reply therefore
  // takes exactly 19 calls, and WaitStatus serves here only as a polling wait for that count.
  auto port = sim.OpenPort([&](const uint8_t *, size_t n) {
    EXPECT_EQ(n, 1u);
    ++calls;
  });
  sim.SetSplitOutput(true);
  port->Write(IcapEncode(0, 0, 1, kIcapConsultRequest, Bytes(kConsultPayload, kConsultPayload + 9)));
  EXPECT_TRUE(sim.WaitStatus([&](const SimStatus &) { return calls.load() == 19; }, 2s));
  port->Close();

  // Split output stays on for the TCP link, so the client has to rebuild each packet from single
  // bytes.
  int tcp = sim.ServeTcp(0);
  TestClient c(TestClient::ConnectTcp(tcp));
  EXPECT_EQ(c.Handshake(), 1);
  EXPECT_EQ(c.ConnectNode(), 0);
  auto r = c.Request(87, 27, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, FromHex("00 00 00 31 38"));
}

TEST(VciSimFaults, CorruptMuteGarbageAndDrop) {
  VciSim sim;
  int tcp = sim.ServeTcp(0);
  TestClient c(TestClient::ConnectTcp(tcp));
  ASSERT_EQ(c.Handshake(), 1);
  ASSERT_EQ(c.ConnectNode(), 0);
  OpenChannel(c, 99, 1, 14);

  // Only the next outgoing packet, the 87/8 reply, gets a bad checksum. The client drops it and
  // counts it, so the first message it delivers is the 87/7 reply.
  sim.CorruptNextChecksums(1);
  c.SendMessage(87, 8, {});
  c.SendMessage(87, 7, {});
  auto r = c.NextMessage(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cmd, 7);
  EXPECT_EQ(c.badPackets, 1);

  // Injected raw bytes and a muted request must leave the stream intact. The request is still
  // logged, and the next request after unmuting gets its normal answer.
  sim.SendRaw(FromHex("80 55 AA 01 02 03"));
  sim.SetMuted(true);
  c.SendMessage(87, 27, {});
  ASSERT_TRUE(sim.WaitRequest(87, 27, 2s));
  sim.SetMuted(false);
  r = c.Request(87, 7, {});
  ASSERT_TRUE(r);  // the muted request got nothing; this one gets its answer
  EXPECT_EQ(r->cmd, 7);

  // An unsolicited message arrives with the sid, cmd and payload it was given.
  ASSERT_TRUE(sim.SendUnsolicited(98, 255, FromHex("00 11 22")));
  r = c.NextMessage(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sid, 98);
  EXPECT_EQ(r->payload, FromHex("00 11 22"));

  sim.DropLinks();
  EXPECT_FALSE(c.NextMessage(2s));
  EXPECT_TRUE(c.closed());
  auto st = sim.Status();
  // Dropping every link leaves none counted and closes each channel that belonged to them.
  EXPECT_EQ(st.links, 0u);
  EXPECT_FALSE(st.channels[99].open);  // channels die with their link
}

TEST(VciSimFaults, DroppedPortCallsItsCloseCallback) {
  VciSim sim;
  std::atomic<bool> closed{false};
  // The second callback fires when the port is dropped. It may run on another thread, hence the
  // atomic flag and the polling wait.
  auto port = sim.OpenPort([](const uint8_t *, size_t) {}, [&] { closed = true; });
  EXPECT_TRUE(port->IsOpen());
  sim.DropLinks(port->Id());
  EXPECT_TRUE(sim.WaitStatus([&](const SimStatus &) { return closed.load(); }, 2s));
  EXPECT_FALSE(port->IsOpen());
}

// ---- UDP discovery -------------------------------------------------------------------------------

struct UdpPeer {
  UdpPeer() {
    // The socket is bound to loopback with port 0, so the system picks the port. The results of
    // socket and bind are not checked.
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  ~UdpPeer() { ::close(fd); }
  void SendTo(int port, const Bytes &b, const char *host = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  std::optional<Bytes> Recv(Ms timeout) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error gives nullopt. The timeout is passed in milliseconds.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    uint8_t buf[512];
    // Any datagram longer than 512 bytes is cut to 512.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return Bytes(buf, buf + n);
  }
  int fd;
};

TEST(VciSimDiscovery, AnswersRequestsWithModuleInformation) {
  VciSim sim;
  // ServeUdp refuses any address outside loopback with -1.
  EXPECT_EQ(sim.ServeUdp(0, "10.0.0.1"), -1);  // loopback only
  int tcp = sim.ServeTcp(0, "127.0.0.23");
  int udp = sim.ServeUdp(0, "127.0.0.23");
  ASSERT_GT(udp, 0) << sim.LastError();
  UdpPeer peer;
  peer.SendTo(udp, FromHex("19 87 01 29 EF 00 58"), "127.0.0.23");  // bad checksum: ignored
  peer.SendTo(udp, FromHex("19 87 01 29 FE 00 48"), "127.0.0.23");  // a reply: ignored
  // Of the three datagrams, only this one is answered; the two before it differ from it in one
  // byte each. The counter shows only the answered request.
  peer.SendTo(udp, FromHex("19 87 01 29 EF 00 59"), "127.0.0.23");
  auto got = peer.Recv(2s);
  ASSERT_TRUE(got);
  DiscPacket d;
  ASSERT_EQ(DiscoveryParse(got->data(), got->size(), &d), kDiscOk);
  EXPECT_EQ(d.type, kDiscoveryReply);
  ModuleInfo m;
  ASSERT_TRUE(ModuleInfoDecode(d.payload, d.length, &m));
  ASSERT_EQ(m.addrs.size(), 1u);
  EXPECT_EQ(ModuleAddrText(m.addrs[0]), "127.0.0.23:" + std::to_string(tcp));
  EXPECT_EQ(sim.Status().discoveryRequests, 1);

  // Split over two datagrams on request.
  sim.UpdateConfig([](SimConfig &c) { c.udpSplit = true; });
  // With udpSplit, the same reply comes as two datagrams. The first alone parses as incomplete,
  // and the two joined equal the unsplit reply.
  peer.SendTo(udp, FromHex("19 87 01 29 EF 00 59"), "127.0.0.23");
  auto a = peer.Recv(2s), b = peer.Recv(2s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(DiscoveryParse(a->data(), a->size(), &d), kDiscNeedMore);
  Bytes whole = Cat({*a, *b});
  EXPECT_EQ(whole, *got);
}

// ---- the vci-sim program -------------------------------------------------------------------------

TEST(VciSimProgram, ServesUntilStandardInputEnds) {
  TempDir dir;
  VciSimChild child;
  child.Spawn({"--tcp", "0", "--pipe-dir", dir.path(), "--udp", "0", "--pty"});
  // The program prints one line per transport, in the order tcp, pipe, udp, pty.
  std::string tcpLine = child.Line(5s);
  std::string pipeLine = child.Line(5s);
  std::string udpLine = child.Line(5s);
  std::string ptyLine = child.Line(5s);
  ASSERT_EQ(tcpLine.rfind("tcp 127.0.0.1:", 0), 0u) << tcpLine;
  EXPECT_EQ(pipeLine, "pipe " + dir.path() + "/pelko_kd305");
  EXPECT_EQ(udpLine.rfind("udp 127.0.0.1:", 0), 0u) << udpLine;
  EXPECT_EQ(ptyLine.rfind("pty /dev/", 0), 0u) << ptyLine;
  // The port number is read from just after the fixed TCP prefix.
  int port = std::atoi(tcpLine.c_str() + std::strlen("tcp 127.0.0.1:"));
  {
    TestClient c(TestClient::ConnectTcp(port));
    ASSERT_EQ(c.Handshake(), 1);
    ASSERT_EQ(c.ConnectNode(), 0);
    auto r = c.Request(87, 27, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, FromHex("00 00 00 31 38"));
    TestClient p(TestClient::ConnectUnix(dir.path() + "/pelko_kd305"));
    // The pipe client gets session 2 while the TCP client still holds session 1, so sessions are
    // numbered across all links. The inner block closes both clients before standard input is
    // closed.
    EXPECT_EQ(p.Handshake(), 2);
  }
  ::close(child.in);
  // Setting in to -1 keeps the destructor from closing the descriptor a second time.
  child.in = -1;
  EXPECT_EQ(child.Wait(5s), 0);
}

TEST(VciSimProgram, OptionsAndSignals) {
  {
    VciSimChild c;
    c.Spawn({"--help"});
    EXPECT_EQ(c.Line(5s).rfind("usage: vci-sim", 0), 0u);
    EXPECT_EQ(c.Wait(5s), 0);
  }
  {
    VciSimChild c;
    c.Spawn({});
    // Started with no options, the program exits with status 2.
    EXPECT_EQ(c.Wait(5s), 2);
  }
  {
    VciSimChild c;
    c.Spawn({"--tcp", "0", "-v"});
    ASSERT_EQ(c.Line(5s).rfind("tcp ", 0), 0u);
    ::kill(c.pid, SIGTERM);
    // Wait reports 128 plus the signal when a signal ends the process, so 0 means the program
    // handled SIGTERM and exited normally.
    EXPECT_EQ(c.Wait(5s), 0);
  }
}

}  // namespace
}  // namespace vcisim
