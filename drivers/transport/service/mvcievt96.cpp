/*
 * Decodes sid-96 event messages and hands them to the two listener lists of the shared
 * event-service record. OnMsg checks the cmd and the minimum length of each event kind. For kind 0
 * it parses the bytes after the first two into a heap record, calls each kind-0 listener on a
 * snapshot, then frees the record. For kind 1 it decodes an identifier and four big-endian words
 * on the stack. Listeners are bare function pointers stored as void *, so the lists need no
 * element destructor and removal matches by pointer.
 */
#include "transport/service/mvcievt96.h"

#include <cstring>
#include <new>
#include <vector>

#include "transport/base/conlog.h"

namespace {

const char *const kTag = "MVCI";

// The entry list's destructor: each node owns one MvciEvt96Entry allocated in ParseRecord, so
// List_Destroy frees the entries along with the list.
void FreeEvt96Entry(ListNode *node) { delete static_cast<MvciEvt96Entry *>(node->elem); }

// Most significant byte first, each byte widened before shifting; bytes 00 00 01 02 give 258.
uint32_t Be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

// List 0 holds kind-0 listeners and list 1 kind-1 listeners; no destructor, since the elements are
// function pointers and not heap objects.
MvciSvc *MvciEvt96_Create(Mvci *mvci, Drv211 *drv) { return MvciEvt_NewSvc(mvci, drv, MvciEvt96_OnMsg, 2, nullptr); }

void MvciEvt96_Destroy(MvciSvc *svc) { MvciEvt_FreeSvc(svc); }

MvciEvt96Rec *MvciEvt96_ParseRecord(const uint8_t *b, uint32_t len) {
  // A 23-byte head, then whole 18-byte entries: len 59 gives two entries (23 + 36), len 50 is
  // refused (27 is no multiple of 18), and len 23 gives a record with an empty list.
  if (!b || len < 23 || (len - 23) % 18 != 0) return nullptr;
  MvciEvt96Rec *rec = new (std::nothrow) MvciEvt96Rec;
  if (!rec) return nullptr;
  rec->be32At2 = Be32(b + 2);
  memcpy(rec->bytesAt6, b + 6, 16);
  rec->byteAt22 = b[22];
  rec->entries = List_Create(FreeEvt96Entry);
  // entries is null here, so the record is deleted directly instead of through FreeRecord.
  if (!rec->entries) {
    delete rec;
    return nullptr;
  }
  // Because of the length check, off + 18 never exceeds len, so each entry read stays inside b.
  for (uint32_t off = 23; off < len; off += 18) {
    const uint8_t *e = b + off;
    MvciEvt96Entry *x = new (std::nothrow) MvciEvt96Entry;
    if (!x) {
      // FreeRecord also frees the entries appended so far.
      MvciEvt96_FreeRecord(rec);
      return nullptr;
    }
    x->be32At2 = Be32(e + 2);
    // Unlike the other fields, kept in host byte order.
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
  MvciEvtLists *p = MvciEvt_ListsOf(svc);
  if (!p || !msg || msg->fid != MVCI_CMD_EVENT) return MVCI_MSG_DECLINED;
  const uint8_t *d = msg->data;
  uint32_t len = msg->length;
  // Kind 0 needs its code byte d[1] before the record; kind 1 needs 1 + 2 + 16 = 19 bytes. Other
  // kinds pass with a single byte and are consumed below without any call.
  if (len < 1 || !d || (d[0] == 0 && len < 2) || (d[0] == 1 && len < 19)) {
    LOGW(kTag, "event[sid:%d] of %u bytes is too short, dropped.\r\n", msg->sid, len);
    return MVCI_MSG_CONSUMED;
  }
  if (d[0] == 0) {
    // The record starts after the kind and code bytes, hence len - 2; a record ParseRecord refuses
    // drops the event silently but still consumes it.
    MvciEvt96Rec *rec = MvciEvt96_ParseRecord(d + 2, len - 2);
    if (!rec) return MVCI_MSG_CONSUMED;
    // Snapshot starts a round only when it returns elements, so EndCalls is paired with it inside
    // the non-empty branch alone.
    std::vector<void *> fns = MvciEvt_Snapshot(p, 0);
    if (!fns.empty()) {
      MvciEvtCalling calling(p);
      for (void *f : fns) reinterpret_cast<MvciEvt96Fn0>(f)(svc->mvci, d[1], rec);
      MvciEvt_EndCalls(p);
    }
    // Freed after every listener has returned, so a listener must not keep rec.
    MvciEvt96_FreeRecord(rec);
  } else if (d[0] == 1) {
    uint16_t id = static_cast<uint16_t>(d[1] << 8 | d[2]);
    // Bytes 3 to 18, covered by the 19-byte minimum; the array lives on this stack only for the
    // calls.
    uint32_t words[4] = {Be32(d + 3), Be32(d + 7), Be32(d + 11), Be32(d + 15)};
    std::vector<void *> fns = MvciEvt_Snapshot(p, 1);
    if (!fns.empty()) {
      MvciEvtCalling calling(p);
      for (void *f : fns) reinterpret_cast<MvciEvt96Fn1>(f)(id, words);
      MvciEvt_EndCalls(p);
    }
  }
  return MVCI_MSG_CONSUMED;
}

int MvciEvt96_AddListener0(MvciSvc *svc, MvciEvt96Fn0 fn) { return MvciEvt_Add(svc, 0, reinterpret_cast<void *>(fn)); }
int MvciEvt96_AddListener1(MvciSvc *svc, MvciEvt96Fn1 fn) { return MvciEvt_Add(svc, 1, reinterpret_cast<void *>(fn)); }

void MvciEvt96_RemoveListener0(MvciSvc *svc, MvciEvt96Fn0 fn) {
  // MvciEvt_Remove drops every matching element, so a function added twice is called twice per
  // event and one removal drops both.
  MvciEvt_Remove(svc, 0, [fn](void *e) { return e == reinterpret_cast<void *>(fn); });
}

void MvciEvt96_RemoveListener1(MvciSvc *svc, MvciEvt96Fn1 fn) {
  MvciEvt_Remove(svc, 1, [fn](void *e) { return e == reinterpret_cast<void *>(fn); });
}
