/*
 * Builds each path from one of two bases: the data root, from DataDir_Root or else
 * DATADIR_DEFAULT_ROOT, and the application folder, from $PELKO_APP_DIR or else the executable's
 * folder, with the report, firmware and language paths hung off that folder's parent. Folder
 * access goes through openDir, which hands the walk to FolderFd_Open and turns its stop status
 * into a reason and errno; makeDir wraps it. Removal works on descriptors: each level is opened
 * relative to the one above, listed with namesIn and emptied by name inside that descriptor.
 */
#include "core/apppaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include "platform/datadir.h"
#include "platform/folderfd.h"
#include "core/log.h"

namespace {

QString clean(const QString &p) { return QDir::cleanPath(p); }

// Each level of a removal holds a descriptor: a tree deeper than this is not removed.
constexpr int kMaxRemoveDepth = 128;

// True only when every entry went and the folder itself was removed. A symlink is never S_ISDIR
// under AT_SYMLINK_NOFOLLOW, so it is unlinked as the link.
bool removeAt(int dirFd, const char *name, int depth) {
  const int fd = FolderFd_OpenAt(dirFd, name);
  if (fd < 0) return false;
  bool whole = true;
  for (const std::string &entry : AppPaths::namesIn(fd)) {
    struct stat st;
    if (::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    // The recursive call comes before "&& whole", so later subfolders are still tried after a
    // failure; past depth 128 a subfolder is not entered and is counted as left.
    if (S_ISDIR(st.st_mode))
      whole = depth < kMaxRemoveDepth && removeAt(fd, entry.c_str(), depth + 1) && whole;
    else if (::unlinkat(fd, entry.c_str(), 0) != 0)
      whole = false;
  }
  ::close(fd);
  // The rmdir is tried even when something stayed; it then fails on the non-empty folder.
  return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 && whole;
}

// The program's folder without an application object too (tests, early start-up).
QString exeDir() {
  // Without an application object the target of /proc/self/exe is used, and the working directory
  // only when that link is absent.
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
  QFileInfo exe(QStringLiteral("/proc/self/exe"));
  return exe.exists() ? QFileInfo(exe.symLinkTarget()).absolutePath() : QDir::currentPath();
}

}  // namespace

QString AppPaths::dataRoot() {
  char buf[4096];
  // A negative result from DataDir_Root means no root was given, so the built-in default is used.
  int n = DataDir_Root(buf, sizeof buf);
  return clean(n >= 0 ? QString::fromLocal8Bit(buf, n) : QStringLiteral(DATADIR_DEFAULT_ROOT));
}

QString AppPaths::appsDir() { return dataRoot() + QStringLiteral("/Apps"); }
QString AppPaths::installedDriver() { return appsDir() + QStringLiteral("/Pelko J2534.so"); }
QString AppPaths::driverIni() { return appsDir() + QStringLiteral("/Pelko J2534.ini"); }
QString AppPaths::logsDir() { return dataRoot() + QStringLiteral("/logs"); }
QString AppPaths::dllCacheDir() { return dataRoot() + QStringLiteral("/dllCache"); }
QString AppPaths::updateDir() { return dataRoot() + QStringLiteral("/update"); }
QString AppPaths::wifiDir() { return dataRoot() + QStringLiteral("/wifi"); }
QString AppPaths::wifiProfile() { return wifiDir() + QStringLiteral("/temp_wifi_profile.xml"); }

QString AppPaths::mapWindowsPath(const QString &path) {
  QByteArray in = path.toLocal8Bit();
  char buf[4096];
  int n = DataDir_Map(in.constData(), buf, sizeof buf);
  // When DataDir_Map does not match, the text comes back as given.
  return n >= 0 ? QString::fromLocal8Bit(buf, n) : path;
}

QString AppPaths::appDir() {
  QString env = qEnvironmentVariable("PELKO_APP_DIR");
  // Cleaned so that comparisons with appParentDir, as in logSaveDir, see one spelling.
  return clean(QDir(env.isEmpty() ? exeDir() : env).absolutePath());
}

QString AppPaths::appParentDir() {
  QDir d(appDir());
  // cdUp fails only at the top, so "/opt/x/bin" gives "/opt/x" and "/" gives "/".
  return d.cdUp() ? clean(d.absolutePath()) : appDir();
}

QString AppPaths::deployIni() { return appDir() + QStringLiteral("/deploy.ini"); }
QString AppPaths::appLogDir() { return appDir() + QStringLiteral("/log"); }
QString AppPaths::dllDir() { return appDir() + QStringLiteral("/dll"); }
QString AppPaths::languageIni() { return appParentDir() + QStringLiteral("/language/language.ini"); }
QString AppPaths::reportLogDir() { return appParentDir() + QStringLiteral("/log"); }
QString AppPaths::logzipDir() { return appParentDir() + QStringLiteral("/logzip"); }
QString AppPaths::firmwareDir(const QString &name) { return appParentDir() + QLatin1Char('/') + name; }
QString AppPaths::frameLogDir() { return appParentDir() + QStringLiteral("/tool-log"); }

int AppPaths::openDir(const QString &path, int mode, bool make, QString *why) {
  const QByteArray bytes = QFile::encodeName(QDir::cleanPath(path));
  const FolderFdOptions options{FOLDERFD_FOLLOW_TRUSTED, make, kSharedMode, static_cast<mode_t>(mode), make};
  FolderFdStop stop;
  const int fd = FolderFd_Open(bytes.constData(), &options, &stop);
  if (fd >= 0) return fd;
  // prefixLength covers the part of the path where the walk stopped, so the reason names the
  // failing folder, not the whole path.
  const QString at = QFile::decodeName(bytes.left(static_cast<int>(stop.prefixLength)));
  int err = stop.err;
  QString reason;
  switch (stop.status) {
    case FOLDERFD_LINK:
      reason = QStringLiteral("%1 is a link, not a folder").arg(at);
      // A link is reported as ELOOP whatever stop.err held; the one-argument makeDir tests for
      // exactly that.
      err = ELOOP;
      break;
    case FOLDERFD_NOT_FOLDER:
      reason = QStringLiteral("%1 is not a folder").arg(at);
      break;
    case FOLDERFD_MKDIR:
      reason = QStringLiteral("cannot make %1: %2").arg(at, QString::fromLocal8Bit(::strerror(err)));
      break;
    default:
      reason = QStringLiteral("cannot open %1: %2").arg(at, QString::fromLocal8Bit(::strerror(err)));
      break;
  }
  if (why) *why = reason;
  // Set last, because building the reason strings may itself change errno.
  errno = err;
  return -1;
}

bool AppPaths::makeDir(const QString &path, int mode, QString *why) {
  const int fd = openDir(path, mode, true, why);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool AppPaths::makeDir(const QString &path, int mode) {
  QString why;
  if (makeDir(path, mode, &why)) return true;
  // errno is read before qWarning can change it; only link refusals reach the file log.
  const bool link = errno == ELOOP;
  qWarning() << "Folder refused:" << why;
  if (link) Log::instance().writeLog(QStringLiteral("Folder refused: %1").arg(why));
  return false;
}

std::vector<std::string> AppPaths::namesIn(int dirFd) {
  std::vector<std::string> out;
  // A separate descriptor of "." is handed to fdopendir, so closedir leaves dirFd open.
  const int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return out;
  DIR *dir = ::fdopendir(own);
  if (!dir) {
    ::close(own);
    return out;
  }
  while (const dirent *e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return out;
}

bool AppPaths::removeDirAt(int dirFd, const char *name) { return removeAt(dirFd, name, 0); }

bool AppPaths::removeDir(const QString &path) {
  const QFileInfo info(QDir::cleanPath(path));
  const int parent = openDir(info.absolutePath(), 0, false);
  if (parent < 0) return false;
  // The last name is removed relative to the parent's descriptor, not through the full path again.
  const bool removed = removeDirAt(parent, QFile::encodeName(info.fileName()).constData());
  ::close(parent);
  return removed;
}
