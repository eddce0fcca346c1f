/*
 * Makes reference-counted buffers whose record is a pool block. Owned data is a second pool block,
 * borrowed data is only pointed at, and the release that ends the last reference frees the record
 * and any owned data.
 */
#include "transport/base/poolbuf.h"

#include <new>

#include "transport/base/mempool.h"

static PoolBuf *PoolBuf_Make(uint32_t kind, uint8_t *data, size_t length) {
  void *mem = MemPool_Alloc(sizeof(PoolBuf));
  if (!mem) return nullptr;
  PoolBuf *b = static_cast<PoolBuf *>(mem);
  b->kind = kind;
  b->length = static_cast<uint32_t>(length);
  b->data = data;
  // The pool block holds no object yet, so the atomic is constructed in place with the first
  // reference.
  new (&b->refs) std::atomic<int32_t>(1);
  return b;
}

PoolBuf *PoolBuf_Alloc(size_t size) {
  if (size > MEMPOOL_MAX_BLOCK) return nullptr;
  uint8_t *data = nullptr;
  if (size > 0) {
    data = static_cast<uint8_t *>(MemPool_Alloc(size));
    if (!data) return nullptr;
  }
  PoolBuf *b = PoolBuf_Make(POOLBUF_OWNED, data, size);
  // The data block goes back when no record could be had; for size 0 data is null and is passed to
  // MemPool_Free, which ignores null.
  if (!b) MemPool_Free(data);
  return b;
}

PoolBuf *PoolBuf_New(void *data, size_t length) {
  if (length > UINT32_MAX) return nullptr;
  return PoolBuf_Make(POOLBUF_BORROWED, static_cast<uint8_t *>(data), length);
}

void PoolBuf_AddRef(PoolBuf *buf) {
  if (buf) buf->refs.fetch_add(1, std::memory_order_relaxed);
}

void PoolBuf_Release(PoolBuf *buf) {
  if (!buf) return;
  int32_t c = buf->refs.load(std::memory_order_relaxed);
  do {
    // A count already at zero is left alone, so a further release frees nothing a second time.
    if (c <= 0) return;
  } while (!buf->refs.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  if (c != 1) return;
  if (buf->kind == POOLBUF_OWNED) MemPool_Free(buf->data);
  buf->data = nullptr;
  buf->length = 0;
  buf->refs.~atomic<int32_t>();
  MemPool_Free(buf);
}
