/*
 * Converts module-information records between their wire bytes and a heap ModInfo, and formats an
 * address entry as text; every record from Parse or Copy is released with ModInfo_Free.
 */
#include "transport/detect/modinfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
const size_t kEntrySize = 6;
// The fixed tail after the entries: seven 16-bit values, the 16-byte name and the 32-bit value, 34
// bytes in all.
const size_t kTailSize = 2 * 7 + 16 + 4;
}  // namespace

ModInfo *ModInfo_Parse(const uint8_t *data, size_t len) {
  if (!data || len < 1) return nullptr;
  const uint32_t n = data[0];
  // Example: a count byte of 2 needs at least 1 + 2 * 6 + 34 = 47 bytes; shorter input returns
  // null.
  if (len < 1 + n * kEntrySize + kTailSize) return nullptr;
  ModInfo *info = static_cast<ModInfo *>(calloc(1, sizeof(ModInfo)));
  if (!info) return nullptr;
  if (n > 0) {
    info->entries = static_cast<ModInfoAddr *>(calloc(n, sizeof(ModInfoAddr)));
    if (!info->entries) {
      free(info);
      return nullptr;
    }
  }
  info->count = n;
  const uint8_t *p = data + 1;
  for (uint32_t i = 0; i < n; i++, p += kEntrySize) {
    memcpy(info->entries[i].addr, p, 4);
    info->entries[i].port = static_cast<uint16_t>(p[4] | (p[5] << 8));
  }
  for (int i = 0; i < 7; i++, p += 2) info->v[i] = static_cast<uint16_t>((p[0] << 8) | p[1]);
  memcpy(info->name, p, 16);
  info->name[16] = '\0';
  p += 16;
  info->value = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
                (static_cast<uint32_t>(p[3]) << 24);
  return info;
}

ModInfo *ModInfo_Copy(const ModInfo *info) {
  if (!info) return nullptr;
  ModInfo *c = static_cast<ModInfo *>(malloc(sizeof(ModInfo)));
  if (!c) return nullptr;
  *c = *info;
  // The struct copy shares the source's entries pointer, so it is replaced here by a fresh array.
  c->entries = nullptr;
  if (info->count) {
    c->entries = static_cast<ModInfoAddr *>(malloc(info->count * sizeof(ModInfoAddr)));
    if (!c->entries) {
      free(c);
      return nullptr;
    }
    memcpy(c->entries, info->entries, info->count * sizeof(ModInfoAddr));
  }
  return c;
}

void ModInfo_Free(ModInfo *info) {
  if (!info) return;
  free(info->entries);
  free(info);
}

std::string ModInfo_AddrText(const ModInfo *info, uint32_t i) {
  if (!info || i >= info->count) return std::string();
  const ModInfoAddr &e = info->entries[i];
  char text[32];
  snprintf(text, sizeof text, "%d.%d.%d.%d:%d", e.addr[3], e.addr[2], e.addr[1], e.addr[0], e.port);
  return text;
}
