/*
 * Exercises the J2534 channel layer against a scripted VCI peer: connect and disconnect requests,
 * the receive queue and its reads, writes with their transmit-done indications and loopback, and
 * channel lifetimes across disconnect, link loss, device close and destroy. Each case drives a
 * channel through its C-style functions, feeds VCI frames in with vci.PushFrame or PushRaw,
 * scripts refusals with vci.Script or vci.onRequest, and checks what the channel sent through
 * vci.Requests. A pushed frame reaches a channel only through its bound VCI channel number, and
 * the first read sends the one start record. Cases that loop call vci.Clear between rounds so that
 * each round's request list is checked on its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "j2534/j2534channel.h"
#include "j2534/j2534device.h"
#include "j2534/j2534err.h"
#include "j2534/j2534trace.h"
#include "support/log_capture.h"
#include "test_dir.h"
#include "vci_peer.h"

namespace {

using namespace std::chrono_literals;
using peer::Be32;

using peer::Cat;
using peer::Msg;

// Adds nothing of its own: dev, vci, link and Connect used below come from peer::DeviceFixture.
class ChannelTest : public peer::DeviceFixture {};

// ---------------------------------------------------------------------------------------
// Connect and disconnect

TEST_F(ChannelTest, ConnectAndDisconnectSendTheTableRowForEveryProtocol) {
  struct Row {
    uint32_t protocolId;
    uint8_t vciChannel, vciProtocol;
  };
  // Each row pairs a J2534 protocol id with the VCI channel and VCI protocol that ProtocolInfo
  // must give back. Several rows share a VCI channel, which works only because each row is
  // disconnected before the next one connects.
  const Row rows[] = {
      {1, 23, 15},       {2, 24, 16},       {3, 13, 1},       {4, 13, 2},       {5, 99, 14},
      {6, 100, 3},       {0x8000, 23, 15},  {0x8001, 24, 16}, {0x8002, 14, 1},  {0x8003, 14, 2},
      {0x8004, 96, 14},  {0x8005, 98, 3},   {0x8007, 1, 3},   {0x8008, 2, 14},  {0x8009, 16, 18},
      {0x800B, 16, 18},  {0x8011, 95, 14},  {0x8012, 97, 3},  {0x1000C, 97, 3}, {0x1000D, 95, 14},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.protocolId);
    uint8_t vch = 0, vproto = 0;
    ASSERT_EQ(J2534Channel_ProtocolInfo(r.protocolId, &vch, &vproto), 0);
    EXPECT_EQ(vch, r.vciChannel);
    EXPECT_EQ(vproto, r.vciProtocol);
    const uint32_t flags = 0x800, baud = 500000;
    // The channel is bound to the VCI channel from the lookup, so the request payloads below are
    // built from vch and vproto.
    J2534ChannelRef ch = J2534Channel_Create(dev, r.protocolId, flags, baud, vch);
    ASSERT_TRUE(ch);
    J2534Channel_SetVciProtocol(ch.get(), vproto);
    uint32_t id = J2534Channel_GetId(ch.get());
    ASSERT_EQ(J2534Channel_Connect(ch.get()), 0);
    EXPECT_EQ(J2534Device_FindChannel(dev, id), ch);
    EXPECT_EQ(J2534Device_FindChannelByVci(dev, vch), ch);

    J2534Channel_Disconnect(ch.get());
    EXPECT_FALSE(J2534Device_FindChannel(dev, id));
    auto reqs = vci.Requests();
    // The whole exchange of one connect and its disconnect, in order: the sid-93 steps carry the
    // VCI channel, the sid-90 step carries the channel id, the VCI protocol, the VCI channel and
    // the connect flags, and the last step carries the channel id.
    std::vector<peer::Req> want = {
        {93, 1, Cat({{vch}, Be32(dev->deviceId)})},
        {93, 2, Cat({{vch, 1}, Be32(baud)})},
        {93, 5, {vch}},
        {90, 6, Cat({Be32(id), {vproto, vch}, Be32(flags)})},
        {93, 6, {vch}},
        {93, 7, {vch}},
        {93, 8, Be32(id)},
    };
    ASSERT_EQ(reqs.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(reqs[i].sid, want[i].sid) << i;
      EXPECT_EQ(reqs[i].cmd, want[i].cmd) << i;
      EXPECT_EQ(reqs[i].payload, want[i].payload) << i;
    }
    // Clear the request list so the next row's exchange is compared from its first request.
    vci.Clear();
  }
  // Ids that sit between or just past the table's rows are refused, and null outputs are accepted
  // when the id is refused.
  for (uint32_t bad : {0u, 7u, 0x800Cu, 0x8006u, 0x1000Eu}) {
    EXPECT_EQ(J2534Channel_ProtocolInfo(bad, nullptr, nullptr), ERR_INVALID_PROTOCOL_ID) << bad;
  }
}

TEST_F(ChannelTest, ChannelIdsRiseAndTheDisconnectedChannelIsGone) {
  auto a = Connect(CAN);
  auto b = Connect(ISO9141);
  ASSERT_TRUE(a && b);
  EXPECT_GT(J2534Channel_GetId(b.get()), J2534Channel_GetId(a.get()));
  // Id 0 is never handed out, which is why FindChannel(dev, 0) below finds nothing.
  EXPECT_NE(J2534Channel_GetId(a.get()), 0u);
  // ISO14230 would need VCI channel 13, which ISO9141 holds.
  EXPECT_EQ(J2534Device_FindChannelByVci(dev, 13), b);
  EXPECT_FALSE(J2534Device_FindChannel(dev, 0));
  EXPECT_EQ(J2534Device_ChannelCount(dev), 2u);
  J2534Channel_Disconnect(a.get());
  EXPECT_EQ(J2534Device_ChannelCount(dev), 1u);
  // A second disconnect does nothing.
  vci.Clear();
  // Disconnecting an already disconnected channel still returns 0 and sends no request.
  EXPECT_EQ(J2534Channel_Disconnect(a.get()), 0);
  EXPECT_TRUE(vci.Requests().empty());
  // Reads on the disconnected channel fail instead of waiting.
  PASSTHRU_MSG m;
  unsigned long n = 1;
  EXPECT_EQ(J2534Channel_ReadMsgs(a.get(), &m, &n, 1000), ERR_INVALID_CHANNEL_ID);
}

TEST_F(ChannelTest, ConnectRefusalsUndoTheirStepsAndTheNumberCanBeBoundAgain) {
  struct Case {
    uint8_t cmd;  // the sid-93 step the VCI refuses
    long result;
    uint32_t lastError;
    bool closes;
  };
  // Each case is the step that is refused, the result Connect returns, the last error it leaves,
  // and whether a close (sid 93, cmd 7) is sent to undo the steps already done. Refusing step 1
  // sends no close, because nothing was opened yet. Refusing step 5 leaves the 0xFFFF set below,
  // so that path stores no last error.
  for (Case c : {Case{1, ERR_FAILED, PELKO_ERR_OPEN_MVCI, false}, Case{2, ERR_INVALID_BAUDRATE, ERR_INVALID_BAUDRATE, true},
                 Case{5, ERR_DEVICE_NOT_CONNECTED, 0xFFFF, true}}) {
    SCOPED_TRACE(c.cmd);
    // A value Connect never stores, so the check below can tell whether the call set one.
    J2534Err_SetLast(0xFFFF);
    vci.Script(93, c.cmd, Bytes{0, 0x31});
    J2534ChannelRef ch = J2534Channel_Create(dev, CAN, 0, 500000, 99);
    ASSERT_TRUE(ch);
    EXPECT_EQ(J2534Channel_Connect(ch.get()), c.result);
    EXPECT_EQ(J2534Err_GetLast(), c.lastError);
    auto reqs = vci.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().cmd == 7 && reqs.back().sid == 93, c.closes);
    // No refusal gets as far as the sid-90 step.
    EXPECT_TRUE(vci.Requests(90, 6).empty());
    // The refused channel is removed from the device and released before the same VCI channel 99
    // is bound again.
    J2534Device_RemoveChannel(dev, ch.get());
    ch.reset();
    vci.Clear();
    // The same VCI channel connects afterwards; frames reach the new channel only.
    auto again = Connect(CAN);
    ASSERT_TRUE(again);
    // A frame sent to VCI channel 99 must land on the new channel alone; a count of 1 also shows
    // the refused channel left no binding behind.
    vci.PushFrame(99, {0, 0, 1, 0x23, 0xAA});
    EXPECT_EQ(J2534Channel_RxCount(again.get()), 1);
    J2534Channel_Disconnect(again.get());
    vci.Clear();
  }
  // No reply at all to the VCI open.
  EXPECT_FALSE(J2534Device_FindChannelByVci(dev, 99));
}

// ---------------------------------------------------------------------------------------
// Receive queue and reads

TEST_F(ChannelTest, FramesThatAreNotMessagesAreNeverQueued) {
  LogCapture log;
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  // Raw packets that are too short for a frame head are dropped before they reach any channel.
  vci.PushRaw({99, 1, 2, 3, 4});                     // 5 bytes
  vci.PushRaw({99, 1, 2, 3, 4, 5, 6, 7});            // 8 bytes: shorter than the header
  vci.PushRaw(Bytes{99, 1, 2, 3, 4, 5});             // 6 bytes
  // 4129 data bytes is one more than a message holds, so the frame is dropped whole rather than
  // cut down.
  vci.PushFrame(99, Bytes(4129, 0x11));              // does not fit a message
  EXPECT_EQ(J2534Channel_RxCount(ch.get()), 0);
  vci.PushFrame(99, Bytes(4128, 0x22));              // the largest message
  vci.PushFrame(99, {});                             // 9 bytes: an empty entry
  // The 4128-byte frame and the empty frame are both queued; the empty one is dropped only when it
  // is read.
  EXPECT_EQ(J2534Channel_RxCount(ch.get()), 2);
  std::vector<PASSTHRU_MSG> out(3);
  unsigned long n = 3;
  // The empty entry is skipped, not delivered, and the read ends on what it found.
  EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 0), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(out[0].DataSize, 4128u);
  n = 3;
  // Once the queue is empty, a read with time-out 0 reports ERR_BUFFER_EMPTY and sets n to 0.
  EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 0), ERR_BUFFER_EMPTY);
  EXPECT_EQ(n, 0u);
}

TEST_F(ChannelTest, FrameCodesOutsideTheSetAreDroppedAndTheRp1210ProfileAddsThirtyAndThirtyOne) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  // The frame code is the bound VCI channel, so only codes that are also bindings reach a
  // callback; call it directly to see the code check alone.
  auto push = [&](J2534Channel *c, uint8_t code) {
    // The code byte, eight zero bytes (the 9-byte head), then four data bytes as a CAN id.
    Bytes f{code, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x23};
    Drv211Msg m{93, peer::kRxCmd, static_cast<uint32_t>(f.size()), f.data()};
    // Called with a null first argument and the channel as its context, so the check runs without
    // the device looking up a binding.
    J2534Channel_RxMessage_Enqueue(nullptr, &m, c);
  };
  int expected = 0;
  // Walks all 256 codes. The set accepted under the default profile is 1, 2, 13 to 16, 20 to 24
  // and 95 to 100, and the running count must rise by exactly one for each of them.
  for (int code = 0; code < 256; code++) {
    bool ok = code == 1 || code == 2 || (code >= 13 && code <= 16) || (code >= 20 && code <= 24) ||
              (code >= 95 && code <= 100);
    push(ch.get(), static_cast<uint8_t>(code));
    expected += ok;
    ASSERT_EQ(J2534Channel_RxCount(ch.get()), expected) << code;
  }
  // Both extra channels are created without Connect, so they hold no VCI traffic and start with
  // empty queues.
  J2534ChannelRef other = J2534Channel_Create(dev, CAN, 0, 500000, 99);
  ASSERT_TRUE(other);
  EXPECT_EQ(J2534Channel_ConfigWords(other.get()), 49u);
  J2534Device_SetProfile(dev, &J2534_PROFILE_RP1210);
  J2534ChannelRef rp = J2534Channel_Create(dev, CAN, 0, 500000, 99);
  ASSERT_TRUE(rp);
  EXPECT_EQ(J2534Channel_ConfigWords(rp.get()), 50u);
  // Each code goes to both channels: 30 and 31 count on the RP1210 channel only, 29 and 32 count
  // on neither, giving 2 and 0.
  for (uint8_t code : {30, 31, 29, 32}) push(rp.get(), code), push(other.get(), code);
  EXPECT_EQ(J2534Channel_RxCount(rp.get()), 2);
  EXPECT_EQ(J2534Channel_RxCount(other.get()), 0);
  EXPECT_TRUE(J2534Channel_IsCanLike(&J2534_PROFILE_RP1210, J1939_PS));
  EXPECT_FALSE(J2534Channel_IsCanLike(&J2534_PROFILE_J2534, J1939_PS));
  // These channels were never connected, so they are removed from the device by hand.
  J2534Device_RemoveChannel(dev, other.get());
  J2534Device_RemoveChannel(dev, rp.get());
}

TEST_F(ChannelTest, QueueHoldsOneHundredAndTheNextReadReportsTheOverflow) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  // The last data byte numbers each frame 0 to 100, so later reads can tell which one was lost.
  for (int i = 0; i < 101; i++) vci.PushFrame(99, {0, 0, 0x07, 0xE8, static_cast<uint8_t>(i)});
  // The queue stops at 100 and refuses the 101st frame; it does not push out the oldest one.
  EXPECT_EQ(J2534Channel_RxCount(ch.get()), 100);
  // A read of nothing leaves the queue alone but says it overflowed.
  unsigned long n = 0;
  EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), nullptr, &n, 0), ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(J2534Channel_RxCount(ch.get()), 100);
  std::vector<PASSTHRU_MSG> out(100);
  n = 60;
  // Sixty messages come back in the order they arrived, and the overflow stays reported until a
  // read has popped messages.
  EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 100), ERR_BUFFER_OVERFLOW);
  ASSERT_EQ(n, 60u);
  for (unsigned i = 0; i < 60; i++) EXPECT_EQ(out[i].Data[4], i);  // the 101st was the one lost
  n = 60;
  // One message is left, number 60. With time-out 0 this read returns it alone and without the
  // overflow, because the previous pop cleared that flag.
  EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 0), 0);  // the pop cleared it
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(out[0].Data[4], 60);
}

TEST_F(ChannelTest, FirstReadStartsReceptionOnceWithThePackedStartRecord) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  // The value 2 set here reappears as the last field of the start record checked below.
  J2534Channel_SetConfig(ch.get(), J2534CFG_CAN_MIXED_FORMAT, 2);
  PASSTHRU_MSG m;
  for (int i = 0; i < 2; i++) {
    unsigned long n = 1;
    EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), &m, &n, 0), ERR_BUFFER_EMPTY);
  }
  // Two empty reads, but only one start request (sid 89, cmd 3), so reception is started once per
  // channel.
  auto starts = vci.Requests(89, 3);
  ASSERT_EQ(starts.size(), 1u);
  uint32_t id = J2534Channel_GetId(ch.get());
  EXPECT_EQ(starts[0].payload, peer::Header(id, 0, 100000, 0, 1, -2, 2));
  // 100000 travels in three bytes.
  Bytes t{3, 3, 0x01, 0x86, 0xA0};
  EXPECT_NE(std::search(starts[0].payload.begin(), starts[0].payload.end(), t.begin(), t.end()),
            starts[0].payload.end());
}

TEST_F(ChannelTest, ReadsGiveCountTimestampsAndTheTwentyNineBitFlag) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  vci.PushFrame(99, {0x00, 0x00, 0x07, 0xFF, 0x01});
  vci.PushFrame(99, {0x00, 0x00, 0x08, 0x00, 0x02});
  // The received flag depends only on the id's low 29 bits: 0x7FF has no flag, 0x800 has the flag,
  // and 0xE00007FF masks to 0x7FF and has no flag.
  vci.PushFrame(99, {0xE0, 0x00, 0x07, 0xFF, 0x03});  // only the low 29 bits count
  vci.PushFrame(99, {0x12});                          // too short for an id: no flag
  std::vector<PASSTHRU_MSG> out(4);
  // Time-out 0: one message at most, even with more queued.
  unsigned long n = 4;
  ASSERT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 0), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(out[0].RxStatus, 0u);
  EXPECT_EQ(out[0].ProtocolID, static_cast<unsigned long>(CAN));
  EXPECT_EQ(out[0].ExtraDataIndex, out[0].DataSize);  // no extra data in a received message
  EXPECT_EQ(peer::DataOf(out[0]), (Bytes{0, 0, 7, 0xFF, 1}));
  n = 3;
  // With a time-out the read returns all three remaining messages in one call, and the second of
  // the four frames (id 0x800) is the one marked.
  ASSERT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 100), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(out[0].RxStatus, static_cast<unsigned long>(CAN_29BIT_ID));
  EXPECT_EQ(out[1].RxStatus, 0u);
  EXPECT_EQ(out[2].RxStatus, 0u);
  EXPECT_EQ(out[2].DataSize, 1u);
  EXPECT_LE(out[0].Timestamp, out[1].Timestamp);
}

TEST_F(ChannelTest, ReadTimeOutsGiveEmptyOrTimeoutAndABlockedReaderWakesOnAFrame) {
  auto ch = Connect(ISO15765);
  ASSERT_TRUE(ch);
  std::vector<PASSTHRU_MSG> out(3);
  unsigned long n = 3;
  // Nothing queued and a time-out of 1 ms gives ERR_BUFFER_EMPTY, and the same code is stored as
  // the last error.
  EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 1), ERR_BUFFER_EMPTY);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(J2534Err_GetLast(), static_cast<uint32_t>(ERR_BUFFER_EMPTY));
  vci.PushFrame(100, {0, 0, 7, 0xE8, 0x10});
  n = 3;
  // One message of the three asked for gives ERR_TIMEOUT with n = 1, not ERR_BUFFER_EMPTY.
  EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 1), ERR_TIMEOUT);
  EXPECT_EQ(n, 1u);

  // A reader with a long time-out returns as soon as its count is met.
  auto reader = std::async(std::launch::async, [&] {
    unsigned long k = 2;
    auto t0 = std::chrono::steady_clock::now();
    long rc = J2534Channel_ReadMsgs(ch.get(), out.data(), &k, 60000);
    return std::make_tuple(rc, k, std::chrono::steady_clock::now() - t0);
  });
  vci.PushFrame(100, {0, 0, 7, 0xE8, 0x21});
  vci.PushFrame(100, {0, 0, 7, 0xE8, 0x22});
  // The reader's 60 s time-out is longer than this wait, so a ready result means the read ended
  // once its count of two was met.
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  auto [rc, k, took] = reader.get();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(k, 2u);
  EXPECT_LT(took, 30s);
}

// A read with a time-out waits for its whole time-out and the half second the VCI's frames
// may lag behind, never less: with nothing to read, and with part of its count. The upper
// bound only catches a read that hangs.
TEST_F(ChannelTest, AReadWaitsItsWholeTimeOut) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  std::vector<PASSTHRU_MSG> out(2);
  for (unsigned long timeoutMs : {1ul, 300ul}) {
    for (bool some : {false, true}) {
      SCOPED_TRACE(std::to_string(timeoutMs) + (some ? " ms, one of two" : " ms, none"));
      if (some) {
        vci.PushFrame(99, {0, 0, 0x07, 0xE8, 0x01});
        // Polls up to about five seconds until the frame is queued, so that the timed read starts
        // with exactly one of its two.
        for (int i = 0; i < 5000 && J2534Channel_RxCount(ch.get()) < 1; i++) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(J2534Channel_RxCount(ch.get()), 1);
      }
      unsigned long n = 2;
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, timeoutMs), some ? ERR_TIMEOUT : ERR_BUFFER_EMPTY);
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_EQ(n, some ? 1u : 0u);
      // The lower bound is the time-out plus 500 ms: for 300 ms the read must take at least 800
      // ms.
      EXPECT_GE(took, std::chrono::milliseconds(timeoutMs + 500));
      EXPECT_LT(took, std::chrono::milliseconds(timeoutMs + 500) + 20s);
    }
  }
}

// A blocked reader sleeps until its count can be met, but never for more than half the
// queue: a reader asking for more than the queue holds drains it while frames keep coming.
// The sender here never lets the queue pass 60 entries, so a reader that waited for its
// whole count would hold both until its time-out.
TEST_F(ChannelTest, ABlockedReaderOfMoreThanTheQueueDrainsItAsItFills) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  // 3 is under the 60 the sender allows, 90 fits the queue but goes past 60, and 150 is more than
  // the queue holds.
  for (unsigned long requested : {3ul, 90ul, 150ul}) {
    std::vector<PASSTHRU_MSG> out(requested);
    auto reader = std::async(std::launch::async, [&] {
      unsigned long k = requested;
      long rc = J2534Channel_ReadMsgs(ch.get(), out.data(), &k, 20000);
      return std::make_pair(rc, k);
    });
    for (unsigned long i = 0; i < requested; i++) {
      while (J2534Channel_RxCount(ch.get()) >= 60) std::this_thread::sleep_for(1ms);
      vci.PushFrame(99, {0, 0, 0x07, 0xE8, static_cast<uint8_t>(i)});
    }
    // 15 s is less than the reader's 20 s time-out, so a ready reader with a full count shows it
    // drained the queue as it filled.
    ASSERT_EQ(reader.wait_for(15s), std::future_status::ready) << requested;
    auto [rc, k] = reader.get();
    EXPECT_EQ(rc, STATUS_NOERROR) << requested;
    ASSERT_EQ(k, requested);
    // Every frame arrives in order and none is lost, even though the reader asked for more than
    // the queue could hold at once.
    for (unsigned long i = 0; i < requested; i++) EXPECT_EQ(out[i].Data[4], static_cast<uint8_t>(i)) << i;
  }
}

TEST_F(ChannelTest, Iso14230MessagesComeInTwoReads) {
  auto ch = Connect(ISO14230);
  ASSERT_TRUE(ch);
  vci.PushFrame(13, {0x83, 0xF1, 0x10, 0x50});
  PASSTHRU_MSG m;
  unsigned long n = 1;
  // The first read gives a START_OF_MESSAGE indication carrying only the first byte of the frame.
  ASSERT_EQ(J2534Channel_ReadMsgs(ch.get(), &m, &n, 0), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(m.RxStatus, static_cast<unsigned long>(START_OF_MESSAGE));
  EXPECT_EQ(m.DataSize, 1u);
  EXPECT_EQ(m.Data[0], 0x83);
  n = 1;
  // The second read gives the whole frame with a status of 0.
  ASSERT_EQ(J2534Channel_ReadMsgs(ch.get(), &m, &n, 0), 0);
  EXPECT_EQ(m.RxStatus, 0u);
  EXPECT_EQ(peer::DataOf(m), (Bytes{0x83, 0xF1, 0x10, 0x50}));
}

TEST_F(ChannelTest, TraceShowsReceivedDataReadsAndTheReadTimeOut) {
  TestDir dir;
  ASSERT_EQ(J2534Trace_OpenDir(dir.path().c_str()), 0);
  auto ch = Connect(ISO14230);
  ASSERT_TRUE(ch);
  vci.PushFrame(13, {0x83, 0xF1});
  std::vector<PASSTHRU_MSG> out(2);
  unsigned long n = 2;
  // The 14230 frame is read in two steps, so the trace holds both step=0 and step=1 for this one
  // frame.
  EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 0), 0);  // the start-of-message step
  n = 2;
  // The queue is empty after the second step, so a 1 ms read of two ends in ERR_TIMEOUT, and the
  // trace line below shows that result.
  EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 1), ERR_TIMEOUT);
  char path[4096];
  ASSERT_GT(J2534Trace_GetPath(path, sizeof path), 0u);
  J2534Trace_Close();
  std::string text = TestDir::Read(path);
  EXPECT_NE(text.find("J2534Channel_RxMessage_Enqueue(len=2): [83 F1]"), std::string::npos) << text;
  EXPECT_NE(text.find("msg->step=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("msg->step=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("J2534Channel_ReadMsgs,720 sign=ERR_TIMEOUT\n"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------
// Writes

TEST_F(ChannelTest, WritesPackHeaderAndDataAndMoveTheExtendedIdFlag) {
  struct Case {
    uint32_t protocolId;
    uint8_t vch;
    uint32_t txFlags;
    uint32_t timeout;
    uint8_t firstByte;
  };
  // With CAN_29BIT_ID on CAN or ISO15765 the first id byte 0x18 goes out as 0x98, so the flag
  // moves into the id's top bit. On ISO9141 the byte is sent as 0x18. The time-out field of the
  // header differs by protocol: 1000 for the CAN-like ones and 30000 for ISO9141.
  for (Case c : {Case{CAN, 99, 0, 1000, 0x18}, Case{CAN, 99, CAN_29BIT_ID, 1000, 0x98},
                 Case{ISO15765, 100, CAN_29BIT_ID | 0x40, 1000, 0x98}, Case{ISO9141, 13, CAN_29BIT_ID, 30000, 0x18}}) {
    SCOPED_TRACE(c.protocolId);
    auto ch = Connect(c.protocolId);
    ASSERT_TRUE(ch);
    // The 0x301 set here appears as the last field of the packed header.
    J2534Channel_SetConfig(ch.get(), J2534CFG_CAN_MIXED_FORMAT, 0x301);
    PASSTHRU_MSG m = Msg(c.protocolId, {0x18, 0xDA, 0x10, 0xF1, 0x02, 0x10, 0x03}, c.txFlags);
    unsigned long n = 1;
    ASSERT_EQ(J2534Channel_WriteMsgs(ch.get(), &m, &n, 100), 0);
    EXPECT_EQ(n, 1u);
    auto sends = vci.Requests(93, 3);
    ASSERT_EQ(sends.size(), 1u);
    Bytes data{c.firstByte, 0xDA, 0x10, 0xF1, 0x02, 0x10, 0x03};
    uint32_t id = J2534Channel_GetId(ch.get());
    // The send payload is the VCI channel, then the header carrying the channel id and TxFlags,
    // then the data with the id byte as changed for the protocol.
    EXPECT_EQ(sends[0].payload, Cat({{c.vch}, peer::Header(id, 0, c.timeout, c.txFlags, 1, -2, 0x301), data}));
    // The caller's message is left as it was.
    EXPECT_EQ(m.Data[0], 0x18);
    J2534Channel_Disconnect(ch.get());
  }
}

TEST_F(ChannelTest, WriteRefusesBadSizesAndCountsMessagesBeforeAFailedSend) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  std::vector<PASSTHRU_MSG> msgs = {Msg(CAN, {0, 0, 1, 0x23, 1}), Msg(CAN, {0, 0, 1, 0x23, 2}),
                                    Msg(CAN, {0, 0, 1, 0x23, 3})};
  struct Bad {
    unsigned long size;
  };
  // Sizes below the 4-byte id, zero, one past the largest message, and an all-ones size are each
  // refused. The whole batch is checked before sending, so n comes back 0 and no send goes out.
  for (unsigned long size : {3ul, 0ul, 4129ul, 0xFFFFFFFFul}) {
    auto copy = msgs;
    copy[1].DataSize = size;
    unsigned long n = 3;
    EXPECT_EQ(J2534Channel_WriteMsgs(ch.get(), copy.data(), &n, 100), ERR_INVALID_MSG) << size;
    EXPECT_EQ(n, 0u);
  }
  EXPECT_TRUE(vci.Requests(93, 3).empty());

  unsigned long n = 0;
  // A write of zero messages succeeds and sends nothing.
  EXPECT_EQ(J2534Channel_WriteMsgs(ch.get(), msgs.data(), &n, 100), 0);
  // The first send is answered with success and the second with a refusal, so the third is never
  // sent.
  vci.Script(93, 3, Bytes{0});
  vci.Script(93, 3, Bytes{0, 0x22});
  n = 3;
  EXPECT_EQ(J2534Channel_WriteMsgs(ch.get(), msgs.data(), &n, 100), ERR_FAILED);
  EXPECT_EQ(n, 1u);
  // The count stops at the one message sent, and the last error is the VCI write code rather than
  // ERR_FAILED.
  EXPECT_EQ(J2534Err_GetLast(), static_cast<uint32_t>(PELKO_ERR_WRITE_MVCI));
  EXPECT_EQ(vci.Requests(93, 3).size(), 2u);
}

TEST_F(ChannelTest, WriteStopsWithTimeoutOnceItsTimeIsSpent) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  // The second transmit takes the VCI 1.2 s, past the write's 0 ms plus one second.
  std::atomic<int> sends{0};
  vci.onRequest = [&](const peer::Req &r) {
    if (r.sid == 93 && r.cmd == 3 && ++sends == 2) std::this_thread::sleep_for(1200ms);
  };
  std::vector<PASSTHRU_MSG> msgs(3, Msg(CAN, {0, 0, 1, 0x23}));
  unsigned long n = 3;
  // The second send still finishes and is counted. Only then is the spent time seen, and the third
  // message is not sent, so n is 2.
  EXPECT_EQ(J2534Channel_WriteMsgs(ch.get(), msgs.data(), &n, 0), ERR_TIMEOUT);
  EXPECT_EQ(n, 2u);
  vci.onRequest = nullptr;
}

TEST_F(ChannelTest, EveryIso15765WriteOwesOneTxDoneAndLoopbackFollows) {
  auto ch = Connect(ISO15765);
  ASSERT_TRUE(ch);
  std::vector<PASSTHRU_MSG> msgs = {Msg(ISO15765, {0, 0, 7, 0xE0, 0x3E, 0x00}, 0x40),
                                    Msg(ISO15765, {0x18, 0xDA, 0x10, 0xF1, 0x22, 0xF1, 0x90}, CAN_29BIT_ID),
                                    Msg(ISO15765, {0, 0, 7, 0xE0, 0x55, 0x01}, ISO15765_ADDR_TYPE)};
  unsigned long n = 3;
  // Each ISO15765 message produces a transmit-done indication in the receive queue without any
  // frame from the VCI.
  ASSERT_EQ(J2534Channel_WriteMsgs(ch.get(), msgs.data(), &n, 100), 0);
  std::vector<PASSTHRU_MSG> out(10);
  n = 10;
  ASSERT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 0), 0);
  // The indications carry each message's id bytes, and for the ISO15765_ADDR_TYPE message also the
  // address byte after them. Their statuses differ as the three messages' TxFlags differ, and each
  // echoes its message's TxFlags.
  ASSERT_EQ(n, 3u);  // one per message, none lost
  EXPECT_EQ(out[0].RxStatus, 0x09u);
  EXPECT_EQ(peer::DataOf(out[0]), (Bytes{0, 0, 7, 0xE0}));
  EXPECT_EQ(out[1].RxStatus, 0x109u);
  EXPECT_EQ(peer::DataOf(out[1]), (Bytes{0x18, 0xDA, 0x10, 0xF1}));
  EXPECT_EQ(out[2].RxStatus, 0x89u);
  EXPECT_EQ(peer::DataOf(out[2]), (Bytes{0, 0, 7, 0xE0, 0x55}));
  for (int i = 0; i < 3; i++) EXPECT_EQ(out[i].TxFlags, msgs[i].TxFlags);
  n = 10;
  EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 0), ERR_BUFFER_EMPTY);

  // Loopback: the indication alone in a read of one, then the whole message.
  J2534Channel_SetConfig(ch.get(), J2534CFG_LOOPBACK, 1);
  n = 1;
  ASSERT_EQ(J2534Channel_WriteMsgs(ch.get(), &msgs[1], &n, 100), 0);
  vci.PushFrame(100, {0x18, 0xDA, 0xF1, 0x10, 0x62});
  n = 1;
  // A read of one returns only the indication, leaving the loopback copy and the received frame
  // queued behind it.
  ASSERT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 0), 0);
  EXPECT_EQ(out[0].RxStatus, 0x109u);
  n = 5;
  ASSERT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 0), 0);
  ASSERT_EQ(n, 2u);
  // The loopback copy carries TX_MSG_TYPE with the message's 29-bit flag and its full data, and
  // its ExtraDataIndex equals its DataSize.
  EXPECT_EQ(out[0].RxStatus, static_cast<unsigned long>(TX_MSG_TYPE | CAN_29BIT_ID));
  EXPECT_EQ(peer::DataOf(out[0]), peer::DataOf(msgs[1]));
  EXPECT_EQ(out[0].ExtraDataIndex, msgs[1].DataSize);
  EXPECT_EQ(peer::DataOf(out[1]), (Bytes{0x18, 0xDA, 0xF1, 0x10, 0x62}));
}

TEST_F(ChannelTest, UnreadIndicationsKeepTheNewestHundredAndSaySomethingWasLost) {
  auto ch = Connect(ISO15765);
  ASSERT_TRUE(ch);
  std::vector<PASSTHRU_MSG> msgs;
  // Byte 3 numbers each message 0 to 100.
  for (int i = 0; i < 101; i++) msgs.push_back(Msg(ISO15765, {0, 0, 7, static_cast<uint8_t>(i), 0x3E}));
  unsigned long n = msgs.size();
  ASSERT_EQ(J2534Channel_WriteMsgs(ch.get(), msgs.data(), &n, 1000), 0);
  std::vector<PASSTHRU_MSG> out(200);
  n = 200;
  // Unlike received frames, which keep the first 100, indications keep the newest 100: number 0 is
  // the one lost, so the read spans 1 to 100 and reports the overflow.
  EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 0), ERR_BUFFER_OVERFLOW);
  ASSERT_EQ(n, 100u);
  EXPECT_EQ(out[0].Data[3], 1);
  EXPECT_EQ(out[99].Data[3], 100);
  n = 200;
  EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 0), ERR_BUFFER_EMPTY);
}

TEST_F(ChannelTest, LoopbackOnCanGivesEachSentMessageBackOnce) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  J2534Channel_SetConfig(ch.get(), J2534CFG_LOOPBACK, 1);
  std::vector<PASSTHRU_MSG> msgs = {Msg(CAN, {0, 0, 1, 0x23, 1}), Msg(CAN, {0, 0, 1, 0x23, 2})};
  unsigned long n = 2;
  ASSERT_EQ(J2534Channel_WriteMsgs(ch.get(), msgs.data(), &n, 100), 0);
  std::vector<PASSTHRU_MSG> out(4);
  n = 4;
  // On CAN there is no transmit-done indication, so the two loopback copies are all the queue
  // holds.
  ASSERT_EQ(J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 0), 0);
  ASSERT_EQ(n, 2u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(out[i].RxStatus, static_cast<unsigned long>(TX_MSG_TYPE));
    EXPECT_EQ(peer::DataOf(out[i]), peer::DataOf(msgs[i]));
  }
}

// ---------------------------------------------------------------------------------------
// Lifetimes

TEST_F(ChannelTest, LinkLossWakesABlockedReaderAndTheCloseRunsOnTheCallersThread) {
  LogCapture log;
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  std::promise<void> entered;
  auto reader = std::async(std::launch::async, [&] {
    PASSTHRU_MSG m;
    unsigned long n = 1;
    entered.set_value();
    // The 600 s time-out means only the loss can end this read within the wait below.
    return J2534Channel_ReadMsgs(ch.get(), &m, &n, 600000);
  });
  entered.get_future().wait();
  link.Lost(4);
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reader.get(), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(log.Count("I/DEVICE: device link lost."), 1);
  EXPECT_FALSE(J2534Device_IsOpen(dev));
  EXPECT_TRUE(J2534Device_IsLost(dev));
  // The channel is still there for whoever holds it; everything fails with not-connected.
  PASSTHRU_MSG m = Msg(CAN, {0, 0, 1, 0x23});
  unsigned long n = 1;
  EXPECT_EQ(J2534Channel_WriteMsgs(ch.get(), &m, &n, 0), ERR_DEVICE_NOT_CONNECTED);
  n = 1;
  EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), &m, &n, 0), ERR_DEVICE_NOT_CONNECTED);
  // After the loss the channel is still counted on the device until the close below removes it.
  EXPECT_EQ(J2534Device_ChannelCount(dev), 1u);
  // The tear-down on this thread ends at once: a dead link answers nothing.
  auto t0 = std::chrono::steady_clock::now();
  // A lost link answers nothing, so the close must not wait on VCI replies, which is why it
  // finishes within 5 s.
  J2534Device_Close(dev);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(J2534Device_ChannelCount(dev), 0u);
  EXPECT_FALSE(J2534Channel_IsConnected(ch.get()));
  EXPECT_EQ(J2534Channel_ReadMsgs(ch.get(), &m, &n, 0), ERR_DEVICE_NOT_CONNECTED);
}

TEST_F(ChannelTest, DisconnectUnderTrafficNeverFreesTheChannelUnderItsUsers) {
  LogCapture log;
  for (int round = 0; round < 20; round++) {
    auto ch = Connect(CAN);
    ASSERT_TRUE(ch);
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
      uint8_t i = 0;
      while (!stop) vci.PushFrame(99, {0, 0, 1, 0x23, i++});
    });
    // The reader and the writer capture their own copies of the reference, so they keep the
    // channel alive after ch is reset.
    std::thread reader([ch] {
      std::vector<PASSTHRU_MSG> out(8);
      for (;;) {
        unsigned long n = 8;
        long rc = J2534Channel_ReadMsgs(ch.get(), out.data(), &n, 50);
        // Ends on any code other than the normal read results, so it stops once the disconnect
        // makes reads fail.
        if (rc != 0 && rc != ERR_BUFFER_OVERFLOW && rc != ERR_TIMEOUT && rc != ERR_BUFFER_EMPTY) return;
      }
    });
    std::thread writer([ch] {
      PASSTHRU_MSG m = Msg(CAN, {0, 0, 1, 0x23, 0x55});
      for (;;) {
        unsigned long n = 1;
        // The writer stops only on ERR_INVALID_CHANNEL_ID, so a disconnected channel must refuse
        // writes with exactly that code or this thread never ends.
        if (J2534Channel_WriteMsgs(ch.get(), &m, &n, 0) == ERR_INVALID_CHANNEL_ID) return;
      }
    });
    J2534Channel *raw = ch.get();
    ch.reset();  // the device list and the threads hold it now
    // Disconnected through the raw pointer while the threads still hold and use the channel. The
    // pusher keeps frames coming the whole time.
    J2534Channel_Disconnect(raw);
    stop = true;
    pusher.join();
    reader.join();
    writer.join();
    // Each of the 20 rounds must leave the device with no channels, whatever order the threads
    // stop in.
    EXPECT_EQ(J2534Device_ChannelCount(dev), 0u);
  }
}

TEST_F(ChannelTest, DeviceCloseWakesReadersAndWaitsForWritersInFlight) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  {
    // Reception is started before the writer holds the link.
    PASSTHRU_MSG m;
    unsigned long n = 1;
    // The start request must go out now, because once the writer holds the send the first read's
    // start would wait behind it.
    ASSERT_EQ(J2534Channel_ReadMsgs(ch.get(), &m, &n, 0), ERR_BUFFER_EMPTY);
  }
  std::promise<void> sendArrived;
  std::promise<void> releaseSend;
  auto release = releaseSend.get_future().share();
  // Holds the VCI's answer to the send until the test releases it, so the writer stays in its
  // exchange.
  vci.onRequest = [&](const peer::Req &r) {
    if (r.sid == 93 && r.cmd == 3) {
      sendArrived.set_value();
      release.wait();
    }
  };
  auto writer = std::async(std::launch::async, [&] {
    PASSTHRU_MSG m = Msg(CAN, {0, 0, 1, 0x23});
    unsigned long n = 1;
    return J2534Channel_WriteMsgs(ch.get(), &m, &n, 0);
  });
  sendArrived.get_future().wait();
  auto reader = std::async(std::launch::async, [&] {
    PASSTHRU_MSG m;
    unsigned long n = 1;
    return J2534Channel_ReadMsgs(ch.get(), &m, &n, 600000);
  });
  // The close tears the channel down, then waits for the writer's exchange to end.
  auto closer = std::async(std::launch::async, [&] { J2534Device_Close(dev); });
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reader.get(), ERR_DEVICE_NOT_CONNECTED);
  // The reader has already been woken, but the close is still held by the writer's open exchange.
  EXPECT_EQ(closer.wait_for(200ms), std::future_status::timeout);
  vci.onRequest = nullptr;
  releaseSend.set_value();
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  // The released send completes normally even though the device was being closed.
  EXPECT_EQ(writer.get(), 0);
  ASSERT_EQ(closer.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(J2534Device_IsOpen(dev));
}

TEST_F(ChannelTest, ADestroyedDeviceLeavesHeldChannelsSafe) {
  auto ch = Connect(ISO15765);
  ASSERT_TRUE(ch);
  // dev is set to null so the fixture does not touch the destroyed device again.
  J2534Device_Destroy(dev);
  dev = nullptr;
  PASSTHRU_MSG m = Msg(ISO15765, {0, 0, 7, 0xE0, 1});
  unsigned long n = 1;
  EXPECT_EQ(J2534Channel_WriteMsgs(ch.get(), &m, &n, 0), ERR_DEVICE_NOT_CONNECTED);
  // Disconnecting a channel whose device is gone still returns 0.
  EXPECT_EQ(J2534Channel_Disconnect(ch.get()), 0);
  ch.reset();  // the device record goes with its last channel
}

}  // namespace
