#include "transport/service/mvcievt.h"

#include <cstring>
#include <new>
#include <vector>

#include "transport/base/conlog.h"

namespace {

const char *const kTag = "MVCI";

// Listener lists of one event service. Listeners are called on a copy, outside the lock,
// so a listener may add or remove listeners; a removal waits for calls on other threads.
struct EvtPriv {
  std::mutex lock;
  std::condition_variable idle;
  List *lists[2] = {nullptr, nullptr};
  int busy = 0;
};

struct Evt98Listener {
  MvciEvt98Fn fn;
  void *ctx;
};

thread_local const EvtPriv *t_calling = nullptr;

void FreeEvt98Listener(ListNode *node) { delete static_cast<Evt98Listener *>(node->elem); }
void FreeEvt96Entry(ListNode *node) { delete static_cast<MvciEvt96Entry *>(node->elem); }

uint32_t Be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

EvtPriv *PrivOf(MvciSvc *svc) { return svc ? static_cast<EvtPriv *>(svc->priv) : nullptr; }

MvciSvc *NewSvc(Mvci *mvci, Drv211 *drv, MvciSvcHandler handler, int nLists, ListElemDestructor destructor) {
  EvtPriv *p = new (std::nothrow) EvtPriv;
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

void FreeSvc(MvciSvc *svc) {
  EvtPriv *p = PrivOf(svc);
  if (p) {
    for (List *l : p->lists) List_Destroy(l);
    delete p;
  }
  delete svc;
}

std::vector<void *> Snapshot(EvtPriv *p, int which) {
  std::vector<void *> out;
  std::lock_guard<std::mutex> g(p->lock);
  for (ListNode *n = p->lists[which]->head; n; n = n->next) out.push_back(n->elem);
  if (!out.empty()) p->busy++;
  return out;
}

void EndCalls(EvtPriv *p) {
  std::lock_guard<std::mutex> g(p->lock);
  if (--p->busy == 0) p->idle.notify_all();
}

struct CallScope {
  explicit CallScope(const EvtPriv *p) : outer(t_calling) { t_calling = p; }
  ~CallScope() { t_calling = outer; }
  const EvtPriv *outer;
};

int AddElem(MvciSvc *svc, int which, void *elem) {
  EvtPriv *p = PrivOf(svc);
  if (!p || !p->lists[which] || !elem) return MVCIEVT_ERR_ARG;
  std::lock_guard<std::mutex> g(p->lock);
  uint32_t before = List_Count(p->lists[which]);
  return List_Append(p->lists[which], elem) == before ? MVCIEVT_ERR_NO_MEMORY : MVCIEVT_OK;
}

template <typename Match>
void RemoveElems(MvciSvc *svc, int which, Match match) {
  EvtPriv *p = PrivOf(svc);
  if (!p || !p->lists[which]) return;
  std::unique_lock<std::mutex> g(p->lock);
  for (ListNode *n = p->lists[which]->head; n;) {
    ListNode *next = n->next;
    if (match(n->elem)) List_Remove(p->lists[which], n->elem);
    n = next;
  }
  int own = t_calling == p ? 1 : 0;
  p->idle.wait(g, [p, own] { return p->busy <= own; });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// sid 96

MvciSvc *MvciEvt96_Create(Mvci *mvci, Drv211 *drv) { return NewSvc(mvci, drv, MvciEvt96_OnMsg, 2, nullptr); }

void MvciEvt96_Destroy(MvciSvc *svc) { FreeSvc(svc); }

MvciEvt96Rec *MvciEvt96_ParseRecord(const uint8_t *b, uint32_t len) {
  if (!b || len < 23 || (len - 23) % 18 != 0) return nullptr;
  MvciEvt96Rec *rec = new (std::nothrow) MvciEvt96Rec;
  if (!rec) return nullptr;
  rec->be32At2 = Be32(b + 2);
  memcpy(rec->bytesAt6, b + 6, 16);
  rec->byteAt22 = b[22];
  rec->entries = List_Create(FreeEvt96Entry);
  if (!rec->entries) {
    delete rec;
    return nullptr;
  }
  for (uint32_t off = 23; off < len; off += 18) {
    const uint8_t *e = b + off;
    MvciEvt96Entry *x = new (std::nothrow) MvciEvt96Entry;
    if (!x) {
      MvciEvt96_FreeRecord(rec);
      return nullptr;
    }
    x->be32At2 = Be32(e + 2);
    memcpy(&x->rawAt6, e + 6, 4);
    x->be16At10 = static_cast<uint16_t>(e[10] << 8 | e[11]);
    x->byteAt12 = e[12];
    x->byteAt13 = e[13];
    x->be32At14 = Be32(e + 14);
    List_Append(rec->entries, x);
  }
  return rec;
}

void MvciEvt96_FreeRecord(MvciEvt96Rec *rec) {
  if (!rec) return;
  List_Destroy(rec->entries);
  delete rec;
}

int MvciEvt96_OnMsg(MvciSvc *svc, Drv211Msg *msg) {
  EvtPriv *p = PrivOf(svc);
  if (!p || !msg || msg->fid != MVCI_CMD_EVENT) return MVCI_MSG_DECLINED;
  const uint8_t *d = msg->data;
  uint32_t len = msg->length;
  if (len < 1 || !d || (d[0] == 0 && len < 2) || (d[0] == 1 && len < 19)) {
    LOGW(kTag, "event[sid:%d] of %u bytes is too short, dropped.\r\n", msg->sid, len);
    return MVCI_MSG_CONSUMED;
  }
  if (d[0] == 0) {
    MvciEvt96Rec *rec = MvciEvt96_ParseRecord(d + 2, len - 2);
    if (!rec) return MVCI_MSG_CONSUMED;
    std::vector<void *> fns = Snapshot(p, 0);
    if (!fns.empty()) {
      CallScope scope(p);
      for (void *f : fns) reinterpret_cast<MvciEvt96Fn0>(f)(svc->mvci, d[1], rec);
      EndCalls(p);
    }
    MvciEvt96_FreeRecord(rec);
  } else if (d[0] == 1) {
    uint16_t id = static_cast<uint16_t>(d[1] << 8 | d[2]);
    uint32_t words[4] = {Be32(d + 3), Be32(d + 7), Be32(d + 11), Be32(d + 15)};
    std::vector<void *> fns = Snapshot(p, 1);
    if (!fns.empty()) {
      CallScope scope(p);
      for (void *f : fns) reinterpret_cast<MvciEvt96Fn1>(f)(id, words);
      EndCalls(p);
    }
  }
  return MVCI_MSG_CONSUMED;
}

int MvciEvt96_AddListener0(MvciSvc *svc, MvciEvt96Fn0 fn) { return AddElem(svc, 0, reinterpret_cast<void *>(fn)); }
int MvciEvt96_AddListener1(MvciSvc *svc, MvciEvt96Fn1 fn) { return AddElem(svc, 1, reinterpret_cast<void *>(fn)); }

void MvciEvt96_RemoveListener0(MvciSvc *svc, MvciEvt96Fn0 fn) {
  RemoveElems(svc, 0, [fn](void *e) { return e == reinterpret_cast<void *>(fn); });
}

void MvciEvt96_RemoveListener1(MvciSvc *svc, MvciEvt96Fn1 fn) {
  RemoveElems(svc, 1, [fn](void *e) { return e == reinterpret_cast<void *>(fn); });
}

// ---------------------------------------------------------------------------------------
// sid 98

MvciSvc *MvciEvt98_Create(Mvci *mvci, Drv211 *drv) {
  return NewSvc(mvci, drv, MvciEvt98_OnMsg, 1, FreeEvt98Listener);
}

void MvciEvt98_Destroy(MvciSvc *svc) { FreeSvc(svc); }

int MvciEvt98_OnMsg(MvciSvc *svc, Drv211Msg *msg) {
  EvtPriv *p = PrivOf(svc);
  if (!p || !msg || msg->fid != MVCI_CMD_EVENT) return MVCI_MSG_DECLINED;
  if (msg->length < 1 || !msg->data) {
    LOGW(kTag, "event[sid:%d] of %u bytes is too short, dropped.\r\n", msg->sid, msg->length);
    return MVCI_MSG_CONSUMED;
  }
  if (msg->data[0] != 0) return MVCI_MSG_CONSUMED;
  // Copies of the entries: a listener may remove itself (and free its entry) during the call.
  std::vector<Evt98Listener> ls;
  {
    std::lock_guard<std::mutex> g(p->lock);
    for (ListNode *n = p->lists[0]->head; n; n = n->next) ls.push_back(*static_cast<Evt98Listener *>(n->elem));
    if (ls.empty()) return MVCI_MSG_CONSUMED;
    p->busy++;
  }
  PoolBuf *buf = PoolBuf_New(msg->data + 1, msg->length - 1);
  if (buf) {
    CallScope scope(p);
    for (const Evt98Listener &l : ls) l.fn(svc->mvci, 0, buf, l.ctx);
    PoolBuf_Release(buf);
  } else {
    LOGE(kTag, "no pool buffer for event[sid:%d], dropped.\r\n", msg->sid);
  }
  EndCalls(p);
  return MVCI_MSG_CONSUMED;
}

int MvciEvt98_AddListener(MvciSvc *svc, MvciEvt98Fn fn, void *ctx) {
  if (!fn) return MVCIEVT_ERR_ARG;
  Evt98Listener *l = new (std::nothrow) Evt98Listener{fn, ctx};
  if (!l) return MVCIEVT_ERR_NO_MEMORY;
  int r = AddElem(svc, 0, l);
  if (r != MVCIEVT_OK) delete l;
  return r;
}

void MvciEvt98_RemoveListener(MvciSvc *svc, MvciEvt98Fn fn, void *ctx) {
  RemoveElems(svc, 0, [fn, ctx](void *e) {
    auto *l = static_cast<Evt98Listener *>(e);
    return l->fn == fn && l->ctx == ctx;
  });
}
