/*
 * A queue of void pointers held in one calloc'd slot array. In growing and fixed modes the entries
 * run contiguously from head to tail, and both ends only move right. When tail reaches the last
 * slot, a push moves the run to the front, or, in growing mode with no room before head, adds 100
 * slots. Ring mode wraps head and tail modulo capacity and uses count to tell full from empty. The
 * queue does not own its entries: Destroy frees only the array and the struct.
 */
#include "transport/base/arrqueue.h"

#include <cstdlib>
#include <cstring>

static const int kGrowStep = 100;

ArrQueue *ArrQueue_Create(int mode, int capacity) {
  if (mode < ARRQUEUE_GROWING || mode > ARRQUEUE_RING) return nullptr;
  if (capacity < 1) {
    // A capacity below 1 is accepted only in growing mode, which then starts with 100 slots.
    if (mode != ARRQUEUE_GROWING) return nullptr;
    capacity = kGrowStep;
  }
  ArrQueue *q = static_cast<ArrQueue *>(calloc(1, sizeof(ArrQueue)));
  if (!q) return nullptr;
  q->slots = static_cast<void **>(calloc(static_cast<size_t>(capacity), sizeof(void *)));
  if (!q->slots) {
    free(q);
    return nullptr;
  }
  q->capacity = capacity;
  q->mode = mode;
  q->head = 0;
  // With tail at -1 the first push lands in slot 0; in ring mode (-1 + 1) % capacity is also 0.
  q->tail = -1;
  return q;
}

static int ArrQueue_RingPush(ArrQueue *q, void *elem) {
  if (q->count >= q->capacity) return ARRQUEUE_FULL;
  q->tail = (q->tail + 1) % q->capacity;
  q->slots[q->tail] = elem;
  q->count++;
  return ARRQUEUE_OK;
}

static void *ArrQueue_RingPop(ArrQueue *q) {
  if (q->count == 0) return nullptr;
  void *e = q->slots[q->head];
  // Popped slots are zeroed, so the array holds only live pointers.
  q->slots[q->head] = nullptr;
  q->head = (q->head + 1) % q->capacity;
  q->count--;
  return e;
}

int ArrQueue_Push(ArrQueue *q, void *elem) {
  if (!q) return ARRQUEUE_FULL;
  if (q->mode == ARRQUEUE_RING) return ArrQueue_RingPush(q, elem);

  if (q->tail == q->capacity - 1) {
    // For example, capacity 100, head 30 and tail 99 give 70 entries, moved to slots 0–69 with
    // tail 69.
    int live = q->tail - q->head + 1;
    if (q->head == 0) {
      // No free slot.
      if (q->mode == ARRQUEUE_FIXED) return ARRQUEUE_FULL;
      int newCap = q->capacity + kGrowStep;
      void **grown = static_cast<void **>(realloc(q->slots, static_cast<size_t>(newCap) * sizeof(void *)));
      if (!grown) return ARRQUEUE_FULL;
      // The new slots are zeroed to keep free slots null.
      memset(grown + q->capacity, 0, kGrowStep * sizeof(void *));
      q->slots = grown;
      q->capacity = newCap;
    } else {
      // Slots are free before the head: move the live entries to the front.
      memmove(q->slots, q->slots + q->head, static_cast<size_t>(live) * sizeof(void *));
      memset(q->slots + live, 0, static_cast<size_t>(q->capacity - live) * sizeof(void *));
      q->head = 0;
      q->tail = live - 1;
    }
  }
  q->tail++;
  q->slots[q->tail] = elem;
  q->count++;
  return ARRQUEUE_OK;
}

void *ArrQueue_Pop(ArrQueue *q) {
  if (!q) return nullptr;
  if (q->mode == ARRQUEUE_RING) return ArrQueue_RingPop(q);
  // When empty, the queue resets to the start, so later pushes reuse the array from slot 0.
  if (q->tail < q->head) {
    q->head = 0;
    q->tail = -1;
    return nullptr;
  }
  void *e = q->slots[q->head];
  q->slots[q->head] = nullptr;
  q->head++;
  q->count--;
  return e;
}

void *ArrQueue_Find(ArrQueue *q, ArrQueuePredicate pred, void *key) {
  if (!q || !pred) return nullptr;
  for (int i = 0; i < q->count; i++) {
    // Outside ring mode the entries are contiguous, so head + i never wraps.
    int idx = q->mode == ARRQUEUE_RING ? (q->head + i) % q->capacity : q->head + i;
    if (pred(q->slots[idx], key)) return q->slots[idx];
  }
  return nullptr;
}

int ArrQueue_Count(const ArrQueue *q) { return q ? q->count : ARRQUEUE_EMPTY; }

void ArrQueue_Destroy(ArrQueue *q) {
  if (!q) return;
  free(q->slots);
  free(q);
}
