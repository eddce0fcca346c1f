/*
 * Checks RP1210Msg_ToApi, which turns a received PASSTHRU_MSG into the byte layout an RP1210
 * client reads, and RP1210Msg_FromApi, which builds a PASSTHRU_MSG from a client's send buffer.
 * Msg and Read drive the receive side and Send drives the send side. Marker fills expose fields or
 * bytes the code under test leaves unset. A received layout starts with the four timestamp bytes,
 * most significant first, then an echo byte when echo is on, then a per-protocol header and the
 * data. A dropped receive returns 0; a receive failure returns a negated code, and a send failure
 * returns a positive one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "j2534.h"
#include "rp1210/rp1210err.h"
#include "rp1210/rp1210msg.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds a zeroed message; the default timestamp lays out as kTs.
std::unique_ptr<PASSTHRU_MSG> Msg(unsigned long protocolId, unsigned long rxStatus, const Bytes &data,
                                  unsigned long timestamp = 0x01020304) {
  auto m = std::make_unique<PASSTHRU_MSG>();
  memset(m.get(), 0, sizeof *m);
  m->ProtocolID = protocolId;
  m->RxStatus = rxStatus;
  m->Timestamp = timestamp;
  m->DataSize = data.size();
  if (!data.empty()) memcpy(m->Data, data.data(), data.size());
  return m;
}

// The layout as the client reads it, or the negative code.
Bytes Read(unsigned long protocolId, unsigned long rxStatus, const Bytes &data, int echo, long *result = nullptr) {
  // The 0xEE fill and 5000-byte buffer leave room for the largest layouts. Both 0 and negative
  // results give an empty vector, so callers that need to tell them apart pass result.
  auto m = Msg(protocolId, rxStatus, data);
  unsigned char buf[5000];
  memset(buf, 0xEE, sizeof buf);
  // ToApi returns the number of bytes written, 0 for a dropped message, or a negated error code.
  long n = RP1210Msg_ToApi(protocolId, m.get(), echo, buf, sizeof buf);
  if (result) *result = n;
  return n > 0 ? Bytes(buf, buf + n) : Bytes();
}

// The default timestamp 0x01020304, in the byte order every layout uses.
const Bytes kTs = {0x01, 0x02, 0x03, 0x04};

Bytes Cat(const Bytes &a, const Bytes &b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// CAN layouts are an id-type byte (0 standard, 1 extended), then the id and data. A standard id
// loses its two leading zero bytes. With echo on, a leading byte is 1 for the client's own echo
// and 0 otherwise. ISO15765 layouts are [1 on TX_DONE, else 0], then address type (bit 0 29-bit,
// bit 1 extended address), the 4-byte id, the extended address or 0xFF, and the data; a
// transmit-done message ends in 0x00. J1939 layouts are PGN (PS, PF, page), priority, source,
// destination, data. J1708 drops the checksum. J1850 prefixes two bytes that, in these rows, count
// the bytes after the 3-byte header.
TEST(RP1210Msg, ReceivedLayouts) {
  struct {
    const char *what;
    unsigned long protocolId, rxStatus;
    Bytes data;
    int echo;
    Bytes layout;  // after the timestamp
  } cases[] = {
      {"CAN standard id", CAN, 0, {0x00, 0x00, 0x01, 0x23, 0x11, 0x22}, 0, {0x00, 0x01, 0x23, 0x11, 0x22}},
      {"CAN standard id, no data", CAN, 0, {0x00, 0x00, 0x07, 0xE8}, 0, {0x00, 0x07, 0xE8}},
      {"CAN extended id", CAN, CAN_29BIT_ID, {0x18, 0xFE, 0xF1, 0x00, 0xAA}, 0, {0x01, 0x18, 0xFE, 0xF1, 0x00, 0xAA}},
      {"CAN received, echo on", CAN, 0, {0x00, 0x00, 0x01, 0x23, 0x11}, 1, {0x00, 0x00, 0x01, 0x23, 0x11}},
      {"CAN own echo", CAN, TX_MSG_TYPE | CAN_29BIT_ID, {0x18, 0xDA, 0x10, 0xF1, 0x3E}, 1,
       {0x01, 0x01, 0x18, 0xDA, 0x10, 0xF1, 0x3E}},
      {"ISO15765 normal", ISO15765, 0, {0x00, 0x00, 0x07, 0xE8, 0x62, 0xF1, 0x90}, 0,
       {0x00, 0x00, 0x00, 0x00, 0x07, 0xE8, 0xFF, 0x62, 0xF1, 0x90}},
      {"ISO15765 29-bit", ISO15765, CAN_29BIT_ID, {0x18, 0xDA, 0xF1, 0x10, 0x50, 0x01}, 0,
       {0x00, 0x01, 0x18, 0xDA, 0xF1, 0x10, 0xFF, 0x50, 0x01}},
      {"ISO15765 extended address", ISO15765, ISO15765_ADDR_TYPE, {0x00, 0x00, 0x07, 0xE8, 0xF1, 0x50, 0x01}, 0,
       {0x00, 0x02, 0x00, 0x00, 0x07, 0xE8, 0xF1, 0x50, 0x01}},
      {"ISO15765 29-bit extended address", ISO15765, CAN_29BIT_ID | ISO15765_ADDR_TYPE,
       {0x18, 0xDA, 0xF1, 0x10, 0x33, 0x50}, 0, {0x00, 0x03, 0x18, 0xDA, 0xF1, 0x10, 0x33, 0x50}},
      {"ISO15765 transmit done", ISO15765, TX_MSG_TYPE | TX_DONE, {0x00, 0x00, 0x07, 0xE0}, 1,
       {0x01, 0x01, 0x00, 0x00, 0x00, 0x07, 0xE0, 0xFF, 0x00}},
      {"ISO15765 transmit done, extended address", ISO15765, TX_MSG_TYPE | TX_DONE | ISO15765_ADDR_TYPE,
       {0x00, 0x00, 0x07, 0xE0, 0x55}, 0, {0x01, 0x02, 0x00, 0x00, 0x07, 0xE0, 0x55, 0x00}},
      {"J1939 PDU2", J1939_PS, CAN_29BIT_ID, {0x18, 0xFE, 0xF1, 0x00, 0xFF, 0x01, 0x02}, 0,
       {0xF1, 0xFE, 0x00, 0x06, 0x00, 0xFF, 0x01, 0x02}},
      {"J1939 PDU1 reads PS as 0", J1939_PS, CAN_29BIT_ID, {0x18, 0xEF, 0x25, 0xF9, 0x25, 0xAA}, 0,
       {0x00, 0xEF, 0x00, 0x06, 0xF9, 0x25, 0xAA}},
      {"J1939 first PDU2 (PF 240) reads PS", J1939_PS, CAN_29BIT_ID, {0x18, 0xF0, 0x04, 0xF9, 0xFF, 0xAA}, 0,
       {0x04, 0xF0, 0x00, 0x06, 0xF9, 0xFF, 0xAA}},
      {"J1939 data page", J1939_PS, CAN_29BIT_ID, {0x0D, 0xFE, 0x01, 0x3D, 0xFF}, 0,
       {0x01, 0xFE, 0x01, 0x03, 0x3D, 0xFF}},
      {"J1939 29-bit marker in the id", J1939_PS, CAN_29BIT_ID, {0x98, 0xFE, 0xF1, 0x00, 0xFF}, 0,
       {0xF1, 0xFE, 0x00, 0x06, 0x00, 0xFF}},
      {"J1708 drops the checksum", J1708_PS, 0, {0x80, 0x00, 0x80}, 0, {0x80, 0x00}},
      {"J1708 checksum only", J1708_PS, 0, {0x80}, 0, {}},
      {"J1850VPW", J1850VPW, 0, {0x68, 0x6A, 0xF1, 0x01, 0x00}, 0, {0x00, 0x02, 0x68, 0x6A, 0xF1, 0x01, 0x00}},
      {"J1850PWM header only", J1850PWM, 0, {0x61, 0x6A, 0xF1}, 1, {0x00, 0x00, 0x00, 0x61, 0x6A, 0xF1}},
  };
  for (const auto &c : cases) {
    long n = 0;
    Bytes got = Read(c.protocolId, c.rxStatus, c.data, c.echo, &n);
    EXPECT_EQ(got, Cat(kTs, c.layout)) << c.what;
    // The return value counts the timestamp, so it always equals the bytes compared.
    EXPECT_EQ(n, static_cast<long>(4 + c.layout.size())) << c.what;
  }
}

TEST(RP1210Msg, LayoutLengthsFollowDataSize) {
  // J1939 gives DataSize + 1 bytes, the standard CAN layout DataSize - 1.
  Bytes j1939(5 + 1785, 0x11);
  // 0xFE makes the PF PDU2, so the PS byte passes through unchanged.
  j1939[1] = 0xFE;
  EXPECT_EQ(Read(J1939_PS, CAN_29BIT_ID, j1939, 0).size(), 4 + j1939.size() + 1);
  Bytes can(12, 0x22);
  can[0] = can[1] = 0;
  // With echo on, the CAN layout gains one echo byte: 4 + 1 + (12 - 1).
  EXPECT_EQ(Read(CAN, 0, can, 1).size(), 4 + 1 + can.size() - 1);
}

// Each row lacks a byte its layout needs: a full 4-byte id, the extended address, the J1939
// destination, the J1708 checksum or the 3-byte J1850 header. ISO9141 has no layout at all. Such
// messages return 0 and write nothing.
TEST(RP1210Msg, MessagesTooShortForTheirLayoutAreDropped) {
  struct {
    const char *what;
    unsigned long protocolId, rxStatus;
    Bytes data;
  } cases[] = {
      {"CAN without a full id", CAN, 0, {0x00, 0x00, 0x01}},
      {"CAN 29-bit without a full id", CAN, CAN_29BIT_ID, {0x18, 0xDA}},
      {"ISO15765 without a full id", ISO15765, 0, {0x00, 0x00, 0x07}},
      {"ISO15765 without its extended address", ISO15765, ISO15765_ADDR_TYPE, {0x00, 0x00, 0x07, 0xE8}},
      {"J1939 without a destination", J1939_PS, CAN_29BIT_ID, {0x18, 0xFE, 0xF1, 0x00}},
      {"J1708 empty", J1708_PS, 0, {}},
      {"J1850 shorter than its header", J1850VPW, 0, {0x68, 0x6A}},
      {"a protocol without a layout", ISO9141, 0, {0x48, 0x6B, 0x10, 0x41}},
  };
  for (const auto &c : cases) {
    long n = -1;
    EXPECT_TRUE(Read(c.protocolId, c.rxStatus, c.data, 1, &n).empty()) << c.what;
    EXPECT_EQ(n, 0) << c.what;
  }
}

TEST(RP1210Msg, BufferTooSmallIsMessageTooLong) {
  // The 9 bytes are 4 timestamp, 1 type, 2 id and 2 data.
  auto m = Msg(CAN, 0, {0x00, 0x00, 0x01, 0x23, 0x11, 0x22});  // lays out in 9 bytes
  unsigned char buf[16];
  memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(RP1210Msg_ToApi(CAN, m.get(), 0, buf, 4), -RP1210_ERR_MESSAGE_TOO_LONG);
  EXPECT_EQ(RP1210Msg_ToApi(CAN, m.get(), 0, buf, 8), -RP1210_ERR_MESSAGE_TOO_LONG);
  EXPECT_EQ(buf[0], 0xEE);  // nothing written past what the caller allowed, nor before
  // Echo adds one byte, so 9 no longer fits.
  EXPECT_EQ(RP1210Msg_ToApi(CAN, m.get(), 1, buf, 9), -RP1210_ERR_MESSAGE_TOO_LONG);
  EXPECT_EQ(RP1210Msg_ToApi(CAN, m.get(), 0, buf, 9), 9);
  // The byte after the 9 written is still the marker.
  EXPECT_EQ(buf[9], 0xEE);
  // A null buffer and sizes of 0 or below all count as too small.
  EXPECT_EQ(RP1210Msg_ToApi(CAN, m.get(), 0, nullptr, 100), -RP1210_ERR_MESSAGE_TOO_LONG);
  EXPECT_EQ(RP1210Msg_ToApi(CAN, m.get(), 0, buf, 0), -RP1210_ERR_MESSAGE_TOO_LONG);
  EXPECT_EQ(RP1210Msg_ToApi(CAN, m.get(), 0, buf, -1), -RP1210_ERR_MESSAGE_TOO_LONG);
}

// The send result plus what was copied out of the built record; data is filled only on success.
struct Sent {
  long result;
  unsigned long txFlags;
  Bytes data;
};

// The 0xCC fill shows which fields FromApi sets. TxFlags is read even on failure. Success must
// copy ProtocolID and zero RxStatus and ExtraDataIndex.
Sent Send(unsigned long protocolId, const Bytes &in, int converted = 0) {
  auto m = std::make_unique<PASSTHRU_MSG>();
  memset(m.get(), 0xCC, sizeof *m);
  Sent s;
  s.result = RP1210Msg_FromApi(protocolId, in.data(), static_cast<long>(in.size()), converted, m.get());
  s.txFlags = m->TxFlags;
  if (s.result == 0) {
    EXPECT_EQ(m->ProtocolID, protocolId);
    EXPECT_EQ(m->RxStatus, 0u);
    EXPECT_EQ(m->ExtraDataIndex, 0u);
    s.data.assign(m->Data, m->Data + m->DataSize);
  }
  return s;
}

// CAN byte 0 picks the id type: 0 widens a 2-byte id to 4 bytes; 1 keeps 4 bytes and sets
// CAN_29BIT_ID. ISO15765 byte 0 picks types 0 to 4. The byte after the id is the extended address
// for types 2 to 4 and is dropped for types 0 and 1 (the 0x99). Bit 0x40 is set on every ISO15765
// send, 0x100 for 29-bit ids and 0x80 for an extended address. J1939 builds an id of priority
// shifted by 2 with the page, PF, PS or destination, and source, then the destination and data.
// For example, priority 0x87 & 7 = 7 gives 0x1C, and page 0xFD & 1 sets bit 0, giving 0x1D. J1708
// drops the priority byte and adds the checksum only when converted.
TEST(RP1210Msg, SentLayouts) {
  struct {
    const char *what;
    unsigned long protocolId;
    Bytes in;
    int converted;
    unsigned long txFlags;
    Bytes data;
  } cases[] = {
      {"CAN standard", CAN, {0x00, 0x01, 0x23, 0x11, 0x22}, 0, 0, {0x00, 0x00, 0x01, 0x23, 0x11, 0x22}},
      {"CAN standard, id only", CAN, {0x00, 0x07, 0xDF}, 0, 0, {0x00, 0x00, 0x07, 0xDF}},
      {"CAN extended", CAN, {0x01, 0x18, 0xDA, 0xF1, 0x10, 0x02, 0x3E, 0x00}, 0, CAN_29BIT_ID,
       {0x18, 0xDA, 0xF1, 0x10, 0x02, 0x3E, 0x00}},
      {"ISO15765 type 0", ISO15765, {0x00, 0x00, 0x00, 0x07, 0xE0, 0x99, 0x10, 0x03}, 0, 0x40,
       {0x00, 0x00, 0x07, 0xE0, 0x10, 0x03}},
      {"ISO15765 type 1", ISO15765, {0x01, 0x18, 0xDA, 0x10, 0xF1, 0x99, 0x3E}, 0, 0x140,
       {0x18, 0xDA, 0x10, 0xF1, 0x3E}},
      {"ISO15765 type 2", ISO15765, {0x02, 0x00, 0x00, 0x07, 0xE0, 0x55, 0x3E}, 0, 0xC0,
       {0x00, 0x00, 0x07, 0xE0, 0x55, 0x3E}},
      {"ISO15765 type 3", ISO15765, {0x03, 0x18, 0xDA, 0x10, 0xF1, 0x55, 0x3E}, 0, 0x1C0,
       {0x18, 0xDA, 0x10, 0xF1, 0x55, 0x3E}},
      {"ISO15765 type 4", ISO15765, {0x04, 0x00, 0x00, 0x07, 0xE0, 0x55}, 0, 0xC0, {0x00, 0x00, 0x07, 0xE0, 0x55}},
      {"J1939 PDU2", J1939_PS, {0xF1, 0xFE, 0x00, 0x06, 0xF9, 0xFF, 0x01, 0x02}, 0, CAN_29BIT_ID,
       {0x18, 0xFE, 0xF1, 0xF9, 0xFF, 0x01, 0x02}},
      {"J1939 PDU1 to 0x25", J1939_PS, {0x00, 0xEF, 0x00, 0x03, 0xF9, 0x25, 0xAA}, 0, CAN_29BIT_ID,
       {0x0C, 0xEF, 0x25, 0xF9, 0x25, 0xAA}},
      {"J1939 first PDU2 (PF 240): PS in the id, not the destination", J1939_PS,
       {0x04, 0xF0, 0x00, 0x06, 0xF9, 0x25, 0xAA}, 0, CAN_29BIT_ID, {0x18, 0xF0, 0x04, 0xF9, 0x25, 0xAA}},
      {"J1939 high bits of priority and page ignored", J1939_PS, {0x00, 0xEA, 0xFD, 0x87, 0xF9, 0x00}, 0,
       CAN_29BIT_ID, {0x1D, 0xEA, 0x00, 0xF9, 0x00}},
      {"J1708 converted", J1708_PS, {0x08, 0x80, 0x00}, 1, 0, {0x80, 0x00, 0x80}},
      {"J1708 converted, carried sum", J1708_PS, {0x08, 0x80, 0xC2, 0x01}, 1, 0, {0x80, 0xC2, 0x01, 0xBD}},
      {"J1708 raw", J1708_PS, {0x08, 0x80, 0x00}, 0, 0, {0x80, 0x00}},
      {"J1850 unchanged", J1850PWM, {0x61, 0x6A, 0xF1, 0x01, 0x00}, 0, 0, {0x61, 0x6A, 0xF1, 0x01, 0x00}},
  };
  for (const auto &c : cases) {
    Sent s = Send(c.protocolId, c.in, c.converted);
    ASSERT_EQ(s.result, 0) << c.what;
    EXPECT_EQ(s.txFlags, c.txFlags) << c.what;
    EXPECT_EQ(s.data, c.data) << c.what;
  }
}

// A CAN type other than 0 or 1 and an ISO15765 type above 4 are rejected. So are inputs short of
// their id, extended address or destination, a J1708 send with no data, and ISO9141, which has no
// layout.
TEST(RP1210Msg, SendsThatCannotBeBuilt) {
  struct {
    const char *what;
    unsigned long protocolId;
    Bytes in;
    long result;
  } cases[] = {
      {"CAN unknown type", CAN, {0x02, 0x00, 0x00, 0x07, 0xE0}, RP1210_ERR_MESSAGE_NOT_SENT},
      {"CAN standard without a full id", CAN, {0x00, 0x07}, RP1210_ERR_MESSAGE_NOT_SENT},
      {"CAN extended without a full id", CAN, {0x01, 0x18, 0xDA, 0xF1}, RP1210_ERR_MESSAGE_NOT_SENT},
      {"ISO15765 type 0 short", ISO15765, {0x00, 0x00, 0x00, 0x07, 0xE0}, RP1210_ERR_MESSAGE_NOT_SENT},
      {"ISO15765 type 1 short", ISO15765, {0x01}, RP1210_ERR_MESSAGE_NOT_SENT},
      {"ISO15765 type 3 without its extended address", ISO15765, {0x03, 0x18, 0xDA, 0x10, 0xF1},
       RP1210_ERR_MESSAGE_NOT_SENT},
      {"ISO15765 type 5", ISO15765, {0x05, 0x00, 0x00, 0x07, 0xE0, 0x00, 0x3E}, RP1210_ERR_MESSAGE_NOT_SENT},
      {"J1939 without a destination", J1939_PS, {0xF1, 0xFE, 0x00, 0x06, 0xF9}, RP1210_ERR_MESSAGE_NOT_SENT},
      {"J1708 priority only", J1708_PS, {0x08}, RP1210_ERR_MESSAGE_NOT_SENT},
      {"a protocol without a layout", ISO9141, {0x68, 0x6A, 0xF1}, RP1210_ERR_MESSAGE_NOT_SENT},
  };
  for (const auto &c : cases) EXPECT_EQ(Send(c.protocolId, c.in).result, c.result) << c.what;

  PASSTHRU_MSG m;
  const unsigned char one = 0;
  // A null buffer, and sizes of 0 or below, are rejected before any protocol layout is read.
  EXPECT_EQ(RP1210Msg_FromApi(CAN, nullptr, 5, 0, &m), RP1210_ERR_MESSAGE_NOT_SENT);
  EXPECT_EQ(RP1210Msg_FromApi(J1850VPW, &one, 0, 0, &m), RP1210_ERR_MESSAGE_NOT_SENT);
  EXPECT_EQ(RP1210Msg_FromApi(J1850VPW, &one, -1, 0, &m), RP1210_ERR_MESSAGE_NOT_SENT);
}

TEST(RP1210Msg, SendsBeyondTheMessageRecordAreTooLong) {
  // Each largest send builds exactly cap data bytes. A CAN standard send gains a byte (type
  // dropped, two zero id bytes added), so cap - 1 fits. A CAN extended send loses the type byte,
  // so cap + 1 fits. ISO15765 type 0 loses the type and the dropped byte, so cap + 2 fits. J1939
  // shrinks by one, so cap + 1 fits. A converted J1708 send drops the priority but adds a
  // checksum, so cap fits.
  const long cap = PASSTHRU_MSG_DATA_SIZE;
  struct {
    unsigned long protocolId;
    unsigned char type;
    long largest;  // the longest send that still fits
    int converted;
  } cases[] = {
      {J1850VPW, 0x68, cap, 0},       {CAN, 0x00, cap - 1, 0},     {CAN, 0x01, cap + 1, 0},
      {ISO15765, 0x00, cap + 2, 0},   {ISO15765, 0x03, cap + 1, 0}, {J1939_PS, 0xF1, cap + 1, 0},
      {J1708_PS, 0x08, cap + 1, 0},   {J1708_PS, 0x08, cap, 1},
  };
  for (const auto &c : cases) {
    // One byte over the largest must fail, and so must a size far beyond it.
    for (long size : {c.largest, c.largest + 1, 100000L}) {
      Bytes in(static_cast<size_t>(size), 0x11);
      in[0] = c.type;
      // This keeps the PGN PDU2, as in the other J1939 rows.
      if (c.protocolId == J1939_PS) in[1] = 0xFE;
      Sent s = Send(c.protocolId, in, c.converted);
      if (size == c.largest) {
        EXPECT_EQ(s.result, 0) << c.protocolId << "/" << size;
        EXPECT_EQ(s.data.size(), size_t{PASSTHRU_MSG_DATA_SIZE}) << c.protocolId;
      } else {
        EXPECT_EQ(s.result, RP1210_ERR_MESSAGE_TOO_LONG) << c.protocolId << "/" << size;
      }
    }
  }
}

// What the channel hands back when it echoes a message this client sent: the sent
// message with RxStatus TX_MSG_TYPE, plus CAN_29BIT_ID and ISO15765_ADDR_TYPE as TxFlags
// carried them.
TEST(RP1210Msg, OwnSendsEchoBackWithTheirType) {
  // The trip is not exact: ISO15765 type 1 drops its byte after the id on send, so the echo shows
  // 0xFF there. A standard CAN id goes out as 4 bytes but comes back as 2.
  struct {
    unsigned long protocolId;
    Bytes in;
    Bytes echoed;  // after timestamp and echo byte
  } cases[] = {
      {ISO15765, {0x03, 0x18, 0xDA, 0x10, 0xF1, 0x55, 0x3E}, {0x00, 0x03, 0x18, 0xDA, 0x10, 0xF1, 0x55, 0x3E}},
      {ISO15765, {0x02, 0x00, 0x00, 0x07, 0xE0, 0x55, 0x3E}, {0x00, 0x02, 0x00, 0x00, 0x07, 0xE0, 0x55, 0x3E}},
      {ISO15765, {0x01, 0x18, 0xDA, 0x10, 0xF1, 0x00, 0x3E}, {0x00, 0x01, 0x18, 0xDA, 0x10, 0xF1, 0xFF, 0x3E}},
      {CAN, {0x01, 0x18, 0xDA, 0xF1, 0x10, 0x3E}, {0x01, 0x18, 0xDA, 0xF1, 0x10, 0x3E}},
      {CAN, {0x00, 0x07, 0xDF, 0x3E}, {0x00, 0x07, 0xDF, 0x3E}},
      {J1939_PS, {0xF1, 0xFE, 0x00, 0x06, 0xF9, 0xFF, 0x01}, {0xF1, 0xFE, 0x00, 0x06, 0xF9, 0xFF, 0x01}},
  };
  for (const auto &c : cases) {
    auto m = std::make_unique<PASSTHRU_MSG>();
    ASSERT_EQ(RP1210Msg_FromApi(c.protocolId, c.in.data(), static_cast<long>(c.in.size()), 0, m.get()), 0);
    m->RxStatus = TX_MSG_TYPE | (m->TxFlags & (CAN_29BIT_ID | ISO15765_ADDR_TYPE));
    m->Timestamp = 0x01020304;
    unsigned char buf[64];
    long n = RP1210Msg_ToApi(c.protocolId, m.get(), 1, buf, sizeof buf);
    ASSERT_GT(n, 0);
    // The echo byte 0x01 marks the message as the client's own.
    EXPECT_EQ(Bytes(buf, buf + n), Cat(Cat(kTs, {0x01}), c.echoed)) << c.protocolId;
  }
}

// The checksum is the two's complement of the byte sum. For 0x80 + 0xC2 + 0x01 = 0x143, the low
// byte 0x43 gives 0x100 - 0x43 = 0xBD, and a sum of 0 gives 0.
TEST(RP1210Msg, J1708Checksum) {
  const unsigned char a[] = {0x80, 0x00};
  const unsigned char b[] = {0x80, 0xC2, 0x01};
  const unsigned char c[] = {0x00};
  EXPECT_EQ(RP1210Msg_J1708Checksum(a, 2), 0x80);
  EXPECT_EQ(RP1210Msg_J1708Checksum(b, 3), 0xBD);
  EXPECT_EQ(RP1210Msg_J1708Checksum(c, 1), 0x00);
  // A message and its checksum sum to 0 modulo 256.
  EXPECT_EQ((0x80 + 0xC2 + 0x01 + 0xBD) & 0xFF, 0);
}

}  // namespace
