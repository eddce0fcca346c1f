// UDP discovery: datagrams from a handful of peers go through the packet check and the
// per-peer cache; every complete reply is read as module information, as the detector
// does with it. Each datagram is a peer byte, a length byte and that many bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "transport/detect/modinfo.h"
#include "transport/detect/udpdet.h"

namespace {

volatile uint8_t g_sink;

void OnReply(UdpDet *, uint32_t, uint16_t, const uint8_t *payload, size_t n, void *) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; i++) x ^= payload[i];
  ModInfo *info = ModInfo_Parse(payload, n);
  if (info) {
    x ^= static_cast<uint8_t>(ModInfo_AddrText(info, 0).size());
    ModInfo_Free(info);
  }
  g_sink = x;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *payload = nullptr;
  size_t n = 0;
  if (UdpDet_ParsePacket(data, size, &payload, &n) == UDPPKT_OK) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; i++) x ^= payload[i];
    g_sink = x;
  }
  fuzz::Input in(data, size);
  UdpDetRecv recv;
  recv.replyCb = OnReply;
  recv.replyCtx = nullptr;
  while (!in.Empty()) {
    const uint8_t peer = in.Byte();
    std::vector<uint8_t> d = in.Take(in.Byte());
    // Peers differ by address or by port only; the top bits pick one of many ports, so
    // that the cache fills up.
    UdpDet_OnRecv(nullptr, &recv, 0x0100007F + (peer & 3), static_cast<uint16_t>(59861 + (peer >> 2)), d.data(),
                  d.size());
  }
  UdpDet_ClearCache(&recv);
  return 0;
}
