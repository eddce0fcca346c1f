// The log cache's size and emptying over a real tree in the scratch data root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <filesystem>
#include <string>

#include "apptest.h"
#include "core/apppaths.h"
#include "core/logcache.h"

namespace {

constexpr qint64 kMiB = 1024 * 1024;

using apptest::allocatedFile;
using apptest::sparseFile;

TEST(LogCache, SizeSumsBothFoldersRecursivelyAndAMissingFolderCountsZero) {
  const QStringList dirs = LogCache::folders();
  ASSERT_EQ(dirs, (QStringList{AppPaths::logsDir(), AppPaths::reportLogDir()}));
  EXPECT_EQ(LogCache::totalMiB(), 0.0);  // neither exists yet

  allocatedFile(dirs[0] + "/a.tra", 1536 * kMiB);
  allocatedFile(dirs[0] + "/deep/er/b.log", 256 * kMiB);
  allocatedFile(dirs[1] + "/.hidden", 256 * kMiB);
  EXPECT_DOUBLE_EQ(LogCache::folderSizeMiB(dirs[0]), 1792.0);
  EXPECT_DOUBLE_EQ(LogCache::totalMiB(), 2048.0);
  EXPECT_EQ(LogCache::folderSizeMiB(apptest::scratchRoot() + "/nowhere"), 0.0);
  QDir(dirs[0]).removeRecursively();
  QDir(dirs[1]).removeRecursively();
}

// A file counts what it takes on disk: a sparse 3 GB trace next to nothing, a file with all
// its blocks its length.
TEST(LogCache, ASparseFileCountsTheBlocksItHolds) {
  const QString logs = AppPaths::logsDir();
  sparseFile(logs + "/sparse.tra", 3000 * kMiB);
  allocatedFile(logs + "/full.tra", 3 * kMiB);
  EXPECT_LT(LogCache::folderSizeMiB(logs), 3.01);
  EXPECT_GE(LogCache::folderSizeMiB(logs), 3.0);
  QDir(logs).removeRecursively();
}

// The logs folder is writable by every user: a user's folder in it is swapped for a link to a
// folder elsewhere at the worst moment of the walk. Neither the size nor the clearing ever
// reaches what the link leads to; the swap can only make the walk skip.
TEST(LogCache, AFolderSwappedForALinkDuringTheWalkIsNeverFollowed) {
  const QString logs = AppPaths::logsDir();
  const QString outside = apptest::scratchRoot() + "/outside";
  struct Case {
    const char *what;
    QString swapped;  // the folder swapped for a link
    QString at;       // the entry the walk has just looked at when it happens
  } cases[] = {
      {"after the folder itself was looked at", logs + "/user", logs + "/user"},
      {"after the folder's files were listed", logs + "/user", logs + "/user/a.tra"},
      {"inside the user's own folder", logs + "/user/sub", logs + "/user/sub"},
  };
  for (const Case &c : cases) {
    for (bool clearing : {false, true}) {
      const std::string what = std::string(c.what) + (clearing ? ", clearing" : ", size");
      QDir(logs).removeRecursively();
      QDir(outside).removeRecursively();
      for (const char *name : {"a.tra", "b.tra", "sub/a.tra", "sub/b.tra"}) {
        allocatedFile(logs + "/user/" + name, kMiB);
        allocatedFile(outside + "/" + name, 64 * kMiB);
      }
      bool swapped = false;
      LogCache::setEntryHook([&](const QString &path) {
        if (swapped || path != c.at) return;
        swapped = true;
        ASSERT_TRUE(QDir().rename(c.swapped, c.swapped + ".old"));
        ASSERT_TRUE(QFile::link(outside, c.swapped));
      });
      if (clearing) {
        EXPECT_TRUE(LogCache::emptyFolder(logs)) << what;
      } else {
        EXPECT_LT(LogCache::folderSizeMiB(logs), 5.0) << what;
      }
      LogCache::setEntryHook(nullptr);
      EXPECT_TRUE(swapped) << what;
      for (const char *name : {"a.tra", "b.tra", "sub/a.tra", "sub/b.tra"})
        EXPECT_TRUE(QFileInfo::exists(outside + "/" + name)) << what << ": " << name;
    }
  }
  QDir(logs).removeRecursively();
  QDir(outside).removeRecursively();
}

// The walk holds a descriptor per level: a tree deeper than it goes is left, not a crash.
TEST(LogCache, AVeryDeepTreeIsWalkedToALimit) {
  const QString logs = AppPaths::logsDir();
  QDir().mkpath(logs);
  int fd = ::open(QFile::encodeName(logs).constData(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  // The deepest folder stays open so that its file can be looked at afterwards.
  const int deep = ::openat(fd, "deep.tra", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(deep, 0);
  ASSERT_EQ(::fallocate(deep, 0, 0, kMiB), 0);
  ::close(deep);
  allocatedFile(logs + "/top.tra", kMiB);
  EXPECT_DOUBLE_EQ(LogCache::folderSizeMiB(logs), 1.0);
  EXPECT_TRUE(LogCache::emptyFolder(logs));
  EXPECT_FALSE(QFileInfo::exists(logs + "/top.tra"));
  struct stat st {};
  EXPECT_EQ(::fstatat(fd, "deep.tra", &st, AT_SYMLINK_NOFOLLOW), 0) << "the file beyond the limit was removed";
  ::close(fd);
  std::error_code ec;
  std::filesystem::remove_all(QFile::encodeName(logs).toStdString(), ec);
}

TEST(LogCache, LinksAreNeitherCountedThroughNorFollowedWhenEmptying) {
  const QString logs = AppPaths::logsDir();
  const QString outside = apptest::scratchRoot() + "/outside";
  allocatedFile(outside + "/keep.bin", 64 * kMiB);
  allocatedFile(logs + "/own.tra", kMiB);
  QDir().mkpath(logs);
  ASSERT_TRUE(QFile::link(outside, logs + "/dirlink"));
  ASSERT_TRUE(QFile::link(outside + "/keep.bin", logs + "/filelink"));

  EXPECT_DOUBLE_EQ(LogCache::folderSizeMiB(logs), 1.0);
  EXPECT_TRUE(LogCache::emptyFolder(logs));
  EXPECT_TRUE(QFileInfo::exists(outside + "/keep.bin"));
  EXPECT_TRUE(QDir(logs).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).isEmpty());
}

TEST(LogCache, EmptyingRemovesReadOnlyFilesAndKeepsTheFolders) {
  const QString logs = AppPaths::logsDir();
  sparseFile(logs + "/ro.tra", 10);
  sparseFile(logs + "/sub/inner/x.log", 10);
  ASSERT_EQ(::chmod(QFile::encodeName(logs + "/ro.tra").constData(), 0444), 0);
  apptest::DebugCapture debug;

  EXPECT_TRUE(LogCache::emptyFolder(logs));
  EXPECT_FALSE(QFileInfo::exists(logs + "/ro.tra"));
  EXPECT_FALSE(QFileInfo::exists(logs + "/sub/inner/x.log"));
  EXPECT_TRUE(QFileInfo(logs + "/sub/inner").isDir());
  EXPECT_EQ(debug.count("Deleted file:"), 2);
}

// A file this program writes and a trace another process writes stay, and count as left.
TEST(LogCache, FilesHeldOpenByAnyProcessAreSkippedAndCounted) {
  const QString logs = AppPaths::logsDir();
  sparseFile(logs + "/own.log", 10);
  sparseFile(logs + "/sub/driver.tra", 10);
  sparseFile(logs + "/closed.tra", 10);
  QFile own(logs + "/own.log");
  ASSERT_TRUE(own.open(QIODevice::Append));
  QProcess driver;
  driver.start("sh", {"-c", "exec 3>>\"$0\"; echo ready; exec sleep 30", logs + "/sub/driver.tra"});
  ASSERT_TRUE(driver.waitForReadyRead(5000));

  int left = -1;
  EXPECT_TRUE(LogCache::emptyFolder(logs, &left));
  EXPECT_EQ(left, 2);
  EXPECT_TRUE(QFileInfo::exists(logs + "/own.log"));
  EXPECT_TRUE(QFileInfo::exists(logs + "/sub/driver.tra"));
  EXPECT_FALSE(QFileInfo::exists(logs + "/closed.tra"));
  driver.kill();
  driver.waitForFinished();
  own.close();
  EXPECT_TRUE(LogCache::emptyFolder(logs, &left));
  EXPECT_EQ(left, 0);
}

TEST(LogCache, AMissingFolderIsReported) {
  apptest::DebugCapture debug;
  EXPECT_FALSE(LogCache::emptyFolder(AppPaths::reportLogDir()));
  EXPECT_TRUE(debug.has("Directory does not exist:"));
}

TEST(LogCache, AFileThatCannotBeRemovedIsSkippedAndTheRestGoes) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from a read-only folder";
  const QString logs = AppPaths::logsDir();
  sparseFile(logs + "/locked/stuck.log", 10);
  sparseFile(logs + "/free.log", 10);
  ASSERT_EQ(::chmod(QFile::encodeName(logs + "/locked").constData(), 0555), 0);
  apptest::DebugCapture debug;

  EXPECT_TRUE(LogCache::emptyFolder(logs));
  EXPECT_TRUE(debug.has("Failed to remove file (skipped):"));
  EXPECT_FALSE(QFileInfo::exists(logs + "/free.log"));
  ::chmod(QFile::encodeName(logs + "/locked").constData(), 0755);
}

}  // namespace
