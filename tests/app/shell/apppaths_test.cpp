// Where the program's files go on Linux.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>

#include "apptest.h"
#include "platform/apppaths.h"

// Each derived path is checked against the test's data root or application folder; the lower-case,
// backslash Windows path maps like the upper-case one, while a path outside that data folder
// passes through unchanged.
TEST(AppPaths, DataRootAndApplicationFolder) {
  const QString root = apptest::dataRoot(), app = apptest::appDir();
  // The application folder's resolved parent holds the language, report log, logzip, firmware and
  // frame log folders.
  const QString parent = QDir(app + "/..").absolutePath();
  struct Case {
    QString got, want;
  };
  const Case cases[] = {
      {AppPaths::dataRoot(), root},
      {AppPaths::installedDriver(), root + "/Apps/Pelko J2534.so"},
      {AppPaths::driverIni(), root + "/Apps/Pelko J2534.ini"},
      {AppPaths::logsDir(), root + "/logs"},
      {AppPaths::dllCacheDir(), root + "/dllCache"},
      {AppPaths::mapWindowsPath("C:/ProgramData/PELKO/Apps/Pelko J2534.dll"), root + "/Apps/Pelko J2534.dll"},
      {AppPaths::mapWindowsPath("c:\\programdata\\pelko\\logs"), root + "/logs"},
      {AppPaths::mapWindowsPath("D:/exe"), "D:/exe"},
      {AppPaths::appDir(), app},
      {AppPaths::deployIni(), app + "/deploy.ini"},
      {AppPaths::appLogDir(), app + "/log"},
      {AppPaths::dllDir(), app + "/dll"},
      {AppPaths::languageIni(), parent + "/language/language.ini"},
      {AppPaths::reportLogDir(), parent + "/log"},
      {AppPaths::logzipDir(), parent + "/logzip"},
      {AppPaths::firmwareDir("mvci_r6"), parent + "/mvci_r6"},
      {AppPaths::frameLogDir(), parent + "/tool-log"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want);

  // The working directory plays no part.
  QString cwd = QDir::currentPath();
  // With the working directory moved elsewhere, deployIni still resolves from the application
  // folder; the old directory is then restored for later tests.
  QDir::setCurrent(apptest::tempDir());
  EXPECT_EQ(AppPaths::deployIni(), app + "/deploy.ini");
  QDir::setCurrent(cwd);
}

TEST(AppPaths, FoldersGetTheirModes) {
  struct Case {
    QString path;
    int mode;
  };
  const Case cases[] = {
      {AppPaths::logsDir(), AppPaths::kLogsMode},
      {AppPaths::appsDir(), AppPaths::kSharedMode},
      {AppPaths::frameLogDir(), AppPaths::kPrivateMode},
  };
  // Under umask 022, an exact match of the mode bits shows the umask does not narrow the modes
  // makeDir gives.
  mode_t old = umask(022);
  for (const Case &c : cases) {
    ASSERT_TRUE(AppPaths::makeDir(c.path, c.mode));
    struct stat st {};
    ASSERT_EQ(stat(c.path.toLocal8Bit().constData(), &st), 0);
    // The 07777 mask drops st_mode's file type bits, keeping permission, setuid, setgid and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode)) << c.path.toStdString();
  }
  umask(old);
  // makeDir reports false when the folder cannot be created.
  EXPECT_FALSE(AppPaths::makeDir("/proc/no/such/folder", AppPaths::kPrivateMode));
}
