/*
 * Carries the program's exchanges with the VCI over TCP or the serial port and gathers its
 * replies. A single instance owns the socket and three timers: one retries the connection every
 * second, one gives up after a deadline, and shutdownLink stops them all. Senders build a frame,
 * refuse while another exchange waits, send by whichever link flag is set, and note the reply's
 * sequence. On buffer_got, the TCP bytes in recvBuffer are scanned until a whole reply is found,
 * which moves to the shared rBuffer and is signalled; late replies to earlier requests are first
 * dropped by sequence.
 */
#include "vci/comchannel.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>
#include <QtDebug>
#include <algorithm>
#include <vector>

#include "core/globals.h"
#include "vci/serialportmanager.h"

// Set to 1 by rBuffer_splicing once a whole reply sits in rBuffer; nothing here clears it.
int reply_ready = 0;

namespace {

// The reply cursor: the bytes the parser is looking at. GUI thread only.
vciframe::ReplyCursor g_cursor;

// Every scan points g_cursor into a local copy; resetting right after keeps it from pointing at
// freed bytes.
void resetCursor() { g_cursor = vciframe::ReplyCursor(); }

}  // namespace

ComChannel &ComChannel::instance() {
  static ComChannel channel;
  // The channel outlives the application object: its timers and socket stop with the event
  // loop, never later.
  static const bool hooked = [] {
    // The post routine runs when the application object is destroyed, so the link is torn down
    // even when aboutToQuit never fires.
    qAddPostRoutine([] { instance().shutdownLink(); });
    return true;
  }();
  Q_UNUSED(hooked);
  return channel;
}

ComChannel::ComChannel(QObject *parent)
    : QObject(parent),
      g(&globals()),
      m_serial(&SerialPortManager::instance()),
      m_socket(new QTcpSocket(this)),
      m_connectTimer(new QTimer(this)),
      m_heartTimer(new QTimer(this)),
      m_connectDeadline(new QTimer(this)) {
  QString host = qEnvironmentVariable("PELKO_VCI_HOST");
  // A non-empty PELKO_VCI_HOST replaces the built-in host kVciHost.
  m_host = host.isEmpty() ? QString::fromLatin1(kVciHost) : host;
  // Only the VCI's socket bypasses proxies; the cloud requests keep the application's setting.
  m_socket->setProxy(QNetworkProxy::NoProxy);
  g->frame_log_enabled = false;

  m_clock.start();
  m_connectDeadline->setSingleShot(true);
  connect(m_connectDeadline, &QTimer::timeout, this, &ComChannel::connectGivenUp);
  connect(m_connectTimer, &QTimer::timeout, this, &ComChannel::connect_host);
  // connect_host is tried every 1000 ms from construction on, until shutdownLink stops it.
  m_connectTimer->start(1000);
  connect(m_socket, &QTcpSocket::connected, this, &ComChannel::onConnected);
  connect(m_socket, &QTcpSocket::readyRead, this, &ComChannel::wifi_onReadyRead);
  connect(m_socket, &QAbstractSocket::errorOccurred, this, &ComChannel::onErrorOccurred);
  // m_tcpWrites counts from zero again on each new connection.
  connect(m_socket, &QTcpSocket::disconnected, this, [this] { m_tcpWrites = 0; });
  connect(this, &ComChannel::buffer_got, this, &ComChannel::rBuffer_splicing);
  // Qt::UniqueConnection keeps a repeated connect from delivering serial data twice.
  connect(m_serial, &SerialPortManager::dataReady, this, &ComChannel::handleDataReady, Qt::UniqueConnection);
  if (QCoreApplication *app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, &ComChannel::shutdownLink);
}

ComChannel::~ComChannel() {
  if (m_logFile.isOpen()) m_logFile.close();
}

void ComChannel::setVciAddress(const QString &host, quint16 port) {
  m_host = host;
  m_port = port;
}

void ComChannel::shutdownLink() {
  m_connectTimer->stop();
  m_heartTimer->stop();
  m_connectDeadline->stop();
  abortSocket();
}

bool ComChannel::refuseWhileBusy(const char *what) const {
  if (!m_busy) return false;
  qDebug() << what << "refused: another exchange with the VCI is still waiting for its reply";
  return true;
}

// Works only while a sequence is awaited and the VCI has been seen echoing sequences. Each pass
// scans the first whole reply at the buffer's front and stops at an incomplete reply, at the
// awaited sequence, or at a sequence not listed as unanswered. A listed reply uses up one of its
// expected writes and its bytes, up to c.pos, are cut off, so the next pass sees the following
// reply.
void ComChannel::dropLateReplies(QByteArray &buf) {
  if (m_waitSeq < 0 || !m_vciEchoesSeq) return;
  while (!m_unanswered.empty()) {
    vciframe::ReplyCursor c{reinterpret_cast<const quint8 *>(buf.constData()), 0, buf.size()};
    quint16 seq = 0;
    if (!vciframe::scanReply(c, &seq) || seq == m_waitSeq) return;
    auto it = std::find_if(m_unanswered.begin(), m_unanswered.end(),
                           [seq](const Unanswered &u) { return u.seq == seq; });
    if (it == m_unanswered.end()) return;
    // An entry with writes 2 drops two late replies before it is erased.
    if (--it->writes == 0) m_unanswered.erase(it);
    qDebug().noquote() << QStringLiteral("Late reply to an earlier request dropped: sequence %1, %2 bytes, while "
                                         "sequence %3 waits")
                              .arg(seq)
                              .arg(c.pos)
                              .arg(m_waitSeq);
    buf.remove(0, c.pos);
  }
}

// Example: sequence 7 written 3 times and answered leaves {7, 2}, so two more replies with
// sequence 7 count as late; written once and answered leaves nothing. Only the newest
// kUnansweredKept entries are kept.
void ComChannel::exchangeDone(int seq, int writes, bool replied) {
  if (seq < 0) return;
  // Only an answered exchange tells whether the VCI echoes the request's sequence; dropLateReplies
  // acts only once this is true.
  if (replied) m_vciEchoesSeq = reply_seq == seq;
  const int unanswered = writes - (replied ? 1 : 0);
  m_unanswered.erase(std::remove_if(m_unanswered.begin(), m_unanswered.end(),
                                    [seq](const Unanswered &u) { return u.seq == seq; }),
                     m_unanswered.end());
  if (unanswered <= 0) return;
  m_unanswered.push_back({static_cast<quint16>(seq), unanswered});
  if (m_unanswered.size() > static_cast<size_t>(kUnansweredKept)) m_unanswered.erase(m_unanswered.begin());
}

bool ComChannel::sendBinary(const quint8 *frame, int len) {
  // A sender set in m_sender takes the place of the link's own serial and TCP sends.
  if (m_sender) return m_sender->sendBinary(frame, len);
  return serialSend(frame, len);
}

bool ComChannel::sendWifiData(const char *frame, int len) {
  if (m_sender) return m_sender->sendWifiData(frame, len);
  return tcpSend(frame, len);
}

void ComChannel::noteReplySequence(quint16 requestSeq) {
  // The VCI's sequence is not checked against the request's; a difference is only noted. The
  // link's own senders have scanned the reply already; a sender put in their place has not.
  const bool whole = m_replyScanned || checkReplyFrame();
  m_replyScanned = false;
  if (whole && reply_seq != requestSeq)
    qDebug() << "Reply sequence" << reply_seq << "differs from request sequence" << requestSeq;
}

bool ComChannel::sendFrame(const QByteArray &frame) {
  m_replyScanned = false;
  bool sent = false;
  // TCP wins when both link flags are 1; with neither, nothing is sent and the result is false.
  if (g->wifi_connect_flag == 1)
    sent = sendWifiData(frame.constData(), frame.size());
  else if (g->port_connect_flag == 1)
    sent = sendBinary(reinterpret_cast<const quint8 *>(frame.constData()), frame.size());
  if (!sent) g->rBuffer.clear();  // no reply of an earlier command may be judged as this one's
  return sent;
}

bool ComChannel::sendCommand(quint16 command, const quint8 *data, quint16 len) {
  // A send that starts while another waits leaves the other's reply and sequence alone.
  if (refuseWhileBusy("Command")) return false;
  // frame_seq is read, not advanced, here; the same value is passed to noteReplySequence.
  quint16 seq = frame_seq;
  QByteArray frame = vciframe::buildCommand(seq, command, data, len);
  if (frame.isEmpty()) {
    qDebug() << "Command" << Qt::hex << command << Qt::dec << "refused: data of" << len << "bytes does not fit a frame";
    g->rBuffer.clear();
    return false;
  }
  // The frame is logged even when the link is asleep and nothing is sent.
  logSendData(frame);
  if (!g->link_awake) {
    g->rBuffer.clear();
    return false;
  }
  if (!sendFrame(frame)) return false;
  noteReplySequence(seq);
  return true;
}

bool ComChannel::sendAddressCommand(quint16 command, quint32 address, const quint8 *data, quint16 len) {
  if (refuseWhileBusy("Address command")) return false;
  quint16 seq = frame_seq;
  QByteArray frame = vciframe::buildAddressCommand(seq, command, address, data, len);
  if (frame.isEmpty()) {
    qDebug() << "Address command" << Qt::hex << command << Qt::dec << "refused: data of" << len
             << "bytes does not fit a frame";
    g->rBuffer.clear();
    return false;
  }
  // Firmware blocks go out whether or not the link is awake.
  if (!sendFrame(frame)) return false;
  noteReplySequence(seq);
  // Success here also needs reply bytes in rBuffer; an empty buffer after the send counts as
  // failure.
  return !g->rBuffer.isEmpty();
}

bool ComChannel::readFrameByte(quint8 &out) { return vciframe::readFrameByte(g_cursor, out); }

// Returns the found frame's length and stores its sequence in reply_seq; 0 when no whole, good
// frame is found.
quint16 ComChannel::parseReplyFrame() {
  vciframe::FrameScan f = vciframe::scanFrame(g_cursor);
  if (f.result != vciframe::Scan::Found) {
    // After a bad head the next call searches on from the byte after its AA.
    if (f.result == vciframe::Scan::Bad) g_cursor.pos = f.head + 1;
    return 0;
  }
  reply_seq = f.seq;
  return f.length;
}

// Scans a copy of rBuffer, so rBuffer itself is left untouched; reply_seq changes only for a whole
// reply.
bool ComChannel::checkReplyFrame() {
  QByteArray copy = g->rBuffer;
  g_cursor = {reinterpret_cast<const quint8 *>(copy.constData()), 0, copy.size()};
  quint16 seq = 0;
  bool whole = vciframe::scanReply(g_cursor, &seq);
  if (whole) reply_seq = seq;
  resetCursor();
  return whole;
}

// Runs on buffer_got. The oldest bytes beyond kRecvBufferCap go first, then late replies, then the
// rest is scanned; without a whole reply the bytes stay for the next call.
void ComChannel::rBuffer_splicing() {
  if (recvBuffer.size() > kRecvBufferCap) {
    int drop = recvBuffer.size() - kRecvBufferCap;
    qDebug() << "TCP receive buffer full: dropped the oldest" << drop << "bytes";
    recvBuffer.remove(0, drop);
  }
  dropLateReplies(recvBuffer);
  QByteArray copy = recvBuffer;
  g_cursor = {reinterpret_cast<const quint8 *>(copy.constData()), 0, copy.size()};
  quint16 seq = 0;
  bool whole = vciframe::scanReply(g_cursor, &seq);
  resetCursor();
  if (!whole) return;
  reply_seq = seq;
  // The whole receive buffer, including any bytes after the reply, moves to rBuffer.
  g->rBuffer = recvBuffer;
  recvBuffer.clear();
  reply_ready = 1;
  Q_EMIT wifi_readyToSend();
}

// Mixes the buffer in place under the four key bytes: the data sits between k3 and k0, then a
// forward pass adds each byte's left neighbour and XORs k2, and a backward pass adds the right
// neighbour and XORs k1. Any nonzero mode runs the inverse passes in reverse order, undoing mode
// 0.
void ComChannel::scramble_bytes(quint32 key, quint8 *buffer, int length, quint8 mode) {
  if (!buffer || length < 1) return;
  const quint8 k3 = static_cast<quint8>(key >> 24), k2 = static_cast<quint8>(key >> 16),
               k1 = static_cast<quint8>(key >> 8), k0 = static_cast<quint8>(key);
  std::vector<quint8> w(static_cast<size_t>(length) + 2);
  w[0] = k3;
  std::copy(buffer, buffer + length, w.begin() + 1);
  w[static_cast<size_t>(length) + 1] = k0;
  const size_t n = static_cast<size_t>(length);
  if (mode == 0) {
    // Key 0x01020304, byte 0x10: (0x01+0x10)^0x02 = 0x13, then (0x04+0x13)^0x03 = 0x14; mode 1
    // gives (0x14^0x03)-0x04 = 0x13, then (0x13^0x02)-0x01 = 0x10.
    for (size_t j = 1; j <= n; ++j) w[j] = static_cast<quint8>((w[j - 1] + w[j]) ^ k2);
    // The loop ends when j reaches 0, so w[0] and w[n+1] only feed the sums and are never changed.
    for (size_t j = n; j >= 1; --j) w[j] = static_cast<quint8>((w[j + 1] + w[j]) ^ k1);
  } else {
    for (size_t j = 1; j <= n; ++j) w[j] = static_cast<quint8>((w[j] ^ k1) - w[j + 1]);
    for (size_t j = n; j >= 1; --j) w[j] = static_cast<quint8>((w[j] ^ k2) - w[j - 1]);
  }
  // Only the data bytes go back; the two key bytes at the ends are dropped.
  std::copy(w.begin() + 1, w.begin() + 1 + length, buffer);
}
