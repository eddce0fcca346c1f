// The VCI's module information: its addresses, seven 16-bit values, its module name and
// a trailing 32-bit value. It is the reply to the module-information service request and
// the payload of a UDP discovery reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ModInfoAddr {
  uint8_t addr[4];  // as sent: the text form reads them from the last to the first
  uint16_t port;    // byte 4 + 256 * byte 5
};

struct ModInfo {
  uint32_t count;
  ModInfoAddr *entries;
  uint16_t v[7];    // big-endian on the wire
  char name[17];    // 16 bytes on the wire, NUL-padded; always terminated here
  uint32_t value;   // little-endian on the wire
};

// Parses a record; null when the bytes are too short for the entry count they declare.
ModInfo *ModInfo_Parse(const uint8_t *data, size_t len);
ModInfo *ModInfo_Copy(const ModInfo *info);
void ModInfo_Free(ModInfo *info);
// "%d.%d.%d.%d:%d" of entry i, or "" when there is no such entry.
std::string ModInfo_AddrText(const ModInfo *info, uint32_t i);
