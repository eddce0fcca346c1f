/*
 * Keeps the listener lists of an event service and the count of listener calls now running on
 * them. A caller adds listeners under the lists' lock; a dispatcher snapshots one list, which
 * raises busy when the snapshot is not empty, calls the listeners with the lock released, then
 * ends the calls. Remove unlinks matching listeners and waits until no other call is running.
 * MvciEvtCalling records on the thread which lists it is calling, so that a Remove from inside a
 * listener counts its own call and does not wait for itself.
 */
#include "transport/service/mvcievt.h"

#include <new>

namespace {

// The lists whose listeners this thread calls now.
thread_local const MvciEvtLists *t_calling = nullptr;

}  // namespace

MvciSvc *MvciEvt_NewSvc(Mvci *mvci, Drv211 *drv, MvciSvcHandler handler, int nLists, ListElemDestructor destructor) {
  MvciEvtLists *p = new (std::nothrow) MvciEvtLists;
  if (!p) return nullptr;
  bool ok = true;
  for (int i = 0; i < nLists; i++) ok = ok && (p->lists[i] = List_Create(destructor)) != nullptr;
  MvciSvc *svc = ok ? new (std::nothrow) MvciSvc{handler, drv, p, mvci} : nullptr;
  if (!svc) {
    for (List *l : p->lists) List_Destroy(l);
    delete p;
  }
  return svc;
}

void MvciEvt_FreeSvc(MvciSvc *svc) {
  MvciEvtLists *p = MvciEvt_ListsOf(svc);
  if (p) {
    for (List *l : p->lists) List_Destroy(l);
    delete p;
  }
  delete svc;
}

MvciEvtLists *MvciEvt_ListsOf(MvciSvc *svc) { return svc ? static_cast<MvciEvtLists *>(svc->priv) : nullptr; }

int MvciEvt_Add(MvciSvc *svc, int which, void *elem) {
  MvciEvtLists *p = MvciEvt_ListsOf(svc);
  if (!p || !p->lists[which] || !elem) return MVCIEVT_ERR_ARG;
  std::lock_guard<std::mutex> g(p->lock);
  uint32_t before = List_Count(p->lists[which]);
  // List_Append returns the new count; an unchanged count means the element was not added.
  return List_Append(p->lists[which], elem) == before ? MVCIEVT_ERR_NO_MEMORY : MVCIEVT_OK;
}

void MvciEvt_Remove(MvciSvc *svc, int which, const std::function<bool(void *)> &match) {
  MvciEvtLists *p = MvciEvt_ListsOf(svc);
  if (!p || !p->lists[which]) return;
  std::unique_lock<std::mutex> g(p->lock);
  for (ListNode *n = p->lists[which]->head; n;) {
    ListNode *next = n->next;
    // next is read first because the removal may free this node.
    if (match(n->elem)) List_Remove(p->lists[which], n->elem);
    n = next;
  }
  // Inside a listener of these lists the thread's own call keeps busy at 1, so the wait ends at 1
  // instead of 0.
  int own = t_calling == p ? 1 : 0;
  p->idle.wait(g, [p, own] { return p->busy <= own; });
}

std::vector<void *> MvciEvt_Snapshot(MvciEvtLists *p, int which) {
  std::vector<void *> out;
  std::lock_guard<std::mutex> g(p->lock);
  for (ListNode *n = p->lists[which]->head; n; n = n->next) out.push_back(n->elem);
  // busy rises only for a non-empty snapshot, so MvciEvt_EndCalls belongs only after one; an empty
  // list needs no end.
  if (!out.empty()) p->busy++;
  return out;
}

void MvciEvt_EndCalls(MvciEvtLists *p) {
  std::lock_guard<std::mutex> g(p->lock);
  if (--p->busy == 0) p->idle.notify_all();
}

// The previous value is kept so that nested calls restore the outer lists when they end.
MvciEvtCalling::MvciEvtCalling(const MvciEvtLists *lists) : outer_(t_calling) { t_calling = lists; }

MvciEvtCalling::~MvciEvtCalling() { t_calling = outer_; }
