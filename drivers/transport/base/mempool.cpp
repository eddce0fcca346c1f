#include "transport/base/mempool.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "transport/base/conlog.h"

namespace {

const char *const kTag = "MEMPOOL";

struct MemRegion {
  uint8_t *base;      // count * blockSize bytes
  uint32_t count;
  uint32_t blockSize;
  int32_t *nextFree;  // free-list link per block, -1 ends the list
  uint8_t *inUse;     // 1 while the block is handed out
  int32_t freeHead;
  uint32_t used;
};

struct MemPool {
  MemRegion *slots[MEMPOOL_CLASSES];
  int warnedBadFree;
};

std::mutex g_lock;  // serialises every pool operation, for all classes
MemPool *g_pool = nullptr;
// Regions that still had blocks in use when the pool was destroyed. Late frees are still
// taken back here, and a region is freed when its last block comes home.
std::vector<MemRegion *> g_orphans;

uint32_t ClassCount(int k) {
  if (k <= 2) return 5000;
  if (k <= 4) return 2000;
  if (k <= 9) return 200;
  return 100;
}

int ClassFor(size_t size) {
  size_t bs = 16;
  for (int k = 0; k < MEMPOOL_CLASSES; k++, bs <<= 1) {
    if (size <= bs) return k;
  }
  return -1;
}

MemRegion *Region_Create(int k) {
  MemRegion *r = static_cast<MemRegion *>(calloc(1, sizeof(MemRegion)));
  if (!r) return nullptr;
  r->count = ClassCount(k);
  r->blockSize = 16u << k;
  r->base = static_cast<uint8_t *>(calloc(r->count, r->blockSize));
  r->nextFree = static_cast<int32_t *>(malloc(sizeof(int32_t) * r->count));
  r->inUse = static_cast<uint8_t *>(calloc(r->count, 1));
  if (!r->base || !r->nextFree || !r->inUse) {
    free(r->base);
    free(r->nextFree);
    free(r->inUse);
    free(r);
    return nullptr;
  }
  // Every block starts on the free list, in address order.
  for (uint32_t i = 0; i < r->count; i++) r->nextFree[i] = (i + 1 < r->count) ? static_cast<int32_t>(i + 1) : -1;
  r->freeHead = 0;
  return r;
}

void Region_Destroy(MemRegion *r) {
  free(r->base);
  free(r->nextFree);
  free(r->inUse);
  free(r);
}

}  // namespace

void MemPool_Create() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_pool) return;
  g_pool = static_cast<MemPool *>(calloc(1, sizeof(MemPool)));
}

void MemPool_Destroy() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_pool) return;
  uint32_t kept = 0;
  for (MemRegion *r : g_pool->slots) {
    if (!r) continue;
    if (r->used == 0) {
      Region_Destroy(r);
    } else {
      // Someone still holds blocks of this region: freeing it now would turn their later
      // release into a write to freed memory.
      kept += r->used;
      g_orphans.push_back(r);
    }
  }
  if (kept) LOGW(kTag, "destroyed with %u blocks still in use; their regions are kept\n", kept);
  free(g_pool);
  g_pool = nullptr;
}

void *MemPool_Alloc(size_t size) {
  int k = ClassFor(size);
  if (k < 0) return nullptr;
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_pool) return nullptr;
  MemRegion *&r = g_pool->slots[k];
  if (!r) {
    r = Region_Create(k);
    if (!r) return nullptr;
  }
  if (r->freeHead < 0) return nullptr;
  int32_t i = r->freeHead;
  r->freeHead = r->nextFree[i];
  r->inUse[i] = 1;
  r->used++;
  return r->base + static_cast<size_t>(i) * r->blockSize;
}

// Returns 1 when p belonged to r (whether or not it was taken back).
static int Region_Free(MemRegion *r, uint8_t *b, int *warned) {
  size_t span = static_cast<size_t>(r->count) * r->blockSize;
  if (b < r->base || b >= r->base + span) return 0;
  size_t off = static_cast<size_t>(b - r->base);
  size_t i = off / r->blockSize;
  if (off % r->blockSize != 0 || !r->inUse[i]) {
    // A pointer into the middle of a block, or a block already free: taking it would
    // put one block on the free list twice and later hand it to two owners.
    if (!*warned) {
      *warned = 1;
      LOGW(kTag, "ignored free of %p: not a block in use\n", static_cast<void *>(b));
    }
    return 1;
  }
  memset(b, 0, r->blockSize);
  r->inUse[i] = 0;
  r->nextFree[i] = r->freeHead;
  r->freeHead = static_cast<int32_t>(i);
  r->used--;
  return 1;
}

void MemPool_Free(void *p) {
  if (!p) return;
  uint8_t *b = static_cast<uint8_t *>(p);
  std::lock_guard<std::mutex> g(g_lock);
  if (g_pool) {
    for (MemRegion *r : g_pool->slots) {
      if (r && Region_Free(r, b, &g_pool->warnedBadFree)) return;
    }
  }
  static int warnedOrphan = 0;
  for (size_t k = 0; k < g_orphans.size(); k++) {
    MemRegion *r = g_orphans[k];
    if (!Region_Free(r, b, &warnedOrphan)) continue;
    if (r->used == 0) {
      Region_Destroy(r);
      g_orphans.erase(g_orphans.begin() + static_cast<long>(k));
    }
    return;
  }
}

uint32_t MemPool_InUse() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_pool) return 0;
  uint32_t n = 0;
  for (MemRegion *r : g_pool->slots) n += r ? r->used : 0;
  return n;
}
