// The program's file log: where it lies, its line format, whole lines from many threads, and a
// folder that cannot be made.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <thread>
#include <vector>

#include "apptest.h"
#include "core/log.h"

TEST(FileLog, OneFilePerRunInTheApplicationLogFolder) {
  QString path = Log::instance().filePath();
  EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(apptest::appDir() + "/log").absolutePath());
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^log_\\d{8}_\\d{6}\\.txt$")).match(QFileInfo(path).fileName()).hasMatch());
  QStringList lines = apptest::fileLogLines();
  ASSERT_FALSE(lines.isEmpty());
  QRegularExpression stamp(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] (.*)$"));
  auto m = stamp.match(lines[0]);
  ASSERT_TRUE(m.hasMatch()) << lines[0].toStdString();
  EXPECT_EQ(m.captured(1), QStringLiteral("Log system initialized."));

  // The text holds a line break: only "first" gets the stamp prefix, so the file's last two lines
  // are "[stamp] first" and "second".
  Log::instance().writeLog(QStringLiteral("first\nsecond"));
  lines = apptest::fileLogLines();
  ASSERT_GE(lines.size(), 3);
  EXPECT_TRUE(lines[lines.size() - 2].endsWith("] first"));
  EXPECT_EQ(lines.last(), QStringLiteral("second"));  // written unchanged, one line end added
}

TEST(FileLog, LinesFromManyThreadsStayWholeAndInOrder) {
  Log &log = Log::instance();
  const int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i)
        log.writeLog(QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(QString(40, QChar('a' + t))));
    });
  for (auto &th : threads) th.join();

  QRegularExpression re(QStringLiteral("^\\[[^\\]]+\\] thread (\\d) line (\\d+) ([a-h]{40})$"));
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  for (const QString &l : apptest::fileLogLines()) {
    // Lines without "thread " come from other tests in this run and are skipped.
    if (!l.contains("thread ")) continue;
    auto m = re.match(l);
    ASSERT_TRUE(m.hasMatch()) << l.toStdString();
    int t = m.captured(1).toInt();
    EXPECT_EQ(m.captured(2).toInt(), next[t]++);
    EXPECT_EQ(m.captured(3), QString(40, QChar('a' + t)));
    ++seen;
  }
  // 8 threads times 300 lines gives 2400; fewer means lines were lost or merged.
  EXPECT_EQ(seen, kThreads * kLines);
}

TEST(FileLog, AFolderThatCannotBeMadeLeavesTheProgramRunning) {
  QString folder = apptest::appDir() + "/log";
  // The test needs a process whose log folder does not exist yet; once the folder is there, the
  // instance has already opened its file and the failure cannot be provoked.
  if (QFileInfo(folder).isDir()) GTEST_SKIP() << "the log of this process is already open";
  // A regular file at the folder's path makes creating the folder fail.
  QFile blocker(folder);  // a file where the folder should be
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();

  // With no file to write to, the failures can only be seen in the captured debug output.
  apptest::DebugCapture dbg;
  Log &log = Log::instance();
  log.writeLog(QStringLiteral("goes nowhere"));
  EXPECT_TRUE(dbg.has("Failed to create log directory:"));
  EXPECT_TRUE(dbg.has("Failed to open log file:"));
  EXPECT_TRUE(apptest::fileLogLines().isEmpty());
}
