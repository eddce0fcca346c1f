/*
 * Tests filters and periodic messages on channels opened through peer::DeviceFixture. Pass and
 * flow-control filters on CAN and ISO15765 channels go to the VCI as one whole table in a 93/2
 * request after every start and stop, with flow-control entries first. Block filters, and any
 * filter on ISO9141, stay local, and block filters drop matching frames as they arrive. Periodic
 * starts and stops send a fixed-layout 90/14 command, and a disconnect stops periodics before its
 * other requests.
 */
#include <gtest/gtest.h>

#include <vector>

#include "j2534/j2534channel.h"
#include "j2534/j2534err.h"
#include "j2534/j2534filter.h"
#include "j2534/j2534periodic.h"
#include "vci_peer.h"

namespace {

using peer::Be32;
using peer::Cat;
using peer::Msg;

// Builds the payloads the VCI is expected to receive and reads back the last table it got.
class FilterTest : public peer::DeviceFixture {
 protected:
  // Filter table as the VCI reads it (channel parameter 2).
  static Bytes Table(uint8_t vch, uint32_t channelId, const std::vector<Bytes> &entries) {
    // The header is vch, 2, 0, the channel id in four bytes and a count byte, 8 bytes in all, so
    // the count sits at index 7. Each entry then adds 13 bytes.
    Bytes t = Cat({{vch, 2, 0}, Be32(channelId), {static_cast<uint8_t>(entries.size())}});
    for (auto &e : entries) t.insert(t.end(), e.begin(), e.end());
    return t;
  }
  // An entry is the id-width byte (11, or 29 for a 29-bit pattern), then the flow-control id, mask
  // and pattern, each given as four bytes in these tables.
  static Bytes Entry(uint8_t bits, const Bytes &fc, const Bytes &mask, const Bytes &pattern) {
    return Cat({{bits}, fc, mask, pattern});
  }
  static Bytes PassAll(uint8_t vch, uint32_t channelId) {
    // The table sent when no pass or flow-control filter is left: one entry of width 29 whose 12
    // bytes are all 0xFF.
    return Cat({{vch, 2, 0}, Be32(channelId), {1, 29}, Bytes(12, 0xFF)});
  }
  // Takes mask and pattern by reference so that a case can pass a Msg temporary.
  long Start(J2534Channel *ch, unsigned long type, const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern,
             const PASSTHRU_MSG *fc, unsigned long *id) {
    return J2534Filter_Start(ch, type, &mask, &pattern, fc, id);
  }
  // Empty when no table was sent, so any comparison against a built table then fails.
  Bytes LastTable() {
    auto r = vci.Requests(93, 2);
    return r.empty() ? Bytes{} : r.back().payload;
  }
};

TEST_F(FilterTest, PassFiltersOnCanGoToTheVciAsOneTableAndTheLastStopSendsPassAll) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  uint32_t cid = J2534Channel_GetId(ch.get());
  unsigned long a = 0, b = 0;
  ASSERT_EQ(Start(ch.get(), PASS_FILTER, Msg(CAN, {0xFF, 0xFF, 0xFF, 0xFF}), Msg(CAN, {0, 0, 7, 0xE8}), nullptr, &a),
            0);
  // The top byte of an id gives its type, 1 for a pass filter. The low 24 bits come from a counter
  // the test expects at 2022 or more.
  EXPECT_EQ(a >> 24, 1u);
  EXPECT_GE(a & 0xFFFFFF, 2022u);
  // Each start resends the whole table; without CAN_29BIT_ID the entry says 11.
  EXPECT_EQ(LastTable(), Table(99, cid, {Entry(11, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 7, 0xE8})}));
  // Two bytes only: the rest of each field is zeros. A 29-bit pattern says 29.
  ASSERT_EQ(Start(ch.get(), PASS_FILTER, Msg(CAN, {0x1F, 0xFF}, CAN_29BIT_ID), Msg(CAN, {0x18, 0xDA}, CAN_29BIT_ID),
                  nullptr, &b),
            0);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(LastTable(), Table(99, cid,
                               {Entry(11, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 7, 0xE8}),
                                Entry(29, {0, 0, 0, 0}, {0x1F, 0xFF, 0, 0}, {0x18, 0xDA, 0, 0})}));
  // Stopping one filter resends the table without it, keeping the rest in their order.
  ASSERT_EQ(J2534Filter_Stop(ch.get(), a), 0);
  EXPECT_EQ(LastTable(), Table(99, cid, {Entry(29, {0, 0, 0, 0}, {0x1F, 0xFF, 0, 0}, {0x18, 0xDA, 0, 0})}));
  ASSERT_EQ(J2534Filter_Stop(ch.get(), b), 0);
  EXPECT_EQ(LastTable(), PassAll(99, cid));
  // An id already stopped, or one with type byte 4, is refused.
  EXPECT_EQ(J2534Filter_Stop(ch.get(), b), ERR_INVALID_FILTER_ID);
  EXPECT_EQ(J2534Filter_Stop(ch.get(), 0x04000001), ERR_INVALID_FILTER_ID);
}

TEST_F(FilterTest, FlowControlFiltersComeFirstAndMustBeUnique) {
  auto ch = Connect(ISO15765);
  ASSERT_TRUE(ch);
  uint32_t cid = J2534Channel_GetId(ch.get());
  PASSTHRU_MSG mask = Msg(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG fc = Msg(ISO15765, {0, 0, 7, 0xE0});
  unsigned long p = 0, f = 0, id = 0;
  ASSERT_EQ(Start(ch.get(), PASS_FILTER, mask, Msg(ISO15765, {0, 0, 7, 0xDF}), nullptr, &p), 0);
  ASSERT_EQ(Start(ch.get(), FLOW_CONTROL_FILTER, mask, Msg(ISO15765, {0, 0, 7, 0xE8}), &fc, &f), 0);
  EXPECT_EQ(f >> 24, 3u);
  // The flow-control filter leads the table even though it was started second, with its
  // flow-control id in the first field. The ISO15765 table begins with 100 where the CAN one
  // begins with 99.
  EXPECT_EQ(LastTable(), Table(100, cid,
                               {Entry(11, {0, 0, 7, 0xE0}, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 7, 0xE8}),
                                Entry(11, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 7, 0xDF})}));
  vci.Clear();
  // The same pattern, or the same flow-control id, again.
  PASSTHRU_MSG fc2 = Msg(ISO15765, {0, 0, 7, 0xE1});
  // Uniqueness holds for the pattern and the flow-control id each on its own. A repeat of either
  // is refused before anything is sent, and only a pair that is new in both is taken.
  EXPECT_EQ(Start(ch.get(), FLOW_CONTROL_FILTER, mask, Msg(ISO15765, {0, 0, 7, 0xE8}), &fc2, &id), ERR_NOT_UNIQUE);
  EXPECT_EQ(Start(ch.get(), FLOW_CONTROL_FILTER, mask, Msg(ISO15765, {0, 0, 7, 0xE9}), &fc, &id), ERR_NOT_UNIQUE);
  EXPECT_TRUE(vci.Requests().empty());
  EXPECT_EQ(Start(ch.get(), FLOW_CONTROL_FILTER, mask, Msg(ISO15765, {0, 0, 7, 0xE9}), &fc2, &id), 0);
}

TEST_F(FilterTest, BadFilterRequestsAreRefusedWithNothingSent) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  PASSTHRU_MSG m4 = Msg(CAN, {1, 2, 3, 4});
  PASSTHRU_MSG m13 = Msg(CAN, Bytes(13, 0xFF));
  PASSTHRU_MSG m3 = Msg(CAN, {1, 2, 3});
  PASSTHRU_MSG m4x = Msg(CAN, {1, 2, 3, 4}, CAN_29BIT_ID);
  unsigned long id = 0;
  struct Case {
    unsigned long type;
    const PASSTHRU_MSG *mask, *pattern, *fc;
    unsigned long *pid;
    long result;
  };
  // Types 0 and 4 lie outside 1 to 3. Also refused: a flow-control message on a pass filter, sizes
  // that differ between mask, pattern and flow-control message, a pattern whose CAN_29BIT_ID flag
  // differs from the mask's, and 13 bytes.
  const Case cases[] = {
      {PASS_FILTER, nullptr, &m4, nullptr, &id, ERR_NULL_PARAMETER},
      {PASS_FILTER, &m4, &m4, nullptr, nullptr, ERR_NULL_PARAMETER},
      {0, &m4, &m4, nullptr, &id, ERR_FAILED},
      {4, &m4, &m4, nullptr, &id, ERR_FAILED},
      {PASS_FILTER, &m4, &m4, &m4, &id, ERR_INVALID_FILTER_ID},
      {PASS_FILTER, &m4, &m3, nullptr, &id, ERR_INVALID_MSG},
      {BLOCK_FILTER, &m4, &m4x, nullptr, &id, ERR_INVALID_MSG},
      {PASS_FILTER, &m13, &m13, nullptr, &id, ERR_INVALID_MSG},
      {FLOW_CONTROL_FILTER, &m4, &m4, nullptr, &id, ERR_NULL_PARAMETER},
      {FLOW_CONTROL_FILTER, &m4, &m4, &m3, &id, ERR_INVALID_MSG},
      {FLOW_CONTROL_FILTER, &m13, &m13, &m13, &id, ERR_INVALID_MSG},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const Case &c = cases[i];
    EXPECT_EQ(J2534Filter_Start(ch.get(), c.type, c.mask, c.pattern, c.fc, c.pid), c.result) << i;
  }
  // No refused request reached the VCI or left a filter of any type behind.
  EXPECT_TRUE(vci.Requests().empty());
  for (uint32_t t : {1u, 2u, 3u}) EXPECT_EQ(J2534Filter_Count(ch.get(), t), 0u);
}

// A filter message holds 12 bytes: exactly 12 is a filter of every type, and all 12 bytes
// count (13 is refused, above).
TEST_F(FilterTest, TwelveBytesIsAFilterOfEveryTypeAndEveryByteCounts) {
  Bytes mask(12, 0xFF), pattern(12);
  for (uint8_t i = 0; i < 12; i++) pattern[i] = static_cast<uint8_t>(0x10 + i);
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  uint32_t cid = J2534Channel_GetId(ch.get());
  unsigned long pass = 0, block = 0, fc = 0;
  ASSERT_EQ(Start(ch.get(), PASS_FILTER, Msg(CAN, mask), Msg(CAN, pattern), nullptr, &pass), 0);
  // Only the first four bytes of the 12-byte mask and pattern reach the VCI, here 0x10 to 0x13.
  EXPECT_EQ(LastTable(), Table(99, cid, {Entry(11, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x10, 0x11, 0x12, 0x13})}));
  ASSERT_EQ(J2534Filter_Stop(ch.get(), pass), 0);

  ASSERT_EQ(Start(ch.get(), BLOCK_FILTER, Msg(CAN, mask), Msg(CAN, pattern), nullptr, &block), 0);
  Bytes lastDiffers = pattern;
  lastDiffers[11] ^= 0x01;
  vci.PushFrame(99, pattern);      // blocked: all 12 bytes match
  vci.PushFrame(99, lastDiffers);  // passes on its last byte
  // Only the frame differing in its last byte is queued, so the local block compare covered all
  // twelve bytes.
  ASSERT_EQ(J2534Channel_RxCount(ch.get()), 1);
  PASSTHRU_MSG got;
  unsigned long n = 1;
  ASSERT_EQ(J2534Channel_ReadMsgs(ch.get(), &got, &n, 0), 0);
  EXPECT_EQ(peer::DataOf(got), lastDiffers);

  auto iso = Connect(ISO15765);
  ASSERT_TRUE(iso);
  Bytes flow(12, 0x22);
  PASSTHRU_MSG fcMsg = Msg(ISO15765, flow);
  ASSERT_EQ(Start(iso.get(), FLOW_CONTROL_FILTER, Msg(ISO15765, mask), Msg(ISO15765, pattern), &fcMsg, &fc), 0);
  EXPECT_EQ(J2534Filter_Count(iso.get(), FLOW_CONTROL_FILTER), 1u);
  // The same pattern again is not unique; one that differs in its last byte only, with a
  // flow-control message that does too, is.
  unsigned long again = 0;
  EXPECT_EQ(Start(iso.get(), FLOW_CONTROL_FILTER, Msg(ISO15765, mask), Msg(ISO15765, pattern), &fcMsg, &again),
            ERR_NOT_UNIQUE);
  Bytes otherFlow = flow;
  otherFlow[11] ^= 0x01;
  PASSTHRU_MSG otherFc = Msg(ISO15765, otherFlow);
  EXPECT_EQ(Start(iso.get(), FLOW_CONTROL_FILTER, Msg(ISO15765, mask), Msg(ISO15765, lastDiffers), &otherFc, &again),
            0);
}

TEST_F(FilterTest, ARefusedTableWithdrawsTheNewFilter) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  // The scripted reply refuses the next 93/2, which the test expects to surface as
  // ERR_DEVICE_NOT_CONNECTED.
  vci.Script(93, 2, Bytes{0, 0x10});
  unsigned long id = 0;
  // Clearing the stored code first shows that the start itself stored the refusal.
  J2534Err_SetLast(0);
  EXPECT_EQ(Start(ch.get(), PASS_FILTER, Msg(CAN, {0xFF}), Msg(CAN, {0x01}), nullptr, &id), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(J2534Err_GetLast(), static_cast<uint32_t>(ERR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(J2534Filter_Count(ch.get(), PASS_FILTER), 0u);
  // A refused table on stop: the filter is gone locally, the call says the VCI refused.
  ASSERT_EQ(Start(ch.get(), PASS_FILTER, Msg(CAN, {0xFF}), Msg(CAN, {0x01}), nullptr, &id), 0);
  vci.Script(93, 2, Bytes{0, 0x10});
  EXPECT_EQ(J2534Filter_Stop(ch.get(), id), ERR_DEVICE_NOT_CONNECTED);
}

TEST_F(FilterTest, BlockFiltersAreKeptLocallyAndDropMatchingFrames) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  uint32_t cid = J2534Channel_GetId(ch.get());
  unsigned long id = 0;
  ASSERT_EQ(Start(ch.get(), BLOCK_FILTER, Msg(CAN, {0xFF, 0xFF, 0xFF, 0xF0}), Msg(CAN, {0, 0, 7, 0xE0}), nullptr, &id),
            0);
  EXPECT_EQ(id >> 24, 2u);
  // The last table is still the pass-all one from the connect, because a block filter sends none.
  EXPECT_EQ(LastTable(), PassAll(99, cid));  // block filters are not sent
  vci.PushFrame(99, {0, 0, 7, 0xE8, 1});    // blocked
  vci.PushFrame(99, {0, 0, 7, 0xD8, 2});    // passes
  vci.PushFrame(99, {0, 0, 7});             // shorter than the filter: passes
  // Mask byte 3 is 0xF0 against pattern 0xE0. 0xE8 & 0xF0 = 0xE0 matches and is dropped, while
  // 0xD8 & 0xF0 = 0xD0 does not match and is kept.
  EXPECT_EQ(J2534Channel_RxCount(ch.get()), 2);
  ASSERT_EQ(J2534Filter_Stop(ch.get(), id), 0);
  vci.PushFrame(99, {0, 0, 7, 0xE8, 3});
  // After the stop, the frame that was blocked before is queued, making three.
  EXPECT_EQ(J2534Channel_RxCount(ch.get()), 3);
  // Block filters on a protocol the VCI does not filter for us work the same.
  auto k = Connect(ISO9141);
  ASSERT_TRUE(k);
  ASSERT_EQ(Start(k.get(), BLOCK_FILTER, Msg(ISO9141, {0xFF}), Msg(ISO9141, {0x48}), nullptr, &id), 0);
  vci.PushFrame(13, {0x48, 0x6B, 0x10});
  vci.PushFrame(13, {0x49, 0x6B, 0x10});
  // 0x48 matches the one-byte pattern and is dropped; 0x49 is kept.
  EXPECT_EQ(J2534Channel_RxCount(k.get()), 1);
}

TEST_F(FilterTest, NonCanFiltersAreKeptButNotSentAndClearingSendsPassAll) {
  auto k = Connect(ISO9141);
  ASSERT_TRUE(k);
  unsigned long id = 0;
  ASSERT_EQ(Start(k.get(), PASS_FILTER, Msg(ISO9141, {0xFF}), Msg(ISO9141, {0x48}), nullptr, &id), 0);
  PASSTHRU_MSG fc = Msg(ISO9141, {0x50});
  ASSERT_EQ(Start(k.get(), FLOW_CONTROL_FILTER, Msg(ISO9141, {0xFF}), Msg(ISO9141, {0x49}), &fc, &id), 0);
  EXPECT_EQ(J2534Filter_Count(k.get(), PASS_FILTER), 1u);
  EXPECT_EQ(J2534Filter_Count(k.get(), FLOW_CONTROL_FILTER), 1u);
  // Both ISO9141 filters are counted, yet neither they nor the clear below sent anything.
  EXPECT_TRUE(vci.Requests().empty());
  EXPECT_EQ(J2534Filter_ClearAll(k.get()), 0);
  EXPECT_TRUE(vci.Requests().empty());

  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  ASSERT_EQ(Start(ch.get(), PASS_FILTER, Msg(CAN, {0xFF}), Msg(CAN, {0x01}), nullptr, &id), 0);
  // On CAN, clearing empties the count and sends the pass-all table.
  EXPECT_EQ(J2534Filter_ClearAll(ch.get()), 0);
  EXPECT_EQ(J2534Filter_Count(ch.get(), PASS_FILTER), 0u);
  EXPECT_EQ(LastTable(), PassAll(99, J2534Channel_GetId(ch.get())));
}

TEST_F(FilterTest, TheTableCountFitsOneByte) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  unsigned long id = 0;
  for (int i = 0; i < 255; i++) {
    ASSERT_EQ(Start(ch.get(), PASS_FILTER, Msg(CAN, {0xFF, 0xFF}), Msg(CAN, {static_cast<uint8_t>(i), 1}), nullptr, &id),
              0)
        << i;
  }
  Bytes t = LastTable();
  // 8 header bytes plus 13 per entry: 8 + 13 * 255 = 3323 bytes, with the count 255 at index 7.
  ASSERT_EQ(t.size(), 2u + 6u + 13u * 255u);
  EXPECT_EQ(t[7], 255);
  vci.Clear();
  // A 256th pass filter would overflow the count byte, so it is refused with nothing sent.
  EXPECT_EQ(Start(ch.get(), PASS_FILTER, Msg(CAN, {0xFF}), Msg(CAN, {0x01}), nullptr, &id), ERR_EXCEEDED_LIMIT);
  EXPECT_TRUE(vci.Requests().empty());
  // Block filters are counted apart.
  EXPECT_EQ(Start(ch.get(), BLOCK_FILTER, Msg(CAN, {0xFF}), Msg(CAN, {0x01}), nullptr, &id), 0);
}

TEST(FilterIds, TypeComesFromTheTopByte) {
  struct Case {
    uint32_t id, type;
  };
  // Top bytes 1 to 3 give that type; any other, such as 0 in 0x7E6 or 0xFF, gives 4.
  for (Case c : {Case{0x010007E6, 1}, Case{0x020007E6, 2}, Case{0x03FFFFFF, 3}, Case{0x040007E6, 4}, Case{0x7E6, 4},
                 Case{0xFF000001, 4}}) {
    EXPECT_EQ(J2534Filter_TypeOfId(c.id), c.type) << std::hex << c.id;
  }
  uint32_t a = J2534Filter_NextId(1), b = J2534Filter_NextId(3);
  EXPECT_EQ(a >> 24, 1u);
  // One counter serves every type: the id taken right after a, made with type 3, has low bits one
  // higher.
  EXPECT_EQ(b, (3u << 24) | ((a & 0xFFFFFF) + 1));
}

// ---------------------------------------------------------------------------------------
// Periodic messages

class PeriodicTest : public peer::DeviceFixture {
 protected:
  // Periodic command as the VCI reads it.
  static Bytes Command(uint32_t channelId, bool start, uint32_t intervalMs, uint32_t canId, const Bytes &rest) {
    // The command is the channel id, five zeros, the start flag at index 4 + 5 = 9, three zeros,
    // the interval twice, the CAN id twice, a length byte, the data after the id and two zeros.
    // That makes 32 bytes plus the data.
    return Cat({Be32(channelId), Bytes(5, 0), {static_cast<uint8_t>(start ? 1 : 0)}, Bytes(3, 0), Be32(intervalMs),
                Be32(intervalMs), Be32(canId), Be32(canId), {static_cast<uint8_t>(rest.size())}, rest, {0, 0}});
  }
};

TEST_F(PeriodicTest, StartAndStopSendTheCommandLayout) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  uint32_t cid = J2534Channel_GetId(ch.get());
  struct Case {
    Bytes data;
    uint32_t canId;
  };
  // An id above 0x7FF is expected with bit 31 set: 0x18DB33F1 becomes 0x98DB33F1 and 0x800 becomes
  // 0x80000800, while 0x7DF and 0x7FF go as they are.
  const Case cases[] = {
      {{0, 0, 7, 0xDF, 0x02, 0x3E, 0x80}, 0x7DF},
      {{0x18, 0xDB, 0x33, 0xF1, 0x02, 0x3E}, 0x98DB33F1},
      {{0, 0, 0x08, 0x00}, 0x80000800},  // 4 bytes: the id and no data
      {{0, 0, 7, 0xFF}, 0x7FF},
  };
  for (const Case &c : cases) {
    vci.Clear();
    PASSTHRU_MSG m = Msg(CAN, c.data);
    unsigned long id = 0;
    ASSERT_EQ(J2534Periodic_StartMsg(ch.get(), &m, &id, 250), 0);
    Bytes rest(c.data.begin() + 4, c.data.end());
    auto cmds = vci.Requests(90, 14);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].payload, Command(cid, true, 250, c.canId, rest));
    ASSERT_EQ(J2534Periodic_StopMsg(ch.get(), id), 0);
    cmds = vci.Requests(90, 14);
    ASSERT_EQ(cmds.size(), 2u);
    // The stop command carries flag 0 and interval 1000, whatever interval the start used.
    EXPECT_EQ(cmds[1].payload, Command(cid, false, 1000, c.canId, rest));
  }
  // The largest message: 101 bytes in a 129-byte command.
  vci.Clear();
  Bytes big(101, 0x5A);
  big[0] = big[1] = 0;
  PASSTHRU_MSG m = Msg(CAN, big);
  unsigned long id = 0;
  ASSERT_EQ(J2534Periodic_StartMsg(ch.get(), &m, &id, 10), 0);
  // 101 bytes leave 97 after the four-byte id, and 32 + 97 = 129.
  ASSERT_EQ(vci.Requests(90, 14).at(0).payload.size(), 129u);
}

TEST_F(PeriodicTest, RefusalsForIntervalsSizesProtocolAndCount) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  PASSTHRU_MSG m = Msg(CAN, {0, 0, 7, 0xDF, 0x3E});
  unsigned long id = 0;
  struct Case {
    unsigned long interval;
    long result;
  };
  // Intervals 0 to 4 and above 65535 are out of range, and 5 to 9 are refused as not supported.
  // The bounds 10 and 65535 are accepted further down.
  for (Case c : {Case{0, ERR_INVALID_TIME_INTERVAL}, Case{4, ERR_INVALID_TIME_INTERVAL}, Case{5, ERR_NOT_SUPPORTED},
                 Case{9, ERR_NOT_SUPPORTED}, Case{65536, ERR_INVALID_TIME_INTERVAL}}) {
    EXPECT_EQ(J2534Periodic_StartMsg(ch.get(), &m, &id, c.interval), c.result) << c.interval;
  }
  EXPECT_EQ(J2534Periodic_StartMsg(ch.get(), nullptr, &id, 100), ERR_NULL_PARAMETER);
  EXPECT_EQ(J2534Periodic_StartMsg(ch.get(), &m, nullptr, 100), ERR_NULL_PARAMETER);
  PASSTHRU_MSG other = Msg(ISO15765, {0, 0, 7, 0xDF, 0x3E});
  EXPECT_EQ(J2534Periodic_StartMsg(ch.get(), &other, &id, 100), ERR_MSG_PROTOCOL_ID);
  // Sizes below the four-byte id, above 101 bytes, or at and past 4128 are refused, and nothing is
  // sent.
  for (unsigned long size : {0ul, 3ul, 102ul, 4128ul, 5000ul}) {
    PASSTHRU_MSG s = Msg(CAN, {0, 0, 7, 0xDF});
    s.DataSize = size;
    EXPECT_EQ(J2534Periodic_StartMsg(ch.get(), &s, &id, 100), ERR_INVALID_MSG) << size;
  }
  EXPECT_TRUE(vci.Requests().empty());
  EXPECT_EQ(J2534Periodic_StartMsg(ch.get(), &m, &id, 10), 0);
  EXPECT_EQ(J2534Periodic_StartMsg(ch.get(), &m, &id, 65535), 0);
  // The two starts above plus 18 here make the 20 a channel holds; the 21st is refused.
  for (int i = 2; i < 20; i++) ASSERT_EQ(J2534Periodic_StartMsg(ch.get(), &m, &id, 100), 0) << i;
  EXPECT_EQ(J2534Channel_PeriodicCount(ch.get()), 20u);
  EXPECT_EQ(J2534Periodic_StartMsg(ch.get(), &m, &id, 100), ERR_EXCEEDED_LIMIT);
  // Ids count from 1987, so 0 and 4242 were never given out.
  EXPECT_EQ(J2534Periodic_StopMsg(ch.get(), 0), ERR_INVALID_MSG_ID);
  EXPECT_EQ(J2534Periodic_StopMsg(ch.get(), 4242), ERR_INVALID_MSG_ID);
  // Clearing stops every one of them on the VCI.
  vci.Clear();
  J2534Channel_ClearPeriodic(ch.get());
  EXPECT_EQ(J2534Channel_PeriodicCount(ch.get()), 0u);
  auto stops = vci.Requests(90, 14);
  ASSERT_EQ(stops.size(), 20u);
  for (auto &s : stops) EXPECT_EQ(s.payload[9], 0);
}

TEST_F(PeriodicTest, IdsStartAt1987OnEveryChannelAndStopTheirOwn) {
  auto a = Connect(CAN);
  ASSERT_TRUE(a);
  PASSTHRU_MSG m = Msg(CAN, {0, 0, 7, 0xDF, 0x3E});
  unsigned long a1 = 0, a2 = 0, b1 = 0;
  ASSERT_EQ(J2534Periodic_StartMsg(a.get(), &m, &a1, 100), 0);
  auto b = Connect(ISO15765);
  ASSERT_TRUE(b);
  PASSTHRU_MSG mb = Msg(ISO15765, {0, 0, 7, 0xE0, 0x3E});
  ASSERT_EQ(J2534Periodic_StartMsg(b.get(), &mb, &b1, 100), 0);
  ASSERT_EQ(J2534Periodic_StartMsg(a.get(), &m, &a2, 100), 0);
  EXPECT_EQ(a1, 1987u);
  EXPECT_EQ(a2, 1988u);  // another channel's connect does not reset this one
  // Each channel counts its own ids, so ISO15765 also starts at 1987. Stopping 1987 on one channel
  // leaves the other's periodic running.
  EXPECT_EQ(b1, 1987u);
  EXPECT_EQ(J2534Periodic_StopMsg(a.get(), 1987), 0);
  EXPECT_EQ(J2534Channel_PeriodicCount(a.get()), 1u);
  EXPECT_EQ(J2534Channel_PeriodicCount(b.get()), 1u);
  EXPECT_EQ(J2534Periodic_StopMsg(a.get(), 1987), ERR_INVALID_MSG_ID);
}

TEST_F(PeriodicTest, ARefusedStartFailsAndKeepsNoRecord) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  PASSTHRU_MSG m = Msg(CAN, {0, 0, 7, 0xDF, 0x3E});
  // The scripted reply refuses the next 90/14, which the test expects as ERR_FAILED.
  vci.Script(90, 14, Bytes{0, 0x21});
  unsigned long id = 77;
  EXPECT_EQ(J2534Periodic_StartMsg(ch.get(), &m, &id, 100), ERR_FAILED);
  // The output id is written only on success, so it keeps 77.
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(J2534Channel_PeriodicCount(ch.get()), 0u);
  // Nothing is running, so no stop follows on disconnect.
  vci.Clear();
  J2534Channel_Disconnect(ch.get());
  EXPECT_TRUE(vci.Requests(90, 14).empty());
}

TEST_F(PeriodicTest, DisconnectStopsPeriodicsBeforeTheChannelCloses) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  PASSTHRU_MSG m = Msg(CAN, {0, 0, 7, 0xDF, 0x3E});
  unsigned long id = 0;
  ASSERT_EQ(J2534Periodic_StartMsg(ch.get(), &m, &id, 100), 0);
  PASSTHRU_MSG mask = Msg(CAN, {0xFF}), pattern = Msg(CAN, {0x01});
  ASSERT_EQ(J2534Filter_Start(ch.get(), PASS_FILTER, &mask, &pattern, nullptr, &id), 0);
  vci.Clear();
  J2534Channel_Disconnect(ch.get());
  auto reqs = vci.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The periodic stop comes first, then the 93 requests 6, 7 and 8, in that order.
  const int want[4][2] = {{90, 14}, {93, 6}, {93, 7}, {93, 8}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(reqs[i].sid, want[i][0]) << i;
    EXPECT_EQ(reqs[i].cmd, want[i][1]) << i;
  }
  EXPECT_EQ(reqs[0].payload[9], 0);  // a stop
}

}  // namespace
