// The link half of the channel: the serial and TCP senders with their attempts and waits, the
// receive paths that fill rBuffer, and the TCP connection to the VCI's access point.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTime>
#include <QTimer>
#include <QtDebug>
#include <algorithm>

#include "core/globals.h"
#include "core/log.h"
#include "vci/comchannel.h"
#include "vci/serialportmanager.h"

namespace {

// Marks the channel busy, and the request's sequence as the one waiting, for the life of one
// exchange.
class BusyScope {
 public:
  BusyScope(bool &flag, int &waitSeq, int seq) : m_flag(flag), m_waitSeq(waitSeq) {
    m_flag = true;
    m_waitSeq = seq;
  }
  ~BusyScope() {
    m_flag = false;
    m_waitSeq = -1;
  }
  BusyScope(const BusyScope &) = delete;
  BusyScope &operator=(const BusyScope &) = delete;

 private:
  bool &m_flag;
  int &m_waitSeq;
};

// The sequence field of a request frame; -1 for bytes that are not one.
int requestSeq(const quint8 *frame, int len) {
  if (!frame || len < 14 || frame[0] != 0x55 || frame[1] != 0xAA) return -1;
  return frame[2] << 8 | frame[3];
}

// Before a resend: what the earlier attempt left (a broken or cut reply, the start of a late
// one) would otherwise stand in front of the resend's reply, or pair with its first frame.
void dropLeftovers(QByteArray &buf, int attempt) {
  if (buf.isEmpty()) return;
  qDebug() << "Dropped" << buf.size() << "bytes left from attempt" << attempt - 1 << "before the resend";
  buf.clear();
}

void fileLog(const QString &text) { Log::instance().writeLog(text); }

// All the bytes the device holds now.
template <class Device>
QByteArray drain(Device &device) {
  QByteArray data;
  while (device.canReadLine() || device.bytesAvailable() > 0) {
    QByteArray part = device.readAll();
    if (part.isEmpty()) break;
    data += part;
  }
  return data;
}

}  // namespace

void ComChannel::waitForReply(void (ComChannel::*done)(), int ms) {
  if (ms <= 0) return;
  QEventLoop loop;
  connect(this, done, &loop, &QEventLoop::quit);
  // The single shot belongs to this loop: it dies with it and can never quit a later one.
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool ComChannel::serialSend(const quint8 *frame, int len) {
  if (refuseWhileBusy("Serial send")) return false;
  if (!m_serial->isOpen() && g->link_awake) {
    Q_EMIT statusChanged(false);
    if (!m_serial->openTargetPort()) {
      qDebug() << "write error3: ";
      m_serial->closePort();
      g->rBuffer.clear();  // nothing was sent: no old reply may be judged as this one's
      return false;
    }
  }
  Q_EMIT statusChanged(true);
  ++frame_seq;
  g->rBuffer.clear();
  if (!frame || len <= 0) {
    qDebug() << "Invalid data pointer or length.";
    return false;
  }

  const int seq = requestSeq(frame, len);
  BusyScope busy(m_busy, m_waitSeq, seq);
  const QString hex = bytesToHexString(frame, len);
  int writes = 0;
  for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
    if (attempt > 1) dropLeftovers(g->rBuffer, attempt);
    if (m_serial->writeData(reinterpret_cast<const char *>(frame), len) > 0) ++writes;
    logEntry(QStringLiteral("[Tx]>> %1\r\n").arg(hex));
    qDebug().noquote() << QStringLiteral("Sentdata----------：") << hex;
    fileLog(QStringLiteral("Sent data-------------------： %1\r\n").arg(hex));
    bool whole = checkReplyFrame();
    if (!whole) {
      m_arrivedWhole = false;
      waitForReply(&ComChannel::readyToSend);
      whole = m_arrivedWhole;
    }
    if (whole) {
      m_replyScanned = true;
      exchangeDone(seq, writes, true);
      return true;
    }
    qDebug() << "No response received, retrying... Attempt:" << attempt;
  }
  qDebug() << "Failed to get a response after" << kSendAttempts << "retries.";
  exchangeDone(seq, writes, false);
  return false;
}

bool ComChannel::tcpSend(const char *frame, int len) {
  if (refuseWhileBusy("WiFi send")) return false;
  Q_EMIT statusChanged(true);
  ++frame_seq;
  g->rBuffer.clear();
  reply_ready = 0;
  if (!frame || len <= 0) {
    qDebug() << "Invalid data pointer or length.";
    return false;
  }

  const int seq = requestSeq(reinterpret_cast<const quint8 *>(frame), len);
  BusyScope busy(m_busy, m_waitSeq, seq);
  // Bytes of an earlier, cut reply must not stand in front of this one.
  recvBuffer.clear();
  m_tcpWrites = 0;
  const QString hex = bytesToHexString(reinterpret_cast<const quint8 *>(frame), len);
  for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
    if (attempt > 1) dropLeftovers(recvBuffer, attempt);
    // Each attempt has its second. A link that is down is brought up within it (the first
    // attempt connects, the reconnects after the second and the fourth come before the next),
    // so that a command to an address that no longer answers fails in the time of one to a VCI
    // that is silent, instead of adding every connect's wait to its own.
    QElapsedTimer attemptClock;
    attemptClock.start();
    if (attempt == 1) {
      if (m_socket->state() != QAbstractSocket::ConnectedState) connectToVci();
    } else if (attempt == 3 || attempt == 5) {
      reconnectToVci();
    }
    bool written = false;
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
      written = m_socket->write(frame, len) > 0;
      if (written) ++m_tcpWrites;
      qDebug().noquote() << QStringLiteral("WIFI Sent data (hex) ----------：") << hex;
      fileLog(QStringLiteral("Sent data (wifi)--------------： %1\r\n").arg(hex));
    } else {
      qDebug() << "WIFI link not connected: frame not written, attempt" << attempt;
    }
    // A frame that went out is given the whole wait for its reply; without one, the attempt
    // only waits out what is left of its second (a reply to an earlier write may still come).
    if (reply_ready != 1)
      waitForReply(&ComChannel::wifi_readyToSend,
                   written ? kReplyWaitMs : kReplyWaitMs - int(attemptClock.elapsed()));
    if (reply_ready == 1) {
      m_replyScanned = true;
      exchangeDone(seq, m_tcpWrites, true);
      return true;
    }
    qDebug() << "Wifi No response received, retrying... Attempt:" << attempt;
    fileLog(QStringLiteral("Wifi No response received, retrying... Attempt: %1").arg(attempt));
  }
  qDebug() << "Failed to get a response after" << kSendAttempts << "retries.";
  fileLog(QStringLiteral("fail to send wifi"));
  exchangeDone(seq, m_tcpWrites, false);
  // The link is brought up again for the next command; this one does not wait for it.
  if (m_socket->state() != QAbstractSocket::ConnectedState) {
    qDebug() << "Attempting to reconnect to server...";
    abortSocket();
    startConnect();
  }
  return false;
}

// ---- receive, serial ----------------------------------------------------------------------

bool ComChannel::noteIfEmpty(const QByteArray &data) {
  if (!data.isEmpty()) return false;
  qDebug() << "No data received.";
  logEntry(QStringLiteral("No data received."));
  return true;
}

QByteArray ComChannel::readSerialBytes() {
  if (!m_serial->canReadLine() && m_serial->bytesAvailable() <= 0) {
    qDebug() << "No data available, skipping...";
    return {};
  }
  const QByteArray data = drain(*m_serial);
  noteIfEmpty(data);
  return data;
}

void ComChannel::handleDataReady() {
  const QByteArray data = readSerialBytes();
  if (!data.isEmpty()) processReceivedData(data);
}

void ComChannel::serialport_readyRead_slot() {
  const QByteArray data = readSerialBytes();
  if (data.isEmpty()) return;
  const QString hex = byteArrayToHexString(data);
  qDebug().noquote() << "Received data:" << hex;
  fileLog(QStringLiteral("Received data----------： %1\r\n").arg(hex));
  processReceivedData(data);
}

void ComChannel::handleSerialData(QByteArray data) {
  if (!data.isEmpty()) processReceivedData(data);
}

void ComChannel::processReceivedData(QByteArray data) {
  const QString hex = byteArrayToHexString(data);
  qDebug().noquote() << "[" + QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")) +
                            "] Received complete data:"
                     << data.size() << "bytes: " << hex;
  g->rBuffer.append(data);
  qDebug().noquote() << "Received data11:" << hex;
  fileLog(QStringLiteral("Received data---------------： %1\r\n").arg(hex));
  logEntry(QStringLiteral("[Rx]>> %1\r\n").arg(hex));
  dropLateReplies(g->rBuffer);
  m_arrivedWhole = checkReplyFrame();
  if (m_arrivedWhole) Q_EMIT readyToSend();
}

// ---- receive, TCP -------------------------------------------------------------------------

void ComChannel::wifi_onReadyRead() {
  const QByteArray chunk = drain(*m_socket);
  if (noteIfEmpty(chunk)) return;
  recvBuffer.append(chunk);
  const QString hex = byteArrayToHexString(chunk);
  qDebug().noquote() << "Received data:" << hex;
  fileLog(QStringLiteral("Received data(wifi)----------： %1\r\n").arg(hex));
  logEntry(QStringLiteral("[Rx]>> %1\r\n").arg(hex));
  Q_EMIT buffer_got();
}

// ---- TCP connection -----------------------------------------------------------------------

void ComChannel::startConnect() {
  const QAbstractSocket::SocketState st = m_socket->state();
  if (st == QAbstractSocket::ConnectedState || m_connectPending) return;
  m_socket->setProxy(QNetworkProxy::NoProxy);
  if (st != QAbstractSocket::UnconnectedState) m_socket->abort();
  recvBuffer.clear();
  m_tcpWrites = 0;
  ++m_connectAttempts;
  m_connectPending = true;
  // A SYN that nobody answers would otherwise keep the attempt open for minutes.
  m_connectDeadline->start(kConnectWaitMs);
  // The refusal of a local address may be reported before connectToHost returns.
  m_socket->connectToHost(m_host, m_port, QIODevice::ReadWrite);
}

void ComChannel::connectSucceeded() {
  if (!m_connectPending) return;
  m_connectPending = false;
  m_connectDeadline->stop();
  m_retryDelayMs = 0;
  m_lastFailure.clear();
  qDebug() << "Successfully connected to host.";
  Q_EMIT connectAttemptEnded();
}

void ComChannel::connectFailed(const QString &text, int code) {
  m_connectPending = false;
  m_connectDeadline->stop();
  // The connect timer waits longer after every failure in a row.
  m_retryDelayMs = m_retryDelayMs == 0 ? kRetryFirstMs : std::min(2 * m_retryDelayMs, kRetryCapMs);
  m_nextTryAtMs = m_clock.elapsed() + m_retryDelayMs;
  if (noteFailure(text, code)) {
    qDebug() << "Failed to connect to host:" << text;
    qDebug() << "Detailed error code:" << code;
    fileLog(QStringLiteral("Failed to connect to host:") + text);
    fileLog(QStringLiteral("Detailed error code:") + QString::number(code));
  }
  Q_EMIT connectAttemptEnded();
}

void ComChannel::connectGivenUp() {
  if (!m_connectPending) return;
  if (m_socket->state() == QAbstractSocket::ConnectedState) {
    connectSucceeded();
    return;
  }
  m_socket->abort();
  connectFailed(QStringLiteral("Socket operation timed out"), int(QAbstractSocket::SocketTimeoutError));
}

bool ComChannel::noteFailure(const QString &text, int code) {
  const QString key = QString::number(code) + QLatin1Char(' ') + text;
  if (key == m_lastFailure) return false;
  m_lastFailure = key;
  qDebug() << "Socket error:" << text;
  fileLog(QStringLiteral("Socket error:") + text);
  return true;
}

void ComChannel::connectToVci() {
  if (m_socket->state() == QAbstractSocket::ConnectedState) {
    qDebug() << "Already connected to host.";
    return;
  }
  startConnect();
  if (m_connectPending) {
    // The window keeps running while the attempt ends; its own deadline ends it at the latest.
    QEventLoop loop;
    connect(this, &ComChannel::connectAttemptEnded, &loop, &QEventLoop::quit);
    QTimer::singleShot(kConnectWaitMs + 500, &loop, &QEventLoop::quit);
    loop.exec();
  }
}

void ComChannel::reconnectToVci() {
  if (m_socket->state() == QAbstractSocket::ConnectedState) return;
  qDebug() << "Attempting to reconnect to server...";
  abortSocket();
  connectToVci();
  if (m_socket->state() == QAbstractSocket::ConnectedState)
    qDebug() << "Reconnected successfully!";
  else
    qDebug() << "Reconnection failed:" << m_socket->errorString();
}

void ComChannel::abortSocket() {
  if (!m_socket) return;
  m_socket->disconnectFromHost();
  m_socket->abort();
  m_socket->close();
  recvBuffer.clear();
  m_tcpWrites = 0;
  if (m_connectPending) {
    m_connectPending = false;
    m_connectDeadline->stop();
    Q_EMIT connectAttemptEnded();
  }
}

void ComChannel::connect_host() {
  if (g->link_request != 2) {
    // TCP is not the link the network checks chose: no retries, and the next choice of TCP
    // tries at once.
    m_retryDelayMs = 0;
    return;
  }
  g->tcp_connect_tried = true;
  if (m_socket->state() != QAbstractSocket::ConnectedState && !m_connectPending &&
      (m_retryDelayMs == 0 || m_clock.elapsed() >= m_nextTryAtMs))
    startConnect();
  g->tcp_connected = m_socket->state() == QAbstractSocket::ConnectedState;
}

void ComChannel::heart_send() {}

void ComChannel::onStateChanged(QAbstractSocket::SocketState state) { qDebug() << "Socket state:" << state; }

void ComChannel::onConnected() {
  qDebug() << "-------------------------------------------------Connected to server!";
  connectSucceeded();
}

void ComChannel::onErrorOccurred(QAbstractSocket::SocketError socketError) {
  if (m_connectPending) {
    connectFailed(m_socket->errorString(), int(socketError));
    return;
  }
  noteFailure(m_socket->errorString(), int(socketError));
}
