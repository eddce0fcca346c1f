/*
 * Turns the byte buffers of RP1210_SendCommand into channel filters, an address-claim message and
 * a speed string. Each decoder first runs RP1210Cmd_CheckSize against RP1210Cmd_MinSize, so every
 * byte it indexes lies inside the client's buffer, and then zero-fills the filter with Init before
 * setting its fields. The J1939 filters are laid over the 4-byte 29-bit id the channel sees:
 * priority and data page in byte 0, PF in byte 1, PS or destination in byte 2, source in byte 3.
 */
#include "rp1210/rp1210cmd.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "rp1210/rp1210err.h"

namespace {

void Init(RP1210Filter *f, uint32_t type, uint32_t size, uint32_t extendedId) {
  // The memset leaves mask and pattern all zero, so a byte the caller does not set matches
  // anything, and flowControl stays zero for pass filters.
  memset(f, 0, sizeof *f);
  f->type = type;
  f->size = size;
  f->extendedId = extendedId;
}

// Size and id width of ISO15765 filters by their type byte: types 3 and 4 carry the
// extended address as a fifth byte.
void InitIso(RP1210Filter *f, uint32_t filterType, uint8_t type) {
  // For example, type 0 gives 4 bytes with 11-bit ids, type 2 gives 5 bytes with 11-bit ids, and
  // type 3 gives 5 bytes with 29-bit ids.
  Init(f, filterType, type > 2 ? 5 : 4, (type == 1 || type == 3) ? 1 : 0);
}

}  // namespace

long RP1210Cmd_MinSize(long command) {
  switch (command) {
    case RP1210_Set_Message_Filtering_For_J1939:
      return 7;  // flags, PGN (3), priority, source, destination
    case RP1210_Set_Message_Filtering_For_CAN:
      return 9;  // type, mask (4), pattern (4)
    case RP1210_Set_Message_Filtering_For_ISO15765:
    case RP1210_Set_ISO15765_Flow_Control:
      return 11;  // type, then two 5-byte fields
    case RP1210_Protect_J1939_Address:
      return 9;  // address, NAME (8)
    case RP1210_Set_J1708_Mode:
    case RP1210_Echo_Transmitted_Messages:
    case RP1210_Set_Message_Receive:
      return 1;
    default:
      return 0;
  }
}

long RP1210Cmd_CheckSize(long command, const unsigned char *buf, long size) {
  // A null buffer with size 0 passes this test; it is then accepted only for commands whose
  // minimum is 0.
  if (size < 0 || (size > 0 && !buf)) return RP1210_ERR_INVALID_COMMAND;
  return size < RP1210Cmd_MinSize(command) ? RP1210_ERR_INVALID_COMMAND : 0;
}

void RP1210Cmd_AllPassFilter(unsigned long protocolId, RP1210Filter *f) {
  bool wide = protocolId == CAN || protocolId == ISO15765 || protocolId == J1939_PS;
  // With an all-zero mask every compared byte matches, so this one filter passes all traffic of
  // the channel.
  Init(f, PASS_FILTER, wide ? 4 : 3, wide ? 1 : 0);
}

long RP1210Cmd_J1939Filter(const unsigned char *buf, long size, RP1210Filter *f) {
  if (RP1210Cmd_CheckSize(RP1210_Set_Message_Filtering_For_J1939, buf, size)) return RP1210_ERR_INVALID_COMMAND;
  Init(f, PASS_FILTER, 4, 1);
  // This sets only the pattern. mask[0] stays zero, so byte 0 is compared only when flag 2 below
  // sets both the pattern and the mask.
  f->pattern[0] = 0x18;
  uint8_t flags = buf[0];
  if (flags & 1) {  // PGN
    uint8_t pf = buf[2];
    f->pattern[1] = pf;
    f->mask[1] = 0xFF;
    // The PGN arrives as PS, PF, DP. PGN 0xFEF1 comes as F1 FE 00: PF 0xFE is above 239, so PS
    // 0xF1 is compared too. PGN 0xEF00 compares only PF 0xEF.
    if (pf > 239) {  // PDU2: PS is part of the PGN
      f->pattern[2] = buf[1];
      f->mask[2] = 0xFF;
    }
  }
  if (flags & 2) {  // priority
    // Priority 3 gives 0x0C, because the priority sits in bits 2–4 of the id's first byte. The
    // full-byte mask also compares bits 0–1.
    f->pattern[0] = static_cast<uint8_t>(buf[4] << 2);
    f->mask[0] = 0xFF;
  }
  if (flags & 4) {  // source
    f->pattern[3] = buf[5];
    f->mask[3] = 0xFF;
  }
  if (flags & 8) {  // destination
    // This comes after the PGN step, so with flag 8 set the destination replaces a PDU2 PS in byte
    // 2.
    f->pattern[2] = buf[6];
    f->mask[2] = 0xFF;
  }
  return 0;
}

long RP1210Cmd_CanFilter(const unsigned char *buf, long size, RP1210Filter *f) {
  if (RP1210Cmd_CheckSize(RP1210_Set_Message_Filtering_For_CAN, buf, size)) return RP1210_ERR_INVALID_COMMAND;
  // Type byte 1 or 3 means a 29-bit id. The mask and pattern are copied in id order, 4 bytes each.
  Init(f, PASS_FILTER, 4, (buf[0] == 1 || buf[0] == 3) ? 1 : 0);
  memcpy(f->mask, buf + 1, 4);
  memcpy(f->pattern, buf + 5, 4);
  return 0;
}

long RP1210Cmd_Iso15765Filter(const unsigned char *buf, long size, RP1210Filter *f) {
  if (RP1210Cmd_CheckSize(RP1210_Set_Message_Filtering_For_ISO15765, buf, size))
    return RP1210_ERR_INVALID_COMMAND;
  InitIso(f, PASS_FILTER, buf[0]);
  // For 4-byte types the fifth byte is copied too, but size 4 leaves it out of the comparison.
  memcpy(f->mask, buf + 1, 5);
  memcpy(f->pattern, buf + 6, 5);
  return 0;
}

long RP1210Cmd_Iso15765FlowControl(const unsigned char *buf, long size, RP1210Filter *f) {
  if (RP1210Cmd_CheckSize(RP1210_Set_ISO15765_Flow_Control, buf, size)) return RP1210_ERR_INVALID_COMMAND;
  InitIso(f, FLOW_CONTROL_FILTER, buf[0]);
  // The pattern must match exactly on every used byte. flowControl holds the id that replies go
  // out with.
  memset(f->mask, 0xFF, 5);
  memcpy(f->pattern, buf + 1, 5);
  memcpy(f->flowControl, buf + 6, 5);
  return 0;
}

long RP1210Cmd_ProtectAddress(unsigned long protocolId, const unsigned char *buf, long size, uint8_t *address,
                              RP1210Filter *f, PASSTHRU_MSG *claim) {
  if (RP1210Cmd_CheckSize(RP1210_Protect_J1939_Address, buf, size)) return RP1210_ERR_INVALID_COMMAND;
  uint8_t addr = buf[0];
  *address = addr;

  Init(f, PASS_FILTER, 4, 1);
  // PF 0xEF masked with 0xF8 leaves 0xE8, so PF values 0xE8 to 0xEF pass when byte 2 is addr.
  // Priority and source are not compared.
  const uint8_t pattern[4] = {0x18, 0xEF, addr, 0x00};
  const uint8_t mask[4] = {0x00, 0xF8, 0xFF, 0x00};
  memcpy(f->pattern, pattern, 4);
  memcpy(f->mask, mask, 4);

  // Address claimed (PGN 0xEE00) from addr to the global address; the byte after the
  // id is the destination, as in every J1939 message the channel sends.
  const uint8_t head[5] = {0x18, 0xEE, 0xFF, addr, 0xFF};
  // Only the header fields before Data are cleared. DataSize covers exactly the bytes written
  // below.
  memset(claim, 0, offsetof(PASSTHRU_MSG, Data));
  claim->ProtocolID = protocolId;
  claim->TxFlags = CAN_29BIT_ID;
  memcpy(claim->Data, head, sizeof head);
  // The 8 NAME bytes follow the 5 header bytes, so DataSize is 13.
  memcpy(claim->Data + sizeof head, buf + 1, 8);
  claim->DataSize = sizeof head + 8;
  return 0;
}

long RP1210Cmd_SpeedText(unsigned long protocolId, unsigned long baud, char *out, long size) {
  char text[24];
  // J1708 reports "9600" whatever baud holds. 24 bytes fit any unsigned long in decimal.
  int n = protocolId == J1708_PS ? snprintf(text, sizeof text, "9600")
                                 : snprintf(text, sizeof text, "%lu", baud);
  // size must exceed n to leave room for the terminating zero. For example, "250000" needs a size
  // of at least 7.
  if (!out || size <= n) return RP1210_ERR_INVALID_COMMAND;
  memcpy(out, text, static_cast<size_t>(n) + 1);
  return 0;
}
