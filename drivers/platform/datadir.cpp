/*
 * Maps Windows-style paths under the fixed prefix C:/ProgramData/pelko onto a Linux data root,
 * which is taken from an environment variable or a default. Both exported calls read the root
 * afresh through Root on every call, so a change to the variable takes effect on the next call.
 * DataDir_Map first collapses separator runs, then matches the prefix without regard to case and
 * appends what follows it.
 */
#include "platform/datadir.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kWinRoot[] = "c:/programdata/pelko";

bool IsSep(char c) { return c == '/' || c == '\\'; }

std::string Root() {
  const char *env = getenv(DATADIR_ENV);
  // An empty variable counts as unset; trailing slashes are then trimmed, but a lone "/" is kept.
  std::string root = (env && *env) ? env : DATADIR_DEFAULT_ROOT;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

int CopyOut(const std::string &s, char *out, size_t size) {
  // A path of 10 characters needs a size of at least 11 for its terminator.
  if (!out || s.size() + 1 > size) return -1;
  memcpy(out, s.c_str(), s.size() + 1);
  return static_cast<int>(s.size());
}

}  // namespace

int DataDir_Root(char *out, size_t size) { return CopyOut(Root(), out, size); }

int DataDir_Map(const char *winPath, char *out, size_t size) {
  if (!winPath) return -1;
  // One '/' for every run of separators, as Windows reads "C:\\ProgramData\\pelko".
  std::string norm;
  for (const char *p = winPath; *p; p++) {
    if (IsSep(*p)) {
      if (norm.empty() || norm.back() != '/') norm += '/';
    } else {
      norm += *p;
    }
  }
  size_t n = sizeof kWinRoot - 1;
  if (norm.size() < n) return -1;
  for (size_t i = 0; i < n; i++) {
    if (tolower(static_cast<unsigned char>(norm[i])) != kWinRoot[i]) return -1;
  }
  // rest keeps its leading '/'; trailing ones are trimmed below, so "C:\\ProgramData\\pelko\\"
  // maps to the root alone.
  std::string rest = norm.substr(n);
  if (!rest.empty() && rest[0] != '/') return -1;  // "C:/ProgramData/pelkofoo" is not under the root
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return CopyOut(Root() + rest, out, size);
}
