// The USB serial port through which the program reaches a plugged-in VCI. It finds the VCI
// among the PC's serial ports by its USB product id 0x0094, remembers the port and rate in
// deploy.ini, opens the port, writes request frames and hands received bytes on under a lock.
// One instance per process.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QSerialPort>
#include <QString>
#include <QTimer>
#include <memory>

#include "appplatform/serialports.h"

class SerialPortManager : public QObject {
  Q_OBJECT

 public:
  static constexpr quint16 kVciProductId = 0x0094;

  static SerialPortManager &instance();
  // Reads "serialport.name" and "serialport.baudrate" from deploy.ini. Null lister: the
  // system's.
  explicit SerialPortManager(std::unique_ptr<SerialPortLister> lister = nullptr, QObject *parent = nullptr);
  ~SerialPortManager() override;

  void setLister(std::unique_ptr<SerialPortLister> lister);

  QByteArray readAll();
  QByteArray readLine();
  bool canReadLine();
  qint64 bytesAvailable();
  bool isOpen() const;
  void closePort();
  // The whole frame is written, or -1.
  qint64 writeData(const char *data, qint64 len);
  void setPortName(const QString &name);
  void setBaudRate(int rate);
  QString portName() const;
  int baudRate() const;
  bool findTargetPort(const QString &name);
  QString scanPorts(const QString &description, const QString &manufacturer);
  void listAvailablePorts();
  bool openTargetPort();
  bool checkPortChange(const QString &description, const QString &manufacturer);
  // Connects the port's readyRead to a method of receiver called by name.
  bool connectReadyRead(QObject *receiver, const char *method);

 Q_SIGNALS:
  void dataReady();
  // Never emitted; kept in the signal set: bytes are announced by dataReady and read by readAll.
  void dataReceived(QByteArray data);
  void portChanged(QString newPort);

 public Q_SLOTS:
  // Connected to nothing; kept in the slot set: starts the 10 ms timer, whose timeout goes nowhere.
  void handleReadyRead();
  void processPendingData();

 private:
  enum class OpenFailure { None, NotFound, Permission, Busy, Other };
  OpenFailure openExclusive();
  void onPortError(QSerialPort::SerialPortError error);

  QSerialPort m_port;
  QRecursiveMutex m_mutex;
  QTimer m_timer;
  std::unique_ptr<SerialPortLister> m_lister;
  QString m_name;        // as configured; QSerialPort shortens "/dev/..." names
  int m_rate = 115200;
  QString m_openError;   // error text of the last failed open
  bool m_writing = false;
  bool m_portFailed = false;  // the device failed while a write waited
};
