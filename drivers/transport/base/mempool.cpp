#include "transport/base/mempool.h"

#include <atomic>
#include <new>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "transport/base/conlog.h"

namespace {

const char *const kTag = MEMPOOL_LOG_TAG;

struct MemRegion {
  uint8_t *base;      // count * blockSize bytes
  uint32_t count;
  uint32_t blockSize;
  int32_t *nextFree;  // free-list link per block, -1 ends the list
  uint8_t *inUse;     // 1 while the block is handed out
  int32_t freeHead;
  // Off the free list: handed out to callers or sitting in threads' caches. Changed under
  // the lock only, so the cache's hand-outs and take-backs touch no shared counter.
  uint32_t held;
};

struct MemPool {
  MemRegion *slots[MEMPOOL_CLASSES];
  int warnedBadFree;
};

std::mutex g_lock;  // serialises every operation on the free lists, for all classes
MemPool *g_pool = nullptr;
// Regions that still had blocks in use (or cached) when the pool was destroyed. Late frees
// are still taken back here, and a region is freed when its last block comes home. Never
// destroyed: a thread that ends late still returns its cache here.
std::vector<MemRegion *> &Orphans() {
  static std::vector<MemRegion *> *v = new std::vector<MemRegion *>;
  return *v;
}
// Changes with every create and destroy: a thread's cache of an older pool is given back.
std::atomic<uint32_t> g_gen{1};

// Blocks per region: many small blocks (headers, records), few large ones (payloads).
constexpr uint32_t kBlocksSmall = 5000;   // classes 0-2: 16 to 64 bytes
constexpr uint32_t kBlocksMedium = 2000;  // classes 3-4: 128 and 256 bytes
constexpr uint32_t kBlocksLarge = 200;    // classes 5-9: 512 bytes to 8 KiB
constexpr uint32_t kBlocksHuge = 100;     // classes 10-12: 16 to 64 KiB
constexpr int kNoClass = -1;              // a size above the largest class

uint32_t ClassCount(int k) {
  if (k <= 2) return kBlocksSmall;
  if (k <= 4) return kBlocksMedium;
  if (k <= 9) return kBlocksLarge;
  return kBlocksHuge;
}

int ClassFor(size_t size) {
  size_t bs = 16;
  for (int k = 0; k < MEMPOOL_CLASSES; k++, bs <<= 1) {
    if (size <= bs) return k;
  }
  return kNoClass;
}

MemRegion *CreateRegion(int k) {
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

void DestroyRegion(MemRegion *r) {
  free(r->base);
  free(r->nextFree);
  free(r->inUse);
  free(r);
}

// Under the lock: the region of class k, created at its first use.
MemRegion *RegionOf(int k) {
  MemRegion *&r = g_pool->slots[k];
  if (!r) r = CreateRegion(k);
  return r;
}

// Each thread keeps a few free blocks of the small classes (records, chains and packet
// heads, which a request takes and gives back several times over), so that the message
// path does not take the pool's one lock for every piece. Cached blocks are zero and count
// as free; a thread gives them back when it ends, when the pool it took them from is
// destroyed, and half at a time when its cache is full.
const int kCachedClasses = 4;  // 16 to 128 bytes
const int kCacheBlocks = 32;
const int kRefill = 8;

struct ThreadCache;
// Every thread's cache that took blocks (guarded by g_lock); never destroyed, as Orphans.
std::vector<ThreadCache *> &Caches() {
  static std::vector<ThreadCache *> *v = new std::vector<ThreadCache *>;
  return *v;
}

struct ThreadCache {
  uint32_t gen = 0;
  bool listed = false;                       // in Caches() (guarded by g_lock)
  MemRegion *region[kCachedClasses] = {};  // written under g_lock
  void *blocks[kCachedClasses][kCacheBlocks];
  // Blocks cached per class: written by the owning thread only (a plain store), read under
  // g_lock by MemPool_InUse.
  std::atomic<int> counts[kCachedClasses] = {};
  ~ThreadCache() {
    Flush();
    std::lock_guard<std::mutex> g(g_lock);
    if (!listed) return;
    auto &v = Caches();
    for (size_t i = 0; i < v.size(); i++) {
      if (v[i] != this) continue;
      v.erase(v.begin() + static_cast<long>(i));
      break;
    }
  }
  int Count(int k) const { return counts[k].load(std::memory_order_relaxed); }
  void SetCount(int k, int n) { counts[k].store(n, std::memory_order_relaxed); }
  void Flush();
  // True when the cache belongs to the current pool; an older one is given back first.
  bool Current();
  void *Pop(int k);
  // True when the block was taken into the cache.
  bool Push(uint8_t *b);
};

thread_local ThreadCache t_cache;

// Under g_lock: the blocks of r that sit in threads' caches.
uint32_t CachedIn(const MemRegion *r) {
  uint32_t n = 0;
  for (const ThreadCache *c : Caches()) {
    for (int k = 0; k < kCachedClasses; k++)
      if (c->region[k] == r) n += static_cast<uint32_t>(c->Count(k));
  }
  return n;
}

}  // namespace

void MemPool_Create() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_pool) return;
  g_pool = static_cast<MemPool *>(calloc(1, sizeof(MemPool)));
  g_gen.fetch_add(1);
}

void MemPool_Destroy() {
  t_cache.Flush();
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_pool) return;
  g_gen.fetch_add(1);
  uint32_t kept = 0;
  for (MemRegion *r : g_pool->slots) {
    if (!r) continue;
    if (r->held == 0) {
      DestroyRegion(r);
    } else {
      // Someone still holds blocks of this region: freeing it now would turn their later
      // release into a write to freed memory.
      kept += r->held - CachedIn(r);
      Orphans().push_back(r);
    }
  }
  if (kept) LOGW(kTag, "destroyed with %u blocks still in use; their regions are kept\n", kept);
  free(g_pool);
  g_pool = nullptr;
}

void *MemPool_Alloc(size_t size) {
  int k = ClassFor(size);
  if (k < 0) return nullptr;
  if (k < kCachedClasses) return t_cache.Pop(k);
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_pool) return nullptr;
  MemRegion *r = RegionOf(k);
  if (!r || r->freeHead < 0) return nullptr;
  int32_t i = r->freeHead;
  r->freeHead = r->nextFree[i];
  r->inUse[i] = 1;
  r->held++;
  return r->base + static_cast<size_t>(i) * r->blockSize;
}

namespace {

// True when p belonged to r (whether or not it was taken back).
bool FreeInRegion(MemRegion *r, uint8_t *b, int *warned) {
  size_t span = static_cast<size_t>(r->count) * r->blockSize;
  if (b < r->base || b >= r->base + span) return false;
  size_t off = static_cast<size_t>(b - r->base);
  size_t i = off / r->blockSize;
  if (off % r->blockSize != 0 || !r->inUse[i]) {
    // A pointer into the middle of a block, or a block already free: taking it would
    // put one block on the free list twice and later hand it to two owners.
    if (!*warned) {
      *warned = 1;
      LOGW(kTag, "ignored free of %p: not a block in use\n", static_cast<void *>(b));
    }
    return true;
  }
  memset(b, 0, r->blockSize);
  r->inUse[i] = 0;
  r->nextFree[i] = r->freeHead;
  r->freeHead = static_cast<int32_t>(i);
  r->held--;
  return true;
}

// Under the lock: a cached block (zero, marked free) goes back on its region's free list.
void UncacheInRegion(MemRegion *r, uint8_t *b) {
  size_t i = static_cast<size_t>(b - r->base) / r->blockSize;
  r->nextFree[i] = r->freeHead;
  r->freeHead = static_cast<int32_t>(i);
  r->held--;
}

// Under the lock: an orphaned region whose last block came home goes to the system.
void ReapOrphan(MemRegion *r) {
  if (r->held != 0) return;
  auto &o = Orphans();
  for (size_t k = 0; k < o.size(); k++) {
    if (o[k] != r) continue;
    DestroyRegion(r);
    o.erase(o.begin() + static_cast<long>(k));
    return;
  }
}

void FreeLocked(uint8_t *b) {
  if (g_pool) {
    for (MemRegion *r : g_pool->slots) {
      if (r && FreeInRegion(r, b, &g_pool->warnedBadFree)) return;
    }
  }
  static int warnedOrphan = 0;
  for (MemRegion *r : Orphans()) {
    if (!FreeInRegion(r, b, &warnedOrphan)) continue;
    ReapOrphan(r);
    return;
  }
}

}  // namespace

void ThreadCache::Flush() {
  bool any = false;
  for (int k = 0; k < kCachedClasses; k++) any = any || region[k];
  if (any) {
    std::lock_guard<std::mutex> g(g_lock);
    for (int k = 0; k < kCachedClasses; k++) {
      MemRegion *r = region[k];
      int n = Count(k);
      while (n > 0) UncacheInRegion(r, static_cast<uint8_t *>(blocks[k][--n]));
      SetCount(k, 0);
      region[k] = nullptr;
      if (r) ReapOrphan(r);
    }
  }
  gen = 0;
}

bool ThreadCache::Current() {
  uint32_t now = g_gen.load(std::memory_order_acquire);
  if (gen == now) return true;
  Flush();
  gen = now;
  return false;
}

void *ThreadCache::Pop(int k) {
  Current();
  int n = Count(k);
  if (n == 0) {
    // Refill: a few blocks for one turn of the lock, handed out lowest address first.
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_pool) return nullptr;
    MemRegion *r = RegionOf(k);
    if (!r) return nullptr;
    region[k] = r;
    if (!listed) {
      Caches().push_back(this);
      listed = true;
    }
    int32_t take[kRefill];
    int got = 0;
    while (got < kRefill && r->freeHead >= 0) {
      int32_t i = r->freeHead;
      r->freeHead = r->nextFree[i];
      take[got++] = i;
    }
    r->held += static_cast<uint32_t>(got);
    while (got > 0) blocks[k][n++] = r->base + static_cast<size_t>(take[--got]) * r->blockSize;
    // Counted in the cache before the lock goes: a count taken meanwhile must not see the
    // region's blocks held and not yet cached, as if a caller had them.
    SetCount(k, n);
    if (n == 0) return nullptr;
  }
  MemRegion *r = region[k];
  uint8_t *b = static_cast<uint8_t *>(blocks[k][--n]);
  SetCount(k, n);
  r->inUse[static_cast<size_t>(b - r->base) / r->blockSize] = 1;
  return b;
}

bool ThreadCache::Push(uint8_t *b) {
  if (!Current()) return false;
  for (int k = 0; k < kCachedClasses; k++) {
    MemRegion *r = region[k];
    if (!r) continue;
    size_t span = static_cast<size_t>(r->count) * r->blockSize;
    if (b < r->base || b >= r->base + span) continue;
    size_t off = static_cast<size_t>(b - r->base);
    size_t i = off / r->blockSize;
    // Anything odd (not a block start, not in use: a double free) takes the checked path.
    if (off % r->blockSize != 0 || !r->inUse[i]) return false;
    int n = Count(k);
    if (n == kCacheBlocks) {
      // Full: half of it goes back in one turn of the lock.
      std::lock_guard<std::mutex> g(g_lock);
      while (n > kCacheBlocks / 2) UncacheInRegion(r, static_cast<uint8_t *>(blocks[k][--n]));
      SetCount(k, n);
    }
    memset(b, 0, r->blockSize);
    r->inUse[i] = 0;
    blocks[k][n++] = b;
    SetCount(k, n);
    return true;
  }
  return false;
}

void MemPool_Free(void *p) {
  if (!p) return;
  uint8_t *b = static_cast<uint8_t *>(p);
  if (t_cache.Push(b)) return;
  std::lock_guard<std::mutex> g(g_lock);
  FreeLocked(b);
}

uint32_t MemPool_InUse() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_pool) return MEMPOOL_NONE_IN_USE;
  uint32_t n = 0;
  for (MemRegion *r : g_pool->slots) n += r ? r->held - CachedIn(r) : 0;
  return n;
}
