/*
 * Finds the file of the loaded object that holds an address, and the first file in a folder with a
 * given extension. The path lookup goes through a table held in an atomic pointer, stored with
 * release and loaded with acquire, so a table installed by one thread is seen whole by another. A
 * null install restores dladdr with realpath. FindFirst collects the matching regular files, sorts
 * them without regard to case and returns the first.
 */
#include "platform/modfile.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const ModFileOps kSystemOps = {ModFile_PathOfReal};
std::atomic<const ModFileOps *> g_ops{&kSystemOps};

int CopyOut(const std::string &s, char *out, size_t size) {
  if (!out || s.size() + 1 > size) return -1;
  memcpy(out, s.c_str(), s.size() + 1);
  return static_cast<int>(s.size());
}

// Windows lists names folded to upper case; ties (names that differ only in case,
// possible here but not there) fall back to the bytes so the order stays total.
bool NameLess(const std::string &a, const std::string &b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    int ca = toupper(static_cast<unsigned char>(a[i]));
    int cb = toupper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  // Names equal when folded sort shorter first; only names of equal length that differ in case
  // fall back to bytes, so "AB.INI" comes before "ab.ini".
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

bool EndsWithNoCase(const std::string &name, const char *ext) {
  size_t n = strlen(ext);
  // The name must be longer than ext, so a file called just ".ini" does not match.
  return name.size() > n && strcasecmp(name.c_str() + name.size() - n, ext) == 0;
}

}  // namespace

int ModFile_PathOfReal(const void *addr, char *out, size_t size) {
  Dl_info info;
  if (!addr || dladdr(addr, &info) == 0 || !info.dli_fname || !*info.dli_fname) return -1;
  char resolved[PATH_MAX];
  if (!realpath(info.dli_fname, resolved)) return -1;
  return CopyOut(resolved, out, size);
}

const ModFileOps *ModFile_Ops() { return g_ops.load(std::memory_order_acquire); }

void ModFile_SetOps(const ModFileOps *ops) { g_ops.store(ops ? ops : &kSystemOps, std::memory_order_release); }

int ModFile_PathOf(const void *addr, char *out, size_t size) { return ModFile_Ops()->pathOf(addr, out, size); }

int ModFile_FindFirst(const char *dir, const char *ext, char *out, size_t size) {
  if (!dir || !ext) return -1;
  std::string folder = dir;
  if (folder.empty()) folder = ".";
  DIR *d = opendir(folder.c_str());
  if (!d) return -1;
  if (folder.back() != '/') folder += '/';

  std::vector<std::string> names;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (!EndsWithNoCase(name, ext)) continue;
    struct stat st;
    // stat follows links, so a link to a regular file counts.
    if (stat((folder + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(name);
  }
  closedir(d);
  if (names.empty()) return 0;
  std::sort(names.begin(), names.end(), NameLess);
  return CopyOut(folder + names.front(), out, size);
}
