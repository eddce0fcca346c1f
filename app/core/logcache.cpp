#include "core/logcache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/pooljobs.h"
#include "core/apppaths.h"
#include "platform/folderfd.h"
#include "appplatform/openfiles.h"

namespace {

// Each level holds a descriptor: a tree deeper than this is not walked further.
constexpr int kMaxDepth = 128;

std::function<void(const QString &)> g_hook;

void atEntry(const QString &path) {
  if (g_hook) g_hook(path);
}

QString child(const QString &path, const std::string &name) {
  return path + QLatin1Char('/') + QFile::decodeName(QByteArray::fromStdString(name));
}

// A sparse file counts the blocks it holds, not the length it claims.
qint64 fileBytes(const struct stat &st) {
  const qint64 blocks = static_cast<qint64>(st.st_blocks) * 512;
  return blocks < st.st_size ? blocks : static_cast<qint64>(st.st_size);
}

qint64 bytesAt(int dirFd, const QString &path, int depth) {
  qint64 total = 0;
  for (const std::string &name : AppPaths::namesIn(dirFd)) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    atEntry(child(path, name));
    if (S_ISREG(st.st_mode)) {
      total += fileBytes(st);
    } else if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
      const int sub = FolderFd_OpenAt(dirFd, name.c_str());
      if (sub < 0) continue;  // no longer a folder: skipped
      total += bytesAt(sub, child(path, name), depth + 1);
      ::close(sub);
    }
    // A link counts nothing: its target lies elsewhere.
  }
  return total;
}

// Returns the number of files left behind.
int emptyAt(int dirFd, const QString &path, const QSet<OpenFiles::FileId> &held, int depth) {
  int left = 0;
  for (const std::string &name : AppPaths::namesIn(dirFd)) {
    const QString file = child(path, name);
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    atEntry(file);
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxDepth) {
        qDebug() << "Folder too deep, skipped:" << file;
        continue;
      }
      const int sub = FolderFd_OpenAt(dirFd, name.c_str());
      if (sub < 0) {
        qDebug() << "Folder skipped:" << file;
        continue;
      }
      left += emptyAt(sub, file, held, depth + 1);
      ::close(sub);
      continue;
    }
    const bool link = S_ISLNK(st.st_mode);
    if (!link && held.contains(OpenFiles::FileId(static_cast<quint64>(st.st_dev), static_cast<quint64>(st.st_ino)))) {
      qDebug() << "File in use, skipped:" << file;
      ++left;
      continue;
    }
    // A link's own mode cannot be changed; the call refuses one put here meanwhile.
    if (!link && !(st.st_mode & S_IWUSR) &&
        ::fchmodat(dirFd, name.c_str(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0)
      qDebug() << "Failed to set write permissions for file:" << file;
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
      qDebug() << "Deleted file:" << file;
    } else {
      qDebug() << "Failed to remove file (skipped):" << file;
      ++left;
    }
  }
  return left;
}

// The folder's descriptor, or -1 when it is missing, no folder or a link.
int openFolder(const QString &path, QString *why) { return AppPaths::openDir(path, 0, false, why); }

}  // namespace

namespace LogCache {

QStringList folders() { return {AppPaths::logsDir(), AppPaths::reportLogDir()}; }

double folderSizeMiB(const QString &path) {
  const int fd = openFolder(path, nullptr);
  if (fd < 0) return 0;
  const qint64 bytes = bytesAt(fd, path, 0);
  ::close(fd);
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

double totalMiB() {
  double total = 0;
  for (const QString &folder : folders()) total += folderSizeMiB(folder);
  return total;
}

void measure(QObject *context, std::function<void(double)> done) {
  auto total = std::make_shared<double>(0);
  PoolJobs::startThen(context, [total] { *total = totalMiB(); }, [total, done] { done(*total); });
}

bool emptyFolder(const QString &path, int *notRemoved) {
  QString why;
  const int fd = openFolder(path, &why);
  if (fd < 0) {
    if (errno == ENOENT)
      qDebug() << "Directory does not exist:" << path;
    else
      qDebug() << "Folder refused:" << why;
    return false;
  }
  const int left = emptyAt(fd, path, OpenFiles::under(path), 0);
  ::close(fd);
  if (notRemoved) *notRemoved = left;
  return true;
}

bool emptyAll() {
  // The main window and the settings page may both clear: one after the other, so that neither
  // counts the other's removals as its own failures.
  static std::mutex one;
  std::lock_guard<std::mutex> lock(one);
  const QStringList both = folders();
  int first = 0, second = 0;
  if (emptyFolder(both.at(0), &first)) emptyFolder(both.at(1), &second);
  if (first + second == 0) return true;
  qDebug() << "Some log files could not be removed";
  return false;
}

void clear(QObject *context, std::function<void(bool)> done) {
  auto cleaned = std::make_shared<bool>(false);
  PoolJobs::startThen(context, [cleaned] { *cleaned = emptyAll(); }, [cleaned, done] { done(*cleaned); });
}

void setEntryHook(std::function<void(const QString &path)> hook) { g_hook = std::move(hook); }

}  // namespace LogCache
