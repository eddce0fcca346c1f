/*
 * Finds the files that any readable process holds open under a folder. It reads each
 * /proc/<pid>/fd link and keeps the targets that start with the folder's canonical path plus '/'.
 * The trailing '/' keeps "/data/logs2" out of a search for "/data/logs" and leaves the folder
 * itself out. A missing folder or an unreadable /proc gives an empty set.
 */
#include "platform/openfiles.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cctype>
#include <cstring>
#include <string>

namespace {

bool allDigits(const char *s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

}  // namespace

namespace OpenFiles {

QSet<QString> under(const QString &folder) {
  QSet<QString> held;
  const QString canonical = QFileInfo(folder).canonicalFilePath();
  if (canonical.isEmpty()) return held;
  // The kernel reports resolved paths in these links, so the folder is made canonical too;
  // otherwise a folder reached through a symlink would never match.
  const std::string prefix = QFile::encodeName(canonical).toStdString() + "/";
  DIR *proc = ::opendir("/proc");
  if (!proc) return held;
  while (dirent *p = ::readdir(proc)) {
    if (!allDigits(p->d_name)) continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR *fds = ::opendir(fdDir.c_str());
    if (!fds) continue;  // gone, or not ours to look at
    while (dirent *f = ::readdir(fds)) {
      if (!allDigits(f->d_name)) continue;
      char target[PATH_MAX];
      const std::string link = fdDir + "/" + f->d_name;
      // One byte is kept free for the terminating NUL, which readlink does not write.
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::strncmp(target, prefix.c_str(), prefix.size()) == 0) held.insert(QFile::decodeName(target));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return held;
}

}  // namespace OpenFiles
