// Unsolicited VCI messages through the message driver and the service layer: event
// messages of sids 96 and 98 to their listeners, channel messages (sid 93) to a bound
// channel, and the rest to the device's callback. The sid-96 record parser also reads the
// raw input. Each message is a sid choice, a cmd, a 16-bit length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_link.h"
#include "transport/service/drv211.h"
#include "transport/base/list.h"
#include "transport/service/mvci.h"
#include "transport/service/mvcichan.h"
#include "transport/service/mvcievt96.h"
#include "transport/service/mvcievt98.h"

namespace {

volatile uint32_t g_sink;

uint32_t Sum(const uint8_t *d, size_t n) {
  uint32_t x = 0;
  for (size_t i = 0; i < n; i++) x = x * 31 + d[i];
  return x;
}

uint32_t ReadRecord(const MvciEvt96Rec *rec) {
  uint32_t x = rec->be32At2 + rec->byteAt22 + Sum(rec->bytesAt6, sizeof rec->bytesAt6);
  for (ListNode *n = rec->entries ? rec->entries->head : nullptr; n; n = n->next) {
    auto *e = static_cast<MvciEvt96Entry *>(n->elem);
    x += e->be32At2 + e->rawAt6 + e->be16At10 + e->byteAt12 + e->byteAt13 + e->be32At14;
  }
  return x;
}

void OnKind0(void *, uint8_t code, const MvciEvt96Rec *rec) { g_sink = code + (rec ? ReadRecord(rec) : 0); }
void OnKind1(uint16_t id, const uint32_t w[4]) { g_sink = id + w[0] + w[1] + w[2] + w[3]; }
void On98(void *, int code, PoolBuf *buf, void *) { g_sink = code + (buf ? Sum(buf->data, buf->length) : 0); }
void OnChannel(void *, Drv211Msg *m, void *) { g_sink = Sum(m->data, m->length); }
void OnDevice(Drv211 *, Drv211Msg *m) { g_sink = Sum(m->data, m->length); }

const uint8_t kSids[8] = {96, 96, 98, 98, 93, 87, 90, 0};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::SilenceLog();
  MemPool_Create();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  MvciEvt96Rec *rec = MvciEvt96_ParseRecord(data, static_cast<uint32_t>(size));
  if (rec) {
    g_sink = ReadRecord(rec);
    MvciEvt96_FreeRecord(rec);
  }

  fuzz::Input in(data, size);
  fuzz::Link link;
  Drv211 *drv = Drv211_OpenLink(link.link(), OnDevice, nullptr, nullptr);
  if (!drv) return 0;
  Mvci *mvci = Mvci_Create(1, drv);
  if (mvci) {
    if (mvci->evt96) {
      MvciEvt96_AddListener0(mvci->evt96, OnKind0);
      MvciEvt96_AddListener1(mvci->evt96, OnKind1);
    }
    if (mvci->evt98) MvciEvt98_AddListener(mvci->evt98, On98, nullptr);
    if (mvci->chan) MvciChan_Claim(mvci->chan, 2, OnChannel, nullptr);
    while (!in.Empty()) {
      const uint8_t pick = in.Byte();
      const uint8_t sid = kSids[pick & 7] ? kSids[pick & 7] : pick;
      const uint8_t cmd = (pick & 8) ? in.Byte() : 255;
      link.InjectUnit(sid, cmd, in.Take(in.U16() & 0x7FF));
    }
    Mvci_Destroy(mvci);
  }
  Drv211_Close(drv);
  return 0;
}
