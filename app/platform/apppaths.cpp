/*
 * Derives the program's folder and file paths from two roots. The data root comes from
 * DataDir_Root or DATADIR_DEFAULT_ROOT, and the program folder comes from PELKO_APP_DIR or the
 * executable's location. Paths built on appParentDir() sit one level above the program folder.
 * Each call recomputes its path, so a changed environment variable takes effect on the next call,
 * and makeDir() is the only function that creates anything.
 */
#include "platform/apppaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "platform/datadir.h"

namespace {

QString clean(const QString &p) { return QDir::cleanPath(p); }

// The program's folder without an application object too (tests, early start-up).
QString exeDir() {
  // Without an application object, the link target of /proc/self/exe gives the executable; where
  // that link is absent, the current directory is used.
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
  QFileInfo exe(QStringLiteral("/proc/self/exe"));
  return exe.exists() ? QFileInfo(exe.symLinkTarget()).absolutePath() : QDir::currentPath();
}

}  // namespace

QString AppPaths::dataRoot() {
  char buf[4096];
  int n = DataDir_Root(buf, sizeof buf);
  // A negative count from DataDir_Root selects the built-in default root. Either way the path is
  // cleaned of doubled slashes and dot parts.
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
  // A negative result from DataDir_Map leaves the path unchanged.
  return n >= 0 ? QString::fromLocal8Bit(buf, n) : path;
}

QString AppPaths::appDir() {
  QString env = qEnvironmentVariable("PELKO_APP_DIR");
  return clean(QDir(env.isEmpty() ? exeDir() : env).absolutePath());
}

QString AppPaths::appParentDir() {
  QDir d(appDir());
  // cdUp() fails at the filesystem root, and the program folder itself is then returned.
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

bool AppPaths::makeDir(const QString &path, int mode) {
  // mkpath also succeeds when the folder already exists, so the mode is applied again then. Only
  // the last folder gets the mode; intermediate folders keep what the umask gives them.
  if (!QDir().mkpath(path)) return false;
  // The umask must not narrow the mode (logs is world-writable with the sticky bit).
  ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
  return true;
}
