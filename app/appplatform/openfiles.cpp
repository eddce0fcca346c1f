/*
 * Walks every numeric /proc/<pid>/fd folder it may open and reads each descriptor's link target.
 * For targets under the folder, it records the device and inode of the open file the link leads
 * to. Processes it cannot inspect are skipped silently, so the result covers only what this user
 * can see.
 */
#include "appplatform/openfiles.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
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

QSet<FileId> under(const QString &folder) {
  QSet<FileId> held;
  // The canonical path matches the resolved paths the kernel reports in descriptor links. It is
  // empty when the folder does not exist, giving an empty set.
  const QString canonical = QFileInfo(folder).canonicalFilePath();
  if (canonical.isEmpty()) return held;
  // The trailing slash keeps "/a/log" from matching "/a/logs/x", and it excludes the folder
  // itself.
  const std::string prefix = QFile::encodeName(canonical).toStdString() + "/";
  DIR *proc = ::opendir("/proc");
  if (!proc) return held;
  while (dirent *p = ::readdir(proc)) {
    // Only numeric entries of /proc are processes.
    if (!allDigits(p->d_name)) continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR *fds = ::opendir(fdDir.c_str());
    if (!fds) continue;  // gone, or not ours to look at
    while (dirent *f = ::readdir(fds)) {
      if (!allDigits(f->d_name)) continue;
      char target[PATH_MAX];
      const std::string link = fdDir + "/" + f->d_name;
      // readlink writes no terminator, so one byte is kept free for it. A target of PATH_MAX - 1
      // bytes or more is cut short.
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::strncmp(target, prefix.c_str(), prefix.size()) != 0) continue;
      // The open file itself, not whatever its name leads to now.
      struct stat st;
      if (::stat(link.c_str(), &st) == 0)
        held.insert(FileId(static_cast<quint64>(st.st_dev), static_cast<quint64>(st.st_ino)));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return held;
}

}  // namespace OpenFiles
