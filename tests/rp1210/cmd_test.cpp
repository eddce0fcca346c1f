/*
 * Checks the RP1210 command helpers. They turn a client's command buffer into an RP1210Filter, an
 * address-claim message or a speed text. Each test passes byte layouts to one helper and compares
 * the result byte by byte. For filters that means type, size, extendedId, mask and pattern.
 * RP1210Cmd_CheckSize is tested on its own as the length gate for each command number. Every
 * helper returns 0 on success and RP1210_ERR_INVALID_COMMAND on a rejected buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "j2534.h"
#include "rp1210/rp1210cmd.h"
#include "rp1210/rp1210err.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the first n bytes of a fixed filter array into a vector, so EXPECT_EQ can compare whole
// rows and print them on failure; n must not exceed the array length.
Bytes Head(const uint8_t *p, uint32_t n) { return Bytes(p, p + n); }

// Rows come in pairs: one byte short of the least size a command needs fails, and exactly that
// size passes. For example, command 4 needs 7 bytes, so 6 fails and 7 returns 0. A null buffer
// with a nonzero size, and a negative size, also fail.
TEST(RP1210Cmd, BuffersTooSmallForTheirCommand) {
  const unsigned char buf[16] = {};
  struct {
    long command;
    const unsigned char *buf;
    long size;
    long result;
  } cases[] = {
      {4, buf, 6, RP1210_ERR_INVALID_COMMAND},  {4, buf, 7, 0},
      {5, buf, 8, RP1210_ERR_INVALID_COMMAND},  {5, buf, 9, 0},
      {9, buf, 10, RP1210_ERR_INVALID_COMMAND}, {9, buf, 11, 0},
      {34, buf, 10, RP1210_ERR_INVALID_COMMAND}, {34, buf, 11, 0},
      {19, buf, 8, RP1210_ERR_INVALID_COMMAND}, {19, buf, 9, 0},
      {15, nullptr, 0, RP1210_ERR_INVALID_COMMAND}, {15, buf, 1, 0},
      {16, buf, 0, RP1210_ERR_INVALID_COMMAND}, {16, buf, 1, 0},
      {18, nullptr, 0, RP1210_ERR_INVALID_COMMAND}, {18, buf, 1, 0},
      {5, nullptr, 9, RP1210_ERR_INVALID_COMMAND},  // a size but no buffer
      {0, nullptr, 4, RP1210_ERR_INVALID_COMMAND},
      {16, buf, -1, RP1210_ERR_INVALID_COMMAND},
      // Commands that read nothing take any buffer, even none.
      {0, nullptr, 0, 0}, {3, nullptr, 0, 0}, {17, nullptr, 0, 0}, {35, nullptr, 0, 0}, {7, nullptr, 0, 0},
  };
  // The command and size are streamed so a failure names the row that broke.
  for (const auto &c : cases)
    EXPECT_EQ(RP1210Cmd_CheckSize(c.command, c.buf, c.size), c.result) << c.command << "/" << c.size;

  // The filter parsers apply their own length gate. J1939 fails at 6 bytes (its rows use 7), CAN
  // fails with a null buffer, ISO15765 fails at 10 bytes (its rows use 11), and flow control fails
  // at size 0.
  RP1210Filter f;
  EXPECT_EQ(RP1210Cmd_J1939Filter(buf, 6, &f), RP1210_ERR_INVALID_COMMAND);
  EXPECT_EQ(RP1210Cmd_CanFilter(nullptr, 9, &f), RP1210_ERR_INVALID_COMMAND);
  EXPECT_EQ(RP1210Cmd_Iso15765Filter(buf, 10, &f), RP1210_ERR_INVALID_COMMAND);
  EXPECT_EQ(RP1210Cmd_Iso15765FlowControl(buf, 0, &f), RP1210_ERR_INVALID_COMMAND);
}

// The all-pass filter has an all-zero mask and pattern, so every frame matches. CAN, ISO15765 and
// J1939 compare 4 id bytes as extended ids; J1708 and J1850 compare 3 bytes with extendedId 0.
TEST(RP1210Cmd, AllPassFilter) {
  struct {
    unsigned long protocolId;
    uint32_t size, extendedId;
  } cases[] = {{CAN, 4, 1}, {ISO15765, 4, 1}, {J1939_PS, 4, 1}, {J1708_PS, 3, 0}, {J1850VPW, 3, 0}, {J1850PWM, 3, 0}};
  for (const auto &c : cases) {
    RP1210Filter f;
    // The 0x5A fill proves each checked field is written, not left over from the stack.
    memset(&f, 0x5A, sizeof f);
    RP1210Cmd_AllPassFilter(c.protocolId, &f);
    EXPECT_EQ(f.type, uint32_t{PASS_FILTER});
    EXPECT_EQ(f.size, c.size) << c.protocolId;
    EXPECT_EQ(f.extendedId, c.extendedId) << c.protocolId;
    EXPECT_EQ(Head(f.mask, 4), Bytes(4, 0));
    EXPECT_EQ(Head(f.pattern, 4), Bytes(4, 0));
  }
}

// Byte 0 of the buffer selects the fields that count: 0x01 PGN, 0x02 priority, 0x04 source, 0x08
// destination. The pattern is a 29-bit id: priority shifted left by 2 in byte 0, PF in byte 1, PS
// or destination in byte 2, source in byte 3. Priority 3 gives 0x0C; an unmatched priority stays
// 0x18 (6 shifted) under mask 0. A PF below 240 is PDU1, where PS is a destination, so only PF is
// masked.
TEST(RP1210Cmd, J1939Filter) {
  struct {
    const char *what;
    Bytes buf;  // flags, PGN (least significant first), priority, source, destination
    Bytes pattern, mask;
  } cases[] = {
      {"no flags", {0x00, 0xF1, 0xFE, 0x00, 0x03, 0xF9, 0x25}, {0x18, 0, 0, 0}, {0, 0, 0, 0}},
      {"PDU2 PGN", {0x01, 0xF1, 0xFE, 0x00, 0, 0, 0}, {0x18, 0xFE, 0xF1, 0}, {0, 0xFF, 0xFF, 0}},
      {"PDU1 PGN ignores PS", {0x01, 0x25, 0xEA, 0x00, 0, 0, 0}, {0x18, 0xEA, 0, 0}, {0, 0xFF, 0, 0}},
      {"PF 239 is PDU1", {0x01, 0x25, 0xEF, 0x00, 0, 0, 0}, {0x18, 0xEF, 0, 0}, {0, 0xFF, 0, 0}},
      {"PF 240 is PDU2", {0x01, 0x04, 0xF0, 0x00, 0, 0, 0}, {0x18, 0xF0, 0x04, 0}, {0, 0xFF, 0xFF, 0}},
      {"priority", {0x02, 0, 0, 0, 0x03, 0, 0}, {0x0C, 0, 0, 0}, {0xFF, 0, 0, 0}},
      {"source", {0x04, 0, 0, 0, 0, 0xF9, 0}, {0x18, 0, 0, 0xF9}, {0, 0, 0, 0xFF}},
      {"destination", {0x08, 0, 0, 0, 0, 0, 0x25}, {0x18, 0, 0x25, 0}, {0, 0, 0xFF, 0}},
      {"all, PDU1", {0x0F, 0x00, 0xEF, 0x00, 0x06, 0xF9, 0x25}, {0x18, 0xEF, 0x25, 0xF9}, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto &c : cases) {
    RP1210Filter f;
    // ASSERT stops the row, so a failed parse never leads to checks on an unset filter.
    ASSERT_EQ(RP1210Cmd_J1939Filter(c.buf.data(), static_cast<long>(c.buf.size()), &f), 0) << c.what;
    EXPECT_EQ(f.type, uint32_t{PASS_FILTER});
    EXPECT_EQ(f.size, 4u);
    EXPECT_EQ(f.extendedId, 1u);
    EXPECT_EQ(Head(f.pattern, 4), c.pattern) << c.what;
    EXPECT_EQ(Head(f.mask, 4), c.mask) << c.what;
  }
}

// The CAN buffer is a type byte, 4 mask bytes and 4 pattern bytes, copied as given; types 1 and 3
// mark extended ids.
TEST(RP1210Cmd, CanAndIso15765Filters) {
  const Bytes can = {0x01, 0x1F, 0xFF, 0xFF, 0x00, 0x18, 0xDA, 0xF1, 0x00};
  RP1210Filter f;
  for (unsigned char type : {0, 1, 2, 3}) {
    Bytes b = can;
    b[0] = type;
    ASSERT_EQ(RP1210Cmd_CanFilter(b.data(), static_cast<long>(b.size()), &f), 0);
    EXPECT_EQ(f.type, uint32_t{PASS_FILTER});
    EXPECT_EQ(f.size, 4u);
    EXPECT_EQ(f.extendedId, (type == 1 || type == 3) ? 1u : 0u) << int(type);
    EXPECT_EQ(Head(f.mask, 4), Bytes({0x1F, 0xFF, 0xFF, 0x00}));
    EXPECT_EQ(Head(f.pattern, 4), Bytes({0x18, 0xDA, 0xF1, 0x00}));
  }

  // ISO15765 type 1 and 3 are 29-bit ids; type 3 and 4 add an extended-address byte, so five bytes
  // are compared.
  struct {
    unsigned char type;
    uint32_t size, extendedId;
  } iso[] = {{0, 4, 0}, {1, 4, 1}, {2, 4, 0}, {3, 5, 1}, {4, 5, 0}};
  for (const auto &c : iso) {
    // The ISO15765 filter layout is a type byte, five mask bytes and five pattern bytes.
    const Bytes b = {c.type, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x18, 0xDA, 0xF1, 0x10, 0x55};
    ASSERT_EQ(RP1210Cmd_Iso15765Filter(b.data(), static_cast<long>(b.size()), &f), 0);
    EXPECT_EQ(f.type, uint32_t{PASS_FILTER});
    EXPECT_EQ(f.size, c.size) << int(c.type);
    EXPECT_EQ(f.extendedId, c.extendedId) << int(c.type);
    EXPECT_EQ(Head(f.mask, 5), Bytes(5, 0xFF));
    EXPECT_EQ(Head(f.pattern, 5), Bytes({0x18, 0xDA, 0xF1, 0x10, 0x55}));

    // The flow-control layout is a type byte, five pattern bytes and five flow-control id bytes;
    // no mask comes from the buffer, and the mask is returned as 0xFF over all five bytes.
    const Bytes fc = {c.type, 0x18, 0xDA, 0xF1, 0x10, 0x55, 0x18, 0xDA, 0x10, 0xF1, 0x66};
    ASSERT_EQ(RP1210Cmd_Iso15765FlowControl(fc.data(), static_cast<long>(fc.size()), &f), 0);
    EXPECT_EQ(f.type, uint32_t{FLOW_CONTROL_FILTER});
    EXPECT_EQ(f.size, c.size) << int(c.type);
    EXPECT_EQ(f.extendedId, c.extendedId) << int(c.type);
    EXPECT_EQ(Head(f.mask, 5), Bytes(5, 0xFF));
    EXPECT_EQ(Head(f.pattern, 5), Bytes({0x18, 0xDA, 0xF1, 0x10, 0x55}));
    EXPECT_EQ(Head(f.flowControl, 5), Bytes({0x18, 0xDA, 0x10, 0xF1, 0x66}));
  }
}

// Byte 0 is the address to protect and bytes 1 to 8 the NAME, so 9 bytes are required. The filter
// passes frames sent to 0xF9: the PF mask 0xF8 over 0xEF accepts PF 0xE8 to 0xEF, at any priority
// and from any source.
TEST(RP1210Cmd, ProtectAddressFilterAndClaim) {
  const Bytes buf = {0xF9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  RP1210Filter f;
  uint8_t address = 0;
  auto claim = std::make_unique<PASSTHRU_MSG>();
  // The 0xCC fill makes every checked field of the claim prove it was set.
  memset(claim.get(), 0xCC, sizeof *claim);
  ASSERT_EQ(RP1210Cmd_ProtectAddress(J1939_PS, buf.data(), static_cast<long>(buf.size()), &address, &f, claim.get()),
            0);
  EXPECT_EQ(address, 0xF9);
  EXPECT_EQ(f.type, uint32_t{PASS_FILTER});
  EXPECT_EQ(f.size, 4u);
  EXPECT_EQ(f.extendedId, 1u);
  EXPECT_EQ(Head(f.pattern, 4), Bytes({0x18, 0xEF, 0xF9, 0x00}));
  EXPECT_EQ(Head(f.mask, 4), Bytes({0x00, 0xF8, 0xFF, 0x00}));

  // Address claimed, PGN 0xEE00 from 0xF9 to all; the destination byte follows the id
  // as in every J1939 send, then the NAME.
  EXPECT_EQ(claim->ProtocolID, 0x800CUL);
  // 0x100 is CAN_29BIT_ID; 0x800C above is the J1939 protocol id listed in the protocol table
  // test.
  EXPECT_EQ(claim->TxFlags, 0x100UL);
  EXPECT_EQ(claim->RxStatus, 0u);
  EXPECT_EQ(claim->ExtraDataIndex, 0u);
  EXPECT_EQ(Bytes(claim->Data, claim->Data + claim->DataSize),
            Bytes({0x18, 0xEE, 0xFF, 0xF9, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));

  // With only 8 bytes, one NAME byte is missing, so nothing is claimed.
  EXPECT_EQ(RP1210Cmd_ProtectAddress(J1939_PS, buf.data(), 8, &address, &f, claim.get()),
            RP1210_ERR_INVALID_COMMAND);
}

// The speed text is the baud rate in decimal plus a terminator. A buffer one byte short fails and
// is left untouched. J1708 reports 9600 even when asked for 19200.
TEST(RP1210Cmd, ConnectionSpeedText) {
  struct {
    unsigned long protocolId, baud;
    const char *text;
  } cases[] = {
      {CAN, 250000, "250000"},     {CAN, 500000, "500000"},     {J1939_PS, 250000, "250000"},
      {ISO15765, 1000000, "1000000"}, {J1850VPW, 250000, "250000"}, {J1708_PS, 9600, "9600"},
      {J1708_PS, 19200, "9600"},
  };
  for (const auto &c : cases) {
    char buf[32];
    memset(buf, '#', sizeof buf);
    // The buffer size needed counts the terminator: "250000" needs 7 bytes.
    long need = static_cast<long>(strlen(c.text)) + 1;
    EXPECT_EQ(RP1210Cmd_SpeedText(c.protocolId, c.baud, buf, need - 1), RP1210_ERR_INVALID_COMMAND) << c.text;
    EXPECT_EQ(buf[0], '#');
    ASSERT_EQ(RP1210Cmd_SpeedText(c.protocolId, c.baud, buf, need), 0) << c.text;
    EXPECT_STREQ(buf, c.text);
  }
  // A null buffer fails even when the given size is ample.
  EXPECT_EQ(RP1210Cmd_SpeedText(CAN, 250000, nullptr, 32), RP1210_ERR_INVALID_COMMAND);
}

}  // namespace
