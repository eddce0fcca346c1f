// Reference-counted byte buffers living in pool blocks (their chains: poolbufchain.h).
// A layer that adds a header builds a new chain from its header buffer and the pieces it
// was given, taking a reference on each, so message bytes are never copied on the way down.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "transport/base/poolbufchain.h"

enum PoolBufKind {
  POOLBUF_OWNED = 0,     // data came from the pool and is freed with the buffer
  POOLBUF_BORROWED = 1,  // data belongs to someone else and is never freed here
};

struct PoolBuf {
  uint32_t kind;
  uint32_t length;
  uint8_t *data;
  std::atomic<int32_t> refs;  // the holder that takes it from 1 to 0 frees
};

// Null when the pool has no block for the record or the data (callers turn that into
// their own failure code).
PoolBuf *PoolBuf_Alloc(size_t size);
PoolBuf *PoolBuf_New(void *data, size_t length);
void PoolBuf_AddRef(PoolBuf *buf);
void PoolBuf_Release(PoolBuf *buf);
