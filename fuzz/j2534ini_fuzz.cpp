// The drivers' ini file: the input is the whole file, read through a memory file by path
// as the driver reads its ini. Every section, key and value is read back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_common.h"
#include "j2534/j2534ini.h"

namespace {
volatile size_t g_sink;
int g_fd = -1;
char g_path[64];
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::SilenceLog();
  g_fd = memfd_create("fuzz.ini", 0);
  snprintf(g_path, sizeof g_path, "/proc/self/fd/%d", g_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_fd < 0 || ftruncate(g_fd, 0) != 0) return 0;
  if (pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  J2534IniFile file{};
  if (!J2534Ini_Parse(&file, g_path)) return 0;
  size_t total = 0;
  for (uint32_t i = 0; i < file.count; i++) {
    const J2534IniSection &s = file.sections[i];
    total += strnlen(s.name, sizeof s.name);
    for (uint32_t j = 0; j < s.count; j++)
      total += strlen(s.pairs[j].key) + strlen(s.pairs[j].value);
  }
  g_sink = total;
  J2534Ini_Free(&file);
  return 0;
}
