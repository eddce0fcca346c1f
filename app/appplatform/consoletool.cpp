/*
 * Maps the three known tool names to programs in the tools folder and runs them through
 * ChildProcess_Run with this process's environment, converting the result to Qt types. The time
 * limit is an atomic shared by all threads.
 */
#include "appplatform/consoletool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <atomic>
#include <string>
#include <vector>

#include "appplatform/childprocess.h"

namespace {

std::atomic<int> g_timeoutMs{ConsoleTool::kDefaultTimeoutMs};

bool knownTool(const QString &name) {
  return name == QLatin1String("netstat") || name == QLatin1String("ipconfig") || name == QLatin1String("netsh");
}

}  // namespace

int ConsoleTool::timeoutMs() { return g_timeoutMs.load(); }
// A non-positive value restores the default; setTimeoutMs(0) gives 30000.
void ConsoleTool::setTimeoutMs(int ms) { g_timeoutMs.store(ms > 0 ? ms : kDefaultTimeoutMs); }

QString ConsoleTool::toolsDir() {
  QString dir = qEnvironmentVariable("PELKO_CONSOLE_TOOLS");
  // The environment variable wins whenever it is set and non-empty.
  if (!dir.isEmpty()) return dir;
  return QCoreApplication::applicationDirPath() + QStringLiteral("/tools");
}

QString ConsoleTool::toolPath(const QString &name) {
  if (!knownTool(name)) return {};
  return QDir(toolsDir()).filePath(name);
}

ConsoleToolResult ConsoleTool::run(const QString &name, const QStringList &args) {
  return run(name, args, timeoutMs(), timeoutMs());
}

ConsoleToolResult ConsoleTool::run(const QString &name, const QStringList &args, int startTimeoutMs,
                                   int finishTimeoutMs) {
  (void)startTimeoutMs;  // the spawn reports at once whether the program started
  ConsoleToolResult r;
  const QByteArray path = QFile::encodeName(toolPath(name));
  // An unknown name gives an empty path and a result with started false.
  if (path.isEmpty()) return r;

  std::vector<std::string> argv{path.toStdString()};
  for (const QString &a : args) argv.push_back(a.toLocal8Bit().toStdString());
  // The finish limit is the whole deadline, covering start and run.
  const ChildProcessResult c = ChildProcess_Run(argv, nullptr, finishTimeoutMs, kMaxOutputBytes);
  r.started = c.started;
  r.finished = c.finished;
  r.exitCode = c.exitCode;
  r.stdoutBytes = QByteArray::fromStdString(c.out);
  r.stderrBytes = QByteArray::fromStdString(c.err);
  return r;
}
