#include "cloud/zipwriter.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <functional>

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include "core/apppaths.h"

namespace {

// openSource's result for a name that is no plain file of the folder.
constexpr int kMissing = -2;

std::function<void(const QString &)> g_hook;

QFileDevice::Permissions permissions(mode_t mode) {
  QFileDevice::Permissions p;
  if (mode & S_IRUSR) p |= QFileDevice::ReadOwner | QFileDevice::ReadUser;
  if (mode & S_IWUSR) p |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
  if (mode & S_IXUSR) p |= QFileDevice::ExeOwner | QFileDevice::ExeUser;
  if (mode & S_IRGRP) p |= QFileDevice::ReadGroup;
  if (mode & S_IWGRP) p |= QFileDevice::WriteGroup;
  if (mode & S_IXGRP) p |= QFileDevice::ExeGroup;
  if (mode & S_IROTH) p |= QFileDevice::ReadOther;
  if (mode & S_IWOTH) p |= QFileDevice::WriteOther;
  if (mode & S_IXOTH) p |= QFileDevice::ExeOther;
  return p;
}

// Opens the file once, by its name in a descriptor of its folder and without following a
// link, and checks what was opened: a regular file with no second name (a hard link to a
// file elsewhere is refused too). The caller reads it through the descriptor, so whatever
// the name leads to a moment later plays no part. kMissing, or -1 when it cannot be read.
int openSource(const QString &path, struct stat *st) {
  const QFileInfo info(path);
  if (path.isEmpty() || info.fileName().isEmpty()) return kMissing;
  const int dirFd = AppPaths::openDir(info.absolutePath(), 0, false);
  if (dirFd < 0) return kMissing;
  if (g_hook) g_hook(path);
  const QByteArray name = QFile::encodeName(info.fileName());
  const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const int err = errno;
  ::close(dirFd);
  if (fd < 0) return err == EACCES || err == EPERM ? -1 : kMissing;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_nlink != 1) {
    ::close(fd);
    return kMissing;
  }
  return fd;
}

}  // namespace

namespace ZipWriter {

void setOpenHook(std::function<void(const QString &path)> hook) { g_hook = std::move(hook); }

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
    struct stat st;
    const int fd = openSource(path, &st);
    if (fd == kMissing) {
      qDebug() << "文件不存在：" << path;
      continue;
    }
    if (fd < 0) {
      qDebug() << "无法读取源文件：" << path;
      continue;
    }
    QuaZipFile entry(&zip);
    QuaZipNewInfo newInfo(QFileInfo(path).fileName());
    newInfo.dateTime = QDateTime::fromSecsSinceEpoch(st.st_mtime);
    newInfo.setPermissions(permissions(st.st_mode));
    if (!entry.open(QIODevice::WriteOnly, newInfo, nullptr, 0, Z_DEFLATED, Z_DEFAULT_COMPRESSION, false, -MAX_WBITS,
                    8, Z_DEFAULT_STRATEGY)) {
      qDebug() << "打开ZIP文件失败：" << entry.getZipError();
      ::close(fd);
      continue;
    }
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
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
    ::close(fd);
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
