/*
 * Drives the ioctl dispatcher against the fixture's simulated VCI. The areas covered are channel
 * configuration get/set and which settings go out to the VCI, K-line fast and five-baud
 * initialisations, battery voltage reads, and the clear operations. Each test connects channels
 * through the fixture, calls J2534IoCtl_Dispatch, and checks the return code, the channel's stored
 * config words, and the requests the VCI recorded by service and command. Replies are either
 * scripted for a service and command, or pushed as a frame on a VCI channel while the call waits
 * on another thread. SetUp also drops any stored battery reading, so the fallback test starts with
 * none.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "j2534/j2534channel.h"
#include "j2534/j2534err.h"
#include "j2534/j2534filter.h"
#include "j2534/j2534ioctl.h"
#include "j2534/j2534periodic.h"
#include "vci_peer.h"

namespace {

using peer::Be32;
using peer::Cat;

// The VCI's refusal byte (any value but 0 and 255).
const Bytes kRefused{0x31};

class IoctlTest : public peer::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    J2534IoCtl_ResetVbatt();
  }

  // Wraps the parameters in an SCONFIG_LIST and sends SET_CONFIG with no output. The list points
  // into the vector, which lives until the call returns.
  long Set(J2534Channel *ch, std::vector<SCONFIG> params) {
    SCONFIG_LIST l{params.size(), params.data()};
    return J2534IoCtl_Dispatch(dev, ch, SET_CONFIG, &l, nullptr);
  }
  // Reads one parameter through GET_CONFIG. Value starts at 0xDEAD so an entry the call leaves
  // alone is visible, and the dispatch result goes to rc when a pointer is given.
  unsigned long Get(J2534Channel *ch, unsigned long id, long *rc = nullptr) {
    SCONFIG c{id, 0xDEAD};
    SCONFIG_LIST l{1, &c};
    long r = J2534IoCtl_Dispatch(dev, ch, GET_CONFIG, &l, nullptr);
    if (rc) *rc = r;
    return c.Value;
  }
  // Payload of the timing command (sid 90 cmd 12) for a channel and a block.
  static Bytes Timing(uint32_t channelId, const Bytes &block) {
    // Builds the channel id and a zero word, then three fixed bytes, then the block, which is the
    // part each test varies.
    return Cat({Be32(channelId), Be32(0), {0x80, 0x03, 0x00}, block});
  }
};

TEST_F(IoctlTest, GetConfigGivesDefaultsAndWhatSetConfigStored) {
  auto ch = Connect(ISO15765);
  ASSERT_TRUE(ch);
  // TIDLE 300, TINIL 25, TWUP 50 and LOOPBACK 0 are the values a freshly connected ISO15765
  // channel reads back.
  EXPECT_EQ(Get(ch.get(), TIDLE), 300u);
  EXPECT_EQ(Get(ch.get(), TINIL), 25u);
  EXPECT_EQ(Get(ch.get(), TWUP), 50u);
  EXPECT_EQ(Get(ch.get(), LOOPBACK), 0u);

  EXPECT_EQ(Set(ch.get(), {{LOOPBACK, 1}, {W0, 7}, {T3_MAX, 9}, {BS_TX, 3}, {CAN_MIXED_FORMAT, 1}}), STATUS_NOERROR);
  EXPECT_EQ(Get(ch.get(), LOOPBACK), 1u);
  EXPECT_EQ(Get(ch.get(), W0), 7u);
  EXPECT_EQ(Get(ch.get(), T3_MAX), 9u);
  EXPECT_EQ(Get(ch.get(), BS_TX), 3u);
  // The words behind the ids are the ones the engine reads.
  EXPECT_EQ(J2534Channel_GetConfig(ch.get(), J2534CFG_LOOPBACK), 1u);
  EXPECT_EQ(J2534Channel_GetConfig(ch.get(), J2534CFG_CAN_MIXED_FORMAT), 1u);
  EXPECT_EQ(J2534Channel_GetConfig(ch.get(), 13), 7u);   // W0
  EXPECT_EQ(J2534Channel_GetConfig(ch.get(), 27), 9u);   // T3_MAX
  EXPECT_EQ(J2534Channel_GetConfig(ch.get(), 32), 3u);   // id 0x22
  EXPECT_TRUE(vci.Requests().empty());  // none of these goes to the VCI
}

TEST_F(IoctlTest, GetConfigStopsAtTheFirstUnknownIdAndRefusesNullLists) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  SCONFIG c[3] = {{TIDLE, 0}, {0x805C, 0xAA}, {TINIL, 0xBB}};
  SCONFIG_LIST l{3, c};
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), GET_CONFIG, &l, nullptr), ERR_INVALID_IOCTL_PARAM_ID);
  EXPECT_EQ(c[0].Value, 300u);
  EXPECT_EQ(c[2].Value, 0xBBu);  // after the stop: untouched
  long rc = 0;
  Get(ch.get(), 0x26, &rc);  // settable, but not readable
  EXPECT_EQ(rc, ERR_INVALID_IOCTL_PARAM_ID);
  Get(ch.get(), GM_RDS_UNKOWN, &rc);
  EXPECT_EQ(rc, STATUS_NOERROR);

  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), GET_CONFIG, nullptr, nullptr), ERR_NULL_PARAMETER);
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), SET_CONFIG, nullptr, nullptr), ERR_NULL_PARAMETER);
  // A null list, or a non-zero count with a null array, is ERR_NULL_PARAMETER for both directions.
  // A zero count with a null array succeeds, since there is nothing to read or write.
  SCONFIG_LIST noPtr{2, nullptr};
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), GET_CONFIG, &noPtr, nullptr), ERR_NULL_PARAMETER);
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), SET_CONFIG, &noPtr, nullptr), ERR_NULL_PARAMETER);
  SCONFIG_LIST empty{0, nullptr};
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), GET_CONFIG, &empty, nullptr), STATUS_NOERROR);
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), SET_CONFIG, &empty, nullptr), STATUS_NOERROR);
}

// Each case clears the recorded requests and sets one parameter. It then expects either exactly
// one sid 93 cmd 2 request with the shown payload, or no request at all. DATA_RATE goes out for 5
// and 500000 but is only stored for 4 and 600000, and J1962_PINS 0 is likewise stored without
// being sent. The FD, data-length and termination settings, and their GM_RDS twins, append the
// channel id after the value.
TEST_F(IoctlTest, SetConfigSendsTheVciParametersOfItsTable) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  // The number the fixture's VCI uses for the CAN channel, so it leads each expected payload.
  const uint8_t v = 99;  // CAN's VCI channel number
  const uint32_t id = J2534Channel_GetId(ch.get());
  struct Case {
    unsigned long param, value;
    std::optional<Bytes> sent;  // payload of sid 93 cmd 2, none when nothing goes out
  } cases[] = {
      {DATA_RATE, 500000, Cat({{v, 1}, Be32(500000)})},
      {DATA_RATE, 5, Cat({{v, 1}, Be32(5)})},
      {DATA_RATE, 600000, std::nullopt},  // kept, not sent
      {DATA_RATE, 4, std::nullopt},
      {J1962_PINS, 0x0E06, Cat({{v, 4}, Be32(0x0E06)})},
      {J1962_PINS, 0, std::nullopt},
      {FD_CAN_DATA_PHASE_RATE, 2000000, Cat({{v, 9}, Be32(2000000), Be32(id)})},
      {GM_RDS_FD_CAN_DATA_PHASE_RATE, 4000000, Cat({{v, 9}, Be32(4000000), Be32(id)})},
      {FD_ISO15765_TX_DATA_LENGTH, 64, Cat({{v, 10}, Be32(64), Be32(id)})},
      {GM_RDS_FD_ISO15765_TX_DATA_LENGTH, 32, Cat({{v, 10}, Be32(32), Be32(id)})},
      {HS_CAN_TERMINATION, 1, Cat({{v, 11}, Be32(1), Be32(id)})},
      {GM_RDS_HS_CAN_TERMINATION, 0, Cat({{v, 11}, Be32(0), Be32(id)})},
  };
  for (const Case &c : cases) {
    vci.Clear();
    EXPECT_EQ(Set(ch.get(), {{c.param, c.value}}), STATUS_NOERROR) << c.param;
    auto reqs = vci.Requests();
    if (c.sent) {
      ASSERT_EQ(reqs.size(), 1u) << c.param;
      EXPECT_EQ(reqs[0].sid, 93);
      EXPECT_EQ(reqs[0].cmd, 2);
      EXPECT_EQ(reqs[0].payload, *c.sent) << c.param;
    } else {
      EXPECT_TRUE(reqs.empty()) << c.param;
    }
    // ConfigWord maps the ioctl id to the channel's config word. Each case's value must land there
    // whether or not it went out.
    int word = J2534IoCtl_ConfigWord(c.param, 0);
    ASSERT_GE(word, 0);
    EXPECT_EQ(J2534Channel_GetConfig(ch.get(), static_cast<uint32_t>(word)), c.value) << c.param;
  }
}

// Changing P3_MIN alone sends one timing request. Setting values equal to those already stored
// sends nothing. Changing ISO15765_BS and ISO15765_STMIN together sends one block. The last call
// marks both blocks, and P3_MIN's final 20 shows in the first.
TEST_F(IoctlTest, TimingBlocksGoOutOnlyForChangedValuesAndBothWhenBothChanged) {
  auto ch = Connect(ISO14230);
  ASSERT_TRUE(ch);
  const uint32_t id = J2534Channel_GetId(ch.get());

  EXPECT_EQ(Set(ch.get(), {{P3_MIN, 55}}), STATUS_NOERROR);
  auto t = vci.Requests(90, 12);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].payload, Timing(id, {0x10, 0x02, 0x00, 0x37, 0x62, 0x02, 0x00, 0x00}));
  EXPECT_EQ(Get(ch.get(), P3_MIN), 55u);

  vci.Clear();
  EXPECT_EQ(Set(ch.get(), {{P3_MIN, 55}, {ISO15765_BS, 0}}), STATUS_NOERROR);  // both unchanged
  EXPECT_TRUE(vci.Requests().empty());

  vci.Clear();
  EXPECT_EQ(Set(ch.get(), {{ISO15765_BS, 8}, {ISO15765_STMIN, 0x1234}}), STATUS_NOERROR);
  t = vci.Requests(90, 12);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].payload, Timing(id, {0x6A, 0x01, 0x34, 0x2F, 0x01, 0x08}));  // low bytes only

  // A and B marked in one call: both are sent, A first, with the values as they end up.
  vci.Clear();
  EXPECT_EQ(Set(ch.get(), {{P4_MIN, 0x10203}, {ISO15765_BS, 9}, {P3_MIN, 20}}), STATUS_NOERROR);
  t = vci.Requests(90, 12);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].payload, Timing(id, {0x10, 0x02, 0x00, 0x14, 0x62, 0x02, 0x02, 0x03}));
  EXPECT_EQ(t[1].payload, Timing(id, {0x6A, 0x01, 0x34, 0x2F, 0x01, 0x09}));
}

TEST_F(IoctlTest, UnknownIdsAreSkippedAndReportedAfterTheRestIsApplied) {
  auto ch = Connect(ISO9141);
  ASSERT_TRUE(ch);
  // The unknown 0x99 sits between two valid ids. Both valid ids are applied and the P3_MIN block
  // still goes out, and the unknown id is reported only after the rest.
  EXPECT_EQ(Set(ch.get(), {{LOOPBACK, 1}, {0x99, 5}, {P3_MIN, 40}}), ERR_INVALID_IOCTL_PARAM_ID);
  EXPECT_EQ(Get(ch.get(), LOOPBACK), 1u);
  EXPECT_EQ(Get(ch.get(), P3_MIN), 40u);
  EXPECT_EQ(vci.Requests(90, 12).size(), 1u);  // the block was still sent
}

TEST_F(IoctlTest, VciRefusalsFailTheCallAndKeepTheOldSetting) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  // 250000 is stored and accepted first, so the refusal below has an old value to keep.
  ASSERT_EQ(Set(ch.get(), {{DATA_RATE, 250000}}), STATUS_NOERROR);

  vci.Script(93, 2, kRefused);
  EXPECT_EQ(Set(ch.get(), {{DATA_RATE, 125000}, {LOOPBACK, 1}}), ERR_FAILED);
  EXPECT_EQ(Get(ch.get(), DATA_RATE), 250000u);  // the VCI still runs at the old rate
  EXPECT_EQ(Get(ch.get(), LOOPBACK), 1u);        // what was not refused stays applied

  vci.Script(93, 2, Bytes{0xFF});  // the result of a request that got no answer
  // The 0xFF result also fails the call, and the rate's stored word stays 0.
  EXPECT_EQ(Set(ch.get(), {{FD_CAN_DATA_PHASE_RATE, 2000000}}), ERR_FAILED);
  EXPECT_EQ(J2534Channel_GetConfig(ch.get(), 42), 0u);

  vci.Script(90, 12, kRefused);
  // A refused timing block undoes both P3_MIN and P4_MIN, not just one of them.
  EXPECT_EQ(Set(ch.get(), {{P3_MIN, 77}, {P4_MIN, 5}}), ERR_FAILED);
  EXPECT_EQ(Get(ch.get(), P3_MIN), 0u);
  EXPECT_EQ(Get(ch.get(), P4_MIN), 0u);

  // An unknown id still wins over a refusal.
  vci.Script(93, 2, kRefused);
  EXPECT_EQ(Set(ch.get(), {{DATA_RATE, 1000}, {0x7777, 1}}), ERR_INVALID_IOCTL_PARAM_ID);
}

// ------------------------------------------------------------------------------------
// K-line initialisations

TEST_F(IoctlTest, InitsAreRefusedOutsideTheKLineProtocols) {
  // CAN is not a K-line protocol, so both inits return ERR_INVALID_IOCTL_ID and nothing reaches
  // the VCI.
  auto can = Connect(CAN);
  ASSERT_TRUE(can);
  PASSTHRU_MSG in = peer::Msg(CAN, {0x81}), out{};
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, can.get(), FAST_INIT, &in, &out), ERR_INVALID_IOCTL_ID);
  unsigned char a = 0x33, keys[2];
  SBYTE_ARRAY sin{1, &a}, sout{2, keys};
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, can.get(), FIVE_BAUD_INIT, &sin, &sout), ERR_INVALID_IOCTL_ID);
  EXPECT_TRUE(vci.Requests().empty());
}

TEST_F(IoctlTest, FastInitSendsTimingAndDataAndReturnsTheAnswer) {
  auto ch = Connect(ISO14230);
  ASSERT_TRUE(ch);
  const uint32_t id = J2534Channel_GetId(ch.get());
  // These timings are set first because the fast-init request carries them. vci.Clear then drops
  // the config traffic, leaving the init request alone.
  ASSERT_EQ(Set(ch.get(), {{TIDLE, 0x0102}, {TINIL, 30}, {TWUP, 80}}), STATUS_NOERROR);
  vci.Clear();

  PASSTHRU_MSG in = peer::Msg(ISO14230, {0xC1, 0x33, 0xF1, 0x81, 0x66});
  PASSTHRU_MSG out;
  // out is filled with 0xEE so that every field the call writes is checked, not left over from
  // before.
  memset(&out, 0xEE, sizeof out);
  // The call blocks until an answer arrives, so it runs on another thread. The test waits until
  // the request reaches the VCI, then pushes the reply on VCI channel 13.
  auto call = std::async(std::launch::async, [&] { return J2534IoCtl_Dispatch(dev, ch.get(), FAST_INIT, &in, &out); });
  ASSERT_TRUE(vci.WaitRequests(89, 0, 1));
  vci.PushFrame(13, {0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F, 0xC3});
  EXPECT_EQ(call.get(), STATUS_NOERROR);
  EXPECT_EQ(vci.Requests(89, 0)[0].payload,
            Cat({Be32(id), Be32(0), {0x01, 0x02, 0x00, 30, 0x00, 50}, {0xC1, 0x33, 0xF1, 0x81, 0x66}}));
  EXPECT_EQ(out.ProtocolID, static_cast<unsigned long>(ISO14230));
  EXPECT_EQ(out.RxStatus, 0u);
  EXPECT_EQ(out.TxFlags, 0u);
  EXPECT_EQ(out.ExtraDataIndex, 7u);  // the answer is a received message: no extra data
  EXPECT_EQ(peer::DataOf(out), (Bytes{0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F, 0xC3}));

  // No input message: the command carries no data; no output: no wait.
  vci.Clear();
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), FAST_INIT, nullptr, nullptr), STATUS_NOERROR);
  // The Be32 id, the Be32 zero and the six timing bytes make 14, with no message data after them.
  EXPECT_EQ(vci.Requests(89, 0)[0].payload.size(), 14u);

  // An empty answer gives an empty message.
  auto call2 = std::async(std::launch::async, [&] { return J2534IoCtl_Dispatch(dev, ch.get(), FAST_INIT, &in, &out); });
  ASSERT_TRUE(vci.WaitRequests(89, 0, 2));
  vci.PushFrame(13, {});
  EXPECT_EQ(call2.get(), STATUS_NOERROR);
  EXPECT_EQ(out.DataSize, 0u);

  vci.Script(89, 0, kRefused);
  // A refused fast init reports ERR_DEVICE_NOT_CONNECTED, not ERR_FAILED.
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), FAST_INIT, &in, &out), ERR_DEVICE_NOT_CONNECTED);
  // DataSize is one past the message's data array, so the call fails with ERR_INVALID_MSG.
  in.DataSize = PASSTHRU_MSG_DATA_SIZE + 1;
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), FAST_INIT, &in, &out), ERR_INVALID_MSG);
}

TEST_F(IoctlTest, FastInitWithoutAnswerFailsAfterTwoSeconds) {
  auto ch = Connect(ISO9141_PS);
  ASSERT_TRUE(ch);
  PASSTHRU_MSG out{};
  auto t0 = std::chrono::steady_clock::now();
  // No reply is ever pushed, so the call waits out its limit. The time is checked against 1900 ms,
  // a lower bound just under two seconds.
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), FAST_INIT, nullptr, &out), ERR_FAILED);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
  EXPECT_EQ(out.DataSize, 0u);
}

TEST_F(IoctlTest, FastInitWaitEndsWhenTheDeviceGoesAway) {
  auto ch = Connect(ISO14230);
  ASSERT_TRUE(ch);
  PASSTHRU_MSG out{};
  auto call = std::async(std::launch::async, [&] { return J2534IoCtl_Dispatch(dev, ch.get(), FAST_INIT, nullptr, &out); });
  ASSERT_TRUE(vci.WaitRequests(89, 0, 1));
  // The device is dropped while the call waits. The call must return within a second, well before
  // its two-second limit.
  link.Lost(3);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(call.get(), ERR_DEVICE_NOT_CONNECTED);
}

// keys is refilled with 0xEE each time, so a byte written past the allowed count would show. n
// counts the requests, so each case waits for its own. An input NumOfBytes of 0 allows two bytes,
// and otherwise the copy is the smaller of NumOfBytes and the answer's length: 4 and three bytes
// give 3, while 1 and two bytes give 1.
TEST_F(IoctlTest, FiveBaudInitCopiesNoMoreThanTheCallerHoldsAndPicksTheProtocol) {
  auto ch = Connect(ISO9141);
  ASSERT_TRUE(ch);
  const uint32_t id = J2534Channel_GetId(ch.get());
  unsigned char addr[2] = {0x33, 0x99};
  SBYTE_ARRAY in{2, addr};

  struct Case {
    unsigned long numIn;  // the caller's NumOfBytes on input
    Bytes answer;
    Bytes expect;
    uint8_t vciProtocol;  // after the call
  } cases[] = {
      {0, {0x55, 0x08, 0x08}, {0x55, 0x08}, 1},     // capacity 2 by default
      {0, {0x94, 0x8F}, {0x94, 0x8F}, 2},           // KWP2000 keys
      {0, {0x94, 0x8A}, {0x94, 0x8A}, 3},
      {4, {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03}, 3},  // three bytes: no protocol change
      {1, {0x94, 0x08}, {0x94}, 3},
  };
  int n = 0;
  for (const Case &c : cases) {
    unsigned char keys[8];
    memset(keys, 0xEE, sizeof keys);
    SBYTE_ARRAY out{c.numIn, keys};
    auto call = std::async(std::launch::async, [&] { return J2534IoCtl_Dispatch(dev, ch.get(), FIVE_BAUD_INIT, &in, &out); });
    ASSERT_TRUE(vci.WaitRequests(89, 1, static_cast<size_t>(++n)));
    vci.PushFrame(13, c.answer);
    ASSERT_EQ(call.get(), STATUS_NOERROR);
    EXPECT_EQ(Bytes(keys, keys + out.NumOfBytes), c.expect);
    EXPECT_EQ(keys[c.expect.size()], 0xEE);  // nothing past what was allowed
    EXPECT_EQ(ch->vciProtocol.load(), c.vciProtocol);
  }
  // Only the first address byte, 0x33, goes out. The second byte of addr is never sent.
  EXPECT_EQ(vci.Requests(89, 1)[0].payload, Cat({Be32(id), Be32(0), {0x33}}));
}

TEST_F(IoctlTest, FiveBaudInitRefusalsAndNullArrays) {
  auto ch = Connect(ISO14230_PS);
  ASSERT_TRUE(ch);
  unsigned char a = 0x33, keys[2];
  SBYTE_ARRAY in{1, &a}, out{2, keys};
  // A refusal and the 0xFF result both give ERR_DEVICE_NOT_CONNECTED.
  for (uint8_t result : {0x31, 0xFF}) {
    vci.Script(89, 1, Bytes{result});
    EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), FIVE_BAUD_INIT, &in, &out), ERR_DEVICE_NOT_CONNECTED);
  }
  SBYTE_ARRAY none{0, &a}, noPtr{1, nullptr};
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), FIVE_BAUD_INIT, nullptr, &out), ERR_NULL_PARAMETER);
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), FIVE_BAUD_INIT, &in, nullptr), ERR_NULL_PARAMETER);
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), FIVE_BAUD_INIT, &none, &out), ERR_NULL_PARAMETER);
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), FIVE_BAUD_INIT, &noPtr, &out), ERR_NULL_PARAMETER);
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), FIVE_BAUD_INIT, &in, &noPtr), ERR_NULL_PARAMETER);
  // The null and zero-count arrays are refused before any request goes out, so only the two
  // scripted calls are counted.
  EXPECT_EQ(vci.Requests(89, 1).size(), 2u);
}

// ------------------------------------------------------------------------------------
// Battery voltage and the clear operations

TEST_F(IoctlTest, ReadVbattGivesTheVoltageAndFallsBackToTheLastReading) {
  // mv starts at 77, so the 0 written on the first failure is visible. With no channel, the
  // dispatcher asks dev.
  unsigned long mv = 77;
  // Never read and no answer: not a 0 mV battery but a VCI that does not answer.
  vci.Script(87, 27, std::nullopt);
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, nullptr, READ_VBATT, nullptr, &mv), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(mv, 0u);
  vci.Script(87, 27, Bytes{0x00, 0x00, 0x00, 0x30, 0x39});
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, nullptr, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
  EXPECT_EQ(mv, 12345u);
  vci.Script(87, 27, std::nullopt);
  mv = 0;
  // Once a reading is stored, a call with no reply returns it with success.
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, nullptr, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
  EXPECT_EQ(mv, 12345u);
  vci.Script(87, 27, Bytes{0x22, 0, 0, 0, 1});  // refused: the last reading again
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, nullptr, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
  EXPECT_EQ(mv, 12345u);
  EXPECT_TRUE(vci.Requests(87, 27)[0].payload.empty());

  // On a channel it asks the channel's device.
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  vci.Script(87, 27, Bytes{0x00, 0x00, 0x00, 0x2E, 0xE0});
  // dev is null here, so the device must come from the channel.
  EXPECT_EQ(J2534IoCtl_Dispatch(nullptr, ch.get(), READ_VBATT, nullptr, &mv), STATUS_NOERROR);
  EXPECT_EQ(mv, 12000u);
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, nullptr, READ_VBATT, nullptr, nullptr), ERR_NULL_PARAMETER);
}

TEST_F(IoctlTest, ClearOperationsEmptyTheirQueuesAndLists) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  const uint32_t id = J2534Channel_GetId(ch.get());
  // Three frames pushed on VCI channel 99 land in the CAN channel's receive queue before the
  // clear.
  for (int i = 0; i < 3; i++) vci.PushFrame(99, {0, 0, 7, 0xE8, static_cast<uint8_t>(i)});
  ASSERT_EQ(J2534Channel_RxCount(ch.get()), 3);
  // Clearing the queue also sends sid 89 cmd 2, whose payload is the channel id.
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
  EXPECT_EQ(J2534Channel_RxCount(ch.get()), 0);
  ASSERT_EQ(vci.Requests(89, 2).size(), 1u);
  EXPECT_EQ(vci.Requests(89, 2)[0].payload, Be32(id));

  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), CLEAR_TX_BUFFER, nullptr, nullptr), STATUS_NOERROR);

  PASSTHRU_MSG p = peer::Msg(CAN, {0, 0, 7, 0xDF, 0x02, 0x3E, 0x00});
  unsigned long pid = 0;
  ASSERT_EQ(J2534Periodic_StartMsg(ch.get(), &p, &pid, 100), STATUS_NOERROR);
  ASSERT_EQ(J2534Channel_PeriodicCount(ch.get()), 1u);
  vci.Clear();
  // Clearing removes the periodic message on the driver's side and sends one sid 90 cmd 14 request
  // to stop it on the VCI.
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), CLEAR_PERIODIC_MSGS, nullptr, nullptr), STATUS_NOERROR);
  EXPECT_EQ(J2534Channel_PeriodicCount(ch.get()), 0u);
  ASSERT_EQ(vci.Requests(90, 14).size(), 1u);  // stopped on the VCI
  EXPECT_EQ(vci.Requests(90, 14)[0].payload[9], 0);

  PASSTHRU_MSG mask = peer::Msg(CAN, {0xFF, 0xFF, 0xFF, 0xFF}), pat = peer::Msg(CAN, {0, 0, 7, 0xE8});
  unsigned long fid = 0;
  ASSERT_EQ(J2534Filter_Start(ch.get(), PASS_FILTER, &mask, &pat, nullptr, &fid), STATUS_NOERROR);
  vci.Clear();
  // Clearing the filters empties the pass list and sends the single sid 93 cmd 2 request given as
  // passAll.
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, ch.get(), CLEAR_MSG_FILTERS, nullptr, nullptr), STATUS_NOERROR);
  EXPECT_EQ(J2534Filter_Count(ch.get(), PASS_FILTER), 0u);
  Bytes passAll = Cat({{99, 2, 0}, Be32(id), {1, 29}, Bytes(12, 0xFF)});
  ASSERT_EQ(vci.Requests(93, 2).size(), 1u);
  EXPECT_EQ(vci.Requests(93, 2)[0].payload, passAll);
}

TEST_F(IoctlTest, LookupTableIdsAndUnknownIoctls) {
  auto pwm = Connect(J1850PWM);
  auto can = Connect(CAN);
  ASSERT_TRUE(pwm && can);
  // The functional lookup-table ioctls succeed on J1850PWM and are refused on CAN. The last check
  // shows that none of them sends anything.
  for (unsigned long ioctl : {CLEAR_FUNCT_MSG_LOOKUP_TABLE, ADD_TO_FUNCT_MSG_LOOKUP_TABLE,
                              DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE}) {
    EXPECT_EQ(J2534IoCtl_Dispatch(dev, pwm.get(), ioctl, nullptr, nullptr), STATUS_NOERROR) << ioctl;
    EXPECT_EQ(J2534IoCtl_Dispatch(dev, can.get(), ioctl, nullptr, nullptr), ERR_INVALID_IOCTL_ID) << ioctl;
  }
  for (unsigned long ioctl : {0ul, 6ul, 15ul, 0x10000ul})
    EXPECT_EQ(J2534IoCtl_Dispatch(dev, can.get(), ioctl, nullptr, nullptr), ERR_INVALID_IOCTL_ID) << ioctl;
  // Only the battery voltage works without a channel.
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, nullptr, GET_CONFIG, nullptr, nullptr), ERR_INVALID_CHANNEL_ID);

  unsigned long mv = 0xDEAD;
  // mv starts at 0xDEAD, so the 0 written by READ_PROG_VOLTAGE is visible. A null output gives
  // ERR_NULL_PARAMETER.
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, can.get(), READ_PROG_VOLTAGE, nullptr, &mv), STATUS_NOERROR);
  EXPECT_EQ(mv, 0u);
  EXPECT_EQ(J2534IoCtl_Dispatch(dev, can.get(), READ_PROG_VOLTAGE, nullptr, nullptr), ERR_NULL_PARAMETER);
  EXPECT_TRUE(vci.Requests().empty());
}

}  // namespace
