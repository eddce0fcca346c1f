// The program's one link object to the VCI: it builds each command frame, hands it to the
// sender of the link in use (the USB serial port, or TCP over the VCI's own access point) and
// collects the reply in globals().rBuffer, where the commands read their results. Everything
// runs on the GUI thread; a send waits for its reply in a nested event loop.
#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QString>
#include <vector>

#include "vci/vciframe.h"

struct Globals;
class QTcpSocket;
class QTimer;
class SerialPortManager;

// The two senders of the link. Each adds 1 to the channel's frame_seq and clears rBuffer when
// it starts, then returns true once a whole reply is in rBuffer. A resend's reply is judged on
// the bytes that came after the resend alone.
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

  // The VCI's own address on its access point; $PELKO_VCI_HOST replaces the host.
  static constexpr const char *kVciHost = "16.56.4.254";
  static constexpr quint16 kVciPort = 9999;
  static constexpr int kSendAttempts = 5;
  static constexpr int kReplyWaitMs = 1000;
  // Earlier requests whose unanswered writes are remembered (see dropLateReplies).
  static constexpr int kUnansweredKept = 8;
  // One connect attempt is given up after this long.
  static constexpr int kConnectWaitMs = 1000;
  // The connect timer's retries to an address that does not answer: the first pause, doubled
  // after every failure up to the cap.
  static constexpr int kRetryFirstMs = 1000;
  static constexpr int kRetryCapMs = 30000;

  static ComChannel &instance();
  explicit ComChannel(QObject *parent = nullptr);
  ~ComChannel() override;

  // Where the TCP link connects (tests and benches point it at a simulated VCI).
  void setVciAddress(const QString &host, quint16 port);
  QString vciHost() const { return m_host; }
  quint16 vciPort() const { return m_port; }
  QTcpSocket *socket() const { return m_socket; }
  // True while a send waits for its reply; another send is refused meanwhile.
  bool isBusy() const { return m_busy; }
  // Connect attempts started so far (tests).
  int connectAttempts() const { return m_connectAttempts; }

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

  // The senders of the link in use: each waits for a whole reply, up to five times 1000 ms.
  bool sendBinary(const quint8 *frame, int len);
  bool sendWifiData(const char *frame, int len);
  void setSender(ComSender *sender) { m_sender = sender; }

  // The TCP link. connectToVci waits for the attempt's end in a local event loop (at most
  // kConnectWaitMs); the connect timer only starts attempts and reads their result later.
  void connectToVci();
  void reconnectToVci();
  void abortSocket();

  // Commands. Each returns true on success; on failure its outputs keep what they held.
  bool readVersion(QString &version);
  bool readDeviceSn(QString &sn, QString &type);
  bool readDeviceCode(QString &code);
  bool readVoltage(QString &voltage);
  bool jumpToBoot();
  bool jumpToApp();
  bool enterapp_doip();
  bool doip_change();
  bool doip_change2();
  bool doip2_special();
  bool doip_connect();
  bool doip_disconnect();
  bool gettoken(const QString &number);
  bool readVersionRaw(QString &version);
  bool readDeviceSnRaw(QString &sn, QString &type);
  // Chains: they stop at the first step that fails.
  bool openDoip1();
  bool openDoip2();
  bool readAllInfo(QString &version, QString &sn, QString &type, QString &code, QString &voltage);
  bool connectDevice(QString &version, QString &sn, QString &type);
  bool restartDevice(QString &version, QString &sn, QString &type);
  // Writes a firmware file in address frames of perFrame bytes from address on; progress in
  // downloadSignal.
  bool DownloadFirmware(const QString &path, quint32 address, quint16 perFrame);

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
  // A connect attempt ended: connected, failed, given up or aborted.
  void connectAttemptEnded();

 public Q_SLOTS:
  // Connected to nothing; kept in the link's slot set: drains the port as handleDataReady does.
  void serialport_readyRead_slot();
  // A whole reply in recvBuffer moves to rBuffer (TCP path).
  void rBuffer_splicing();
  void connect_host();
  // Connected to nothing; kept in the slot set for a heartbeat the link never sends: does nothing.
  void heart_send();
  void onStateChanged(QAbstractSocket::SocketState state);
  void handleDataReady();
  // Connected to nothing; kept in the slot set: hands non-empty bytes to processReceivedData.
  void handleSerialData(QByteArray data);
  void processReceivedData(QByteArray data);
  void onConnected();
  void wifi_onReadyRead();
  void onErrorOccurred(QAbstractSocket::SocketError socketError);

 private:
  void logSendData(const QByteArray &frame);
  // The bytes the serial port holds; empty (and said so) when it holds none.
  QByteArray readSerialBytes();
  // Notes an empty read in the debug output and the frame log; true when data is empty.
  bool noteIfEmpty(const QByteArray &data);
  // Each reply is scanned once, where its bytes arrive: m_arrivedWhole says whether the last
  // arrival completed it, m_replyScanned that the send which just ended saw it whole (its
  // sequence then stands in reply_seq).
  bool m_arrivedWhole = false;
  bool m_replyScanned = false;
  // Hands a built frame to the sender of the link in use; false (and rBuffer emptied) when no
  // link is in use or the sender saw no whole reply.
  bool sendFrame(const QByteArray &frame);
  void noteReplySequence(quint16 requestSeq);
  bool refuseWhileBusy(const char *what) const;
  // A write that was given up on after its wait may still be answered, after the next request
  // has gone out. While a request waits, whole replies at the front of buf that carry the
  // sequence of such an earlier request are let go, as long as the VCI echoes sequences (the
  // last reply taken carried its request's) and no more of them than that request has writes
  // without an answer.
  void dropLateReplies(QByteArray &buf);
  // The end of an exchange whose frame went out `writes` times: a reply was taken or not.
  void exchangeDone(int seq, int writes, bool replied);
  bool serialSend(const quint8 *frame, int len);
  bool tcpSend(const char *frame, int len);
  // Runs a local event loop until `done` is emitted or ms (one reply wait) have passed.
  void waitForReply(void (ComChannel::*done)(), int ms = kReplyWaitMs);
  // Sends a command and checks that the reply has exactly `length` bytes.
  bool exchange(quint16 command, const quint8 *data, quint16 len, int length, const char *lenLabel,
                const char *bufLabel);
  bool statusCommand(quint16 command, const quint8 *data, quint16 len, const char *name,
                     const char *successLine);
  void shutdownLink();
  // The serial number and type just read become the shared record's.
  void takeSerialNumber(const QString &sn, const QString &type);
  // Starts a connect attempt unless the socket is connected or an attempt runs; never waits.
  void startConnect();
  void connectSucceeded();
  void connectFailed(const QString &text, int code);
  void connectGivenUp();
  // Writes a socket failure to the debug output and the file log when it differs from the one
  // written last: an address that stays dead is not logged again on every retry.
  bool noteFailure(const QString &text, int code);

  Globals *g;
  SerialPortManager *m_serial;
  QTcpSocket *m_socket;
  QTimer *m_connectTimer;
  QTimer *m_heartTimer;
  QTimer *m_connectDeadline;
  bool m_connectPending = false;
  int m_connectAttempts = 0;
  int m_retryDelayMs = 0;       // 0: the timer may try at once
  qint64 m_nextTryAtMs = 0;     // on m_clock
  QElapsedTimer m_clock;
  QString m_lastFailure;        // the failure last written to the logs
  QFile m_logFile;
  ComSender *m_sender = nullptr;
  QString m_host;
  quint16 m_port = kVciPort;
  bool m_busy = false;
  // The sequence of the request frame that waits for its reply; -1: none, or not a frame.
  int m_waitSeq = -1;
  bool m_vciEchoesSeq = true;
  // The TCP exchange's writes on the connection in use: a connection that dropped or was
  // replaced answers nothing more, so its writes are not owed an answer.
  int m_tcpWrites = 0;
  struct Unanswered {
    quint16 seq;
    int writes;
  };
  std::vector<Unanswered> m_unanswered;  // oldest first
};
