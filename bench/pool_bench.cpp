// Pool buffer allocate/release against malloc/free, on one thread and on eight.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "transport/base/mempool.h"
#include "transport/base/poolbuf.h"

namespace {

// Each run creates the pool before its threads start and destroys it after they finish, so all
// threads share one pool.
void PoolSetup(const benchmark::State &) { MemPool_Create(); }
void PoolTeardown(const benchmark::State &) { MemPool_Destroy(); }

void BM_PoolBuf(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    PoolBuf *b = PoolBuf_Alloc(size);
    benchmark::DoNotOptimize(b);
    PoolBuf_Release(b);
  }
}

void BM_Malloc(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // A 32-byte block plus a zeroed block of the asked size stand beside the single pool
    // allocation.
    void *hdr = malloc(32);
    void *p = calloc(1, size);
    benchmark::DoNotOptimize(hdr);
    benchmark::DoNotOptimize(p);
    free(p);
    free(hdr);
  }
}

}  // namespace

// Each size, 64 and 4096, runs on one thread and on eight.
BENCHMARK(BM_PoolBuf)->Arg(64)->Arg(4096)->Threads(1)->Threads(8)->Setup(PoolSetup)->Teardown(PoolTeardown);
BENCHMARK(BM_Malloc)->Arg(64)->Arg(4096)->Threads(1)->Threads(8);
