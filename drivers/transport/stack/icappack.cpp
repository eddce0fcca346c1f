/*
 * Builds and checks ICAP packets in flat buffers: a seven-byte head, the payload, then one XOR
 * byte over every byte before it. Encode writes the head through EncodeHead and then seals the
 * packet. Decode checks a packet in place and points the result's payload into the caller's
 * buffer.
 */
#include "transport/stack/icappack.h"

#include <cstring>

#include "transport/base/util.h"

// Only the low four bits of each value survive; session 2 with sequence 19 gives 0x23.
uint8_t IcapPack_SessSeq(int sessNum, int seq) { return static_cast<uint8_t>(((sessNum & 15) << 4) | (seq & 15)); }

int IcapPack_EncodeHead(const IcapPack *pk, uint8_t *out) {
  if (!pk || !out) return ICAP_ENCODE_NO_ROOM;
  // A 3-byte payload gives T = 11: head in bytes 0..6, payload in 7..9, XOR at 10.
  int total = pk->len + ICAP_OVERHEAD;
  if (total > 0xFFFF) return ICAP_ENCODE_NO_ROOM;
  out[0] = ICAP_HEAD_FLAG;
  out[1] = static_cast<uint8_t>(total >> 8);
  out[2] = static_cast<uint8_t>(total);
  out[3] = ICAP_VERSION;
  out[4] = pk->paramByte;
  out[5] = pk->sessSeq;
  out[6] = pk->type;
  return total;
}

int IcapPack_Encode(const IcapPack *pk, uint8_t *out, int cap) {
  if (!pk || !out || pk->len + ICAP_OVERHEAD > cap) return ICAP_ENCODE_NO_ROOM;
  int total = IcapPack_EncodeHead(pk, out);
  if (total < 0) return ICAP_ENCODE_NO_ROOM;
  if (pk->len) memcpy(out + ICAP_HEAD_LEN, pk->payload, pk->len);
  out[total - 1] = Util_XorSum(out, 0, static_cast<size_t>(total - 1));
  return total;
}

int IcapPack_Decode(const uint8_t *buf, int off, int avail, IcapPack *out) {
  if (!buf || avail < 1 || buf[off] != ICAP_HEAD_FLAG) return ICAP_DECODE_NO_HEAD;
  if (avail < 3) return ICAP_DECODE_SHORT;
  const uint8_t *b = buf + off;
  int total = (b[1] << 8) | b[2];
  if (total < ICAP_OVERHEAD) return ICAP_DECODE_NOT_A_HEAD;
  // The version is checked as soon as byte 3 is present, so a stray 0x80 is rejected before the
  // whole length arrives.
  if (avail >= 4 && b[3] != ICAP_VERSION) return ICAP_DECODE_NOT_A_HEAD;
  if (avail < ICAP_OVERHEAD || avail < total) return ICAP_DECODE_SHORT;
  if (Util_XorSum(b, 0, static_cast<size_t>(total - 1)) != b[total - 1]) return ICAP_DECODE_BAD_XOR;
  if (out) {
    out->version = b[3];
    out->paramByte = b[4];
    out->sessSeq = b[5];
    out->type = b[6];
    out->payload = b + ICAP_HEAD_LEN;
    out->len = static_cast<uint16_t>(total - ICAP_OVERHEAD);
  }
  return ICAP_DECODE_OK;
}
