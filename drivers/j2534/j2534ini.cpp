#include "j2534/j2534ini.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "j2534/j2534trace.h"
#include "platform/modfile.h"
#include "transport/conlog.h"
#include "transport/time.h"

namespace {

struct IniState {
  std::mutex lock;  // exports poll from any thread: one check and one load at a time
  std::string iniPath;
  bool logEnable = false;
  std::string bindIp;
  std::string bindIfac;
  uint64_t loadedMtime = 0;  // of the ini at its last load; 0 = not loaded
  uint64_t lastPollUs = 0;
  bool polled = false;
};

IniState &State() {
  static IniState *s = new IniState;  // never destroyed: exports may run during exit
  return *s;
}

std::atomic<J2534IniClockFn> g_clock{nullptr};

uint64_t MonoUs() {
  J2534IniClockFn fn = g_clock.load();
  return fn ? fn() : Time_MonoUs();
}

// Nanoseconds, so that two writes within one second still count as a change.
uint64_t FileMtime(const std::string &path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

void CopyField(char *dst, const char *src) {
  size_t n = strnlen(src, J2534INI_FIELD_SIZE - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

template <typename T>
bool Grow(T **items, uint32_t count, uint32_t *capacity) {
  if (count < *capacity) return true;
  uint32_t cap = *capacity ? *capacity * 2 : 1;
  T *p = static_cast<T *>(realloc(*items, sizeof(T) * cap));
  if (!p) return false;
  *items = p;
  *capacity = cap;
  return true;
}

J2534IniSection *AddSection(J2534IniFile *file, const char *name) {
  if (!Grow(&file->sections, file->count, &file->capacity)) return nullptr;
  J2534IniSection *s = &file->sections[file->count++];
  memset(s, 0, sizeof *s);
  CopyField(s->name, name);
  return s;
}

size_t CopyOut(const std::string &s, char *buf, size_t size) {
  if (!buf || size == 0) return 0;
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return n;
}

void LoadLocked(IniState &st) {
  char self[4096];
  if (ModFile_PathOf(reinterpret_cast<const void *>(&J2534Ini_Load), self, sizeof self) < 0) return;
  J2534Trace_Printf(nullptr, "gs_dll_path: %s\n", self);
  std::string folder = self;
  folder.resize(folder.find_last_of('/') + 1);  // npos + 1 == 0: no folder

  char ini[J2534INI_PATH_SIZE];
  if (ModFile_FindFirst(folder.empty() ? "." : folder.c_str(), ".ini", ini, sizeof ini) <= 0) return;
  st.iniPath = ini;

  uint64_t mtime = FileMtime(st.iniPath);
  J2534IniFile file = {};
  if (!J2534Ini_Parse(&file, ini)) return;
  st.loadedMtime = mtime;

  for (uint32_t i = 0; i < file.count; i++) {
    const J2534IniSection &sec = file.sections[i];
    LOGD("", "Section: %s\n", sec.name);
    for (uint32_t j = 0; j < sec.count; j++) LOGD("", "  %s = %s\n", sec.pairs[j].key, sec.pairs[j].value);
  }
  for (uint32_t i = 0; i < file.count; i++) {
    const J2534IniSection &sec = file.sections[i];
    for (uint32_t j = 0; j < sec.count; j++) {
      const J2534IniPair &p = sec.pairs[j];
      if (strcmp(p.key, "log_enable") == 0) {
        if (strcmp(p.value, "1") == 0) {
          st.logEnable = true;
          J2534Trace_Open(ini);
        } else {
          st.logEnable = false;
          J2534Trace_Close();
        }
      } else if (strcmp(p.key, "BINDIP") == 0) {
        st.bindIp = p.value;
      } else if (strcmp(p.key, "BINDIFAC") == 0) {
        st.bindIfac = p.value;
      }
    }
  }
  J2534Ini_Free(&file);
}

void ReloadLocked(IniState &st) {
  if (st.loadedMtime == 0) LoadLocked(st);
  uint64_t mtime = FileMtime(st.iniPath);
  if (mtime == st.loadedMtime) return;
  if (FILE *f = st.iniPath.empty() ? nullptr : fopen(st.iniPath.c_str(), "r")) {
    fclose(f);
    LoadLocked(st);
  }
  st.loadedMtime = mtime;
}

}  // namespace

char *J2534Ini_Trim(char *s) {
  if (!s) return s;
  while (isspace(static_cast<unsigned char>(*s))) s++;
  size_t n = strlen(s);
  while (n > 0 && isspace(static_cast<unsigned char>(s[n - 1]))) s[--n] = '\0';
  return s;
}

int J2534Ini_AddPair(J2534IniSection *section, const char *key, const char *value) {
  if (!section || !key || !value || strlen(key) >= J2534INI_FIELD_SIZE) return -1;
  if (!Grow(&section->pairs, section->count, &section->capacity)) return -1;
  J2534IniPair *p = &section->pairs[section->count++];
  CopyField(p->key, key);
  CopyField(p->value, value);
  return 0;
}

bool J2534Ini_Parse(J2534IniFile *result, const char *path) {
  if (!result || !path) return false;
  *result = J2534IniFile{};
  FILE *f = fopen(path, "r");
  if (!f) return false;

  char buf[J2534INI_LINE_SIZE];
  J2534IniSection *current = nullptr;
  while (fgets(buf, sizeof buf, f)) {
    size_t len = strlen(buf);
    if (len == sizeof buf - 1 && buf[len - 1] != '\n') {
      // An overlong line: its rest must not be read as a line of its own.
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
    char *line = J2534Ini_Trim(buf);
    if (*line == '\0' || *line == ';' || *line == '#') continue;
    if (*line == '[') {
      char name[J2534INI_FIELD_SIZE] = "";
      if (sscanf(line, "[%31[^]]", name) != 1) name[0] = '\0';
      J2534IniSection *s = AddSection(result, name);
      if (s) current = s;
      continue;
    }
    char *eq = strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    char *key = J2534Ini_Trim(line);
    char *value = J2534Ini_Trim(eq + 1);
    if (strlen(key) >= J2534INI_FIELD_SIZE) continue;
    // Section names carry no meaning: a pair before the first one still counts.
    if (!current) current = AddSection(result, "");
    if (!current) continue;
    J2534Ini_AddPair(current, key, value);
  }
  fclose(f);
  return true;
}

void J2534Ini_Free(J2534IniFile *result) {
  if (!result) return;
  for (uint32_t i = 0; i < result->count; i++) free(result->sections[i].pairs);
  free(result->sections);
  *result = J2534IniFile{};
}

int J2534Ini_Load(void) {
  IniState &st = State();
  std::lock_guard<std::mutex> g(st.lock);
  LoadLocked(st);
  return 0;
}

void J2534Ini_ReloadIfChanged(void) {
  IniState &st = State();
  std::lock_guard<std::mutex> g(st.lock);
  ReloadLocked(st);
}

void J2534Ini_Poll(void) {
  IniState &st = State();
  std::lock_guard<std::mutex> g(st.lock);
  uint64_t now = MonoUs();
  if (st.polled && now - st.lastPollUs < J2534INI_POLL_US) return;
  st.polled = true;
  st.lastPollUs = now;
  ReloadLocked(st);
}

size_t J2534Ini_GetBindIp(char *buf, size_t size) {
  IniState &st = State();
  std::lock_guard<std::mutex> g(st.lock);
  ReloadLocked(st);
  return CopyOut(st.bindIp, buf, size);
}

size_t J2534Ini_GetBindIfac(char *buf, size_t size) {
  IniState &st = State();
  std::lock_guard<std::mutex> g(st.lock);
  return CopyOut(st.bindIfac, buf, size);
}

bool J2534Ini_LogEnabled(void) {
  IniState &st = State();
  std::lock_guard<std::mutex> g(st.lock);
  return st.logEnable;
}

void J2534Ini_ReapplyTrace(void) {
  IniState &st = State();
  std::lock_guard<std::mutex> g(st.lock);
  if (st.logEnable && !st.iniPath.empty() && !J2534Trace_IsEnabled()) J2534Trace_Open(st.iniPath.c_str());
}

size_t J2534Ini_GetPath(char *buf, size_t size) {
  IniState &st = State();
  std::lock_guard<std::mutex> g(st.lock);
  return CopyOut(st.iniPath, buf, size);
}

void J2534Ini_SetClock(J2534IniClockFn fn) { g_clock.store(fn); }

void J2534Ini_Reset(void) {
  IniState &st = State();
  std::lock_guard<std::mutex> g(st.lock);
  st.iniPath.clear();
  st.logEnable = false;
  st.bindIp.clear();
  st.bindIfac.clear();
  st.loadedMtime = 0;
  st.lastPollUs = 0;
  st.polled = false;
}
