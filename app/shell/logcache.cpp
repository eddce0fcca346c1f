#include "shell/logcache.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/apppaths.h"

namespace {

constexpr QDir::Filters kEntries =
    QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;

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

void emptyEntries(const QString &path) {
  const QFileInfoList entries = QDir(path).entryInfoList(kEntries);
  for (const QFileInfo &entry : entries) {
    const QString file = entry.filePath();
    if (entry.isDir() && !entry.isSymLink()) {
      emptyEntries(file);
      continue;
    }
    if (!entry.isSymLink() &&
        !QFile::setPermissions(file, QFile::permissions(file) | QFileDevice::WriteOwner))
      qDebug() << "Failed to set write permissions for file:" << file;
    if (QFile::remove(file))
      qDebug() << "Deleted file:" << file;
    else
      qDebug() << "Failed to remove file (skipped):" << file;
  }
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

bool emptyFolder(const QString &path) {
  const QFileInfo info(path);
  if (!info.exists() || !info.isDir()) {
    qDebug() << "Directory does not exist:" << path;
    return false;
  }
  emptyEntries(path);
  return true;
}

}  // namespace LogCache
