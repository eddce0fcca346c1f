// The log cache's size and emptying over a real tree in the scratch data root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "apptest.h"
#include "platform/apppaths.h"
#include "shell/logcache.h"

namespace {

// One mebibyte in bytes, so the sizes below can be written in whole MiB and compared exactly with
// what the cache reports.
constexpr qint64 kMiB = 1024 * 1024;

using apptest::sparseFile;

// Worked sum: 1536 + 256 MiB in the logs folder gives 1792, and the 256 MiB hidden file in the
// report folder brings the total to 2048. A file two folders deep and a dot file both count.
TEST(LogCache, SizeSumsBothFoldersRecursivelyAndAMissingFolderCountsZero) {
  const QStringList dirs = LogCache::folders();
  ASSERT_EQ(dirs, (QStringList{AppPaths::logsDir(), AppPaths::reportLogDir()}));
  // Neither folder has been made yet, so totalMiB must give 0 rather than fail.
  EXPECT_EQ(LogCache::totalMiB(), 0.0);  // neither exists yet

  sparseFile(dirs[0] + "/a.tra", 1536 * kMiB);
  sparseFile(dirs[0] + "/deep/er/b.log", 256 * kMiB);
  sparseFile(dirs[1] + "/.hidden", 256 * kMiB);
  EXPECT_DOUBLE_EQ(LogCache::folderSizeMiB(dirs[0]), 1792.0);
  EXPECT_DOUBLE_EQ(LogCache::totalMiB(), 2048.0);
  EXPECT_EQ(LogCache::folderSizeMiB(apptest::scratchRoot() + "/nowhere"), 0.0);
}

// The folder link points at a folder holding 64 MiB, and the file link at that same file. Only
// own.tra's 1 MiB may be counted, and emptying may remove the links but must leave their target in
// place.
TEST(LogCache, LinksAreNeitherCountedThroughNorFollowedWhenEmptying) {
  const QString logs = AppPaths::logsDir();
  const QString outside = apptest::scratchRoot() + "/outside";
  sparseFile(outside + "/keep.bin", 64 * kMiB);
  sparseFile(logs + "/own.tra", kMiB);
  // The links are made inside the logs folder, so it has to exist first.
  QDir().mkpath(logs);
  ASSERT_TRUE(QFile::link(outside, logs + "/dirlink"));
  ASSERT_TRUE(QFile::link(outside + "/keep.bin", logs + "/filelink"));

  EXPECT_DOUBLE_EQ(LogCache::folderSizeMiB(logs), 1.0);
  EXPECT_TRUE(LogCache::emptyFolder(logs));
  EXPECT_TRUE(QFileInfo::exists(outside + "/keep.bin"));
  // QDir::System is added so that links and other special entries are listed too, and nothing can
  // stay behind unseen.
  EXPECT_TRUE(QDir(logs).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).isEmpty());
}

// A read-only file is removed, but the subfolders it leaves empty are kept. One "Deleted file:"
// line is logged per removed file, two here.
TEST(LogCache, EmptyingRemovesReadOnlyFilesAndKeepsTheFolders) {
  const QString logs = AppPaths::logsDir();
  sparseFile(logs + "/ro.tra", 10);
  sparseFile(logs + "/sub/inner/x.log", 10);
  // Only the file is made read-only. Its folder stays writable, so its entry can still be removed.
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
  // The shell opens the file, given as its $0, on descriptor 3 in append mode, prints ready, and
  // then becomes sleep, which keeps the descriptor open.
  driver.start("sh", {"-c", "exec 3>>\"$0\"; echo ready; exec sleep 30", logs + "/sub/driver.tra"});
  // Waiting for "ready" makes sure the file is open before the folder is emptied.
  ASSERT_TRUE(driver.waitForReadyRead(5000));

  int left = -1;
  EXPECT_TRUE(LogCache::emptyFolder(logs, &left));
  EXPECT_EQ(left, 2);
  EXPECT_TRUE(QFileInfo::exists(logs + "/own.log"));
  EXPECT_TRUE(QFileInfo::exists(logs + "/sub/driver.tra"));
  EXPECT_FALSE(QFileInfo::exists(logs + "/closed.tra"));
  // Once both holders let go, a second pass removes the rest and left drops to 0.
  driver.kill();
  driver.waitForFinished();
  own.close();
  EXPECT_TRUE(LogCache::emptyFolder(logs, &left));
  EXPECT_EQ(left, 0);
}

// Nothing has been made under the report folder in this test, so emptying it returns false and
// logs the missing folder.
TEST(LogCache, AMissingFolderIsReported) {
  apptest::DebugCapture debug;
  EXPECT_FALSE(LogCache::emptyFolder(AppPaths::reportLogDir()));
  EXPECT_TRUE(debug.has("Directory does not exist:"));
}

TEST(LogCache, AFileThatCannotBeRemovedIsSkippedAndTheRestGoes) {
  // Root can remove entries from a folder without write permission, so the skip path would never
  // be reached.
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from a read-only folder";
  const QString logs = AppPaths::logsDir();
  sparseFile(logs + "/locked/stuck.log", 10);
  sparseFile(logs + "/free.log", 10);
  // Mode 0555 takes write permission from the folder, so stuck.log cannot be unlinked. emptyFolder
  // still returns true, and the free file still goes.
  ASSERT_EQ(::chmod(QFile::encodeName(logs + "/locked").constData(), 0555), 0);
  apptest::DebugCapture debug;

  EXPECT_TRUE(LogCache::emptyFolder(logs));
  EXPECT_TRUE(debug.has("Failed to remove file (skipped):"));
  EXPECT_FALSE(QFileInfo::exists(logs + "/free.log"));
  ::chmod(QFile::encodeName(logs + "/locked").constData(), 0755);
}

}  // namespace
