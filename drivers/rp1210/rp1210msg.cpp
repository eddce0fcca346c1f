/*
 * Converts between the channel engine's PASSTHRU_MSG and the RP1210 client's byte layouts,
 * protocol by protocol. RP1210Msg_ToApi sizes the layout with BodyLength before WriteBody fills
 * it, so the two switches must agree case by case. Each count BodyLength returns is exactly what
 * WriteBody writes, and its -1 keeps WriteBody from indexing data that is too short.
 * RP1210Msg_FromApi goes the other way: it resets out with Clear, checks each size against
 * PASSTHRU_MSG_DATA_SIZE and then builds Data with Append.
 */
#include "rp1210/rp1210msg.h"

#include <cstdint>
#include <cstring>

#include "rp1210/rp1210err.h"

namespace {

// Bytes after the timestamp and echo byte, for a message of this protocol; -1 when
// the message cannot be laid out.
long BodyLength(unsigned long protocolId, const PASSTHRU_MSG *m) {
  unsigned long n = m->DataSize;
  switch (protocolId) {
    case J1850VPW:
    case J1850PWM:
      // The length word counts the data less a 3-byte header.
      return n >= 3 ? static_cast<long>(2 + n) : -1;
    case CAN:
      if (n < 4) return -1;
      // With a 29-bit id the layout is the type byte plus all n bytes. With an 11-bit id only the
      // low 2 id bytes are kept, so n = 12 gives 1 + 2 + 8 = 11.
      return (m->RxStatus & CAN_29BIT_ID) ? static_cast<long>(1 + n) : static_cast<long>(1 + 2 + (n - 4));
    case ISO15765: {
      // Extended addressing adds a fifth header byte after the 4-byte id.
      unsigned long head = (m->RxStatus & ISO15765_ADDR_TYPE) ? 5 : 4;
      if (n < head) return -1;
      // A TX_DONE indication has a fixed 8 bytes: done flag, type, 4 id bytes, address byte and
      // one zero byte, with no payload.
      if (m->RxStatus & TX_DONE) return 1 + 1 + 4 + 1 + 1;
      // For example, normal addressing with n = 12 gives 7 + 8 = 15.
      return static_cast<long>(1 + 1 + 4 + 1 + (n - head));
    }
    case J1939_PS:
      // The layout is PGN (3 bytes), priority, source, destination, then data. For example, n = 13
      // gives 6 + 8 = 14.
      return n >= 5 ? static_cast<long>(3 + 1 + 1 + 1 + (n - 5)) : -1;
    case J1708_PS:
      // The last byte, the checksum, is not passed on.
      return n >= 1 ? static_cast<long>(n - 1) : -1;
    default:
      return -1;
  }
}

unsigned char IsoAddrType(unsigned long rxStatus) {
  switch (rxStatus & (CAN_29BIT_ID | ISO15765_ADDR_TYPE)) {
    case CAN_29BIT_ID:
      return 1;
    case ISO15765_ADDR_TYPE:
      return 2;
    case CAN_29BIT_ID | ISO15765_ADDR_TYPE:
      // What a type 3 send becomes, so a client's own echo reads back as type 3.
      return 3;
    default:
      return 0;
  }
}

void WriteBody(unsigned long protocolId, const PASSTHRU_MSG *m, unsigned char *p) {
  const unsigned char *d = m->Data;
  unsigned long n = m->DataSize;
  switch (protocolId) {
    case J1850VPW:
    case J1850PWM:
      // The length word is big-endian. BodyLength has already ensured n >= 3, so n - 3 cannot
      // wrap.
      p[0] = static_cast<unsigned char>((n - 3) >> 8);
      p[1] = static_cast<unsigned char>(n - 3);
      memcpy(p + 2, d, n);
      break;
    case CAN:
      if (m->RxStatus & CAN_29BIT_ID) {
        p[0] = 1;
        memcpy(p + 1, d, n);
      } else {
        p[0] = 0;
        // This skips the two high bytes of the 4-byte id, so id 00 00 07 E8 is written as 07 E8.
        memcpy(p + 1, d + 2, n - 2);
      }
      break;
    case ISO15765: {
      bool ext = (m->RxStatus & ISO15765_ADDR_TYPE) != 0;
      p[0] = (m->RxStatus & TX_DONE) ? 1 : 0;
      p[1] = IsoAddrType(m->RxStatus);
      memcpy(p + 2, d, 4);
      // Normal addressing writes 0xFF in the address slot, so every ISO15765 layout has the same
      // offsets.
      p[6] = ext ? d[4] : 0xFF;
      if (m->RxStatus & TX_DONE)
        p[7] = 0;
      else
        memcpy(p + 7, d + (ext ? 5 : 4), n - (ext ? 5 : 4));
      break;
    }
    case J1939_PS: {
      unsigned char pf = d[1];
      // The PGN is written PS, PF, DP, least significant byte first. For PDU1 the PS is 0.
      p[0] = pf < 240 ? 0 : d[2];  // PDU1: byte 2 of the id is the destination, not PS
      p[1] = pf;
      // For example, d[0] = 0x18 gives data page 0 and priority 6.
      p[2] = d[0] & 3;
      p[3] = (d[0] >> 2) & 7;
      // The source is id byte 3, and the destination is the fifth Data byte that follows the id.
      p[4] = d[3];
      p[5] = d[4];
      memcpy(p + 6, d + 5, n - 5);
      break;
    }
    case J1708_PS:
      memcpy(p, d, n - 1);  // the checksum stays behind
      break;
  }
}

void Clear(PASSTHRU_MSG *out, unsigned long protocolId) {
  out->ProtocolID = protocolId;
  out->RxStatus = 0;
  out->TxFlags = 0;
  out->Timestamp = 0;
  out->DataSize = 0;
  out->ExtraDataIndex = 0;
}

// Appends [src, src + n) after the DataSize bytes already in out.
void Append(PASSTHRU_MSG *out, const unsigned char *src, unsigned long n) {
  memcpy(out->Data + out->DataSize, src, n);
  out->DataSize += n;
}

}  // namespace

unsigned char RP1210Msg_J1708Checksum(const unsigned char *data, unsigned long size) {
  unsigned char sum = 0;
  for (unsigned long i = 0; i < size; ++i) sum = static_cast<unsigned char>(sum + data[i]);
  // For example, bytes 0x80 and 0x90 sum to 0x10, so the checksum is 0xF0. All the bytes plus the
  // checksum then sum to 0 modulo 256.
  return static_cast<unsigned char>(-sum);
}

long RP1210Msg_ToApi(unsigned long protocolId, const PASSTHRU_MSG *msg, int echo, unsigned char *out,
                     long outSize) {
  // A negative result means the caller's buffer is at fault. Zero, below, means the message is
  // dropped.
  if (!out || outSize <= 0) return -RP1210_ERR_MESSAGE_TOO_LONG;
  if (!msg || msg->DataSize > PASSTHRU_MSG_DATA_SIZE) return 0;
  long body = BodyLength(protocolId, msg);
  if (body < 0) return 0;
  long head = echo ? 5 : 4;
  if (head + body > outSize) return -RP1210_ERR_MESSAGE_TOO_LONG;

  // Only the low 32 bits of the timestamp are kept, written most significant byte first.
  uint32_t ts = static_cast<uint32_t>(msg->Timestamp);
  out[0] = static_cast<unsigned char>(ts >> 24);
  out[1] = static_cast<unsigned char>(ts >> 16);
  out[2] = static_cast<unsigned char>(ts >> 8);
  out[3] = static_cast<unsigned char>(ts);
  if (echo) out[4] = (msg->RxStatus & TX_MSG_TYPE) ? 1 : 0;
  WriteBody(protocolId, msg, out + head);
  return head + body;
}

long RP1210Msg_FromApi(unsigned long protocolId, const unsigned char *in, long size, int j1708Converted,
                       PASSTHRU_MSG *out) {
  // Unlike RP1210Msg_ToApi, errors here are positive codes.
  if (!in || size <= 0 || !out) return RP1210_ERR_MESSAGE_NOT_SENT;
  Clear(out, protocolId);
  unsigned long n = static_cast<unsigned long>(size);
  auto fits = [](unsigned long dataSize) { return dataSize <= PASSTHRU_MSG_DATA_SIZE; };

  switch (protocolId) {
    case J1850VPW:
    case J1850PWM:
      if (!fits(n)) return RP1210_ERR_MESSAGE_TOO_LONG;
      Append(out, in, n);
      return 0;

    case CAN: {
      static const unsigned char kZeroHigh[2] = {0, 0};
      // An 11-bit id gets two zero high bytes. For example, n = 11 (type, 2 id bytes, 8 data
      // bytes) gives DataSize 12.
      if (in[0] == 0) {
        if (n < 3) return RP1210_ERR_MESSAGE_NOT_SENT;  // type and a 2-byte id
        if (!fits(n + 1)) return RP1210_ERR_MESSAGE_TOO_LONG;
        Append(out, kZeroHigh, 2);
        Append(out, in + 1, n - 1);
        return 0;
      }
      if (in[0] == 1) {
        if (n < 5) return RP1210_ERR_MESSAGE_NOT_SENT;  // type and a 4-byte id
        // For a 29-bit id only the type byte is dropped.
        if (!fits(n - 1)) return RP1210_ERR_MESSAGE_TOO_LONG;
        out->TxFlags = CAN_29BIT_ID;
        Append(out, in + 1, n - 1);
        return 0;
      }
      return RP1210_ERR_MESSAGE_NOT_SENT;
    }

    case ISO15765: {
      // Every type carries the 4-byte id and one more byte (extended address or a
      // skipped one) after its type byte.
      unsigned char type = in[0];
      if (type > 4) return RP1210_ERR_MESSAGE_NOT_SENT;
      if (n < 6) return RP1210_ERR_MESSAGE_NOT_SENT;
      // Types 0 and 1 drop both the type byte and the skipped byte 5, so DataSize is n - 2.
      if (type <= 1) {
        if (!fits(n - 2)) return RP1210_ERR_MESSAGE_TOO_LONG;
        out->TxFlags = type == 0 ? ISO15765_FRAME_PAD : (ISO15765_FRAME_PAD | CAN_29BIT_ID);
        Append(out, in + 1, 4);
        Append(out, in + 6, n - 6);
        return 0;
      }
      if (!fits(n - 1)) return RP1210_ERR_MESSAGE_TOO_LONG;
      // Types 2, 3 and 4 keep the address byte. Only type 3 adds CAN_29BIT_ID.
      out->TxFlags = ISO15765_FRAME_PAD | ISO15765_ADDR_TYPE | (type == 3 ? CAN_29BIT_ID : 0);
      Append(out, in + 1, n - 1);
      return 0;
    }

    case J1939_PS: {
      if (n < 6) return RP1210_ERR_MESSAGE_NOT_SENT;  // PGN, priority, source, destination
      if (!fits(n - 1)) return RP1210_ERR_MESSAGE_TOO_LONG;
      // The client's layout is PGN (PS, PF, DP, least significant first), then priority, source
      // and destination, then data.
      unsigned char ps = in[0], pf = in[1], dp = in[2], prio = in[3], src = in[4], dst = in[5];
      // For example, PGN 0xFEF1 at priority 6 from 0x00 to 0xFF gives 18 FE F1 00 FF. PGN 0xEF00
      // to 0x21 gives 18 EF 21 00 21.
      unsigned char id[5] = {
          static_cast<unsigned char>(((prio << 2) & 0x1C) | (dp & 3)),
          pf,
          pf < 240 ? dst : ps,
          src,
          dst,
      };
      out->TxFlags = CAN_29BIT_ID;
      Append(out, id, sizeof id);
      Append(out, in + 6, n - 6);
      return 0;
    }

    case J1708_PS: {
      if (n < 2) return RP1210_ERR_MESSAGE_NOT_SENT;  // priority and at least one byte
      unsigned long body = n - 1;
      // A converted message needs one more byte for the checksum appended below.
      if (!fits(body + (j1708Converted ? 1 : 0))) return RP1210_ERR_MESSAGE_TOO_LONG;
      Append(out, in + 1, body);
      if (j1708Converted) {
        unsigned char sum = RP1210Msg_J1708Checksum(in + 1, body);
        Append(out, &sum, 1);
      }
      return 0;
    }

    default:
      return RP1210_ERR_MESSAGE_NOT_SENT;
  }
}
