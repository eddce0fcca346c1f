// Segment reassembly of the message driver: units of any shape from the link, some
// stretched to full segment size so that the reassembly buffer can be filled, with
// requests pending for two (sid, fid) pairs so that replies and flow-control units are
// matched too. Every delivered message is read to its last byte.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_link.h"
#include "transport/service/drv211.h"
#include "transport/service/reqwait.h"

namespace {

volatile uint8_t g_sink;

void ReadAll(const Drv211Msg *msg) {
  uint8_t x = msg->sid ^ msg->fid;
  for (uint32_t i = 0; i < msg->length; i++) x ^= msg->data[i];
  g_sink = x;
}

void OnMsg(Drv211 *, Drv211Msg *msg) { ReadAll(msg); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::SilenceLog();
  MemPool_Create();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::Link link;
  link.answer = false;
  Drv211 *drv = Drv211_OpenLink(link.link(), OnMsg, nullptr, nullptr);
  if (!drv) return 0;
  ReqWait *reqs[2] = {};
  for (ReqWait *&r : reqs) {
    uint8_t sid = in.Byte(), fid = in.Byte();
    r = ReqWait_Create(drv, sid, fid, nullptr, 0);
  }
  std::vector<uint8_t> unit;
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    unit = in.Take(in.U16() & 0x0FFF);
    if (op & 0x80) {
      // Stretch the unit to the length its head declares (at most one full segment).
      size_t head = unit.size() >= 3 && (unit[2] & 1) ? 9 : 5;
      if (unit.size() >= 5) unit.resize(head + static_cast<size_t>(unit[3] << 8 | unit[4]), 0x5A);
    }
    int times = (op & 0x40) ? (op & 0x1F) + 1 : 1;
    for (int i = 0; i < times; i++) Drv211_LinkRecv(link.link()->handle, unit.data(), unit.size());
  }
  for (ReqWait *r : reqs) {
    if (!r) continue;
    // The reply, when one came, is there already: the receive ran on this thread.
    Drv211Msg *m = ReqWait_TakeResponse(r);
    if (m) ReadAll(m);
    ReqWait_Release(r, 1);
    Drv211_FreeMsg(m);
  }
  Drv211_Close(drv);
  return 0;
}
