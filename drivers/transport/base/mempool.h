// Process-wide pool of fixed-size zero-filled blocks in thirteen size classes
// (16 bytes to 64 KiB). The message path takes its memory here, not from the heap.
#pragma once

#include <cstddef>
#include <cstdint>

enum { MEMPOOL_CLASSES = 13, MEMPOOL_MAX_BLOCK = 65536 };
// Module tag of the pool's console lines (a free that is ignored, a destroy that keeps
// regions still in use).
#define MEMPOOL_LOG_TAG "MEMPOOL"

void MemPool_Create();
void MemPool_Destroy();
void *MemPool_Alloc(size_t size);
void MemPool_Free(void *p);

// Blocks handed out and not yet freed (MEMPOOL_NONE_IN_USE when the pool does not exist).
constexpr uint32_t MEMPOOL_NONE_IN_USE = 0;
uint32_t MemPool_InUse();
