// A chain of pooled buffers: the pieces of one message, in order, each held by one
// reference. The chain record and its slot array are pool blocks.
#pragma once

#include <cstddef>
#include <cstdint>

struct PoolBuf;

struct PoolBufChain {
  uint32_t count;
  PoolBuf **bufs;  // count slots; unused slots are null
};

PoolBufChain *PoolBufChain_Create(uint32_t n);
void PoolBufChain_Release(PoolBufChain *chain);
// The bytes of every piece; POOLBUFCHAIN_NO_BYTES for no chain.
constexpr size_t POOLBUFCHAIN_NO_BYTES = 0;
size_t PoolBufChain_TotalLength(const PoolBufChain *chain);
