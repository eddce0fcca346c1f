// Array-backed queue of pointers. Not locked: callers guard shared queues.
#pragma once

#include <cstdint>

enum ArrQueueMode {
  ARRQUEUE_GROWING = 0,  // grows by 100 slots when full
  ARRQUEUE_FIXED = 1,    // push fails when full
  ARRQUEUE_RING = 2,     // fixed ring buffer; push fails when full
};

enum ArrQueueResult {
  ARRQUEUE_OK = 0,
  ARRQUEUE_FULL = -1,  // a fixed or ring queue is full, a growing one could not grow, or no queue
};

constexpr int32_t ARRQUEUE_EMPTY = 0;  // the count of an empty or absent queue

typedef int (*ArrQueuePredicate)(void *entry, void *key);

struct ArrQueue {
  int32_t capacity;
  int32_t mode;
  int32_t head;
  int32_t tail;   // -1 when empty (modes 0 and 1)
  void **slots;
  int32_t count;  // live entries; tells a full ring from an empty one
};

ArrQueue *ArrQueue_Create(int mode, int capacity);
int ArrQueue_Push(ArrQueue *q, void *elem);
void *ArrQueue_Pop(ArrQueue *q);
void *ArrQueue_Find(ArrQueue *q, ArrQueuePredicate pred, void *key);
// Live entries; 0 for no queue.
int ArrQueue_Count(const ArrQueue *q);
void ArrQueue_Destroy(ArrQueue *q);
