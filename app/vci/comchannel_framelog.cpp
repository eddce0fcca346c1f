// The frame log: the link's own log of the bytes sent ("[Tx]>> ") and received ("[Rx]>> ") and
// of the milestones of the longer commands. Off unless a caller switches it on.
#include <QDateTime>
#include <QDir>
#include <QTextStream>
#include <QtDebug>

#include "core/apppaths.h"
#include "core/globals.h"
#include "vci/comchannel.h"

namespace {

constexpr int kHexBytes = 32;  // a line shows at most this many bytes

// Each of n bytes as two upper-case hex digits and a blank.
QString hexText(const quint8 *data, int n) {
  QString out;
  if (!data) return out;
  out.reserve(qMax(n, 0) * 3);
  for (int i = 0; i < n; ++i) out += QStringLiteral("%1 ").arg(data[i], 2, 16, QLatin1Char('0')).toUpper();
  return out;
}

}  // namespace

QString ComChannel::bytesToHexString(const quint8 *data, int len) { return hexText(data, qMin(len, kHexBytes)); }

QString ComChannel::byteArrayToHexString(const QByteArray &data) {
  return bytesToHexString(reinterpret_cast<const quint8 *>(data.constData()), data.size());
}

// The debug line shows the whole frame, not only the frame log's first bytes.
void ComChannel::logSendData(const QByteArray &frame) {
  qDebug().noquote() << "send_data===" + hexText(reinterpret_cast<const quint8 *>(frame.constData()), frame.size());
}

void ComChannel::setFrameLogEnabled(bool on) {
  g->frame_log_enabled = on;
  if (on) {
    if (!g->frame_log_open) openLogFile();
  } else if (g->frame_log_open || m_logFile.isOpen()) {
    m_logFile.close();
    g->frame_log_open = false;
  }
}

QString ComChannel::logDirectory() {
  if (AppPaths::appParentDir() != AppPaths::appDir())
    qDebug() << "Navigated to parent directory successfully";
  else
    qDebug() << "Failed to navigate to parent directory";
  QString folder = AppPaths::frameLogDir();
  if (AppPaths::makeDir(folder, AppPaths::kPrivateMode))
    qDebug() << "Log directory created or exists:" << folder;
  else
    qDebug() << "Failed to create log directory:" << folder;
  return folder + QLatin1Char('/') +
         QStringLiteral("%1-log.txt").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss")));
}

void ComChannel::openLogFile() {
  QString path = logDirectory();
  qDebug() << "Log file path:" << path;
  if (m_logFile.isOpen()) m_logFile.close();
  m_logFile.setFileName(path);
  if (m_logFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
    g->frame_log_open = true;
    qDebug() << "Log file opened successfully";
  } else {
    g->frame_log_open = false;
    qDebug() << "Failed to open log file:" << path;
  }
}

void ComChannel::logEntry(const QString &text) {
  if (!g->frame_log_enabled) return;
  if (!m_logFile.isOpen()) {
    openLogFile();
    if (!m_logFile.isOpen()) {
      qDebug() << "Failed to log entry, file not open";
      return;
    }
  }
  QTextStream out(&m_logFile);
  out.setCodec("UTF-8");
  out << QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) << ": " << text << '\n';
  out.flush();
  m_logFile.flush();
}
