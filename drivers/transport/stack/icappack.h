// ICAP packet: writing and reading one whole packet in a buffer.
//
// Packet (big-endian): 0x80, total length T (16 bits, payload + 8), version 1, byte 4
// (bits 1-2: session parameter), byte 5 (session number << 4 | sequence nibble), type
// (bits 6-7 class: 0 control, 1 data; bits 0-5 code), payload, XOR of all bytes before it.
#pragma once

#include <cstdint>

enum {
  ICAP_HEAD_FLAG = 0x80,
  ICAP_VERSION = 1,
  ICAP_HEAD_LEN = 7,
  ICAP_OVERHEAD = 8,
};

// IcapPack_Encode: the packet does not fit the buffer, or T would exceed 16 bits.
enum { ICAP_ENCODE_NO_ROOM = -1 };

enum IcapDecodeResult {
  ICAP_DECODE_OK = 0,
  ICAP_DECODE_NO_HEAD = 2,     // no 0x80 at the offset
  ICAP_DECODE_SHORT = 3,       // fewer than 8 bytes, or fewer than T
  ICAP_DECODE_BAD_XOR = 4,
  ICAP_DECODE_NOT_A_HEAD = 5,  // T below 8 or version not 1: a stray 0x80
};

// Decoded packet; payload points into the buffer it was decoded from.
struct IcapPack {
  uint8_t version;
  uint8_t paramByte;  // byte 4: bits 1-2 the session parameter
  uint8_t sessSeq;    // byte 5: session number << 4 | sequence nibble
  uint8_t type;
  const uint8_t *payload;
  uint16_t len;
};

// Byte 5 of a packet: the session number's and the sequence number's low four bits.
uint8_t IcapPack_SessSeq(int sessNum, int seq);
// Writes the packet; the total length, or -1 when it does not fit cap or T exceeds 16 bits.
int IcapPack_Encode(const IcapPack *pack, uint8_t *out, int cap);
// Writes only the head (ICAP_HEAD_LEN bytes) of a packet whose payload is pack->len bytes
// long, for a caller that places the payload and the XOR itself; the total length, or -1
// when T exceeds 16 bits.
int IcapPack_EncodeHead(const IcapPack *pack, uint8_t *out);
int IcapPack_Decode(const uint8_t *buf, int off, int avail, IcapPack *out);
