// KM4410T messages (the payloads of ICAP data packets) on an established stack with two
// listen nodes, one of them with callbacks, and a pair node of our own waiting for its
// connect reply. Each message is a length byte and that many bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "transport/stack/icap.h"
#include "transport/stack/km4410t.h"
#include "transport/base/poolbuf.h"
#include "transport/stack/stkbldr.h"
#include "transport/stack/stkreg.h"

namespace {

ProtoLayer *g_km;

// Callbacks that answer the way a message socket might: send on data, close on request.
void OnRecv(SessNode *node, const uint8_t *data, int len) {
  if (len > 0 && data[0] == 0xC5) Km4410t_CloseNode(node, 5);
}
void OnClose(SessNode *node, int reason) { Km4410t_CloseNode(node, reason); }
void OnConnect(SessNode *, int) {}

std::vector<uint8_t> ResultPacket() {
  // ICAP control 6 (result 0) for session 3, from the packet table.
  std::vector<uint8_t> p{0x80, 0x00, 0x09, 0x01, 0x00, 0x31, 0x06, 0x00};
  uint8_t x = 0;
  for (uint8_t b : p) x ^= b;
  p.push_back(x);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::SilenceLog();
  MemPool_Create();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::NullPort port;
  StkReg *reg = StkReg_Create();
  StkEntry *entry = StkBldr_BuildIcapKm4410t(reg, port.dev, STACK_OWNER_SOCKET, nullptr);
  if (entry) {
    ProtoLayer *icap = entry->framing;
    g_km = entry->session;
    auto r = ResultPacket();
    Icap_Parse(icap, r.data(), static_cast<int>(r.size()));
    SessNode *plain = Km4410t_AddListenNode(g_km, 0, nullptr, nullptr, nullptr);
    SessNode *served = Km4410t_AddListenNode(g_km, 17, OnRecv, OnClose, OnConnect);
    if (plain) Km4410t_AddPairNode(plain, g_km, nullptr, 17);
    if (served) {
      SessNode *pair = Km4410t_AddPairNode(served, g_km, nullptr, 17);
      if (pair) Km4410t_Connect(pair, 17);
    }
    while (!in.Empty()) {
      std::vector<uint8_t> m = in.Take(in.Byte());
      Km4410t_Recv(g_km, m.data(), static_cast<int>(m.size()));
    }
  }
  StkReg_Destroy(reg);
  return 0;
}
