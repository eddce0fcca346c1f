// Module information records: parse, copy, and the text form of every entry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "transport/detect/modinfo.h"

namespace {
// Each run stores its summed text lengths here, so the reads below have a visible effect.
volatile size_t g_sink;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ModInfo *info = ModInfo_Parse(data, size);
  // A null parse ends the run. Otherwise the entries are read from the copy, or from the original
  // when the copy came back null.
  if (!info) return 0;
  ModInfo *copy = ModInfo_Copy(info);
  size_t total = 0;
  for (uint32_t i = 0; i <= info->count; i++) total += ModInfo_AddrText(copy ? copy : info, i).size();
  total += std::string(info->name).size();
  g_sink = total;
  ModInfo_Free(copy);
  ModInfo_Free(info);
  return 0;
}
