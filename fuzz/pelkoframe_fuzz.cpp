// The maker frame reader on a PELKO-SESS stack whose session has a listen node, fed in
// pieces of random sizes in each head mode. The probe reads the raw input too.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "transport/stack/pelkoframe.h"
#include "transport/stack/pelkosess.h"
#include "transport/stack/stkbldr.h"
#include "transport/stack/stkreg.h"

namespace {

std::vector<std::vector<uint8_t>> g_up;

void OnRecv(SessNode *, const uint8_t *data, int len) { g_up.emplace_back(data, data + len); }

// True when the stream holds a whole frame with this payload, read from the frame table:
// a head (55 AA or AA 55), the id, L below 8,184, L XOR 0xFFFF, the payload, the XOR.
bool HasFrame(const std::vector<uint8_t> &s, const std::vector<uint8_t> &payload) {
  const size_t l = payload.size();
  for (size_t i = 0; i + l + 9 <= s.size(); i++) {
    if (!((s[i] == 0x55 && s[i + 1] == 0xAA) || (s[i] == 0xAA && s[i + 1] == 0x55))) continue;
    size_t len = static_cast<size_t>(s[i + 4] << 8 | s[i + 5]);
    size_t cpl = static_cast<size_t>(s[i + 6] << 8 | s[i + 7]);
    if (len != l || (len ^ 0xFFFF) != cpl || len >= 8184) continue;
    if (!std::equal(payload.begin(), payload.end(), s.begin() + static_cast<long>(i + 8))) continue;
    uint8_t x = 0;
    for (size_t k = i; k < i + 8 + l; k++) x ^= s[k];
    if (x == s[i + 8 + l]) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::SilenceLog();
  MemPool_Create();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  PelkoFrame_Probe(data, static_cast<int>(size));
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  fuzz::NullPort port;
  StkReg *reg = StkReg_Create();
  StkEntry *entry = StkBldr_BuildPelkoSess(reg, port.dev, STACK_OWNER_SOCKET);
  if (entry) {
    ProtoLayer *frame = entry->framing;
    ProtoLayer *sess = entry->session;
    int headMode = mode % 3;
    PelkoFrame_SetOption(frame, PELKO_OPT_HEAD_MODE, &headMode);
    if (mode & 4) PelkoSess_AddListenNode(sess, OnRecv, nullptr, nullptr);
    g_up.clear();
    std::vector<uint8_t> stream;
    while (!in.Empty()) {
      size_t piece = static_cast<size_t>(in.Byte()) + 1;
      if (mode & 8) piece *= 64;
      std::vector<uint8_t> b = in.Take(piece);
      stream.insert(stream.end(), b.begin(), b.end());
      PelkoFrame_Parse(frame, b.data(), static_cast<int>(b.size()));
      // The responder answers with the id of the last frame read.
      if (mode & 16) PelkoFrame_Send(frame, b.data(), static_cast<int>(b.size() & 0xFF));
    }
    // Whatever went up was the payload of a whole frame of the stream.
    for (const auto &u : g_up)
      if (!HasFrame(stream, u)) __builtin_trap();
  }
  StkReg_Destroy(reg);
  return 0;
}
