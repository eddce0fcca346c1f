// What the device controller stands on, each behind a small interface: the VCI commands, the
// serial port, the network checks of its own configuration object, and its cloud client. The
// program wires them to ComChannel, SerialPortManager, deviceconfig and GetResourFile; tests
// script them.
#pragma once

#include <QString>
#include <memory>

class QObject;

// The VCI commands the controller sends.
class DeviceinfoVci {
 public:
  virtual ~DeviceinfoVci() = default;
  // True only when all four reads succeed.
  virtual bool readAllInfo(QString &version, QString &sn, QString &type, QString &code, QString &voltage) = 0;
  // Reopens the serial port (on a serial link), then reads version and serial number.
  virtual bool connectDevice(QString &version, QString &sn, QString &type) = 0;
  virtual bool gettoken(const QString &number) = 0;
};

// The shared serial port.
class DeviceinfoPort {
 public:
  virtual ~DeviceinfoPort() = default;
  virtual bool isOpen() = 0;
  virtual void closePort() = 0;
  virtual bool openTargetPort() = 0;
};

// The checks of the controller's own network configuration object.
class DeviceinfoNetwork {
 public:
  virtual ~DeviceinfoNetwork() = default;
  // True when the VCI's WiFi link is free (nobody else holds its port 2021).
  virtual bool sendUdpDiscoveryAndCheckResponse() = 0;
  // Writes the drivers' binding to the PC's address on the VCI's network.
  virtual void write_ipv4() = 0;
};

// The controller's one long-lived cloud client.
class DeviceinfoCloud {
 public:
  virtual ~DeviceinfoCloud() = default;
  virtual void requestMvciUpdate(const QString &sno, const QString &appv, const QString &token,
                                 const QString &ver) = 0;
  virtual void requestDllInfo(const QString &sno, const QString &appv, const QString &token) = 0;
  virtual void requestLatestApp(const QString &sno, const QString &ver) = 0;
  virtual void startBoxLogUpload() = 0;
  // The file version of a driver library, or empty text.
  virtual QString getDllFileVersion(const QString &path) = 0;
  // How many firmware queries the cloud has answered so far (a query lost for want of a network
  // does not count).
  virtual int firmwareAnswers() = 0;
};

struct DeviceinfoSeams {
  std::unique_ptr<DeviceinfoVci> vci;
  std::unique_ptr<DeviceinfoPort> port;
  std::unique_ptr<DeviceinfoNetwork> network;
  std::unique_ptr<DeviceinfoCloud> cloud;

  // The program's: the shared ComChannel and SerialPortManager, a deviceconfig and a
  // GetResourFile of the controller's own (made with parent, so they live on its thread).
  static DeviceinfoSeams real(QObject *parent);
};
