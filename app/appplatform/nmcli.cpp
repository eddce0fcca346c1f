/*
 * Locates NetworkManager's client and runs it through ChildProcess_Run with a copy of this
 * process's environment whose locale is forced. Nmcli_Path decides which binary runs, and
 * Nmcli_Run adds it as argv[0] ahead of the caller's arguments.
 */
#include "appplatform/nmcli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern char **environ;

namespace {

std::vector<std::string> clientEnvironment() {
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e) {
    const std::string v = *e;
    // Both variables are dropped from the copy, so the LC_ALL appended below is the only locale
    // setting of either kind the client sees.
    if (v.rfind("LC_ALL=", 0) == 0 || v.rfind("LANGUAGE=", 0) == 0) continue;
    env.push_back(v);
  }
  env.push_back("LC_ALL=C.UTF-8");
  return env;
}

}  // namespace

std::string Nmcli_Path() {
  auto runnable = [](const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  // When the variable is set and non-empty it alone decides: a value that cannot be run gives an
  // empty result, with no fallback to the fixed paths.
  if (const char *e = getenv("PELKO_NMCLI"); e && *e) return runnable(e) ? std::string(e) : std::string();
  for (const char *p : {"/usr/bin/nmcli", "/bin/nmcli"})
    if (runnable(p)) return p;
  return {};
}

ChildProcessResult Nmcli_Run(const std::string &path, const std::vector<std::string> &args, int timeoutMs) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> env = clientEnvironment();
  return ChildProcess_Run(argv, &env, timeoutMs, SIZE_MAX);
}
