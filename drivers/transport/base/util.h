#pragma once

#include <cstddef>
#include <cstdint>

// XOR of count bytes from data[start]; 0 for no data or count 0.
uint8_t Util_XorSum(const uint8_t *data, size_t start, size_t count);
