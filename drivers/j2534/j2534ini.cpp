#include "j2534/j2534ini.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "j2534/j2534trace.h"
#include "platform/modfile.h"
#include "platform/regfile.h"
#include "transport/base/conlog.h"
#include "transport/base/time.h"

namespace {

// Every export polls first, so no file is ever looked at, read or opened under lock: a slow
// file system holds up the one thread that checks the file, and the others go on with the
// settings in force.
struct IniState {
  std::mutex lock;  // guards the fields below, never held across a file operation
  std::string iniPath;
  bool logEnable = false;
  std::string bindIp;
  std::string bindIfac;
  uint64_t loadedMtime = 0;  // of the ini at its last load; 0 = not loaded
  uint64_t lastPollUs = 0;
  bool polled = false;
  bool busy = false;  // a thread checks or reads the file: the others do not wait for it...
  std::condition_variable idle;  // ...unless nothing was loaded yet (see Claim)
  // Orders the trace switches of loads and of reapplies; it is held while the trace opens
  // (a file operation), so no poll or getter takes it.
  std::mutex switchLock;
};

const uint64_t kFirstLoadWaitUs = 2000000;

// The keys the driver reads; the rest of a file is neither kept nor shown.
const char *const kDriverKeys[] = {"log_enable", "BINDIP", "BINDIFAC", nullptr};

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
uint64_t MtimeOf(const struct stat &st) {
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

uint64_t FileMtime(const std::string &path, bool *regular = nullptr) {
  struct stat st;
  if (regular) *regular = false;
  if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
  if (regular) *regular = S_ISREG(st.st_mode);
  return MtimeOf(st);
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

// The reading half of a load, run by the one busy thread outside the lock: the driver's
// folder, its first ini, the keys the driver reads. Then the settings change under the lock,
// and the trace follows its flag.
void Load(IniState &st) {
  char self[4096];
  if (ModFile_PathOf(reinterpret_cast<const void *>(&J2534Ini_Load), self, sizeof self) < 0) return;
  J2534Trace_Printf(nullptr, "gs_dll_path: %s\n", self);
  std::string folder = self;
  folder.resize(folder.find_last_of('/') + 1);  // npos + 1 == 0: no folder

  char ini[J2534INI_PATH_SIZE];
  if (ModFile_FindFirst(folder.empty() ? "." : folder.c_str(), ".ini", ini, sizeof ini) <= 0) return;

  J2534IniFile file = {};
  struct stat info;
  int rc = J2534Ini_ParseKeys(&file, ini, kDriverKeys, &info);
  if (rc != 0) {
    // Refused: the settings stay, and the same file is not tried again until it changes.
    std::lock_guard<std::mutex> g(st.lock);
    st.iniPath = ini;
    if (rc != REGFILE_MISSING) st.loadedMtime = FileMtime(ini);
    return;
  }

  for (uint32_t i = 0; i < file.count; i++) {
    const J2534IniSection &sec = file.sections[i];
    LOGD("", "Section: %s\n", sec.name);
    for (uint32_t j = 0; j < sec.count; j++) LOGD("", "  %s = %s\n", sec.pairs[j].key, sec.pairs[j].value);
  }
  bool logSeen = false;
  {
    std::lock_guard<std::mutex> g(st.lock);
    st.iniPath = ini;
    st.loadedMtime = MtimeOf(info);
    // Later pairs win over earlier ones.
    for (uint32_t i = 0; i < file.count; i++) {
      const J2534IniSection &sec = file.sections[i];
      for (uint32_t j = 0; j < sec.count; j++) {
        const J2534IniPair &p = sec.pairs[j];
        if (strcmp(p.key, "log_enable") == 0) {
          logSeen = true;
          st.logEnable = strcmp(p.value, "1") == 0;
        } else if (strcmp(p.key, "BINDIP") == 0) {
          st.bindIp = p.value;
        } else if (strcmp(p.key, "BINDIFAC") == 0) {
          st.bindIfac = p.value;
        }
      }
    }
  }
  J2534Ini_Free(&file);
  if (!logSeen) return;
  std::lock_guard<std::mutex> sw(st.switchLock);
  bool on;
  std::string path;
  {
    std::lock_guard<std::mutex> g(st.lock);
    on = st.logEnable;
    path = st.iniPath;
  }
  if (on) {
    J2534Trace_Open(path.c_str());
  } else {
    J2534Trace_Close();
  }
}

// Claims the file for this thread; false when another thread has it. Before the first load
// the caller waits for the other thread a little, so that no call goes on with settings
// the file does not give; a load is a local read of at most J2534INI_MAX_SIZE, so the
// deadline only matters for a file system that hangs.
bool Claim(IniState &st) {
  std::unique_lock<std::mutex> g(st.lock);
  if (!st.busy) {
    st.busy = true;
    return true;
  }
  if (st.loadedMtime == 0) {
    st.idle.wait_for(g, std::chrono::microseconds(kFirstLoadWaitUs), [&st] { return !st.busy; });
  }
  return false;
}

void Release(IniState &st) {
  std::lock_guard<std::mutex> g(st.lock);
  st.busy = false;
  st.idle.notify_all();
}

void Reload(IniState &st) {
  if (!Claim(st)) return;
  std::string path;
  uint64_t loaded;
  {
    std::lock_guard<std::mutex> g(st.lock);
    loaded = st.loadedMtime;
  }
  if (loaded == 0) Load(st);
  {
    std::lock_guard<std::mutex> g(st.lock);
    path = st.iniPath;
    loaded = st.loadedMtime;
  }
  bool regular = false;
  uint64_t mtime = FileMtime(path, &regular);
  if (mtime != loaded) {
    if (regular) {
      Load(st);
    } else if (mtime != 0) {
      LOGE("", "ini %s is " J2534INI_NOT_REGULAR_TEXT ", ignored\n", path.c_str());
    }
    std::lock_guard<std::mutex> g(st.lock);
    if (st.loadedMtime == loaded) st.loadedMtime = mtime;
  }
  Release(st);
}

size_t CopyOut(const std::string &s, char *buf, size_t size) {
  if (!buf || size == 0) return 0;
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return n;
}

bool Wanted(const char *key, const char *const *keys) {
  if (!keys) return true;
  for (; *keys; keys++)
    if (strcmp(key, *keys) == 0) return true;
  return false;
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
  if (!section || !key || !value || strlen(key) >= J2534INI_FIELD_SIZE) return J2534INI_ERR_NOT_ADDED;
  if (!Grow(&section->pairs, section->count, &section->capacity)) return J2534INI_ERR_NOT_ADDED;
  J2534IniPair *p = &section->pairs[section->count++];
  CopyField(p->key, key);
  CopyField(p->value, value);
  return J2534INI_ADDED;
}

namespace {

// The next line of text from *pos on, trimmed, in buf (J2534INI_LINE_SIZE bytes). A line
// counts with its first 127 bytes; the rest of an overlong line is dropped, never read as a
// line of its own.
char *NextLine(const char *text, size_t len, size_t *pos, char *buf) {
  const char *start = text + *pos;
  const char *nl = static_cast<const char *>(memchr(start, '\n', len - *pos));
  size_t lineLen = nl ? static_cast<size_t>(nl - start) : len - *pos;
  *pos += lineLen + (nl ? 1 : 0);
  size_t n = lineLen < J2534INI_LINE_SIZE - 1 ? lineLen : J2534INI_LINE_SIZE - 1;
  memcpy(buf, start, n);
  buf[n] = '\0';
  return J2534Ini_Trim(buf);
}

// One parse in progress: the section the next pair goes to.
struct IniParse {
  J2534IniFile *result;
  const char *const *keys;
  char sectionName[J2534INI_FIELD_SIZE];
  J2534IniSection *current;  // null: the section is not kept (yet)
};

void ParseLine(IniParse &p, char *line) {
  if (*line == '\0' || *line == ';' || *line == '#') return;
  if (*line == '[') {
    if (sscanf(line, "[%31[^]]", p.sectionName) != 1) p.sectionName[0] = '\0';
    // Kept when it holds a pair that is kept; every section when all pairs are.
    p.current = p.keys ? nullptr : AddSection(p.result, p.sectionName);
    return;
  }
  char *eq = strchr(line, '=');
  if (!eq) return;
  *eq = '\0';
  char *key = J2534Ini_Trim(line);
  char *value = J2534Ini_Trim(eq + 1);
  if (strlen(key) >= J2534INI_FIELD_SIZE || !Wanted(key, p.keys)) return;
  // Section names carry no meaning: a pair before the first one still counts.
  if (!p.current) p.current = AddSection(p.result, p.sectionName);
  if (!p.current) return;
  J2534Ini_AddPair(p.current, key, value);
}

}  // namespace

void J2534Ini_ParseText(J2534IniFile *result, const char *text, size_t len, const char *const *keys) {
  if (!result) return;
  *result = J2534IniFile{};
  if (!text) return;

  char buf[J2534INI_LINE_SIZE];
  IniParse p{result, keys, "", nullptr};
  size_t pos = 0;
  while (pos < len) ParseLine(p, NextLine(text, len, &pos, buf));
}

int J2534Ini_ParseKeys(J2534IniFile *result, const char *path, const char *const *keys, struct stat *info) {
  if (!result) return REGFILE_MISSING;
  *result = J2534IniFile{};
  std::string text;
  int rc = RegFile_Read(path, J2534INI_MAX_SIZE, &text, info);
  if (rc == REGFILE_NOT_REGULAR) {
    LOGE("", "ini %s is " J2534INI_NOT_REGULAR_TEXT ", ignored\n", path);
  } else if (rc == REGFILE_TOO_BIG) {
    LOGE("", "ini %s is " J2534INI_TOO_LARGE_TEXT " %u bytes, ignored\n", path, J2534INI_MAX_SIZE);
  }
  if (rc != REGFILE_OK) return rc;
  J2534Ini_ParseText(result, text.data(), text.size(), keys);
  return REGFILE_OK;
}

bool J2534Ini_Parse(J2534IniFile *result, const char *path) {
  return J2534Ini_ParseKeys(result, path, nullptr, nullptr) == 0;
}

void J2534Ini_Free(J2534IniFile *result) {
  if (!result) return;
  for (uint32_t i = 0; i < result->count; i++) free(result->sections[i].pairs);
  free(result->sections);
  *result = J2534IniFile{};
}

int J2534Ini_Load(void) {
  IniState &st = State();
  if (Claim(st)) {
    Load(st);
    Release(st);
  }
  return 0;
}

void J2534Ini_ReloadIfChanged(void) { Reload(State()); }

void J2534Ini_Poll(void) {
  IniState &st = State();
  {
    std::lock_guard<std::mutex> g(st.lock);
    uint64_t now = MonoUs();
    if (st.polled && now - st.lastPollUs < J2534INI_POLL_US) return;
    st.polled = true;
    st.lastPollUs = now;
  }
  Reload(st);
}

size_t J2534Ini_GetBindIp(char *buf, size_t size) {
  IniState &st = State();
  Reload(st);
  std::lock_guard<std::mutex> g(st.lock);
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
  std::lock_guard<std::mutex> sw(st.switchLock);
  std::string path;
  {
    std::lock_guard<std::mutex> g(st.lock);
    if (!st.logEnable) return;
    path = st.iniPath;
  }
  if (!path.empty() && !J2534Trace_IsEnabled()) J2534Trace_Open(path.c_str());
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
