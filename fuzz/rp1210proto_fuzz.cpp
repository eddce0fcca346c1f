// The RP1210 connect string ("J1939:Baud=250;..."): the input is the text a client passes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "rp1210/rp1210proto.h"

namespace {
volatile uint32_t g_sink;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);  // cut at a NUL, as C reads it
  RP1210ConnectOpts opts;
  memset(&opts, 0xA5, sizeof opts);
  RP1210_ParseProtocol(text.c_str(), &opts);
  size_t n = strnlen(opts.name, sizeof opts.name);
  if (n == sizeof opts.name) __builtin_trap();  // the name must always be terminated
  const RP1210Proto *p = RP1210Proto_Find(opts.name);
  g_sink = static_cast<uint32_t>(n) + opts.baud + opts.sampleLocation + opts.propSeg + opts.phaseSeg1 +
           opts.phaseSeg2 + opts.tseg1 + opts.tseg2 + opts.sjw + opts.idSize + (p ? p->protocolId : 0);
  return 0;
}
