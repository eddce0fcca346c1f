/*
 * Creates and releases a chain record plus its array of n buffer slots, both pool blocks;
 * releasing drops one reference per filled slot, then frees both blocks.
 */
#include "transport/base/poolbufchain.h"

#include "transport/base/mempool.h"
#include "transport/base/poolbuf.h"

PoolBufChain *PoolBufChain_Create(uint32_t n) {
  PoolBufChain *c = static_cast<PoolBufChain *>(MemPool_Alloc(sizeof(PoolBufChain)));
  if (!c) return nullptr;
  c->count = n;
  c->bufs = nullptr;
  if (n > 0) {
    // Pool blocks are zero-filled, so every slot starts null.
    c->bufs = static_cast<PoolBuf **>(MemPool_Alloc(sizeof(PoolBuf *) * n));
    if (!c->bufs) {
      MemPool_Free(c);
      return nullptr;
    }
  }
  return c;
}

void PoolBufChain_Release(PoolBufChain *chain) {
  if (!chain) return;
  for (uint32_t i = 0; i < chain->count; i++) {
    if (chain->bufs[i]) PoolBuf_Release(chain->bufs[i]);
  }
  chain->count = 0;
  // For a chain of 0 slots bufs is null, which MemPool_Free ignores.
  MemPool_Free(chain->bufs);
  MemPool_Free(chain);
}

size_t PoolBufChain_TotalLength(const PoolBufChain *chain) {
  if (!chain) return POOLBUFCHAIN_NO_BYTES;
  size_t n = 0;
  for (uint32_t i = 0; i < chain->count; i++) {
    if (chain->bufs[i]) n += chain->bufs[i]->length;
  }
  return n;
}
