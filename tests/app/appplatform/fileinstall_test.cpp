// Installing a file over another: the whole new file or the old one, never a mix, and no
// temporary file left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>

#include "cloudtest.h"
#include "appplatform/fileinstall.h"

using cloudtest::writeFile;

namespace {

QByteArray contentOf(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

QStringList namesIn(const QString &dir) { return QDir(dir).entryList(QDir::Files | QDir::Hidden); }

}  // namespace

TEST(FileInstall, ReplacesWholeOrNotAtAll) {
  const QString dir = apptest::tempDir() + "/install";
  QDir(dir).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(dir));
  const QString target = writeFile("install/driver.so", "old driver");
  QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  const QString source = writeFile("new_driver.so", QByteArray(200000, 'n'));

  QString error;
  ASSERT_TRUE(FileInstall::replaceWithCopy(source, target, &error)) << error.toStdString();
  EXPECT_EQ(contentOf(target), QByteArray(200000, 'n'));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(namesIn(dir), QStringList{"driver.so"});

  // A missing source: the target stays as it was, nothing else appears.
  error.clear();
  EXPECT_FALSE(FileInstall::replaceWithCopy(apptest::tempDir() + "/none.so", target, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(contentOf(target), QByteArray(200000, 'n'));
  EXPECT_EQ(namesIn(dir), QStringList{"driver.so"});

  // A target whose folder is missing.
  error.clear();
  EXPECT_FALSE(FileInstall::replaceWithCopy(source, dir + "/missing/driver.so", &error));
  EXPECT_FALSE(error.isEmpty());

  // A target that is a folder cannot be renamed over.
  ASSERT_TRUE(QDir().mkpath(dir + "/taken"));
  error.clear();
  EXPECT_FALSE(FileInstall::replaceWithCopy(source, dir + "/taken", &error));
  EXPECT_TRUE(error.startsWith("cannot rename over")) << error.toStdString();
  EXPECT_EQ(namesIn(dir), QStringList{"driver.so"});
}
