// The ICAP stream parser on an ICAP-KM4410T stack, fed in pieces of random sizes, with and
// without an established session (data packets then reach the KM4410T layer). The packet
// decoder and the probe also read the raw input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "transport/icap.h"
#include "transport/km4410t.h"
#include "transport/stkbldr.h"
#include "transport/stkreg.h"

namespace {

// An ICAP packet from the field table: 80, T, 01, byte 4, byte 5, type, payload, XOR.
std::vector<uint8_t> Packet(uint8_t b5, uint8_t type, const std::vector<uint8_t> &payload) {
  size_t t = payload.size() + 8;
  std::vector<uint8_t> p{0x80, static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 1, 0, b5, type};
  p.insert(p.end(), payload.begin(), payload.end());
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
  const uint8_t mode = in.Byte();

  IcapPack pk;
  IcapPack_Decode(data, 0, static_cast<int>(size), &pk);
  if (size > 1) IcapPack_Decode(data, 1, static_cast<int>(size - 1), &pk);
  Icap_Probe(data, static_cast<int>(size));

  fuzz::NullPort port;
  StkReg *reg = StkReg_Create();
  StkEntry *entry = StkBldr_BuildIcapKm4410t(reg, port.dev, STACK_OWNER_SOCKET, nullptr);
  if (entry) {
    ProtoLayer *icap = entry->framing;
    ProtoLayer *km = entry->session;
    if (mode & 1) {
      // The VCI's result packet: session 3 established on this client.
      auto r = Packet(0x31, 0x06, {0x00});
      Icap_Parse(icap, r.data(), static_cast<int>(r.size()));
    }
    if (mode & 2) Km4410t_AddListenNode(km, 0, nullptr, nullptr, nullptr);
    while (!in.Empty()) {
      size_t piece = static_cast<size_t>(in.Byte()) + 1;
      if (mode & 4) piece *= 64;
      std::vector<uint8_t> b = in.Take(piece);
      Icap_Parse(icap, b.data(), static_cast<int>(b.size()));
    }
  }
  StkReg_Destroy(reg);
  return 0;
}
