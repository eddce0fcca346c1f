#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "transport/arrqueue.h"
#include "transport/list.h"
#include "transport/time.h"

namespace {

std::vector<int> g_destroyed;
void RecordDestroy(ListNode *node) { g_destroyed.push_back(*static_cast<int *>(node->elem)); }
int IntEquals(void *elem, void *key) { return *static_cast<int *>(elem) == *static_cast<int *>(key); }

std::vector<int> Walk(List *l) {
  std::vector<int> out;
  ListIter *it = ListIter_Begin(l);
  while (ListIter_Next(it)) out.push_back(*static_cast<int *>(ListIter_Get(it)));
  ListIter_Free(it);
  return out;
}

TEST(List, AppendRemoveFindAndDestructor) {
  g_destroyed.clear();
  int v[4] = {1, 2, 3, 4};
  List *l = List_Create(RecordDestroy);
  for (int &x : v) List_Append(l, &x);
  EXPECT_EQ(List_Count(l), 4u);
  EXPECT_EQ(List_Find(l, nullptr, nullptr), &v[0]);  // no predicate: the head
  int key = 3;
  EXPECT_EQ(List_Find(l, IntEquals, &key), &v[2]);

  List_Remove(l, &v[1]);
  int absent = 9;
  List_Remove(l, &absent);
  EXPECT_EQ(Walk(l), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(g_destroyed, (std::vector<int>{2}));

  List_Destroy(l);
  EXPECT_EQ(g_destroyed, (std::vector<int>{2, 1, 3, 4}));
}

TEST(List, RemovingTheOnlyElementEmptiesIt) {
  int a = 1;
  List *l = List_Create(nullptr);
  List_Append(l, &a);
  List_Remove(l, &a);
  EXPECT_EQ(List_Count(l), 0u);
  EXPECT_EQ(l->head, nullptr);
  EXPECT_EQ(l->tail, nullptr);
  EXPECT_EQ(List_Find(l, nullptr, nullptr), nullptr);
  ListIter *it = ListIter_Begin(l);
  EXPECT_EQ(ListIter_Next(it), 0);
  List_Destroy(l);
  List_Destroy(nullptr);
  List_Remove(nullptr, &a);
}

// A callback called during a walk may remove the element it was called for, or another
// one, without breaking the walk.
TEST(List, WalkSurvivesRemovalFromInsideTheLoop) {
  int v[5] = {1, 2, 3, 4, 5};
  List *l = List_Create(nullptr);
  for (int &x : v) List_Append(l, &x);
  std::vector<int> seen;
  ListIter *it = ListIter_Begin(l);
  while (ListIter_Next(it)) {
    int *e = static_cast<int *>(ListIter_Get(it));
    seen.push_back(*e);
    if (*e == 2) List_Remove(l, e);      // the current node
    if (*e == 3) List_Remove(l, &v[3]);  // the next node
  }
  ListIter_Free(it);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 5}));
  EXPECT_EQ(Walk(l), (std::vector<int>{1, 3, 5}));
  List_Destroy(l);
}

TEST(ArrQueue, FixedQueueHoldsCapacityThenRefuses) {
  ArrQueue *q = ArrQueue_Create(ARRQUEUE_FIXED, 100);
  static int items[101];
  for (int i = 0; i < 100; i++) ASSERT_EQ(ArrQueue_Push(q, &items[i]), 0);
  EXPECT_EQ(ArrQueue_Push(q, &items[100]), -1);
  // Popping frees room at the front: the next push moves the rest forward.
  EXPECT_EQ(ArrQueue_Pop(q), &items[0]);
  EXPECT_EQ(ArrQueue_Pop(q), &items[1]);
  EXPECT_EQ(ArrQueue_Push(q, &items[100]), 0);
  EXPECT_EQ(q->head, 0);
  EXPECT_EQ(ArrQueue_Count(q), 99);
  for (int i = 2; i <= 100; i++) ASSERT_EQ(ArrQueue_Pop(q), &items[i]);
  EXPECT_EQ(ArrQueue_Pop(q), nullptr);
  EXPECT_EQ(q->tail, -1);
  ArrQueue_Destroy(q);
}

TEST(ArrQueue, GrowingQueueDefaultsTo100AndGrowsBy100) {
  ArrQueue *q = ArrQueue_Create(ARRQUEUE_GROWING, 0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->capacity, 100);
  static int items[101];
  for (int &x : items) ASSERT_EQ(ArrQueue_Push(q, &x), 0);
  EXPECT_EQ(q->capacity, 200);
  for (int &x : items) ASSERT_EQ(ArrQueue_Pop(q), &x);
  ArrQueue_Destroy(q);
}

TEST(ArrQueue, CreateRefusesBadArguments) {
  EXPECT_EQ(ArrQueue_Create(ARRQUEUE_FIXED, 0), nullptr);
  EXPECT_EQ(ArrQueue_Create(ARRQUEUE_RING, -1), nullptr);
  EXPECT_EQ(ArrQueue_Create(7, 10), nullptr);
}

// A full ring refuses instead of overwriting live entries, and wraps correctly.
TEST(ArrQueue, RingRefusesWhenFullAndWraps) {
  ArrQueue *q = ArrQueue_Create(ARRQUEUE_RING, 3);
  int v[5] = {0, 1, 2, 3, 4};
  for (int i = 0; i < 3; i++) ASSERT_EQ(ArrQueue_Push(q, &v[i]), 0);
  EXPECT_EQ(ArrQueue_Push(q, &v[3]), -1);
  EXPECT_EQ(ArrQueue_Pop(q), &v[0]);
  EXPECT_EQ(ArrQueue_Push(q, &v[3]), 0);  // wraps to slot 0
  int key = 3;
  EXPECT_EQ(ArrQueue_Find(q, [](void *e, void *k) { return int(*(int *)e == *(int *)k); }, &key), &v[3]);
  EXPECT_EQ(ArrQueue_Pop(q), &v[1]);
  EXPECT_EQ(ArrQueue_Pop(q), &v[2]);
  EXPECT_EQ(ArrQueue_Pop(q), &v[3]);
  EXPECT_EQ(ArrQueue_Pop(q), nullptr);
  ArrQueue_Destroy(q);
}

TEST(ArrQueue, FindLeavesTheEntryInPlace) {
  ArrQueue *q = ArrQueue_Create(ARRQUEUE_FIXED, 4);
  int v[3] = {5, 6, 7};
  for (int &x : v) ArrQueue_Push(q, &x);
  ArrQueue_Pop(q);
  int key = 5;
  auto eq = [](void *e, void *k) { return int(*(int *)e == *(int *)k); };
  EXPECT_EQ(ArrQueue_Find(q, eq, &key), nullptr);  // popped entries are not live
  key = 7;
  EXPECT_EQ(ArrQueue_Find(q, eq, &key), &v[2]);
  EXPECT_EQ(ArrQueue_Count(q), 2);
  ArrQueue_Destroy(q);
}

TEST(Time, NowUsIsWholeMillisecondsOfWallTime) {
  uint64_t a = Time_NowUs();
  EXPECT_EQ(a % 1000, 0u);
  int64_t wall = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::llabs(wall - static_cast<int64_t>(a)), 2000000);
  uint64_t m0 = Time_MonoUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(Time_MonoUs() - m0, 20000u);
}


// The local-time seconds the C library gives: the calendar fields of the local time converted
// back as local time, daylight saving left to the conversion.
int64_t LibraryLocalSec(int64_t utc) {
  time_t t = static_cast<time_t>(utc);
  struct tm local;
  localtime_r(&t, &local);
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

// Stamps come from a conversion kept per second: they must equal the C library's conversion
// of every instant, in zones with daylight saving, across both changes of the year (the hour
// that repeats in autumn included), with the clock stepping back and forth and several
// stamps in one second.
TEST(Time, StampsEqualTheLibraryConversionAcrossZoneChanges) {
  const char *old = getenv("TZ");
  const std::string saved = old ? old : "";
  struct Zone {
    const char *tz;
    int64_t springUtc, autumnUtc;  // the changes of 2024
  } zones[] = {{"Europe/Berlin", 1711846800, 1729990800},
               {"America/New_York", 1710054000, 1730613600},
               {"UTC", 1711846800, 1729990800}};
  for (const Zone &z : zones) {
    setenv("TZ", z.tz, 1);
    tzset();
    for (int64_t change : {z.springUtc, z.autumnUtc}) {
      std::vector<int64_t> instants;
      for (int64_t d = -7300; d <= 7300; d += 7) instants.push_back(change + d);
      for (int64_t d = 3; d >= -3; d--) instants.push_back(change + d);  // stepping back
      instants.push_back(change - 3600);
      instants.push_back(change + 3600);
      instants.push_back(change - 1);
      for (int64_t t : instants) {
        for (int64_t nsec : {0LL, 999999LL, 1000000LL, 456789123LL, 999999999LL}) {
          int64_t sec = -1, usec = -1;
          Time_LocalSecUsec(t, nsec, &sec, &usec);
          ASSERT_EQ(sec, LibraryLocalSec(t)) << z.tz << " " << t;
          ASSERT_EQ(usec, nsec / 1000000 * 1000);
        }
        EXPECT_EQ(Time_LocalSec(t), LibraryLocalSec(t)) << z.tz << " " << t;
      }
    }
    // The clock itself: a stamp is the conversion of an instant between two readings.
    for (int i = 0; i < 1000; i++) {
      timespec a, b;
      clock_gettime(CLOCK_REALTIME, &a);
      uint64_t us = Time_NowUs();
      clock_gettime(CLOCK_REALTIME, &b);
      const uint64_t lo = static_cast<uint64_t>(LibraryLocalSec(a.tv_sec)) * 1000000 + a.tv_nsec / 1000000 * 1000;
      const uint64_t hi = static_cast<uint64_t>(LibraryLocalSec(b.tv_sec)) * 1000000 + b.tv_nsec / 1000000 * 1000;
      ASSERT_TRUE(us == lo || us == hi || (us > lo && us < hi)) << us << " " << lo << " " << hi;
    }
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
