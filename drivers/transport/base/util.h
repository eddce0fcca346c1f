#pragma once

#include <cstddef>
#include <cstdint>

// XOR of count bytes from data[start]; UTIL_XOR_NONE (0, the XOR of no bytes) for no data
// or count 0.
constexpr uint8_t UTIL_XOR_NONE = 0;
uint8_t Util_XorSum(const uint8_t *data, size_t start, size_t count);
