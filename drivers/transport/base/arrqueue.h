// Array-backed queue of pointers. Not locked: callers guard shared queues.
#pragma once

#include <cstdint>

enum ArrQueueMode {
  ARRQUEUE_GROWING = 0,  // grows by 100 slots when full
  ARRQUEUE_FIXED = 1,    // push fails when full
  ARRQUEUE_RING = 2,     // fixed ring buffer; push fails when full
};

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
int ArrQueue_Count(const ArrQueue *q);
void ArrQueue_Destroy(ArrQueue *q);
