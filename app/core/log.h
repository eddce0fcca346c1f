// The program's own text log: one file per run, "log_<start time>.txt" in the application
// folder's "log", one time-stamped line per call, whole and in call order from any thread.
// QML writes to it through the context property "Log".
#pragma once

#include <QFile>
#include <QObject>
#include <QString>
#include <QTextStream>
#include <mutex>

class Log : public QObject {
  Q_OBJECT

 public:
  static Log &instance();
  ~Log() override;

  Q_INVOKABLE void writeLog(const QString &text);

  // The file of this run (empty path when the folder could not be made and no file opened).
  QString filePath() const { return m_path; }

  // Writes the closing line and closes the file; later lines are dropped. Runs when the
  // application object ends.
  void close();

 private:
  Log();
  void writeLine(const QString &text);  // the mutex held

  QFile m_file;
  QTextStream m_stream;
  QString m_path;
  std::mutex m_mutex;  // plain, not recursive: one line at a time
};
