// The command frame as bytes: request builders, the reply parser and the two-frame test.
#include <gtest/gtest.h>

#include <QByteArray>
#include <vector>

#include "vci/vciframe.h"
#include "vcitest.h"

namespace {

using vcitest::hex;
using vcitest::replyFrame;

// The two frames of a reply carrying results.
QByteArray reply(quint16 seq, const QByteArray &results) { return vcitest::reply(seq, results, 0x60C0); }

// Wraps the bytes in a cursor at position 0 and asks scanReply whether they hold a whole reply;
// when seq is given, it receives the sequence that scanReply reports.
bool whole(const QByteArray &b, quint16 *seq = nullptr) {
  vciframe::ReplyCursor c{reinterpret_cast<const quint8 *>(b.constData()), 0, b.size()};
  return vciframe::scanReply(c, seq);
}

}  // namespace

TEST(VciFrame, RequestFramesMatchTheByteTables) {
  EXPECT_EQ(vciframe::buildCommand(0, 0x60C9, nullptr, 0), hex("55 AA 00 00 00 05 FF FA 01 00 02 60 C9 55"));

  const quint8 data[] = {0x00, 0x8C, 0x64};
  QByteArray f = vciframe::buildCommand(0x1234, 0x6001, data, 3);
  // The fixed part of a plain command is 14 bytes, so three data bytes make 17; the 13-byte header
  // comes before the data and one checksum byte follows it.
  ASSERT_EQ(f.size(), 3 + 14);
  EXPECT_EQ(f.left(13), hex("55 AA 12 34 00 08 FF F7 01 00 05 60 01"));
  EXPECT_EQ(f.mid(13, 3), hex("00 8C 64"));

  const quint8 block[] = {0xDE, 0xAD, 0xBE, 0xEF};
  QByteArray a = vciframe::buildAddressCommand(7, 0x60CA, 0x08004000, block, 4);
  // An address command carries four more fixed bytes than a plain one, 18 in all, and the address
  // goes into the header right after the command word.
  ASSERT_EQ(a.size(), 4 + 18);
  EXPECT_EQ(a.left(17), hex("55 AA 00 07 00 0D FF F2 01 00 0A 60 CA 08 00 40 00"));
  EXPECT_EQ(a.mid(17, 4), hex("DE AD BE EF"));

  // The checksum is the plain XOR of every byte before it, whatever the sequence.
  for (const QByteArray &frame : {f, a, vciframe::buildCommand(0xFFFF, 0x6501, block, 4)}) {
    // A char accumulator matches the type of frame.back(), so the comparison holds even for bytes
    // at 0x80 and above.
    char x = 0;
    for (int i = 0; i < frame.size() - 1; ++i) x ^= frame[i];
    EXPECT_EQ(frame.back(), x);
  }
}

TEST(VciFrame, LengthsThatDoNotFitTheFieldsAreRefused) {
  std::vector<quint8> big(70000, 0x11);
  // The largest accepted data still fits: 65544 − 14 gives kMaxCommandData = 65530, and 65544 − 18
  // gives kMaxAddressData = 65526, so both builders top out at the same frame size.
  EXPECT_EQ(vciframe::buildCommand(0, 0x60CA, big.data(), vciframe::kMaxCommandData).size(), 65544);
  EXPECT_TRUE(vciframe::buildCommand(0, 0x60CA, big.data(), vciframe::kMaxCommandData + 1).isEmpty());
  EXPECT_EQ(vciframe::buildAddressCommand(0, 0x60CA, 0, big.data(), vciframe::kMaxAddressData).size(), 65544);
  EXPECT_TRUE(vciframe::buildAddressCommand(0, 0x60CA, 0, big.data(), vciframe::kMaxAddressData + 1).isEmpty());
  // A null data pointer with a nonzero length is refused, and so is a negative length.
  EXPECT_TRUE(vciframe::buildCommand(0, 0x60C0, nullptr, 3).isEmpty());
  EXPECT_TRUE(vciframe::buildCommand(0, 0x60C0, big.data(), -1).isEmpty());
}

TEST(VciFrame, ParserFindsOneFrame) {
  const QByteArray frame = replyFrame(0x0102, hex("01 00 02 60 C0"));
  struct Case {
    const char *name;
    QByteArray bytes;
    vciframe::Scan result;
    // Offset where the frame's head was found; -1 when the input was empty.
    int head;
  };
  QByteArray badInv = frame;
  // Flipping one bit of byte 7 makes the length and its complement disagree.
  badInv[7] = char(badInv[7] ^ 1);
  QByteArray badSum = frame;
  badSum[badSum.size() - 1] = char(badSum.back() ^ 0x40);
  const Case cases[] = {
      {"plain", frame, vciframe::Scan::Found, 0},
      {"garbage first", hex("00 13 55 AA") + frame, vciframe::Scan::Found, 4},
      {"a stray AA before the head", hex("AA") + frame, vciframe::Scan::Found, 1},
      {"AA x AA 55", hex("AA 00") + frame, vciframe::Scan::Found, 2},
      {"cut short", frame.left(frame.size() - 1), vciframe::Scan::Incomplete, 0},
      {"head only", hex("AA 55 01"), vciframe::Scan::Incomplete, 0},
      {"nothing", QByteArray(), vciframe::Scan::Incomplete, -1},
      {"length and complement disagree", badInv, vciframe::Scan::Bad, 0},
      {"checksum fails", badSum, vciframe::Scan::Bad, 0},
  };
  for (const Case &c : cases) {
    vciframe::ReplyCursor cur{reinterpret_cast<const quint8 *>(c.bytes.constData()), 0, c.bytes.size()};
    vciframe::FrameScan f = vciframe::scanFrame(cur);
    EXPECT_EQ(f.result, c.result) << c.name;
    EXPECT_EQ(f.head, c.head) << c.name;
    if (c.result == vciframe::Scan::Found) {
      EXPECT_EQ(f.seq, 0x0102) << c.name;
      EXPECT_EQ(f.length, 5) << c.name;
      // On Found, the cursor has been moved past the whole frame, including any garbage that came
      // before the head.
      EXPECT_EQ(cur.pos, c.bytes.size()) << c.name;
    }
  }
}

TEST(VciFrame, ReplyIsWholeOnlyWithTwoGoodFrames) {
  const QByteArray r = reply(9, hex("01 02 03 04"));
  // The first frame is 14 bytes. The second has 11 bytes before its results (14 + 11 = 25), then 4
  // result bytes and the checksum, giving 30.
  ASSERT_EQ(r.size(), 30);  // results at offset 25, one checksum after them
  EXPECT_EQ(r.mid(25, 4), hex("01 02 03 04"));

  QByteArray corruptFirst = r;
  // Byte 10 lies inside the 14-byte first frame, so only that frame fails its checksum.
  corruptFirst[10] = char(corruptFirst[10] ^ 0xFF);
  QByteArray badResult = r;
  badResult[badResult.size() - 1] = char(badResult.back() ^ 0x5A);
  struct Case {
    const char *name;
    QByteArray bytes;
    bool whole;
  };
  const Case cases[] = {
      {"two frames", r, true},
      {"one frame only", r.left(14), false},
      {"last byte missing", r.left(r.size() - 1), false},
      {"garbage before the first frame", hex("13 AA 00 77") + r, true},
      {"an empty frame is no frame", replyFrame(9, QByteArray()) + r.left(14), false},
      {"an empty frame is passed over", replyFrame(9, QByteArray()) + r, true},
      // A frame that fails its checksum is passed over; the search goes on after its head.
      {"corrupt frame, then a good reply", corruptFirst.left(14) + r, true},
      {"corrupt first frame of two", corruptFirst, false},
      // The first frame of a reply whose result frame broke does not pair with the next one's.
      {"broken result frame, then the next reply's first frame", badResult + r.left(14), false},
      {"broken result frame, then the next reply", badResult + r, true},
  };
  // whole() is called without seq here, so these cases check only the yes/no answer.
  for (const Case &c : cases) EXPECT_EQ(whole(c.bytes), c.whole) << c.name;

  quint16 seq = 0;
  // The reported sequence is the second frame's (0xBEEF), not the first one's (1).
  ASSERT_TRUE(whole(replyFrame(1, hex("01 00 02 60 C0")) + replyFrame(0xBEEF, hex("01 00 00 05")), &seq));
  EXPECT_EQ(seq, 0xBEEF);
}

TEST(VciFrame, EveryCutOfAReplyIsIncompleteUntilTheLastByte) {
  // Every result byte is 0xAA, so each prefix offers many false head candidates. No prefix shorter
  // than the full 30+ bytes may be taken as whole.
  const QByteArray r = reply(3, QByteArray(32, char(0xAA)));  // results full of head bytes
  for (int n = 0; n < r.size(); ++n) EXPECT_FALSE(whole(r.left(n))) << n;
  EXPECT_TRUE(whole(r));
}
