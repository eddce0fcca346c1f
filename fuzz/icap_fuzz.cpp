// The ICAP stream parser on an ICAP-KM4410T stack, fed in pieces of random sizes, with and
// without an established session (data packets then reach the KM4410T layer). The packet
// decoder and the probe also read the raw input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "transport/stack/icap.h"
#include "transport/stack/km4410t.h"
#include "transport/stack/stkbldr.h"
#include "transport/stack/stkreg.h"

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

// Payloads of the data packets in the stream, read straight from the packet table: a head
// 0x80, T of 8 or more, version 1, class 1 in the type byte, the XOR of the bytes before it.
std::vector<std::vector<uint8_t>> DataPayloads(const std::vector<uint8_t> &s) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i + 8 <= s.size(); i++) {
    if (s[i] != 0x80) continue;
    size_t t = static_cast<size_t>(s[i + 1] << 8 | s[i + 2]);
    if (t < 8 || i + t > s.size() || s[i + 3] != 1 || (s[i + 6] >> 6) != 1) continue;
    uint8_t x = 0;
    for (size_t k = i; k < i + t - 1; k++) x ^= s[k];
    if (x != s[i + t - 1]) continue;
    out.emplace_back(s.begin() + static_cast<long>(i + 7), s.begin() + static_cast<long>(i + t - 1));
  }
  return out;
}

// Stands between the framing and the KM4410T layer: records what the framing hands up.
std::vector<std::vector<uint8_t>> g_up;
ProtoLayer *g_km;
int Capture(ProtoLayer *, const uint8_t *b, int n) {
  g_up.emplace_back(b, b + n);
  return Km4410t_Recv(g_km, b, n);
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

  // A packet the decoder accepts lies within the bytes it was given and checks out.
  for (int off = 0; off < 2 && static_cast<size_t>(off) < size; off++) {
    IcapPack pk;
    int avail = static_cast<int>(size) - off;
    if (IcapPack_Decode(data, off, avail, &pk) != ICAP_DECODE_OK) continue;
    const uint8_t *p = data + off;
    int t = p[1] << 8 | p[2];
    if (p[0] != 0x80 || t < 8 || t > avail || pk.len != t - 8 || pk.payload != p + 7) __builtin_trap();
    uint8_t x = 0;
    for (int k = 0; k < t - 1; k++) x ^= p[k];
    if (x != p[t - 1]) __builtin_trap();
  }
  Icap_Probe(data, static_cast<int>(size));

  fuzz::NullPort port;
  StkReg *reg = StkReg_Create();
  StkEntry *entry = StkBldr_BuildIcapKm4410t(reg, port.dev, STACK_OWNER_SOCKET, nullptr);
  if (entry) {
    ProtoLayer *icap = entry->framing;
    ProtoLayer *km = entry->session;
    ProtoLayer capture{};
    capture.recv = Capture;
    g_km = km;
    g_up.clear();
    icap->upper = &capture;
    std::vector<uint8_t> stream;
    if (mode & 1) {
      // The VCI's result packet: session 3 established on this client.
      auto r = Packet(0x31, 0x06, {0x00});
      Icap_Parse(icap, r.data(), static_cast<int>(r.size()));
      stream = r;
    }
    if (mode & 2) Km4410t_AddListenNode(km, 0, nullptr, nullptr, nullptr);
    while (!in.Empty()) {
      size_t piece = static_cast<size_t>(in.Byte()) + 1;
      if (mode & 4) piece *= 64;
      std::vector<uint8_t> b = in.Take(piece);
      stream.insert(stream.end(), b.begin(), b.end());
      Icap_Parse(icap, b.data(), static_cast<int>(b.size()));
    }
    // Whatever went up was the payload of a whole data packet of the stream.
    if (!g_up.empty()) {
      auto valid = DataPayloads(stream);
      for (const auto &u : g_up) {
        bool found = false;
        for (const auto &v : valid) found = found || v == u;
        if (!found) __builtin_trap();
      }
    }
    icap->upper = km;
  }
  StkReg_Destroy(reg);
  return 0;
}
