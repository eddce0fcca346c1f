// The maker frame reader on a PELKO-SESS stack whose session has a listen node, fed in
// pieces of random sizes in each head mode. The probe reads the raw input too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "transport/pelkoframe.h"
#include "transport/pelkosess.h"
#include "transport/stkbldr.h"
#include "transport/stkreg.h"

namespace {

volatile uint8_t g_sink;

void OnRecv(Km4410tNode *, const uint8_t *data, int len) {
  uint8_t x = 0;
  for (int i = 0; i < len; i++) x ^= data[i];
  g_sink = x;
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
    while (!in.Empty()) {
      size_t piece = static_cast<size_t>(in.Byte()) + 1;
      if (mode & 8) piece *= 64;
      std::vector<uint8_t> b = in.Take(piece);
      PelkoFrame_Parse(frame, b.data(), static_cast<int>(b.size()));
      // The responder answers with the id of the last frame read.
      if (mode & 16) PelkoFrame_Send(frame, b.data(), static_cast<int>(b.size() & 0xFF));
    }
  }
  StkReg_Destroy(reg);
  return 0;
}
