/*
 * Names the folder of the local pipe sockets, read from $PELKO_PIPE_DIR or /run/pelko on every
 * call, and lists the sockets in it.
 */
#include "platform/pipenames.h"

#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

std::string PipeNames_Dir() {
  const char *env = getenv("PELKO_PIPE_DIR");
  return (env && *env) ? std::string(env) : std::string("/run/pelko");
}

std::string PipeNames_PathFor(const std::string &name) { return PipeNames_Dir() + "/" + name; }

int PipeNames_List(std::vector<std::string> *names) {
  const std::string dir = PipeNames_Dir();
  DIR *d = opendir(dir.c_str());
  if (!d) return -1;
  while (struct dirent *e = readdir(d)) {
    // Hidden entries, "." and ".." among them, are skipped; stat follows links.
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) names->emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names->begin(), names->end());
  return 0;
}
