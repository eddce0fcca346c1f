// Runs one of the system's console tools ("netstat", "ipconfig", "netsh") and collects what it
// prints. The program is started directly with its argument list, never through a shell, and
// never looked up on PATH (Linux has a "netstat" of its own, with another format): the names
// resolve to programs in one tools folder, $PELKO_CONSOLE_TOOLS when set, else "tools" beside
// the program, where the Linux layers print the Windows tools' text.
//
// Safe to call from any thread; blocks the caller until the tool ends or its time is up. A tool
// that runs past its time is killed and reaped.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

struct ConsoleToolResult {
  bool started = false;   // the program was started
  bool finished = false;  // it ended by itself within its time
  int exitCode = -1;      // its exit status when it finished normally, else -1
  QByteArray stdoutBytes;
  QByteArray stderrBytes;
};

class ConsoleTool {
 public:
  // The tools' start and finish limits.
  static constexpr int kDefaultTimeoutMs = 30000;
  // Output kept per stream; the rest is read and dropped.
  static constexpr int kMaxOutputBytes = 64 * 1024 * 1024;

  // name: "netstat", "ipconfig" or "netsh"; any other name is not started.
  static ConsoleToolResult run(const QString &name, const QStringList &args, int startTimeoutMs,
                               int finishTimeoutMs);
  // The same with the process's limit (timeoutMs()) for both waits.
  static ConsoleToolResult run(const QString &name, const QStringList &args);

  static QString toolsDir();
  // The program that stands for name, empty for an unknown name.
  static QString toolPath(const QString &name);

  // The limit used by the program's tool calls; tests shorten it.
  static int timeoutMs();
  static void setTimeoutMs(int ms);
};
