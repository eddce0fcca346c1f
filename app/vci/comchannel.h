// The program's one link object to the VCI: it builds each command frame, hands it to the
// sender of the link in use (the USB serial port, or TCP over the VCI's own access point) and
// collects the reply in globals().rBuffer, where the commands read their results. Everything
// runs on the GUI thread; a send waits for its reply in a nested event loop.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

#include "vci/vciframe.h"

struct Globals;

// The two senders of the link. Each adds 1 to the channel's frame_seq and clears rBuffer when
// it starts, then returns true once a whole reply is in rBuffer.
class ComSender {
 public:
  virtual ~ComSender() = default;
  virtual bool sendBinary(const quint8 *frame, int len) = 0;   // serial port
  virtual bool sendWifiData(const char *frame, int len) = 0;   // TCP
};

// Set to 1 when the TCP path has moved a whole reply into rBuffer.
extern int reply_ready;

class ComChannel : public QObject {
  Q_OBJECT

 public:
  // The bytes that recvBuffer may hold; older bytes are dropped first.
  static constexpr int kRecvBufferCap = 64 * 1024;

  static ComChannel &instance();
  explicit ComChannel(QObject *parent = nullptr);
  ~ComChannel() override;

  // Builds the request and sends it on the link in use, if the link is awake. True when the
  // frame went out and its sender saw a whole reply; otherwise rBuffer is emptied, so that
  // no command judges a reply left from an earlier one.
  bool sendCommand(quint16 command, const quint8 *data, quint16 len);
  // The same for a firmware block at an address (sent whether or not the link is awake).
  // True when rBuffer holds a reply afterwards.
  bool sendAddressCommand(quint16 command, quint32 address, const quint8 *data, quint16 len);

  // The reply parser over the program-wide reply cursor: the payload length of the next valid
  // frame, or 0 when there is none. The sequence of the frame goes to reply_seq.
  quint16 parseReplyFrame();
  bool readFrameByte(quint8 &out);
  // rBuffer holds a whole reply: two valid frames.
  bool checkReplyFrame();

  // The senders of the link in use.
  bool sendBinary(const quint8 *frame, int len);
  bool sendWifiData(const char *frame, int len);
  void setSender(ComSender *sender) { m_sender = sender; }

  // The program's reversible byte scrambler under a 32-bit key: mode 0 scrambles, mode 1
  // undoes mode 0.
  static void scramble_bytes(quint32 key, quint8 *buffer, int length, quint8 mode);

  // Frame log.
  void setFrameLogEnabled(bool on);
  void openLogFile();
  void logEntry(const QString &text);
  QString logDirectory();
  static QString bytesToHexString(const quint8 *data, int len);
  static QString byteArrayToHexString(const QByteArray &data);

  QByteArray recvBuffer;
  quint16 frame_seq = 0;
  quint16 reply_seq = 0;

 Q_SIGNALS:
  void downloadSignal(int percent);
  void statusChanged(bool enable);
  void readyToSend();
  void wifi_readyToSend();
  void buffer_got();

 public Q_SLOTS:
  // A whole reply in recvBuffer moves to rBuffer (TCP path).
  void rBuffer_splicing();

 private:
  void logSendData(const QByteArray &frame);
  void noteReplySequence(quint16 requestSeq);

  Globals *g;
  ComSender *m_sender = nullptr;
  QFile m_logFile;
};
