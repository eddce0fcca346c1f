#include "rp1210/rp1210ini.h"

#include <cstring>
#include <mutex>

#include "j2534/j2534ini.h"
#include "j2534/j2534trace.h"
#include "platform/datadir.h"

namespace {

std::mutex g_lock;
bool g_loaded = false;

// The one key this driver reads; the rest of the file is neither kept nor traced.
const char *const kKeys[] = {"log_enable", nullptr};

}  // namespace

void RP1210_LoadIni(void) {
  // The first caller reads the file, outside the lock: a connect on another thread goes on
  // at once instead of waiting for a file.
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_loaded) return;
    g_loaded = true;
  }

  char path[J2534INI_PATH_SIZE];
  if (DataDir_Map(RP1210INI_PATH, path, sizeof path) < 0) return;
  J2534IniFile ini;
  memset(&ini, 0, sizeof ini);
  if (J2534Ini_ParseKeys(&ini, path, kKeys, nullptr) != 0) return;

  bool log = false;
  for (uint32_t s = 0; s < ini.count; s++)
    for (uint32_t p = 0; p < ini.sections[s].count; p++)
      if (strcmp(ini.sections[s].pairs[p].key, "log_enable") == 0)
        log = strcmp(ini.sections[s].pairs[p].value, "1") == 0;
  if (log) {
    char dir[J2534INI_PATH_SIZE];
    if (DataDir_Map(RP1210INI_TRACE_DIR, dir, sizeof dir) >= 0) J2534Trace_OpenDir(dir);
  }
  // Traced once the trace is open, so the file says which settings it ran with.
  for (uint32_t s = 0; s < ini.count; s++) {
    const J2534IniSection &sec = ini.sections[s];
    J2534Trace_Printf("", "Section: %s\n", sec.name);
    for (uint32_t p = 0; p < sec.count; p++) J2534Trace_Printf("", "  %s = %s\n", sec.pairs[p].key, sec.pairs[p].value);
  }
  J2534Ini_Free(&ini);
}

void RP1210Ini_Reset(void) {
  std::lock_guard<std::mutex> g(g_lock);
  g_loaded = false;
}
