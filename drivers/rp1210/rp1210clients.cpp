/*
 * Keeps the RP1210 client id table: 128 slots, each marked used and holding the ChannelID it
 * stands for, all behind one mutex so Add, Find, Remove and Count may run from any thread. Add
 * hands out ids, Find maps an id back to its ChannelID, and Remove frees it for reuse.
 */
#include "rp1210/rp1210clients.h"

#include <mutex>

#include "rp1210/rp1210err.h"

struct RP1210Clients {
  std::mutex lock;
  bool used[RP1210CLIENTS_MAX] = {};
  unsigned long channel[RP1210CLIENTS_MAX] = {};
};

RP1210Clients *RP1210Clients_Create(void) { return new RP1210Clients; }

void RP1210Clients_Destroy(RP1210Clients *clients) { delete clients; }

long RP1210Clients_Add(RP1210Clients *clients, unsigned long channelId) {
  std::lock_guard<std::mutex> g(clients->lock);
  // i runs from 1 to 128 and id = i % 128 gives 1, 2, ..., 127 and last 0, so id 0 is handed out
  // only while 1 to 127 are all taken.
  for (int i = 1; i <= RP1210CLIENTS_MAX; ++i) {
    int id = i % RP1210CLIENTS_MAX;
    if (!clients->used[id]) {
      clients->used[id] = true;
      clients->channel[id] = channelId;
      return id;
    }
  }
  return RP1210_ERR_CLIENT_AREA_FULL;
}

long RP1210Clients_Find(RP1210Clients *clients, long clientId, unsigned long *channelId) {
  // The range is checked before the lock and before indexing: -1 or 128 return the invalid-id code
  // without touching the arrays.
  if (clientId < 0 || clientId >= RP1210CLIENTS_MAX) return RP1210_ERR_INVALID_CLIENT_ID;
  std::lock_guard<std::mutex> g(clients->lock);
  if (!clients->used[clientId]) return RP1210_ERR_INVALID_CLIENT_ID;
  if (channelId) *channelId = clients->channel[clientId];
  return 0;
}

long RP1210Clients_Remove(RP1210Clients *clients, long clientId) {
  if (clientId < 0 || clientId >= RP1210CLIENTS_MAX) return RP1210_ERR_INVALID_CLIENT_ID;
  std::lock_guard<std::mutex> g(clients->lock);
  if (!clients->used[clientId]) return RP1210_ERR_INVALID_CLIENT_ID;
  clients->used[clientId] = false;
  clients->channel[clientId] = 0;
  return 0;
}

long RP1210Clients_Count(RP1210Clients *clients) {
  std::lock_guard<std::mutex> g(clients->lock);
  long n = 0;
  for (bool u : clients->used) n += u ? 1 : 0;
  return n;
}
