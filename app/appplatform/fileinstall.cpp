/*
 * Copies the source into a temporary file beside the target, then flushes, syncs, sets mode 0644
 * and renames it over the target. Each step runs only if every earlier one succeeded, and the
 * first failure's message is the one reported.
 */
#include "appplatform/fileinstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

QString lastError() { return QString::fromLocal8Bit(strerror(errno)); }

}  // namespace

bool FileInstall::replaceWithCopy(const QString &sourcePath, const QString &target, QString *error) {
  QFile source(sourcePath);
  // The temporary file is in the target's own folder, so the final rename stays within one
  // filesystem, where std::rename can replace the target in one step.
  QTemporaryFile temp(target + QStringLiteral(".XXXXXX"));
  QString why;
  if (!source.open(QIODevice::ReadOnly)) {
    why = source.errorString();
  } else if (!temp.open()) {
    why = temp.errorString();
  } else {
    QByteArray chunk;
    // An empty read ends the loop both at end of file and on a read error, so the check after the
    // loop tells the two apart.
    while (why.isEmpty() && !(chunk = source.read(64 * 1024)).isEmpty())
      if (temp.write(chunk) != chunk.size()) why = temp.errorString();
    if (why.isEmpty() && source.error() != QFileDevice::NoError) why = source.errorString();
    if (why.isEmpty() && !temp.flush()) why = temp.errorString();
    // The data reaches the disk before the rename, so the name never points at a file whose bytes
    // were lost.
    if (why.isEmpty() && ::fsync(temp.handle()) != 0) why = lastError();
    if (why.isEmpty() && ::chmod(QFile::encodeName(temp.fileName()).constData(), 0644) != 0) why = lastError();
    if (why.isEmpty() &&
        std::rename(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(target).constData()) != 0)
      why = QStringLiteral("cannot rename over %1: %2").arg(target, lastError());
  }
  if (!why.isEmpty()) {
    if (error) *error = why;
    return false;  // the temporary file goes with `temp`
  }
  temp.setAutoRemove(false);  // it is the target now
  return true;
}
