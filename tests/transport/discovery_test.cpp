/*
 * Checks the UDP discovery code: the packet parser against good, short and corrupt frames, the
 * request builder, the module record parser, and the receive path. The receive path caches partial
 * frames for each peer and hands whole payloads to a reply callback. Packet and ModuleRecord build
 * their input from the layouts, so the parsers are checked against the test's own view of the
 * format.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.h"
#include "transport/detect/modinfo.h"
#include "transport/detect/udpdet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A packet as the VCI sends it, with its checksum computed here from the packet layout.
Bytes Packet(uint8_t type, const Bytes &payload) {
  // Four fixed bytes, the type, a one-byte payload length, the payload, then the XOR of every
  // earlier byte; for an empty reply of type 0xFE that byte is 0x48, the value in the first parse
  // case.
  Bytes p = {0x19, 0x87, 0x01, 0x29, type, static_cast<uint8_t>(payload.size())};
  p.insert(p.end(), payload.begin(), payload.end());
  uint8_t x = 0;
  for (uint8_t b : p) x ^= b;
  p.push_back(x);
  return p;
}

// Each case gives the one result the parser must return; the payload pointer and length are not
// checked for these.
TEST(UdpPacket, ParseResults) {
  struct Case {
    Bytes bytes;
    int err;
  } cases[] = {
      {{0x19, 0x87, 0x01, 0x29, 0xFE, 0x00, 0x48}, UDPPKT_OK},           // an empty reply
      {{0x19, 0x87, 0x01, 0x29, 0xEF, 0x00, 0x59}, UDPPKT_OK},           // the request
      {{0x19, 0x87, 0x01, 0x28}, UDPPKT_NEED_MORE},                      // too short to judge
      {{0x19, 0x87, 0x01, 0x28, 0xFE, 0x00, 0x49}, UDPPKT_BAD_MAGIC},
      {{0x19, 0x87, 0x01, 0x29, 0x10, 0x00, 0xB7}, UDPPKT_BAD_TYPE},
      {{0x19, 0x87, 0x01, 0x29, 0xFE, 122}, UDPPKT_TOO_LONG},
      {{0x19, 0x87, 0x01, 0x29, 0xFE, 0x02, 0xAA}, UDPPKT_NEED_MORE},
      {{0x19, 0x87, 0x01, 0x29, 0xFE, 0x00, 0x47}, UDPPKT_BAD_CHECKSUM},
  };
  // One byte short of the length byte, and of the checksum that the length places.
  Bytes one = Packet(0xFE, {0x33});
  const Case edges[] = {
      {{0x19, 0x87, 0x01, 0x29, 0xFE}, UDPPKT_NEED_MORE},
      {Bytes(one.begin(), one.end() - 1), UDPPKT_NEED_MORE},
      {one, UDPPKT_OK},
  };
  for (const Case &c : cases) {
    const uint8_t *pl = nullptr;
    size_t n = 99;
    EXPECT_EQ(UdpDet_ParsePacket(c.bytes.data(), c.bytes.size(), &pl, &n), c.err) << testing::PrintToString(c.bytes);
  }
  for (const Case &c : edges) {
    // A heap copy of exactly the bytes: a read past them is caught.
    std::vector<uint8_t> exact(c.bytes);
    const uint8_t *pl = nullptr;
    size_t n = 99;
    EXPECT_EQ(UdpDet_ParsePacket(exact.data(), exact.size(), &pl, &n), c.err) << testing::PrintToString(c.bytes);
  }
  // 121 payload bytes make the largest frame accepted: 6 head bytes plus 121 plus the checksum is
  // 128, while a length byte of 122 is rejected as too long.
  Bytes full = Packet(0xFE, Bytes(121, 0x33));
  const uint8_t *pl = nullptr;
  size_t n = 0;
  ASSERT_EQ(UdpDet_ParsePacket(full.data(), full.size(), &pl, &n), UDPPKT_OK);
  EXPECT_EQ(full.size(), 128u);
  EXPECT_EQ(n, 121u);
  // The payload comes back as a pointer into the caller's buffer, just after the six head bytes.
  EXPECT_EQ(pl, full.data() + 6);

  uint8_t req[7];
  ASSERT_EQ(UdpDet_BuildRequest(req), 7u);
  EXPECT_EQ(Bytes(req, req + 7), (Bytes{0x19, 0x87, 0x01, 0x29, 0xEF, 0x00, 0x59}));
}

// An entry count, six bytes per entry, seven two-byte values (0x01 then the index), a zero-padded
// 16-byte name, then four value bytes.
Bytes ModuleRecord(const std::vector<Bytes> &entries, const char *name) {
  Bytes r = {static_cast<uint8_t>(entries.size())};
  for (const Bytes &e : entries) r.insert(r.end(), e.begin(), e.end());
  for (int i = 0; i < 7; i++) {
    r.push_back(0x01);
    r.push_back(static_cast<uint8_t>(i));
  }
  Bytes nm(16, 0);
  for (size_t i = 0; name[i] && i < 16; i++) nm[i] = static_cast<uint8_t>(name[i]);
  r.insert(r.end(), nm.begin(), nm.end());
  r.insert(r.end(), {0x78, 0x56, 0x34, 0x12});
  return r;
}

TEST(ModInfo, ParsesAddressesValuesAndName) {
  // The first four entry bytes must print in reverse order and the last two must be read low byte
  // first as the port: 0x99, 0x0B is 2969 and 0xE5, 0x07 is 2021.
  Bytes rec = ModuleRecord({{10, 0, 0, 127, 0x99, 0x0B}, {254, 4, 56, 16, 0xE5, 0x07}}, "KD305");
  ModInfo *info = ModInfo_Parse(rec.data(), rec.size());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->count, 2u);
  EXPECT_EQ(ModInfo_AddrText(info, 0), "127.0.0.10:2969");
  EXPECT_EQ(ModInfo_AddrText(info, 1), "16.56.4.254:2021");
  EXPECT_EQ(ModInfo_AddrText(info, 2), "");
  // The values are read high byte first (0x01, 0x00 is 0x0100), the trailing value low byte first.
  EXPECT_EQ(info->v[0], 0x0100);
  EXPECT_EQ(info->v[6], 0x0106);
  EXPECT_STREQ(info->name, "KD305");
  EXPECT_EQ(info->value, 0x12345678u);
  ModInfo *copy = ModInfo_Copy(info);
  ModInfo_Free(info);
  EXPECT_EQ(ModInfo_AddrText(copy, 1), "16.56.4.254:2021");
  ModInfo_Free(copy);

  // A record shorter than its declared entries is not read past its end.
  rec.resize(rec.size() - 1);
  EXPECT_EQ(ModInfo_Parse(rec.data(), rec.size()), nullptr);
  EXPECT_EQ(ModInfo_Parse(nullptr, 0), nullptr);
  // A name that fills all 16 bytes has no terminator in the record, yet must read back whole.
  Bytes sixteenName = ModuleRecord({}, "ABCDEFGHIJKLMNOP");
  info = ModInfo_Parse(sixteenName.data(), sixteenName.size());
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->name, "ABCDEFGHIJKLMNOP");
  ModInfo_Free(info);
}

struct Replies {
  std::vector<Bytes> payloads;
  static void Cb(UdpDet *, uint32_t, uint16_t, const uint8_t *p, size_t n, void *ctx) {
    static_cast<Replies *>(ctx)->payloads.emplace_back(p, p + n);
  }
};

TEST(UdpDetRecv, ReassemblesPerPeerAndDropsGarbage) {
  LogCapture log;
  Replies got;
  UdpDetRecv recv;
  recv.replyCb = Replies::Cb;
  recv.replyCtx = &got;
  Bytes rec = ModuleRecord({{1, 0, 0, 127, 0xE5, 0x07}}, "KD305");
  Bytes pkt = Packet(0xFE, rec);

  // Split in two; another peer's whole reply arrives in between.
  UdpDet_OnRecv(nullptr, &recv, 0x0100007F, 5000, pkt.data(), 10);
  EXPECT_EQ(log.Count("I/UDPDET: cache fragment.\r\n"), 1);
  Bytes other = Packet(0xFE, {0xAB});
  // The other peer's whole reply is delivered at once and leaves the first peer's cached bytes in
  // place.
  UdpDet_OnRecv(nullptr, &recv, 0x0200007F, 5000, other.data(), other.size());
  ASSERT_EQ(got.payloads.size(), 1u);
  EXPECT_EQ(got.payloads[0], Bytes{0xAB});
  UdpDet_OnRecv(nullptr, &recv, 0x0100007F, 5000, pkt.data() + 10, pkt.size() - 10);
  ASSERT_EQ(got.payloads.size(), 2u);
  EXPECT_EQ(got.payloads[1], rec);
  EXPECT_TRUE(recv.cache.empty());

  Bytes bad = {0x19, 0x87, 0x01, 0x28, 0xFE, 0x00, 0x49};
  // A frame with a wrong prefix is logged as a format error and dropped, and nothing is cached for
  // it.
  UdpDet_OnRecv(nullptr, &recv, 0x0100007F, 5000, bad.data(), bad.size());
  EXPECT_EQ(log.Count("E/UDPDET: km-4410-d format error.\r\n"), 1);
  EXPECT_EQ(got.payloads.size(), 2u);
  EXPECT_TRUE(recv.cache.empty());
}

}  // namespace
