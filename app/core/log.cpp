#include "core/log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QtDebug>

#include "core/apppaths.h"

namespace {

// The log outlives every object that may write to it, pool tasks included, so it is never
// deleted; the application object's end writes its closing line and closes the file.
Log *g_log = nullptr;

void closeAtExit() {
  if (g_log) g_log->close();
}

}  // namespace

Log &Log::instance() {
  static Log *log = [] {
    g_log = new Log;
    return g_log;
  }();
  return *log;
}

Log::Log() {
  QString folder = AppPaths::appLogDir();
  // The file log cannot report on its own folder: a refusal goes to the console.
  QString why;
  if (!QDir(folder).exists() && !AppPaths::makeDir(folder, AppPaths::kPrivateMode, &why))
    qCritical() << "Failed to create log directory:" << folder << why;

  m_path = QStringLiteral("%1/log_%2.txt")
               .arg(folder, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss")));
  m_file.setFileName(m_path);
  if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
    qCritical() << "Failed to open log file:" << m_path;
    return;
  }
  m_stream.setDevice(&m_file);
  m_stream.setCodec("UTF-8");
  writeLog(QStringLiteral("Log system initialized."));
  if (QCoreApplication::instance()) qAddPostRoutine(closeAtExit);
}

Log::~Log() { close(); }

void Log::close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_file.isOpen()) return;
  writeLine(QStringLiteral("Log system shutting down."));
  m_stream.setDevice(nullptr);
  m_file.close();
}

void Log::writeLog(const QString &text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  writeLine(text);
}

void Log::writeLine(const QString &text) {
  if (!m_stream.device()) return;
  m_stream << '[' << QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) << "] "
           << text << '\n';
  m_stream.flush();
}
