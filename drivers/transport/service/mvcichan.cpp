#include "transport/service/mvcichan.h"

#include <new>

namespace {

// The entry whose callback runs on this thread, so that a callback which unbinds its own
// channel does not wait for itself.
thread_local const MvciChanEntry *t_dispatching = nullptr;

void FreeEntry(ListNode *node) {
  MvciChanEntry *e = static_cast<MvciChanEntry *>(node->elem);
  // Unbound from inside its own callback: the dispatch that runs it frees it on its way out.
  if (e->inFlight > 0) {
    e->orphan = 1;
    return;
  }
  delete e;
}

MvciChanTable *TableOf(MvciSvc *svc) { return svc ? static_cast<MvciChanTable *>(svc->priv) : nullptr; }

MvciChanEntry *FindLocked(MvciChanTable *t, uint8_t channel) {
  for (ListNode *n = t->entries->head; n; n = n->next) {
    MvciChanEntry *e = static_cast<MvciChanEntry *>(n->elem);
    if (e->channel == channel) return e;
  }
  return nullptr;
}

}  // namespace

MvciSvc *MvciChan_Create(Mvci *mvci, Drv211 *drv) {
  MvciChanTable *t = new (std::nothrow) MvciChanTable;
  MvciSvc *svc = new (std::nothrow) MvciSvc{MvciChan_Dispatch, drv, t, mvci};
  if (t) t->entries = List_Create(FreeEntry);
  if (!t || !svc || !t->entries) {
    if (t) List_Destroy(t->entries);
    delete t;
    delete svc;
    return nullptr;
  }
  return svc;
}

void MvciChan_Destroy(MvciSvc *svc) {
  MvciChanTable *t = TableOf(svc);
  if (t) {
    List_Destroy(t->entries);
    delete t;
  }
  delete svc;
}

MvciChanEntry *MvciChan_Find(MvciChanTable *table, uint8_t channel) {
  if (!table || !table->entries) return nullptr;
  std::lock_guard<std::mutex> g(table->lock);
  return FindLocked(table, channel);
}

int MvciChan_Dispatch(MvciSvc *svc, Drv211Msg *msg) {
  MvciChanTable *t = TableOf(svc);
  if (!t || !msg || msg->length == 0 || !msg->data) return MVCI_MSG_DECLINED;
  MvciChanEntry *e;
  MvciChanRxCb cb;
  void *ctx;
  std::shared_ptr<void> hold;
  {
    std::lock_guard<std::mutex> g(t->lock);
    e = FindLocked(t, msg->data[0]);
    if (!e) return MVCI_MSG_DECLINED;
    cb = e->cb;
    ctx = e->ctx;
    if (!cb) return MVCI_MSG_CONSUMED;
    // Keeps an unbind from freeing the entry (and its owner the context) under the call.
    e->inFlight++;
    hold = e->hold;
  }
  const MvciChanEntry *outer = t_dispatching;
  t_dispatching = e;
  cb(svc->mvci, msg, ctx);
  t_dispatching = outer;
  // Let go before the unbind that waits for this call can return: ours is never the last.
  hold.reset();
  std::lock_guard<std::mutex> g(t->lock);
  if (--e->inFlight == 0) {
    if (e->orphan) {
      delete e;
    } else {
      t->idle.notify_all();
    }
  }
  return MVCI_MSG_CONSUMED;
}

int MvciChan_Claim(MvciSvc *svc, uint8_t channel, MvciChanRxCb cb, void *ctx, std::shared_ptr<void> hold) {
  MvciChanTable *t = TableOf(svc);
  if (!t) return MVCICHAN_ERR_NO_TABLE;
  std::lock_guard<std::mutex> g(t->lock);
  MvciChanEntry *e = FindLocked(t, channel);
  if (!e) {
    e = new (std::nothrow) MvciChanEntry{channel, nullptr, nullptr, nullptr, 0, 0};
    if (!e) return MVCICHAN_ERR_NO_MEMORY;
    uint32_t before = List_Count(t->entries);
    if (List_Append(t->entries, e) == before) {
      delete e;
      return MVCICHAN_ERR_NO_MEMORY;
    }
  }
  if (e->cb) return MVCICHAN_ERR_TAKEN;
  e->cb = cb;
  e->ctx = ctx;
  e->hold = std::move(hold);
  return MVCICHAN_OK;
}

int MvciChan_Remove(MvciSvc *svc, uint8_t channel, int requireCb) {
  MvciChanTable *t = TableOf(svc);
  if (!t) return MVCICHAN_ERR_NO_TABLE;
  std::shared_ptr<void> hold;  // may be the last reference: dropped after the lock
  std::unique_lock<std::mutex> g(t->lock);
  MvciChanEntry *e = FindLocked(t, channel);
  if (!e || (requireCb && !e->cb)) return MVCICHAN_ERR_NOT_BOUND;
  e->cb = nullptr;
  e->ctx = nullptr;
  hold = std::move(e->hold);
  int own = t_dispatching == e ? 1 : 0;
  t->idle.wait(g, [e, own] { return e->inFlight <= own; });
  List_Remove(t->entries, e);
  return MVCICHAN_OK;
}

int MvciChan_PackUnsigned(uint8_t *buf, uint32_t value) {
  int n = value > 0xFFFFFF ? 4 : value > 0xFFFF ? 3 : value > 0xFF ? 2 : 1;
  for (int i = 0; i < n; i++) buf[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
  return n;
}

int MvciChan_PackSigned(uint8_t *buf, int32_t value) {
  if (value >= 0) return MvciChan_PackUnsigned(buf, static_cast<uint32_t>(value));
  // -1..-126: the low byte of the two's complement; below that all four bytes.
  const int n = value >= -126 ? 1 : 4;
  const uint32_t u = static_cast<uint32_t>(value);
  for (int i = 0; i < n; i++) buf[i] = static_cast<uint8_t>(u >> (8 * (n - 1 - i)));
  return n;
}
