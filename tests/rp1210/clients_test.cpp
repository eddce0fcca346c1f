/*
 * Tests the client table that gives each connected channel a small client id. Add hands out ids 1
 * through 127 and then 0, Find maps an id back to its channel, and Remove frees an id for a later
 * Add. The tests check this for any channel number, for unknown ids, and under threads sharing one
 * table.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "rp1210/rp1210clients.h"
#include "rp1210/rp1210err.h"

namespace {

// Owns one table per test, destroyed when the test ends.
struct Table {
  RP1210Clients *t = RP1210Clients_Create();
  ~Table() { RP1210Clients_Destroy(t); }
};

TEST(RP1210Clients, IdsStayBelowTheErrorCodes) {
  Table tbl;
  // ChannelIDs far beyond 127 still get small client ids.
  std::vector<long> ids;
  for (unsigned long ch = 1000; ch < 1000 + RP1210CLIENTS_MAX; ++ch) ids.push_back(RP1210Clients_Add(tbl.t, ch));
  // Ids come in order from 1, so the 128th channel, 1127, gets id 0, and the next Add finds the
  // table full.
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids[126], 127);
  EXPECT_EQ(ids.back(), 0);
  EXPECT_EQ(RP1210Clients_Add(tbl.t, 5000), RP1210_ERR_CLIENT_AREA_FULL);

  for (long id = 0; id < RP1210CLIENTS_MAX; ++id) {
    unsigned long ch = 0;
    ASSERT_EQ(RP1210Clients_Find(tbl.t, id, &ch), 0);
    // Id n from 1 maps to channel 999 + n, e.g. id 42 to channel 1042.
    EXPECT_EQ(ch, id == 0 ? 1127ul : 999ul + static_cast<unsigned long>(id));
  }

  // A freed id is given again; others keep theirs.
  EXPECT_EQ(RP1210Clients_Remove(tbl.t, 42), 0);
  EXPECT_EQ(RP1210Clients_Find(tbl.t, 42, nullptr), RP1210_ERR_INVALID_CLIENT_ID);
  EXPECT_EQ(RP1210Clients_Add(tbl.t, 7777), 42);
  unsigned long ch = 0;
  EXPECT_EQ(RP1210Clients_Find(tbl.t, 42, &ch), 0);
  EXPECT_EQ(ch, 7777ul);
}

TEST(RP1210Clients, UnknownIds) {
  Table tbl;
  unsigned long ch = 123;
  // In an empty table every id fails, including 0 and 127.
  for (long id : {-1L, 0L, 1L, 127L, 128L, 131L, 32768L, -32768L}) {
    EXPECT_EQ(RP1210Clients_Find(tbl.t, id, &ch), RP1210_ERR_INVALID_CLIENT_ID) << id;
    EXPECT_EQ(RP1210Clients_Remove(tbl.t, id), RP1210_ERR_INVALID_CLIENT_ID) << id;
  }
  // A failed Find leaves the output untouched.
  EXPECT_EQ(ch, 123ul);
  long id = RP1210Clients_Add(tbl.t, 9);
  EXPECT_EQ(RP1210Clients_Remove(tbl.t, id), 0);
  EXPECT_EQ(RP1210Clients_Remove(tbl.t, id), RP1210_ERR_INVALID_CLIENT_ID);
}

TEST(RP1210Clients, ConcurrentClientsGetDistinctIds) {
  Table tbl;
  const int kThreads = 8, kEach = 16;  // exactly fills the table
  std::vector<std::vector<long>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        unsigned long mine = static_cast<unsigned long>(i * 100 + k);
        long id = RP1210Clients_Add(tbl.t, mine);
        // Removing and adding again makes threads compete for freed ids as well as new ones.
        ASSERT_EQ(RP1210Clients_Remove(tbl.t, id), 0);
        id = RP1210Clients_Add(tbl.t, mine);
        ASSERT_LT(id, RP1210CLIENTS_MAX);
        got[i].push_back(id);
        unsigned long ch = 0;
        EXPECT_EQ(RP1210Clients_Find(tbl.t, id, &ch), 0);
        EXPECT_EQ(ch, mine);
      }
    });
  for (auto &t : threads) t.join();
  std::set<long> all;
  for (const auto &v : got) all.insert(v.begin(), v.end());
  // 128 distinct ids from 0 to 127 means no two threads were given the same id.
  EXPECT_EQ(all.size(), size_t{RP1210CLIENTS_MAX});
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), 127);
}

}  // namespace
