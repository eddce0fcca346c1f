/*
 * Tests ConsoleTool::run against a ConsoleScenario, which scripts what the tool prints, its exit
 * code and its stderr for each command line and call count, and records every call it receives.
 * Each test builds its own scenario, and calls() shows each command line exactly as the tool got
 * it.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThreadPool>
#include <QtConcurrent>
#include <filesystem>
#include <thread>
#include <vector>

#include "consolescenario.h"
#include "appplatform/consoletool.h"

namespace {

TEST(ConsoleTool, ReturnsBytesExitCodeAndArgumentsUntouched) {
  ConsoleScenario s;
  // The explicit length of 18 keeps the embedded NUL and the 0xFF byte, so the check proves stdout
  // comes back as raw bytes, not as text cut at the NUL.
  const QByteArray out("line 1\r\n\0binary\xFF\r\n", 18);
  s.answer("ipconfig /all", 1, out, 3, 0, QByteArray("warn\r\n"));
  ConsoleToolResult r = ConsoleTool::run(QStringLiteral("ipconfig"), {QStringLiteral("/all")}, 5000, 5000);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.stdoutBytes, out);
  EXPECT_EQ(r.stderrBytes, QByteArray("warn\r\n"));

  // Blanks and shell characters reach the tool as they are: no shell in between.
  s.answer("netsh wlan connect name=a b;$(x) interface=Wi-Fi 2", 1, "ok");
  r = ConsoleTool::run(QStringLiteral("netsh"),
                       {QStringLiteral("wlan"), QStringLiteral("connect"), QStringLiteral("name=a b;$(x)"),
                        QStringLiteral("interface=Wi-Fi 2")},
                       5000, 5000);
  EXPECT_EQ(r.stdoutBytes, QByteArray("ok"));
  // The recorded call writes the slash of /all as %2F, while the blanks, the semicolon and $( )
  // arrive as given, one argument each.
  EXPECT_EQ(s.calls(), (QStringList{QStringLiteral("ipconfig %2Fall"),
                                    QStringLiteral("netsh wlan connect name=a b;$(x) interface=Wi-Fi 2")}));
}

TEST(ConsoleTool, AnswersInOrderAndTheLastRepeats) {
  ConsoleScenario s;
  s.answer("netstat -ano", 1, "first");
  // A second answer for the same command line: the third run below has no answer of its own and
  // gets this one again.
  s.answer("netstat -ano", 2, "second");
  QStringList got;
  for (int i = 0; i < 3; ++i)
    got << QString::fromLatin1(ConsoleTool::run(QStringLiteral("netstat"), {QStringLiteral("-ano")}, 5000, 5000).stdoutBytes);
  EXPECT_EQ(got, (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("second")}));
}

TEST(ConsoleTool, ToolThatNeverFinishesIsKilledAtItsTime) {
  ConsoleScenario s;
  // The fifth argument is 60000 here, against 0 in the first test, which keeps the tool busy far
  // past the 300 ms limits given to run; the result must therefore come from the kill: not
  // finished, exit code -1, no output.
  s.answer("netstat -ano", 1, "late", 0, 60000);
  QElapsedTimer t;
  t.start();
  ConsoleToolResult r = ConsoleTool::run(QStringLiteral("netstat"), {QStringLiteral("-ano")}, 300, 300);
  EXPECT_LT(t.elapsed(), 5000);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_TRUE(r.stdoutBytes.isEmpty());
}

// Only the tools folder counts: a missing tool is not started even where the system has a
// program of that name, and no other name is ever run.
TEST(ConsoleTool, NeverSearchesPathNorRunsOtherNames) {
  scratch::TempDir empty("pelko-notools");
  scratch::EnvVar env("PELKO_CONSOLE_TOOLS", empty.path());
  for (const char *name : {"netstat", "ipconfig", "netsh", "sh", "../netstat", "/bin/true"}) {
    ConsoleToolResult r = ConsoleTool::run(QString::fromLatin1(name), {}, 1000, 1000);
    EXPECT_FALSE(r.started) << name;
    EXPECT_FALSE(r.finished) << name;
  }
  // For netstat, toolPath still names a file in the tools folder even though none exists there,
  // but it gives nothing for sh.
  EXPECT_EQ(ConsoleTool::toolPath(QStringLiteral("netstat")), QString::fromStdString(empty.path() + "/netstat"));
  EXPECT_TRUE(ConsoleTool::toolPath(QStringLiteral("sh")).isEmpty());
}

TEST(ConsoleTool, ParallelCallersEachGetTheirOwnOutput) {
  ConsoleScenario s;
  QByteArray big(300000, 'x');  // more than a pipe holds: the runner must read while it waits
  s.answer("ipconfig", 1, big);
  s.answer("netstat -ano", 1, "small");
  // Sized up front so that each thread writes only its own slot and the vector never reallocates
  // under them.
  std::vector<ConsoleToolResult> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i, &results] {
      results[i] = i % 2 ? ConsoleTool::run(QStringLiteral("ipconfig"), {}, 10000, 10000)
                         : ConsoleTool::run(QStringLiteral("netstat"), {QStringLiteral("-ano")}, 10000, 10000);
    });
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    const ConsoleToolResult &r = results[i];
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.stdoutBytes, i % 2 ? big : QByteArray("small"));
  }
}

}  // namespace
