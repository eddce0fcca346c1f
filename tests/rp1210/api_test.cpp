// The exported RP1210 functions over the fake detection and the scripted VCI: connect
// strings, the message layouts both ways, commands, J1939 clients sharing the bus, reads
// that block, error names, the ini and the trace.
#include <dirent.h>

#include <atomic>
#include <thread>

#include "j2534/j2534device.h"
#include "rp1210_fixture.h"

extern "C" int HeaderCheck_Rp1210(void);

namespace rp {
namespace {

TEST(Rp1210Header, CompilesAsCAndItsPointerTypesFitTheFunctions) { EXPECT_EQ(HeaderCheck_Rp1210(), 1); }

uint32_t Be32At(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// ---------------------------------------------------------------------------------------
// Connect strings

TEST_F(Rp1210Test, ConnectStringsOpenTheirVciChannelAtTheirRate) {
  struct Case {
    const char *text;
    uint8_t channel, protocol;
    uint32_t baud;
  } cases[] = {
      {"J1939", 30, 19, 250000},
      {"J1939:Baud=500000", 30, 19, 500000},
      {"J1939:Baud=0", 30, 19, 250000},
      {"J1939:Baud=250", 30, 19, 250000},      // kbit/s, as clients write it
      {"CAN:Baud=500", 99, 14, 500000},
      {"CAN:Baud=Auto", 99, 14, 250000},       // keeps the default
      {"ISO15765:Baud=500000", 100, 3, 500000},
      {"J1708", 31, 20, 9600},
      {"J1850_104K:Baud=500000", 23, 15, 250000},  // the J1850 names read no options
      {"J1850_416K", 24, 16, 250000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    short id = Connect(c.text);
    ASSERT_GE(id, 0);
    ASSERT_LT(id, 128);
    auto opens = Reqs(93, 1);
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.back().payload[0], c.channel);
    Bytes baud;
    for (auto &r : Reqs(93, 2))
      if (r.payload[0] == c.channel && r.payload[1] == 1) baud = r.payload;
    ASSERT_EQ(baud.size(), 6u);
    EXPECT_EQ(Be32At(baud, 2), c.baud);
    auto announce = Reqs(90, 6);
    ASSERT_FALSE(announce.empty());
    EXPECT_EQ(announce.back().payload[4], c.protocol);
    EXPECT_EQ(announce.back().payload[5], c.channel);

    EXPECT_EQ(RP1210_ClientDisconnect(id), 0);
    auto closes = Reqs(93, 7);
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes.back().payload[0], c.channel);
    EXPECT_EQ(RP1210_ClientDisconnect(id), ERR_INVALID_CLIENT_ID);
  }
  EXPECT_EQ(Reqs(93, 1).size(), sizeof cases / sizeof cases[0]);  // one VCI found, opened once
  EXPECT_EQ(links.Count(), 1u);
}

TEST_F(Rp1210Test, BadConnectsAreRefusedWithoutLeavingAChannel) {
  EXPECT_EQ(Connect("KWP"), ERR_INVALID_PROTOCOL);
  EXPECT_EQ(Connect(""), ERR_INVALID_PROTOCOL);
  EXPECT_EQ(Connect("can"), ERR_INVALID_PROTOCOL);
  EXPECT_EQ(RP1210_ClientConnect(nullptr, 1, nullptr, 0, 0, 0), ERR_INVALID_PROTOCOL);
  std::string longName(5000, 'J');
  EXPECT_EQ(Connect(longName.c_str()), ERR_INVALID_PROTOCOL);
  EXPECT_TRUE(Reqs(93, 1).empty());

  short can = Connect("CAN");
  EXPECT_EQ(can, 1);  // the first client id
  EXPECT_EQ(Connect("CAN:Baud=500"), ERR_CLIENT_ALREADY_CONNECTED);
  EXPECT_EQ(Reqs(93, 1).size(), 1u);

  // A VCI that refuses the channel: no channel is left behind, the next connect works.
  Vci().Script(93, 1, Bytes{1});
  EXPECT_EQ(Connect("ISO15765"), ERR_HARDWARE_NOT_RESPONDING);
  EXPECT_GE(Connect("ISO15765"), 0);
}

TEST_F(Rp1210Test, WithoutAVciEveryCallSaysSo) {
  detect.modules.clear();
  detect.names.clear();
  EXPECT_EQ(Connect("J1939"), ERR_HARDWARE_NOT_RESPONDING);
  EXPECT_EQ(RP1210_ClientDisconnect(1), ERR_DLL_NOT_INITIALIZED);
  EXPECT_EQ(ReadMsg(1).rc, -ERR_CLIENT_DISCONNECTED);
  EXPECT_EQ(Send(1, {0, 1, 2}), ERR_CLIENT_DISCONNECTED);
  EXPECT_EQ(Command(1, 3, {}), ERR_CLIENT_DISCONNECTED);
}

TEST_F(Rp1210Test, ClientIdsStayBelowTheErrorCodesAndAreReused) {
  ASSERT_EQ(Connect("J1939"), 1);
  std::vector<short> ids{1};
  for (int i = 1; i < 128; i++) ids.push_back(Connect("J1939"));
  std::vector<short> sorted(ids);
  std::sort(sorted.begin(), sorted.end());
  for (short i = 0; i < 128; i++) EXPECT_EQ(sorted[static_cast<size_t>(i)], i);
  EXPECT_EQ(Connect("J1939"), ERR_CLIENT_AREA_FULL);
  EXPECT_EQ(Connect("CAN"), ERR_CLIENT_AREA_FULL);
  EXPECT_EQ(Reqs(93, 1).size(), 1u);  // every J1939 client on the one VCI channel

  EXPECT_EQ(RP1210_ClientDisconnect(5), 0);
  EXPECT_EQ(Connect("CAN"), 5);
}

// ---------------------------------------------------------------------------------------
// Bad inputs

TEST_F(Rp1210Test, BadClientIdsBuffersAndCommandsGetTheirCodes) {
  short id = Connect("CAN");
  ASSERT_EQ(id, 1);
  for (short bad : {short(0), short(2), short(127), short(128), short(-1), short(32767)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ReadMsg(bad).rc, -ERR_INVALID_CLIENT_ID);
    EXPECT_EQ(Send(bad, {0, 1, 2}), ERR_INVALID_CLIENT_ID);
    EXPECT_EQ(Command(bad, 3, {}), ERR_INVALID_CLIENT_ID);
    EXPECT_EQ(RP1210_ClientDisconnect(bad), ERR_INVALID_CLIENT_ID);
  }
  EXPECT_EQ(RP1210_ReadMessage(id, nullptr, 100, 0), -ERR_MESSAGE_TOO_LONG);
  char buf[8];
  EXPECT_EQ(RP1210_ReadMessage(id, buf, 0, 0), -ERR_MESSAGE_TOO_LONG);
  EXPECT_EQ(RP1210_ReadMessage(id, buf, -5, 0), -ERR_MESSAGE_TOO_LONG);

  EXPECT_EQ(RP1210_SendMessage(id, nullptr, 5, 0, 0), ERR_MESSAGE_NOT_SENT);
  EXPECT_EQ(Send(id, {}), ERR_MESSAGE_NOT_SENT);
  EXPECT_EQ(RP1210_SendMessage(id, buf, -1, 0, 0), ERR_MESSAGE_NOT_SENT);
  EXPECT_EQ(Send(id, {0, 1}), ERR_MESSAGE_NOT_SENT);           // standard id cut short
  EXPECT_EQ(Send(id, {1, 0, 0, 1}), ERR_MESSAGE_NOT_SENT);     // extended id cut short
  EXPECT_EQ(Send(id, {2, 0, 0, 1, 0x23}), ERR_MESSAGE_NOT_SENT);  // no such type
  EXPECT_EQ(Send(id, Bytes(4200, 1)), ERR_MESSAGE_TOO_LONG);

  struct Cmd {
    short number;
    Bytes buf;
    short rc;
  } cmds[] = {
      {5, Bytes(8, 0), ERR_INVALID_COMMAND},   // a CAN filter is 9 bytes
      {4, Bytes(6, 0), ERR_INVALID_COMMAND},
      {9, Bytes(10, 0), ERR_INVALID_COMMAND},
      {34, Bytes(10, 0), ERR_INVALID_COMMAND},
      {19, Bytes(8, 0), ERR_INVALID_COMMAND},  // address and an 8-byte NAME
      {15, {}, ERR_INVALID_COMMAND},
      {16, {}, ERR_INVALID_COMMAND},
      {18, {}, ERR_INVALID_COMMAND},
      {45, {0, 0, 0}, ERR_INVALID_COMMAND},    // too short for "250000"
      {1, {}, ERR_COMMAND_NOT_SUPPORTED},
      {99, {1, 2}, ERR_COMMAND_NOT_SUPPORTED},
      {7, {}, 0},
      {31, {}, 0},
  };
  for (Cmd &c : cmds) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(Command(id, c.number, c.buf), c.rc);
  }
  EXPECT_EQ(RP1210_SendCommand(5, id, nullptr, 9), ERR_INVALID_COMMAND);
  EXPECT_EQ(RP1210_SendCommand(3, id, buf, -1), ERR_INVALID_COMMAND);
  EXPECT_TRUE(Sent(99).empty());
}

// ---------------------------------------------------------------------------------------
// J1939

TEST_F(Rp1210Test, J1939ClientClaimsAnAddressFiltersSendsAndReceives) {
  short id = Connect("J1939:Baud=250");
  ASSERT_EQ(id, 1);
  const Bytes name{1, 2, 3, 4, 5, 6, 7, 8};
  Bytes protect{0x80};
  protect.insert(protect.end(), name.begin(), name.end());
  ASSERT_EQ(Command(id, 19, protect), 0);
  // Messages to the address pass; the claim goes to the global address, with the
  // destination byte of every J1939 message after the id.
  EXPECT_EQ(LastTable(30), (std::vector<TableEntry>{{29, {0, 0, 0, 0}, {0x00, 0xF8, 0xFF, 0x00}, {0x18, 0xEF, 0x80, 0x00}}}));
  ASSERT_EQ(Sent(30).size(), 1u);
  Bytes claim{0x98, 0xEE, 0xFF, 0x80, 0xFF};  // 29-bit id marked in its top bit
  claim.insert(claim.end(), name.begin(), name.end());
  EXPECT_EQ(Sent(30)[0], claim);

  // PGN 0xFEEE from any source.
  ASSERT_EQ(Command(id, 4, {1, 0xEE, 0xFE, 0x00, 0, 0, 0}), 0);
  auto table = LastTable(30);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1], (TableEntry{29, {0, 0, 0, 0}, {0, 0xFF, 0xFF, 0}, {0x18, 0xFE, 0xEE, 0}}));

  // PGN 0xFEEE, priority 6, from 0x80 to all: PF >= 240 puts PS in the id.
  ASSERT_EQ(Send(id, {0xEE, 0xFE, 0x00, 6, 0x80, 0xFF, 0x11, 0x22, 0x33}), 0);
  EXPECT_EQ(Sent(30).back(), (Bytes{0x98, 0xFE, 0xEE, 0x80, 0xFF, 0x11, 0x22, 0x33}));
  // PGN 0xEA00 (PDU1) to 0x00: the destination goes into the id.
  ASSERT_EQ(Send(id, {0x00, 0xEA, 0x00, 6, 0x80, 0x00, 0xEE, 0xFE, 0x00}), 0);
  EXPECT_EQ(Sent(30).back(), (Bytes{0x98, 0xEA, 0x00, 0x80, 0x00, 0xEE, 0xFE, 0x00}));
  EXPECT_EQ(Send(id, {0xEE, 0xFE, 0x00, 6, 0x80}), ERR_MESSAGE_NOT_SENT);  // no destination

  EXPECT_EQ(ReadMsg(id).rc, 0);  // nothing waiting
  Vci().PushFrame(30, {0x18, 0xFE, 0xEE, 0x00, 0xFF, 0x5A, 0x01});
  Vci().PushFrame(30, {0x0C, 0xEF, 0x80, 0x17, 0x80, 0xAA});
  Read a = ReadMsg(id);
  EXPECT_EQ(a.rc, 4 + 6 + 2);
  EXPECT_EQ(a.body, (Bytes{0xEE, 0xFE, 0x00, 6, 0x00, 0xFF, 0x5A, 0x01}));
  Read b = ReadMsg(id);
  EXPECT_EQ(b.body, (Bytes{0x00, 0xEF, 0x00, 3, 0x17, 0x80, 0xAA}));  // PDU1: PS reads as 0
  EXPECT_EQ(ReadMsg(id).rc, 0);

  EXPECT_EQ(RP1210_ClientDisconnect(id), 0);
  EXPECT_EQ(Reqs(93, 7).size(), 1u);
  EXPECT_EQ(ReadMsg(id).rc, -ERR_INVALID_CLIENT_ID);
}

TEST_F(Rp1210Test, AFailedClaimIsReported) {
  short id = Connect("J1939");
  Vci().SetDefault(93, 3, Bytes{1});
  EXPECT_EQ(Command(id, 19, {0x80, 1, 2, 3, 4, 5, 6, 7, 8}), ERR_ADDRESS_CLAIM_FAILED);
  EXPECT_EQ(Send(id, {0xEE, 0xFE, 0x00, 6, 0x80, 0xFF, 1}), ERR_TX_QUEUE_CORRUPT);
}

TEST_F(Rp1210Test, SecondJ1939ClientSharesTheBusAndTheLastOneClosesIt) {
  short first = Connect("J1939");
  short second = Connect("J1939");
  short third = Connect("J1939:Baud=250");  // asks for the rate the bus runs at
  ASSERT_EQ(first, 1);
  ASSERT_EQ(second, 2);
  ASSERT_EQ(third, 3);
  EXPECT_EQ(Connect("J1939:Baud=500000"), ERR_CLIENT_ALREADY_CONNECTED);  // another rate
  EXPECT_EQ(Reqs(93, 1).size(), 1u);

  Vci().PushFrame(30, {0x18, 0xFE, 0xEE, 0x00, 0xFF, 0x5A});
  for (short id : {first, second, third}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ReadMsg(id).body, (Bytes{0xEE, 0xFE, 0x00, 6, 0x00, 0xFF, 0x5A}));
    EXPECT_EQ(ReadMsg(id).rc, 0);
  }

  // The second client sends through the J1939 channel, known to the VCI by the first's id.
  Vci().Clear();
  ASSERT_EQ(Send(second, {0xEE, 0xFE, 0x00, 6, 0x81, 0xFF, 0x01}), 0);
  auto tx = Reqs(93, 3);
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0].payload[0], 30);
  EXPECT_EQ(SentData(tx[0]), (Bytes{0x98, 0xFE, 0xEE, 0x81, 0xFF, 0x01}));
  ASSERT_EQ(Command(second, 45, Bytes(16, 0xCC)), 0);

  // The first client leaves; the others keep the bus and its frames.
  EXPECT_EQ(RP1210_ClientDisconnect(first), 0);
  EXPECT_TRUE(Reqs(93, 7).empty());
  EXPECT_EQ(ReadMsg(first).rc, -ERR_INVALID_CLIENT_ID);
  Vci().PushFrame(30, {0x18, 0xFE, 0xEF, 0x00, 0xFF, 0x01});
  EXPECT_EQ(ReadMsg(second).body, (Bytes{0xEF, 0xFE, 0x00, 6, 0x00, 0xFF, 0x01}));
  EXPECT_EQ(ReadMsg(third).body, (Bytes{0xEF, 0xFE, 0x00, 6, 0x00, 0xFF, 0x01}));
  short fourth = Connect("J1939");
  EXPECT_EQ(fourth, 1);  // the freed id, on the same bus
  EXPECT_EQ(Reqs(93, 1).size(), 0u);

  // A blocked reader of a leaving client wakes with an error.
  auto reader = ReadAsync(second);
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(RP1210_ClientDisconnect(second), 0);
  ASSERT_EQ(reader.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(reader.get().rc, -ERR_CLIENT_DISCONNECTED);

  EXPECT_EQ(RP1210_ClientDisconnect(third), 0);
  EXPECT_TRUE(Reqs(93, 7).empty());
  EXPECT_EQ(RP1210_ClientDisconnect(fourth), 0);
  auto closes = Reqs(93, 7);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].payload[0], 30);
  EXPECT_EQ(Connect("J1939"), 1);  // a new bus
  EXPECT_EQ(Reqs(93, 1).size(), 1u);
}

TEST_F(Rp1210Test, SharingJ1939ClientsFilterForThemselves) {
  short a = Connect("J1939");
  short b = Connect("J1939");
  ASSERT_EQ(Command(a, 4, {1, 0xEE, 0xFE, 0x00, 0, 0, 0}), 0);  // a: PGN 0xFEEE only
  // b has no filter, so the VCI must pass everything.
  auto table = LastTable(30);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].mask, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(table[0].pattern, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

  Vci().PushFrame(30, {0x18, 0xFE, 0xEE, 0x00, 0xFF, 0x01});
  Vci().PushFrame(30, {0x18, 0xFE, 0xF1, 0x00, 0xFF, 0x02});
  EXPECT_EQ(ReadMsg(a).body.back(), 0x01);
  EXPECT_EQ(ReadMsg(a).rc, 0);
  EXPECT_EQ(ReadMsg(b).body.back(), 0x01);
  EXPECT_EQ(ReadMsg(b).body.back(), 0x02);

  // Once b filters too, the VCI gets both filters.
  ASSERT_EQ(Command(b, 4, {1, 0xF1, 0xFE, 0x00, 0, 0, 0}), 0);
  table = LastTable(30);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].pattern, (Bytes{0x18, 0xFE, 0xF1, 0x00}));
  EXPECT_EQ(table[1].pattern, (Bytes{0x18, 0xFE, 0xEE, 0x00}));
  Vci().PushFrame(30, {0x18, 0xFE, 0xEE, 0x00, 0xFF, 0x03});
  EXPECT_EQ(ReadMsg(a).body.back(), 0x03);
  EXPECT_EQ(ReadMsg(b).rc, 0);
}

// ---------------------------------------------------------------------------------------
// Reads

TEST_F(Rp1210Test, BlockingReadWaitsForTheNextMessage) {
  short id = Connect("CAN");
  auto reader = ReadAsync(id);
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // It looks at its channel again every second, and goes on waiting.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  Vci().PushFrame(99, {0x00, 0x00, 0x01, 0x23, 0x11, 0x22});
  ASSERT_EQ(reader.wait_for(kWait), std::future_status::ready);
  Read r = reader.get();
  EXPECT_EQ(r.rc, 9);
  EXPECT_EQ(r.body, (Bytes{0x00, 0x01, 0x23, 0x11, 0x22}));

  // A reader waiting for its own echo gets it.
  ASSERT_EQ(Command(id, 16, {1}), 0);
  reader = ReadAsync(id);
  ASSERT_EQ(Send(id, {0, 0x07, 0xDF, 0x02, 0x01, 0x00}), 0);
  ASSERT_EQ(reader.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(reader.get().body, (Bytes{1, 0x00, 0x07, 0xDF, 0x02, 0x01, 0x00}));
}

TEST_F(Rp1210Test, ALostLinkWakesABlockedReaderWithAnError) {
  short id = Connect("J1939");
  short other = Connect("J1939");
  auto reader = ReadAsync(id);
  auto otherReader = ReadAsync(other);
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  Link().Lost(1);
  ASSERT_EQ(reader.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(otherReader.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(reader.get().rc, -ERR_CLIENT_DISCONNECTED);
  EXPECT_EQ(otherReader.get().rc, -ERR_CLIENT_DISCONNECTED);
  EXPECT_EQ(ReadMsg(id).rc, -ERR_CLIENT_DISCONNECTED);
  EXPECT_EQ(Send(id, {0xEE, 0xFE, 0x00, 6, 0x80, 0xFF, 1}), ERR_CLIENT_DISCONNECTED);
  // The ids are given back; a new connect finds the VCI again.
  EXPECT_EQ(RP1210_ClientDisconnect(id), ERR_DLL_NOT_INITIALIZED);
  EXPECT_EQ(RP1210_ClientDisconnect(other), ERR_DLL_NOT_INITIALIZED);
  EXPECT_EQ(Connect("J1939"), 1);
  EXPECT_EQ(links.Count(), 2u);
}

TEST_F(Rp1210Test, AMessageTooLongForTheBufferWaitsForTheNextRead) {
  short id = Connect("CAN");
  Vci().PushFrame(99, {0x00, 0x00, 0x01, 0x23, 0x11, 0x22});
  EXPECT_EQ(ReadMsg(id, false, 4).rc, -ERR_MESSAGE_TOO_LONG);
  EXPECT_EQ(ReadMsg(id, false, 8).rc, -ERR_MESSAGE_TOO_LONG);
  Read r = ReadMsg(id, false, 9);
  EXPECT_EQ(r.rc, 9);
  EXPECT_EQ(r.body, (Bytes{0x00, 0x01, 0x23, 0x11, 0x22}));
  EXPECT_EQ(ReadMsg(id).rc, 0);
}

// A reset of the device, or the receive buffer cleared, drops the message a read kept for
// the next read, with the queued ones; the client then reads what comes after.
TEST_F(Rp1210Test, AResetOrAClearedReceiveBufferDropsTheMessageKeptForTheNextRead) {
  struct Case {
    const char *what;
    short command;
    Bytes buf;
  } cases[] = {
      {"reset", 0, {}},
      {"receive buffer cleared", 18, {0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    short id = Connect("CAN");
    ASSERT_GE(id, 0);
    Vci().PushFrame(99, {0x00, 0x00, 0x01, 0x23, 0x11, 0x22});
    Vci().PushFrame(99, {0x00, 0x00, 0x01, 0x23, 0x33});
    ASSERT_EQ(ReadMsg(id, false, 4).rc, -ERR_MESSAGE_TOO_LONG);  // the first is kept
    ASSERT_EQ(Command(id, c.command, c.buf), 0);
    EXPECT_EQ(ReadMsg(id).rc, 0);
    Vci().PushFrame(99, {0x00, 0x00, 0x04, 0x56, 0x44});
    Read r = ReadMsg(id);
    EXPECT_EQ(r.body, (Bytes{0x00, 0x04, 0x56, 0x44}));
    EXPECT_EQ(RP1210_ClientDisconnect(id), 0);
  }
}

TEST_F(Rp1210Test, AnOverflowIsReportedAndNoQueuedMessageIsLost) {
  short id = Connect("CAN");
  for (int i = 0; i < 101; i++) Vci().PushFrame(99, {0x00, 0x00, 0x01, 0x23, static_cast<uint8_t>(i)});
  EXPECT_EQ(ReadMsg(id).rc, -ERR_RX_QUEUE_FULL);
  for (int i = 0; i < 100; i++) {
    Read r = ReadMsg(id);
    ASSERT_EQ(r.rc, 8) << i;
    EXPECT_EQ(r.body.back(), i);
  }
  EXPECT_EQ(ReadMsg(id).rc, 0);
}

// A frame that finds the queue full sets the overflow mark at any moment, also after a read
// looked at the mark and before it took its message: that read reports the overflow with a
// message in hand, and the next read gives that message. A feeder keeps the queue full: a
// numbered frame whenever there is room (only the feeder adds, so it lands), else a filler
// that finds the queue full. The client empties it meanwhile: the numbered frames come out
// all of them, in order.
TEST_F(Rp1210Test, AnOverflowReportedWithAMessageInHandLosesNoMessage) {
  short id = Connect("CAN");
  std::shared_ptr<J2534Device> dev = J2534DevMgr_FirstDevice(J2534DevMgr_Get().get());
  ASSERT_TRUE(dev);
  J2534ChannelRef ch = J2534Device_FindChannelByVci(dev.get(), 99);
  ASSERT_TRUE(ch);
  auto feed = [&](uint8_t kind, uint16_t n) {
    Bytes f{99, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x23, kind, static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
    Drv211Msg m{93, 0, static_cast<uint32_t>(f.size()), f.data()};
    J2534Channel_RxMessage_Enqueue(nullptr, &m, ch.get());
  };
  const int total = 20000;
  std::atomic<bool> stop{false};
  std::atomic<int> fillers{0};
  std::thread feeder([&] {
    for (int next = 0; !stop;) {
      if (next < total && J2534Channel_RxCount(ch.get()) < J2534CHANNEL_RXQ_SIZE) {
        feed(1, static_cast<uint16_t>(next++));
      } else {
        feed(0, 0);
        ++fillers;
      }
    }
  });
  while (fillers < 100) std::this_thread::yield();
  int expected = 0, reports = 0;
  bool gap = false;
  // A slow build reads fewer within its time; no number may be missing from what it reads.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (expected < total && std::chrono::steady_clock::now() < until) {
    Read r = ReadMsg(id);
    if (r.rc == -ERR_RX_QUEUE_FULL) {
      reports++;
      continue;
    }
    if (r.rc == 0) continue;  // the client was quicker than the feeder
    if (r.rc < 0 || r.body.size() < 3) break;
    if (r.body[r.body.size() - 3] == 0) continue;  // a filler that found room
    const int n = r.body[r.body.size() - 2] << 8 | r.body.back();
    if (n != expected) {
      gap = true;
      break;
    }
    expected++;
  }
  stop = true;
  feeder.join();
  EXPECT_FALSE(gap) << "numbered message " << expected << " went missing";
  EXPECT_GT(expected, 1000);
  EXPECT_GT(reports, 0);
}

// ---------------------------------------------------------------------------------------
// CAN, ISO 15765, J1708

TEST_F(Rp1210Test, CanClientFiltersSendsBothIdKindsAndEchoes) {
  short id = Connect("CAN:Baud=500");
  ASSERT_EQ(Command(id, 5, {1, 0x1F, 0xFF, 0xFF, 0xFF, 0x18, 0xDA, 0xF1, 0x10}), 0);
  EXPECT_EQ(LastTable(99), (std::vector<TableEntry>{{29, {0, 0, 0, 0}, {0x1F, 0xFF, 0xFF, 0xFF}, {0x18, 0xDA, 0xF1, 0x10}}}));
  ASSERT_EQ(Command(id, 3, {}), 0);  // all pass: the list is replaced
  EXPECT_EQ(LastTable(99), (std::vector<TableEntry>{{29, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}}));

  ASSERT_EQ(Send(id, {0, 0x01, 0x23, 0x11, 0x22}), 0);
  EXPECT_EQ(Sent(99).back(), (Bytes{0x00, 0x00, 0x01, 0x23, 0x11, 0x22}));
  ASSERT_EQ(Send(id, {1, 0x18, 0xDA, 0x10, 0xF1, 0x3E, 0x00}), 0);
  EXPECT_EQ(Sent(99).back(), (Bytes{0x98, 0xDA, 0x10, 0xF1, 0x3E, 0x00}));  // 29-bit mark

  // Echo off: no copies of what was sent; received frames read back by id kind.
  Vci().PushFrame(99, {0x00, 0x00, 0x01, 0x23, 0x11, 0x22});
  Vci().PushFrame(99, {0x18, 0xDA, 0xF1, 0x10, 0x7E, 0x00});
  EXPECT_EQ(ReadMsg(id).body, (Bytes{0x00, 0x01, 0x23, 0x11, 0x22}));
  EXPECT_EQ(ReadMsg(id).body, (Bytes{0x01, 0x18, 0xDA, 0xF1, 0x10, 0x7E, 0x00}));
  EXPECT_EQ(ReadMsg(id).rc, 0);

  ASSERT_EQ(Command(id, 16, {1}), 0);
  ASSERT_EQ(Send(id, {0, 0x07, 0xE0, 0x3E}), 0);
  Vci().PushFrame(99, {0x00, 0x00, 0x07, 0xE8, 0x7E});
  EXPECT_EQ(ReadMsg(id).body, (Bytes{1, 0x00, 0x07, 0xE0, 0x3E}));  // echo byte 1: sent
  EXPECT_EQ(ReadMsg(id).body, (Bytes{0, 0x00, 0x07, 0xE8, 0x7E}));

  char speed[16];
  memset(speed, 'x', sizeof speed);
  ASSERT_EQ(RP1210_SendCommand(45, id, speed, sizeof speed), 0);
  EXPECT_STREQ(speed, "500000");  // the rate it runs at
}

TEST_F(Rp1210Test, Iso15765ClientFiltersSendsAndReadsIndicationsAndAnswers) {
  short id = Connect("ISO15765");
  ASSERT_EQ(Command(id, 9, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x00, 0x00, 0x07, 0xE8, 0}), 0);
  ASSERT_EQ(Command(id, 34, {0, 0x00, 0x00, 0x07, 0xE8, 0, 0x00, 0x00, 0x07, 0xE0, 0}), 0);
  auto table = LastTable(100);
  ASSERT_EQ(table.size(), 2u);  // flow control first
  EXPECT_EQ(table[0], (TableEntry{11, {0x00, 0x00, 0x07, 0xE0}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x07, 0xE8}}));
  EXPECT_EQ(table[1], (TableEntry{11, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x07, 0xE8}}));

  ASSERT_EQ(Send(id, {0, 0x00, 0x00, 0x07, 0xE0, 0xFF, 0x22, 0xF1, 0x90}), 0);
  EXPECT_EQ(Sent(100).back(), (Bytes{0x00, 0x00, 0x07, 0xE0, 0x22, 0xF1, 0x90}));
  EXPECT_EQ(Send(id, {0, 0x00, 0x00, 0x07, 0xE0}), ERR_MESSAGE_NOT_SENT);  // no address byte
  EXPECT_EQ(Send(id, {5, 0x00, 0x00, 0x07, 0xE0, 0xFF, 0x01}), ERR_MESSAGE_NOT_SENT);

  // The transmit indication: type 1, standard addressing, the id, no extended address.
  EXPECT_EQ(ReadMsg(id).body, (Bytes{1, 0, 0x00, 0x00, 0x07, 0xE0, 0xFF, 0}));
  Vci().PushFrame(100, {0x00, 0x00, 0x07, 0xE8, 0x62, 0xF1, 0x90, 0x57});
  EXPECT_EQ(ReadMsg(id).body, (Bytes{0, 0, 0x00, 0x00, 0x07, 0xE8, 0xFF, 0x62, 0xF1, 0x90, 0x57}));

  // Extended addressing on a 29-bit id (type 3) reads back as type 3.
  ASSERT_EQ(Send(id, {3, 0x18, 0xDA, 0x10, 0xF1, 0x55, 0x3E, 0x00}), 0);
  EXPECT_EQ(Sent(100).back(), (Bytes{0x98, 0xDA, 0x10, 0xF1, 0x55, 0x3E, 0x00}));
  EXPECT_EQ(ReadMsg(id).body, (Bytes{1, 3, 0x18, 0xDA, 0x10, 0xF1, 0x55, 0}));
}

TEST_F(Rp1210Test, J1708ClientSendsWithItsChecksumInConvertedMode) {
  short id = Connect("J1708");
  ASSERT_EQ(Send(id, {8, 0x80, 0x00}), 0);
  EXPECT_EQ(Sent(31).back(), (Bytes{0x80, 0x00, 0x80}));
  ASSERT_EQ(Command(id, 15, {0}), 0);
  ASSERT_EQ(Send(id, {8, 0x80, 0x00}), 0);
  EXPECT_EQ(Sent(31).back(), (Bytes{0x80, 0x00}));

  Vci().PushFrame(31, {0x80, 0x54, 0x2C});
  Vci().PushFrame(31, {});  // nothing to lay out: dropped
  EXPECT_EQ(ReadMsg(id).body, (Bytes{0x80, 0x54}));  // without its checksum
  EXPECT_EQ(ReadMsg(id).rc, 0);
  char speed[8];
  ASSERT_EQ(RP1210_SendCommand(45, id, speed, sizeof speed), 0);
  EXPECT_STREQ(speed, "9600");
}

TEST_F(Rp1210Test, ResetAndReceiveCommandsClearAndStart) {
  short id = Connect("CAN");
  Vci().Clear();
  ASSERT_EQ(Command(id, 18, {1}), 0);
  EXPECT_EQ(Reqs(89, 3).size(), 1u);  // receive started on the VCI
  Vci().PushFrame(99, {0x00, 0x00, 0x01, 0x23, 0x01});
  ASSERT_EQ(Command(id, 18, {0}), 0);  // clears what was received
  EXPECT_EQ(ReadMsg(id).rc, 0);

  Vci().PushFrame(99, {0x00, 0x00, 0x01, 0x23, 0x02});
  ASSERT_EQ(Command(id, 5, {0, 0, 0, 0x07, 0xFF, 0, 0, 0x01, 0x23}), 0);
  ASSERT_EQ(Command(id, 0, {}), 0);
  EXPECT_EQ(ReadMsg(id).rc, 0);
  EXPECT_EQ(Reqs(89, 2).size(), 2u);  // the VCI's buffer too
}

// ---------------------------------------------------------------------------------------
// Versions, error names, hardware status

TEST_F(Rp1210Test, VersionsErrorNamesAndStatusAreWritten) {
  char a[17], b[17], c[17], d[17];
  RP1210_ReadVersion(a, b, c, d);
  EXPECT_STREQ(a, "1.0");
  EXPECT_STREQ(b, "0.1");
  EXPECT_STREQ(c, "2");
  EXPECT_STREQ(d, "0");
  RP1210_ReadVersion(nullptr, b, nullptr, nullptr);
  char api[80], dll[80], fw[80];
  EXPECT_EQ(RP1210_ReadDetailedVersion(1, api, dll, fw), 0);
  EXPECT_STREQ(api, "2.0");
  EXPECT_STREQ(dll, "1.0.0.1");
  EXPECT_STREQ(fw, "3.0");

  struct {
    short code;
    const char *name;
  } names[] = {
      {0, "NO_ERRORS"},
      {128, "ERR_DLL_NOT_INITIALIZED"},
      {131, "ERR_CLIENT_AREA_FULL"},
      {136, "ERR_INVALID_PROTOCOL"},
      {143, "ERR_COMMAND_NOT_SUPPORTED"},
      {148, "ERR_CLIENT_DISCONNECTED"},
      {159, "ERR_MESSAGE_NOT_SENT"},
      {602, "ERR_HARDWARE_NOT_SUPPORTED"},
      {1, "ERR_CODE_NOT_FOUND"},  // no name: a fallback, never the caller's old bytes
      {-141, "ERR_CODE_NOT_FOUND"},
  };
  for (auto &n : names) EXPECT_EQ(ErrorName(n.code), n.name) << n.code;
  EXPECT_EQ(RP1210_GetErrorMsg(136, nullptr), 0);

  char text[80];
  int sub = 7;
  memset(text, 'x', sizeof text);
  EXPECT_EQ(RP1210_GetLastErrorMsg(142, &sub, text, 1), 0);
  EXPECT_STREQ(text, "ERR_HARDWARE_NOT_RESPONDING");
  EXPECT_EQ(sub, -1);
  EXPECT_EQ(RP1210_GetLastErrorMsg(142, nullptr, nullptr, 1), 0);

  char info[32];
  memset(info, 'x', sizeof info);
  EXPECT_EQ(RP1210_GetHardwareStatus(1, info, 16, 0), 0);
  EXPECT_EQ(Bytes(info, info + 16), Bytes(16, 0));
  EXPECT_EQ(info[16], 'x');
  EXPECT_EQ(RP1210_GetHardwareStatus(1, nullptr, 16, 0), 0);
  EXPECT_EQ(RP1210_GetHardwareStatus(1, info, -3, 0), 0);
}

// ---------------------------------------------------------------------------------------
// Ini and trace

std::vector<std::string> TraFiles(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tra") == 0) out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

TEST_F(Rp1210Test, WithoutTheIniNoTraceIsWritten) {
  ASSERT_EQ(Connect("CAN"), 1);
  EXPECT_FALSE(J2534Trace_IsEnabled());
  EXPECT_TRUE(TraFiles(dir / "logs").empty());
}

TEST_F(Rp1210Test, TheIniIsReadOnceAndOpensTheTraceInTheLogsFolder) {
  // Any spelling of the data root's folders is one folder.
  TestDir::Write(dir / "Apps/Pelko J2534.ini", "[api_j2534]\nlog_enable=1\n[wifi]\nBINDIP=127.0.0.9\n");
  std::string longProto = "J1939:" + std::string(3000, 'x');
  ASSERT_EQ(Connect(longProto.c_str()), 1);
  auto files = TraFiles(dir / "logs");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("j2534_", 0), 0u);
  for (auto &c : detect.Calls()) EXPECT_NE(c.rfind("bindip", 0), 0u) << c;  // no BINDIP step

  char a[17], b[17], c[17], d[17];
  RP1210_ReadVersion(a, b, c, d);
  char name[80];
  RP1210_GetErrorMsg(136, name);
  std::string text = TraceText();
  EXPECT_NE(text.find(",F=<RP1210_ClientConnect(hwndClient=0, nDeviceID=1, fpchProtocol=J1939:xxx"), std::string::npos);
  EXPECT_NE(text.find("Section: api_j2534\n"), std::string::npos);
  EXPECT_NE(text.find("  log_enable = 1\n"), std::string::npos);
  EXPECT_NE(text.find("RP1210/T Protocol Name: J1939\n"), std::string::npos);
  EXPECT_NE(text.find("RP1210/T Baud: 250000\n"), std::string::npos);
  EXPECT_NE(text.find(".....result=1.....\r\n\r\n"), std::string::npos);
  EXPECT_NE(text.find("fpchDLLMajorVersion=1.0, fpchDLLMinorVersion=0.1, fpchAPIMajorVersion=2, "
                      "fpchAPIMinorVersion=0)>"),
            std::string::npos);
  EXPECT_NE(text.find("fpchMessage=ERR_INVALID_PROTOCOL)>"), std::string::npos);

  EXPECT_EQ(Connect("KWP"), ERR_INVALID_PROTOCOL);
  EXPECT_NE(TraceText().find(".....errorcode=136....."), std::string::npos);

  // Read once: switching the trace off takes a new process. The open trace shows no second
  // reading of the changed file, and a closed trace stays closed.
  TestDir::Write(dir / "Apps/Pelko J2534.ini", "[api_j2534]\nlog_enable=0\n");
  EXPECT_EQ(Connect("CAN"), 2);
  EXPECT_EQ(TraceText().find("  log_enable = 0\n"), std::string::npos);
  J2534Trace_Close();
  EXPECT_EQ(Connect("ISO15765"), 3);
  EXPECT_FALSE(J2534Trace_IsEnabled());
}

}  // namespace
}  // namespace rp
