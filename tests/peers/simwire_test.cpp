// The wire formats against the byte examples of the link's description.
#include <gtest/gtest.h>

#include "simwire.h"

namespace vcisim {
namespace {

TEST(SimWire, XorAndDiscoveryRequest) {
  Bytes head = FromHex("19 87 01 29 EF 00");
  // The XOR runs 0x19^0x87=0x9E, ^0x01=0x9F, ^0x29=0xB6, ^0xEF=0x59, and ^0x00 keeps 0x59.
  EXPECT_EQ(XorSum(head.data(), head.size()), 0x59);
  // A null pointer gives 0 even with a nonzero count, so XorSum reads nothing in that case.
  EXPECT_EQ(XorSum(nullptr, 4), 0);
  // A request with no payload is the six head bytes followed by their XOR.
  EXPECT_EQ(DiscoveryEncode(kDiscoveryRequest, nullptr, 0), FromHex("19 87 01 29 EF 00 59"));
}

TEST(SimWire, DiscoveryParseCases) {
  // The length byte claims 122 payload bytes, all zero, and the sum byte is left at 0, so the
  // expected kDiscTooLong is judged before any sum check.
  Bytes big(7 + 122, 0);
  std::copy(kDiscoveryMagic, kDiscoveryMagic + 4, big.begin());
  big[4] = 0xFE;
  big[5] = 122;
  struct Case {
    Bytes bytes;
    DiscResult want;
  } cases[] = {
      {FromHex("19 87 01 29 FE 00 48"), kDiscOk},
      {FromHex("19 87 01 29 EF 00 59"), kDiscOk},
      {big, kDiscTooLong},
      {FromHex("19 87 01 29 10 00 B7"), kDiscBadType},
      {FromHex("19 87 01 29 FE 00 49"), kDiscBadSum},
      {FromHex("19 87 01 28 FE 00 49"), kDiscBadMagic},
      {FromHex("19 87 01 29 FE"), kDiscNeedMore},
      {FromHex("19 87 01 29 FE 02 00"), kDiscNeedMore},
  };
  for (const auto &c : cases) {
    DiscPacket d;
    // The failing bytes are printed so the case that broke can be told apart.
    EXPECT_EQ(DiscoveryParse(c.bytes.data(), c.bytes.size(), &d), c.want) << Hex(c.bytes);
  }
  DiscPacket d;
  Bytes empty = FromHex("19 87 01 29 FE 00 48");
  ASSERT_EQ(DiscoveryParse(empty.data(), empty.size(), &d), kDiscOk);
  EXPECT_EQ(d.type, kDiscoveryReply);
  EXPECT_EQ(d.length, 0u);
  // Encoding refuses the same 122-byte payload that parsing rejects, by returning an empty packet.
  EXPECT_TRUE(DiscoveryEncode(kDiscoveryReply, big.data(), 122).empty());
}

TEST(SimWire, IcapPacketsAndChecksum) {
  // An empty data packet is 8 bytes: 80 00 08 01 xx yy 45 cs.
  Bytes empty = IcapEncode(0, 1, 3, kIcapDataKm, Bytes());
  // The checksum is the XOR of the seven bytes before it: 0x80^0x08^0x01^0x13^0x45 = 0xDF. Session
  // 1 and sequence 3 share the byte 0x13.
  EXPECT_EQ(empty, FromHex("80 00 08 01 00 13 45 DF"));
  // The client's first packet: consult request, sequence 1, no session yet.
  Bytes consult = IcapEncode(0, 0, 1, kIcapConsultRequest, Bytes(kConsultPayload, kConsultPayload + 9));
  // The length 0x11 is 17, an 8-byte frame plus the 9 payload bytes, and the last byte is the XOR
  // of all bytes before it.
  EXPECT_EQ(Hex(consult), "80 00 11 01 00 01 01 00 FF FF FF FF 01 B7 74 00 " +
                              Hex(Bytes{XorSum(consult.data(), consult.size() - 1)}));

  IcapPacket p;
  size_t total = 0;
  ASSERT_EQ(IcapDecode(consult.data(), consult.size(), &p, &total), kIcapOk);
  EXPECT_EQ(total, consult.size());
  EXPECT_EQ(p.type, kIcapConsultRequest);
  // Sequence 1 is read back from the low nibble of byte 5.
  EXPECT_EQ(p.SeqNibble(), 1);
  EXPECT_EQ(p.payload, Bytes(kConsultPayload, kConsultPayload + 9));

  // One byte short of the declared 17, and then only two bytes, must both wait for more input
  // instead of failing.
  EXPECT_EQ(IcapDecode(consult.data(), consult.size() - 1, &p, &total), kIcapNeedMore);
  EXPECT_EQ(IcapDecode(consult.data(), 2, &p, &total), kIcapNeedMore);
  Bytes bad = consult;
  bad.back() ^= 1;
  EXPECT_EQ(IcapDecode(bad.data(), bad.size(), &p, &total), kIcapBadSum);
  // A first byte other than the head byte is rejected before any length is read.
  EXPECT_EQ(IcapDecode(FromHex("81 00 08").data(), 3, &p, &total), kIcapNoHead);
  // A length below 8 cannot start a packet.
  Bytes shortLen = FromHex("80 00 05 01 00 00 45 00");
  EXPECT_EQ(IcapDecode(shortLen.data(), shortLen.size(), &p, &total), kIcapBadHead);
}

TEST(SimWire, SequenceWrapsToOne) {
  // The counter passes 255 and then goes to 1, never to 0.
  uint8_t s = 254;
  s = NextSeq(s);
  EXPECT_EQ(s, 255);
  s = NextSeq(s);
  EXPECT_EQ(s, 1);
}

TEST(SimWire, KmMessages) {
  Bytes listen;
  PutBe16(listen, 17);
  // 10001 and 10002 are 0x2711 and 0x2712. A message is source, then destination as big-endian
  // 16-bit values, then a type byte and the body.
  EXPECT_EQ(KmEncode(10001, 0, kKmConnect, listen), FromHex("27 11 00 00 00 00 11"));
  EXPECT_EQ(KmEncode(10002, 10001, kKmConnectReply, Bytes{0}), FromHex("27 12 27 11 01 00"));
  // A close has no body, so it is the 5-byte head alone.
  EXPECT_EQ(KmEncode(10001, 10002, kKmClose).size(), 5u);
  KmMsg m;
  Bytes data = FromHex("27 11 27 12 40 AA BB");
  ASSERT_TRUE(KmDecode(data.data(), data.size(), &m));
  EXPECT_EQ(m.src, 10001);
  EXPECT_EQ(m.dst, 10002);
  EXPECT_EQ(m.type, kKmData);
  EXPECT_EQ(m.body, FromHex("AA BB"));
  // Four bytes are shorter than the 5-byte head, so decoding fails.
  EXPECT_FALSE(KmDecode(data.data(), 4, &m));
}

TEST(SimWire, SegmentHeadsAtTheSizeBoundaries) {
  struct Case {
    size_t len;
    size_t units;
    size_t headLen;
  } cases[] = {{0, 1, 5}, {1, 1, 5}, {65513, 1, 5}, {65514, 2, 9}, {1113721, 17, 9}};
  for (const auto &c : cases) {
    Bytes msg(c.len, 0x5C);
    auto units = Segment(87, 7, msg.data(), msg.size());
    ASSERT_EQ(units.size(), c.units) << c.len;
    size_t sum = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      SegHead h;
      ASSERT_TRUE(SegDecode(units[i].data(), units[i].size(), &h));
      EXPECT_EQ(h.headLen, c.headLen);
      EXPECT_EQ(h.sid, 87);
      EXPECT_EQ(h.fid, 7);
      // The length field must equal what each unit actually carries, so the fields add back up to
      // the message length below.
      EXPECT_EQ(h.length, units[i].size() - h.headLen);
      if (c.headLen == 9) {
        EXPECT_EQ(h.flags, kSegSegmented);
        EXPECT_EQ(h.count, c.units);
        EXPECT_EQ(h.number, i + 1);
      } else {
        EXPECT_EQ(h.flags, 0);
      }
      sum += h.length;
    }
    EXPECT_EQ(sum, c.len);
  }
  Bytes two(65514, 1);
  auto u = Segment(93, 3, two.data(), two.size());
  // The head reads sid 0x5D (93), fid 3, flags 01, length 0xFFE9 (65513), count 2 and number 1.
  // The second unit carries the remaining 1 byte.
  EXPECT_EQ(Hex(u[0].data(), 9), "5D 03 01 FF E9 00 02 00 01");
  EXPECT_EQ(Hex(u[1].data(), 9), "5D 03 01 00 01 00 02 00 02");
  Bytes tooBig(1113722, 0);
  // One byte past 17 full units gives no units at all.
  EXPECT_TRUE(Segment(93, 3, tooBig.data(), tooBig.size()).empty());
  // A count-1 segmented head, on request.
  auto one = Segment(93, 3, two.data(), 3, true);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(Hex(one[0].data(), 9), "5D 03 01 00 03 00 01 00 01");
}

TEST(SimWire, ModuleInformation) {
  Bytes rec = FromHex("01 0A 00 00 7F 99 0B");
  // One address of 6 bytes follows the count byte, then 14 + 16 + 4 zero bytes make up the rest of
  // the record.
  rec.resize(rec.size() + 14 + 16 + 4, 0);
  ModuleInfo m;
  ASSERT_TRUE(ModuleInfoDecode(rec.data(), rec.size(), &m));
  ASSERT_EQ(m.addrs.size(), 1u);
  // The address bytes 0A 00 00 7F are stored in reverse, and the port 99 0B is little-endian
  // 0x0B99 = 2969.
  EXPECT_EQ(ModuleAddrText(m.addrs[0]), "127.0.0.10:2969");
  EXPECT_FALSE(ModuleInfoDecode(rec.data(), rec.size() - 1, &m));

  ModuleInfo w;
  ModuleAddr a;
  ASSERT_TRUE(ParseAddrText("127.0.0.10:2969", &a));
  w.addrs = {a, a};
  w.v[6] = 0x0102;
  w.name = "KD305";
  w.tail = 0x11223344;
  Bytes enc = ModuleInfoEncode(w);
  // The size is 1 count byte, two 6-byte addresses, and a fixed 34 bytes after them.
  ASSERT_EQ(enc.size(), 1u + 12 + 14 + 16 + 4);
  EXPECT_EQ(Hex(enc.data(), 7), "02 0A 00 00 7F 99 0B");
  EXPECT_EQ(Hex(enc.data() + enc.size() - 4, 4), "44 33 22 11");  // little-endian tail
  ModuleInfo back;
  ASSERT_TRUE(ModuleInfoDecode(enc.data(), enc.size(), &back));
  EXPECT_EQ(back.name, "KD305");
  EXPECT_EQ(back.v[6], 0x0102);
  EXPECT_EQ(back.tail, 0x11223344u);
  EXPECT_FALSE(ParseAddrText("127.0.0.1", &a));
  EXPECT_FALSE(ParseAddrText("300.0.0.1:1", &a));
}

TEST(SimWire, PackedMessageHeader) {
  // Identifier 5, time-out 1000, flags 1, A 1, B -2, configuration 0: entries 1 and 8 only.
  Bytes hdr = FromHex("06 01 01 05 08 01 FE");
  MsgHeader h;
  ASSERT_TRUE(MsgHeaderParse(hdr.data(), hdr.size(), &h));
  EXPECT_EQ(h.total, 7u);
  EXPECT_EQ(h.Unsigned(kTagChannelId, 0), 5u);
  EXPECT_EQ(h.Signed(kTagValueB, 1), -2);
  // An absent tag yields the given default.
  EXPECT_EQ(h.Unsigned(kTagTimeout, 1000), 1000u);
  EXPECT_FALSE(h.Has(kTagTxFlags));
  EXPECT_FALSE(MsgHeaderParse(hdr.data(), 6, &h));  // cut short
  Bytes badLen = FromHex("03 01 05 05");
  // The entry claims 5 value bytes where only 1 remains, so parsing fails.
  EXPECT_FALSE(MsgHeaderParse(badLen.data(), badLen.size(), &h));

  EXPECT_EQ(PackUnsigned(0), FromHex("00"));
  EXPECT_EQ(PackUnsigned(256), FromHex("01 00"));
  EXPECT_EQ(PackUnsigned(100000), FromHex("01 86 A0"));
  // 0x1000000 takes four bytes, not the three its magnitude would need.
  EXPECT_EQ(PackUnsigned(0x1000000), FromHex("01 00 00 00"));
  EXPECT_EQ(PackSigned(-1), FromHex("FF"));
  EXPECT_EQ(PackSigned(-126), FromHex("82"));
  // -126 fits one byte as 0x82, but -127 does not use 0x81; it is written in four bytes.
  EXPECT_EQ(PackSigned(-127), FromHex("FF FF FF 81"));
  Bytes neg = FromHex("06 07 04 FF FF FF 81");
  ASSERT_TRUE(MsgHeaderParse(neg.data(), neg.size(), &h));
  // The 4-byte value FF FF FF 81 is read back sign-extended to -127.
  EXPECT_EQ(h.Signed(kTagValueA, 1), -127);
}

}  // namespace
}  // namespace vcisim
