/*
 * XORs a byte range: 0x0A and 0xFF give 0xF5.
 */
#include "transport/base/util.h"

uint8_t Util_XorSum(const uint8_t *data, size_t start, size_t count) {
  if (!data || count == 0) return UTIL_XOR_NONE;
  uint8_t x = 0;
  const uint8_t *p = data + start;
  for (size_t i = 0; i < count; i++) x ^= p[i];
  return x;
}
