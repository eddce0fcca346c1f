/*
 * Delivers sid-98 events whose first data byte is 0 to listeners that are (function, context)
 * pairs. Each pair is a heap Evt98Listener owned by the list, so OnMsg copies the pairs under the
 * lock itself instead of using MvciEvt_Snapshot. It then counts a busy round, wraps the bytes
 * after byte 0 in a pool buffer and calls each copy. Removal matches on both the function and the
 * context.
 */
#include "transport/service/mvcievt98.h"

#include <new>
#include <vector>

#include "transport/base/conlog.h"

namespace {

const char *const kTag = "MVCI";

// Copied by value in OnMsg, so a listener that removes itself frees only the list's entry and not
// the copy being iterated.
struct Evt98Listener {
  MvciEvt98Fn fn;
  void *ctx;
};

void FreeEvt98Listener(ListNode *node) { delete static_cast<Evt98Listener *>(node->elem); }

}  // namespace

MvciSvc *MvciEvt98_Create(Mvci *mvci, Drv211 *drv) {
  // One list; FreeEvt98Listener frees an entry when it is removed and when the service is freed.
  return MvciEvt_NewSvc(mvci, drv, MvciEvt98_OnMsg, 1, FreeEvt98Listener);
}

void MvciEvt98_Destroy(MvciSvc *svc) { MvciEvt_FreeSvc(svc); }

int MvciEvt98_OnMsg(MvciSvc *svc, Drv211Msg *msg) {
  MvciEvtLists *p = MvciEvt_ListsOf(svc);
  if (!p || !msg || msg->fid != MVCI_CMD_EVENT) return MVCI_MSG_DECLINED;
  if (msg->length < 1 || !msg->data) {
    LOGW(kTag, "event[sid:%d] of %u bytes is too short, dropped.\r\n", msg->sid, msg->length);
    return MVCI_MSG_CONSUMED;
  }
  // Events of any other kind are consumed without a call.
  if (msg->data[0] != 0) return MVCI_MSG_CONSUMED;
  // Copies of the entries: a listener may remove itself (and free its entry) during the call.
  std::vector<Evt98Listener> ls;
  {
    std::lock_guard<std::mutex> g(p->lock);
    for (ListNode *n = p->lists[0]->head; n; n = n->next) ls.push_back(*static_cast<Evt98Listener *>(n->elem));
    // Returning before busy++ means an empty list starts no round and needs no EndCalls.
    if (ls.empty()) return MVCI_MSG_CONSUMED;
    // MvciEvt_Remove on another thread now waits until MvciEvt_EndCalls below.
    p->busy++;
  }
  PoolBuf *buf = PoolBuf_New(msg->data + 1, msg->length - 1);
  if (buf) {
    MvciEvtCalling calling(p);
    for (const Evt98Listener &l : ls) l.fn(svc->mvci, 0, buf, l.ctx);
    PoolBuf_Release(buf);
  } else {
    LOGE(kTag, "no pool buffer for event[sid:%d], dropped.\r\n", msg->sid);
  }
  // Runs on the no-buffer path too, since busy was already raised; otherwise removers would wait
  // forever.
  MvciEvt_EndCalls(p);
  return MVCI_MSG_CONSUMED;
}

int MvciEvt98_AddListener(MvciSvc *svc, MvciEvt98Fn fn, void *ctx) {
  if (!fn) return MVCIEVT_ERR_ARG;
  Evt98Listener *l = new (std::nothrow) Evt98Listener{fn, ctx};
  // The list owns l only when the add succeeds, so a refused add deletes it here.
  if (!l) return MVCIEVT_ERR_NO_MEMORY;
  int r = MvciEvt_Add(svc, 0, l);
  if (r != MVCIEVT_OK) delete l;
  return r;
}

void MvciEvt98_RemoveListener(MvciSvc *svc, MvciEvt98Fn fn, void *ctx) {
  // The same function with two contexts counts as two listeners, removed separately.
  MvciEvt_Remove(svc, 0, [fn, ctx](void *e) {
    auto *l = static_cast<Evt98Listener *>(e);
    return l->fn == fn && l->ctx == ctx;
  });
}
