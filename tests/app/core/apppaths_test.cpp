// Where the program's files go on Linux.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "apptest.h"
#include "core/apppaths.h"

TEST(AppPaths, DataRootAndApplicationFolder) {
  const QString root = apptest::dataRoot(), app = apptest::appDir();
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
  mode_t old = umask(022);
  for (const Case &c : cases) {
    ASSERT_TRUE(AppPaths::makeDir(c.path, c.mode));
    struct stat st {};
    ASSERT_EQ(stat(c.path.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode)) << c.path.toStdString();
  }
  umask(old);
  EXPECT_FALSE(AppPaths::makeDir("/proc/no/such/folder", AppPaths::kPrivateMode));
}

// A folder the program makes or fixes is never reached through a link: a link in its place,
// or on the way inside a folder others can write to, is refused with a file-log line and its
// target keeps its mode. A link on the way in a folder only this user writes is followed
// (an administrator may place the data root elsewhere).
TEST(AppPaths, FoldersAreNeverMadeOrFixedThroughALink) {
  const QString base = apptest::tempDir() + "/links";
  QDir(base).removeRecursively();
  const QString target = base + "/root-only";
  const QString shared = base + "/shared";
  ASSERT_TRUE(QDir().mkpath(target));
  ASSERT_TRUE(QDir().mkpath(shared));
  ASSERT_EQ(chmod(QFile::encodeName(target).constData(), 0700), 0);
  ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 01777), 0);
  ASSERT_TRUE(QFile::link(target, shared + "/logs"));
  ASSERT_TRUE(QFile::link(target, base + "/mine"));
  ASSERT_TRUE(QFile(base + "/plain").open(QIODevice::WriteOnly));
  struct Case {
    const char *what;
    QString path;
    bool made;
    const char *fileLog;  // the file-log line's text, or null for none
  };
  const Case cases[] = {
      {"link in place of the folder", shared + "/logs", false, "is a link, not a folder"},
      {"link on the way in a folder others write to", shared + "/logs/sub", false, "is a link, not a folder"},
      {"link on the way in this user's folder", base + "/mine/sub", true, nullptr},
      {"plain file in place of the folder", base + "/plain", false, nullptr},
  };
  for (const Case &c : cases) {
    const int before = apptest::fileLogCount("Folder refused:");
    EXPECT_EQ(AppPaths::makeDir(c.path, AppPaths::kLogsMode), c.made) << c.what;
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
    EXPECT_EQ(apptest::fileLogCount("Folder refused:") - before, c.fileLog ? 1 : 0) << c.what;
    if (c.fileLog) {
      EXPECT_GT(apptest::fileLogCount(c.fileLog), 0) << c.what;
    }
  }
  EXPECT_TRUE(QFileInfo(target + "/sub").isDir());
  EXPECT_FALSE(QFileInfo::exists(target + "/sub/sub"));
}
