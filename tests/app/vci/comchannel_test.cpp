// The link-free half of the channel: what sendCommand and sendAddressCommand hand to the
// senders, when they send nothing, the two-frame test on rBuffer and the TCP splicing.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <vector>

#include "apptest.h"
#include "core/globals.h"
#include "vci/comchannel.h"
#include "vcitest.h"

namespace {

using vcitest::hex;
using vcitest::reply;

class ComChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { vcitest::useFakeSerialLink(ch, sender); }
  ComChannel ch;
  vcitest::FakeSender sender{ch};
};

}  // namespace

TEST_F(ComChannelTest, SendCommandHandsTheFrameToTheLinkInUse) {
  ASSERT_TRUE(ch.sendCommand(0x60C9, nullptr, 0));
  ASSERT_EQ(sender.serial.size(), 1u);
  EXPECT_EQ(sender.serial[0], hex("55 AA 00 00 00 05 FF FA 01 00 02 60 C9 55"));
  EXPECT_EQ(globals().rBuffer.size(), 28);

  globals().wifi_connect_flag = 1;  // WiFi wins over the serial flag
  const quint8 data[] = {0x1A, 0x01};
  ASSERT_TRUE(ch.sendCommand(0x6005, data, 2));
  ASSERT_EQ(sender.wifi.size(), 1u);
  EXPECT_EQ(sender.wifi[0].left(4), hex("55 AA 00 01"));  // the next sequence
  EXPECT_EQ(sender.serial.size(), 1u);

  ch.frame_seq = 0xFFFF;
  ASSERT_TRUE(ch.sendCommand(0x60C0, nullptr, 0));
  EXPECT_EQ(sender.wifi[1].mid(2, 2), hex("FF FF"));
  EXPECT_EQ(ch.frame_seq, 0);  // wrapped
}

TEST_F(ComChannelTest, NothingSentMeansNoReplyToJudge) {
  // A reply of an earlier command must never be read as the answer to this one.
  struct Case {
    const char *name;
    bool awake;
    int wifi, port;
    bool senderFails;
  };
  const Case cases[] = {
      {"link asleep", false, 0, 1, false},
      {"no link in use", true, 0, 0, false},
      {"sender failed", true, 0, 1, true},
      {"wifi sender failed", true, 1, 0, true},
  };
  for (const Case &c : cases) {
    globals().rBuffer = reply(0, hex("00 00"));  // left from an earlier command
    globals().link_awake = c.awake;
    globals().wifi_connect_flag = c.wifi;
    globals().port_connect_flag = c.port;
    sender.fail = c.senderFails;
    quint16 seqBefore = ch.frame_seq;
    size_t sent = sender.serial.size() + sender.wifi.size();
    EXPECT_FALSE(ch.sendCommand(0x6119, reinterpret_cast<const quint8 *>("\x01"), 1)) << c.name;
    EXPECT_TRUE(globals().rBuffer.isEmpty()) << c.name;
    if (!c.senderFails) {
      EXPECT_EQ(sender.serial.size() + sender.wifi.size(), sent) << c.name;
      EXPECT_EQ(ch.frame_seq, seqBefore) << c.name;  // a frame not sent does not move the counter
    }
  }
}

TEST_F(ComChannelTest, AddressCommandIgnoresSleepAndNeedsAWholeReply) {
  globals().link_awake = false;
  const quint8 block[] = {1, 2, 3, 4};
  EXPECT_TRUE(ch.sendAddressCommand(0x60CA, 0x10020000, block, 4));
  ASSERT_EQ(sender.serial.size(), 1u);
  EXPECT_EQ(sender.serial[0].mid(13, 8), hex("10 02 00 00 01 02 03 04"));

  // A partial reply is no delivery.
  sender.answer = [](const QByteArray &, int) { return reply(1, hex("00")).left(20); };
  EXPECT_FALSE(ch.sendAddressCommand(0x60CA, 0x10020400, block, 4));
  EXPECT_TRUE(globals().rBuffer.isEmpty());
}

TEST_F(ComChannelTest, OverlongDataIsRefusedWithNothingSent) {
  apptest::DebugCapture dbg;
  std::vector<quint8> big(65535, 0);
  globals().rBuffer = reply(0, hex("00 00"));
  EXPECT_FALSE(ch.sendCommand(0x60CA, big.data(), 65531));
  EXPECT_FALSE(ch.sendAddressCommand(0x60CA, 0, big.data(), 65527));
  EXPECT_TRUE(sender.serial.empty());
  EXPECT_TRUE(globals().rBuffer.isEmpty());
  EXPECT_EQ(dbg.count("does not fit a frame"), 2);
  EXPECT_TRUE(ch.sendCommand(0x60CA, big.data(), 65530));
}

TEST_F(ComChannelTest, AReplyWithAnotherSequenceIsTakenAndNoted) {
  apptest::DebugCapture dbg;
  sender.answer = [](const QByteArray &, int) { return reply(0x4242, hex("00 00")); };
  EXPECT_TRUE(ch.sendCommand(0x6119, reinterpret_cast<const quint8 *>("\x01"), 1));
  EXPECT_EQ(ch.reply_seq, 0x4242);
  EXPECT_EQ(dbg.count("differs from request sequence"), 1);
  EXPECT_TRUE(dbg.has("send_data===55 AA 00 00 00 06 FF F9 01 00 03 61 19 01 "));
}

TEST_F(ComChannelTest, ParserWalksTheReplyCursor) {
  globals().rBuffer = hex("AA AA 55") + reply(5, hex("01 02 03 04")).mid(2);  // stray AA before the head
  EXPECT_TRUE(ch.checkReplyFrame());
  EXPECT_EQ(ch.reply_seq, 5);
  globals().rBuffer = reply(5, hex("01")).left(14);
  EXPECT_FALSE(ch.checkReplyFrame());
}

TEST_F(ComChannelTest, TcpSplicingPutsChunksTogether) {
  QSignalSpy ready(&ch, &ComChannel::wifi_readyToSend);
  const QByteArray r = hex("00 01") + reply(2, hex("11 22 33 44"));
  reply_ready = 0;
  // Fed in chunks of 3: nothing until the last byte of the result frame.
  for (int i = 0; i < r.size(); i += 3) {
    ch.recvBuffer.append(r.mid(i, 3));
    Q_EMIT ch.buffer_got();
    if (i + 3 < r.size()) {
      EXPECT_EQ(ready.count(), 0) << i;
      EXPECT_EQ(reply_ready, 0);
    }
  }
  ASSERT_EQ(ready.count(), 1);
  EXPECT_EQ(reply_ready, 1);
  EXPECT_EQ(globals().rBuffer, r);  // bytes before the first head stay with the reply
  EXPECT_TRUE(ch.recvBuffer.isEmpty());
}

TEST_F(ComChannelTest, TcpSplicingGetsPastACutFrame) {
  QSignalSpy ready(&ch, &ComChannel::wifi_readyToSend);
  // A reply cut short by a lost link: its frame can never complete...
  QByteArray cut = reply(1, hex("00 00")).left(20);
  cut.append(hex("AA 55 00 02"));  // ...and what follows is not a valid continuation
  ch.recvBuffer = cut;
  Q_EMIT ch.buffer_got();
  EXPECT_EQ(ready.count(), 0);
  // The next reply is still found.
  ch.recvBuffer.append(reply(2, hex("00 00")));
  Q_EMIT ch.buffer_got();
  EXPECT_EQ(ready.count(), 1);
}

TEST_F(ComChannelTest, TcpReceiveBufferIsCapped) {
  apptest::DebugCapture dbg;
  ch.recvBuffer = QByteArray(ComChannel::kRecvBufferCap + 100, '\x13');
  Q_EMIT ch.buffer_got();
  EXPECT_EQ(ch.recvBuffer.size(), ComChannel::kRecvBufferCap);
  EXPECT_TRUE(dbg.has("dropped the oldest 100 bytes"));
  ch.recvBuffer.append(reply(3, hex("00 00")));
  Q_EMIT ch.buffer_got();
  EXPECT_TRUE(ch.recvBuffer.isEmpty());
}
