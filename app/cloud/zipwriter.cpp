#include "cloud/zipwriter.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>
#include <zlib.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace ZipWriter {

bool zipFiles(const QStringList &files, const QString &zipPath) {
  QFile out(zipPath);
  // NewOnly: the name must not exist, and a link at it is never followed.
  if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    qDebug() << "无法创建ZIP文件：" << static_cast<int>(out.error()) << zipPath;
    return false;
  }
  out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  QuaZip zip(&out);
  if (!zip.open(QuaZip::mdCreate)) {
    qDebug() << "无法创建ZIP文件：" << zip.getZipError();
    out.close();
    QFile::remove(zipPath);
    return false;
  }
  bool ok = true;
  for (const QString &path : files) {
    QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || !info.isFile()) {
      qDebug() << "文件不存在：" << path;
      continue;
    }
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly)) {
      qDebug() << "无法读取源文件：" << path;
      continue;
    }
    QuaZipFile entry(&zip);
    QuaZipNewInfo newInfo(info.fileName(), path);
    if (!entry.open(QIODevice::WriteOnly, newInfo, nullptr, 0, Z_DEFLATED, Z_DEFAULT_COMPRESSION, false, -MAX_WBITS,
                    8, Z_DEFAULT_STRATEGY)) {
      qDebug() << "打开ZIP文件失败：" << entry.getZipError();
      continue;
    }
    char buf[64 * 1024];
    for (;;) {
      qint64 n = source.read(buf, sizeof buf);
      if (n < 0) {
        qDebug() << "无法读取源文件：" << path;
        ok = false;
        break;
      }
      if (n == 0) break;
      if (entry.write(buf, n) != n) {
        ok = false;
        break;
      }
    }
    entry.close();
    if (entry.getZipError() != UNZ_OK) {
      qDebug() << "写入ZIP文件失败：" << entry.getZipError();
      ok = false;
    }
  }
  zip.close();
  if (zip.getZipError() != UNZ_OK) {
    qDebug() << "关闭ZIP文件失败：" << zip.getZipError();
    ok = false;
  }
  out.close();
  return ok;
}

}  // namespace ZipWriter
