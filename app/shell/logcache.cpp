/*
 * Measures and empties the log folders by walking each one recursively with the same entry filter,
 * which includes hidden and system entries. Sizes are summed in bytes and converted to MiB. For
 * emptying, OpenFiles is asked once per folder for the files held open under it, and that set is
 * passed down the walk so held files are kept and counted.
 */
#include "shell/logcache.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/apppaths.h"
#include "platform/openfiles.h"

namespace {

constexpr QDir::Filters kEntries =
    QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;

// A missing folder yields no entries, so its size is 0.
qint64 folderBytes(const QString &path) {
  qint64 total = 0;
  const QFileInfoList entries = QDir(path).entryInfoList(kEntries);
  for (const QFileInfo &entry : entries) {
    if (entry.isSymLink()) continue;  // the link itself is a few bytes; its target is elsewhere
    if (entry.isDir())
      total += folderBytes(entry.filePath());
    else
      total += entry.size();
  }
  return total;
}

// Returns the number of files left behind.
int emptyEntries(const QString &path, const QSet<QString> &held) {
  int left = 0;
  const QFileInfoList entries = QDir(path).entryInfoList(kEntries);
  for (const QFileInfo &entry : entries) {
    const QString file = entry.filePath();
    // Only real folders are entered; a link to a folder falls through and is removed as a link.
    if (entry.isDir() && !entry.isSymLink()) {
      left += emptyEntries(file, held);
      continue;
    }
    // Held files are matched by canonical path. A link is never treated as held, because removing
    // the link leaves its target and the target's writer untouched.
    if (!entry.isSymLink() && held.contains(entry.canonicalFilePath())) {
      qDebug() << "File in use, skipped:" << file;
      ++left;
      continue;
    }
    // A failure to add write permission is only logged, and the removal is still tried.
    if (!entry.isSymLink() &&
        !QFile::setPermissions(file, QFile::permissions(file) | QFileDevice::WriteOwner))
      qDebug() << "Failed to set write permissions for file:" << file;
    if (QFile::remove(file)) {
      qDebug() << "Deleted file:" << file;
    } else {
      qDebug() << "Failed to remove file (skipped):" << file;
      ++left;
    }
  }
  return left;
}

}  // namespace

namespace LogCache {

QStringList folders() { return {AppPaths::logsDir(), AppPaths::reportLogDir()}; }

double folderSizeMiB(const QString &path) {
  return static_cast<double>(folderBytes(path)) / (1024.0 * 1024.0);
}

double totalMiB() {
  double total = 0;
  for (const QString &folder : folders()) total += folderSizeMiB(folder);
  return total;
}

bool emptyFolder(const QString &path, int *notRemoved) {
  const QFileInfo info(path);
  if (!info.exists() || !info.isDir()) {
    qDebug() << "Directory does not exist:" << path;
    return false;
  }
  const int left = emptyEntries(path, OpenFiles::under(path));
  if (notRemoved) *notRemoved = left;
  return true;
}

bool emptyAll() {
  const QStringList both = folders();
  int first = 0, second = 0;
  // The second folder is emptied only when the first exists. A missing first folder leaves both
  // counts at 0, so the result is then true.
  if (emptyFolder(both.at(0), &first)) emptyFolder(both.at(1), &second);
  if (first + second == 0) return true;
  qDebug() << "Some log files could not be removed";
  return false;
}

}  // namespace LogCache
