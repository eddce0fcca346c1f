#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "transport/base/mempool.h"
#include "transport/base/poolbuf.h"
#include "transport/base/util.h"

namespace {

class Pool : public ::testing::Test {
 protected:
  void SetUp() override { MemPool_Create(); }
  void TearDown() override { MemPool_Destroy(); }
};

// The block handed out for a size is the smallest class that holds it; we can tell the
// class by how many blocks of it fit before the class runs out.
TEST_F(Pool, SizesPickTheSmallestClass) {
  struct Case { size_t size; size_t block; };
  for (Case c : {Case{17, 32}, Case{32, 32}, Case{1, 16}, Case{65536, 65536}}) {
    uint8_t *a = static_cast<uint8_t *>(MemPool_Alloc(c.size));
    uint8_t *b = static_cast<uint8_t *>(MemPool_Alloc(c.size));
    ASSERT_NE(a, nullptr) << c.size;
    ASSERT_NE(b, nullptr) << c.size;
    // Consecutive blocks of a fresh region lie one block size apart.
    EXPECT_EQ(static_cast<size_t>(b - a), c.block) << c.size;
    MemPool_Free(b);
    MemPool_Free(a);
  }
  EXPECT_EQ(MemPool_Alloc(65537), nullptr);
}

TEST_F(Pool, ExhaustedClassThenFreeReusesTheSameZeroedBlock) {
  std::vector<void *> held;
  for (int i = 0; i < 5000; i++) {
    void *p = MemPool_Alloc(16);
    ASSERT_NE(p, nullptr) << i;
    held.push_back(p);
  }
  EXPECT_EQ(MemPool_Alloc(16), nullptr);
  void *other = MemPool_Alloc(32);  // other classes are not affected
  EXPECT_NE(other, nullptr);
  MemPool_Free(other);
  memset(held[123], 0xAB, 16);
  MemPool_Free(held[123]);
  uint8_t *again = static_cast<uint8_t *>(MemPool_Alloc(16));
  EXPECT_EQ(again, held[123]);
  for (int i = 0; i < 16; i++) EXPECT_EQ(again[i], 0);
  for (void *p : held) MemPool_Free(p);
}

TEST_F(Pool, BadFreesAreIgnored) {
  LogCapture log;
  int onHeap = 0;
  MemPool_Free(&onHeap);
  MemPool_Free(nullptr);
  uint8_t *a = static_cast<uint8_t *>(MemPool_Alloc(64));
  uint32_t before = MemPool_InUse();
  MemPool_Free(a + 8);  // inside a block
  EXPECT_EQ(MemPool_InUse(), before);
  MemPool_Free(a);
  MemPool_Free(a);  // double free
  EXPECT_EQ(MemPool_InUse(), before - 1);
  // The block was put on the free list once: two allocations get two different blocks.
  void *x = MemPool_Alloc(64);
  void *y = MemPool_Alloc(64);
  EXPECT_NE(x, y);
  EXPECT_EQ(log.Count("W/" MEMPOOL_LOG_TAG ": "), 1);
  MemPool_Free(x);
  MemPool_Free(y);
}

TEST(PoolLifecycle, NoPoolNoBlocksAndDestroyKeepsLiveRegions) {
  MemPool_Destroy();
  EXPECT_EQ(MemPool_Alloc(16), nullptr);
  EXPECT_EQ(PoolBuf_Alloc(10), nullptr);
  MemPool_Create();
  MemPool_Create();  // second call does nothing
  PoolBuf *b = PoolBuf_Alloc(100);
  ASSERT_NE(b, nullptr);
  {
    LogCapture log;
    MemPool_Destroy();
    EXPECT_EQ(log.Count("W/" MEMPOOL_LOG_TAG ": "), 1);
  }
  // The holder may still use and release its buffer after the pool is gone, and the
  // region goes back to the system with the last block.
  b->data[0] = 1;
  PoolBuf_Release(b);
  MemPool_Create();
  EXPECT_EQ(MemPool_InUse(), 0u);
  MemPool_Destroy();
}

TEST_F(Pool, BufferReferenceCounting) {
  PoolBuf *b = PoolBuf_Alloc(10);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->kind, uint32_t(POOLBUF_OWNED));
  EXPECT_EQ(b->length, 10u);
  uint32_t used = MemPool_InUse();
  PoolBuf_AddRef(b);
  PoolBuf_Release(b);
  EXPECT_EQ(MemPool_InUse(), used);
  PoolBuf_Release(b);
  EXPECT_EQ(MemPool_InUse(), used - 2);  // record and data block

  PoolBuf *empty = PoolBuf_Alloc(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->data, nullptr);
  PoolBuf_Release(empty);

  uint8_t mine[4] = {1, 2, 3, 4};
  PoolBuf *w = PoolBuf_New(mine, sizeof mine);
  EXPECT_EQ(w->kind, uint32_t(POOLBUF_BORROWED));
  PoolBuf_Release(w);
  EXPECT_EQ(mine[0], 1);
  EXPECT_EQ(mine[3], 4);
  EXPECT_EQ(PoolBuf_Alloc(65537), nullptr);
}

TEST_F(Pool, ChainTotalsAndReleasesOneReferenceEach) {
  PoolBuf *a = PoolBuf_Alloc(5), *b = PoolBuf_Alloc(0), *c = PoolBuf_Alloc(7);
  PoolBufChain *chain = PoolBufChain_Create(4);
  ASSERT_NE(chain, nullptr);
  chain->bufs[0] = a;
  chain->bufs[1] = b;
  chain->bufs[2] = c;  // slot 3 stays empty
  PoolBuf_AddRef(a);
  EXPECT_EQ(PoolBufChain_TotalLength(chain), 12u);
  PoolBufChain_Release(chain);
  EXPECT_EQ(a->refs.load(), 1);
  PoolBuf_Release(a);
  EXPECT_EQ(MemPool_InUse(), 0u);
  EXPECT_EQ(PoolBufChain_TotalLength(nullptr), 0u);
}

// Buffers cross threads: concurrent releases of shared references free each buffer once.
TEST_F(Pool, ConcurrentReleaseFreesExactlyOnce) {
  const int kBufs = 500, kThreads = 8;
  std::vector<PoolBuf *> bufs;
  for (int i = 0; i < kBufs; i++) {
    PoolBuf *b = PoolBuf_Alloc(48);
    ASSERT_NE(b, nullptr);
    for (int t = 1; t < kThreads; t++) PoolBuf_AddRef(b);
    bufs.push_back(b);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (PoolBuf *b : bufs) PoolBuf_Release(b);
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(MemPool_InUse(), 0u);
}

// Blocks a thread gave back sit in its cache: they are not in use, a destroy meanwhile
// keeps no warning for them, and they reach the pool again when the thread ends. Counting
// races the threads' own allocations.
TEST(PoolLifecycle, ThreadCachesAreFreeAndGoHomeWhenTheThreadEnds) {
  MemPool_Create();
  const uint32_t before = MemPool_InUse();
  std::promise<void> cached, finish;
  std::thread holder([&] {
    void *b[3];
    for (void *&p : b) p = MemPool_Alloc(32);
    for (void *p : b) MemPool_Free(p);
    cached.set_value();
    finish.get_future().wait();
  });
  cached.get_future().wait();
  EXPECT_EQ(MemPool_InUse(), before);

  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 2; t++) {
    churn.emplace_back([&, t] {
      while (!stop.load()) {
        void *p = MemPool_Alloc(16 << t);
        void *q = MemPool_Alloc(100);
        MemPool_Free(p);
        MemPool_Free(q);
      }
    });
  }
  for (int i = 0; i < 2000; i++) EXPECT_LE(MemPool_InUse(), before + 4);
  stop = true;
  for (auto &th : churn) th.join();
  EXPECT_EQ(MemPool_InUse(), before);
  {
    LogCapture log;
    MemPool_Destroy();  // the holder's cache keeps its region, and that is no block in use
    EXPECT_EQ(log.Count("W/" MEMPOOL_LOG_TAG ": "), 0);
  }
  MemPool_Create();
  finish.set_value();
  holder.join();
  EXPECT_EQ(MemPool_InUse(), 0u);
  MemPool_Destroy();
}

TEST(Util, XorSum) {
  const uint8_t pkt[] = {0x19, 0x87, 0x01, 0x29, 0xEF, 0x00};
  EXPECT_EQ(Util_XorSum(pkt, 0, sizeof pkt), 0x59);
  EXPECT_EQ(Util_XorSum(pkt, 1, 2), 0x86);
  EXPECT_EQ(Util_XorSum(nullptr, 0, 4), 0);
  EXPECT_EQ(Util_XorSum(pkt, 0, 0), 0);
}

}  // namespace
