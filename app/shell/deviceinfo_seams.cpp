// The controller's seams over the program's own objects.
#include "shell/deviceinfo_seams.h"

#include "cloud/getresourfile.h"
#include "network/deviceconfig.h"
#include "vci/comchannel.h"
#include "vci/serialportmanager.h"

namespace {

class RealVci : public DeviceinfoVci {
 public:
  bool readAllInfo(QString &version, QString &sn, QString &type, QString &code, QString &voltage) override {
    return ComChannel::instance().readAllInfo(version, sn, type, code, voltage);
  }
  bool connectDevice(QString &version, QString &sn, QString &type) override {
    return ComChannel::instance().connectDevice(version, sn, type);
  }
  bool gettoken(const QString &number) override { return ComChannel::instance().gettoken(number); }
};

class RealPort : public DeviceinfoPort {
 public:
  bool isOpen() override { return SerialPortManager::instance().isOpen(); }
  void closePort() override { SerialPortManager::instance().closePort(); }
  bool openTargetPort() override { return SerialPortManager::instance().openTargetPort(); }
};

class RealNetwork : public DeviceinfoNetwork {
 public:
  explicit RealNetwork(QObject *parent) : m_config(new deviceconfig(parent)) {}
  bool sendUdpDiscoveryAndCheckResponse() override { return m_config->sendUdpDiscoveryAndCheckResponse(); }
  void write_ipv4() override { m_config->write_ipv4(); }

 private:
  deviceconfig *m_config;  // owned by the controller as its child
};

class RealCloud : public DeviceinfoCloud {
 public:
  explicit RealCloud(QObject *parent) : m_client(new GetResourFile(parent)) {}
  void requestMvciUpdate(const QString &sno, const QString &appv, const QString &token,
                         const QString &ver) override {
    m_client->requestMvciUpdate(sno, appv, token, ver);
  }
  void requestDllInfo(const QString &sno, const QString &appv, const QString &token) override {
    m_client->requestDllInfo(sno, appv, token);
  }
  void requestLatestApp(const QString &sno, const QString &ver) override { m_client->requestLatestApp(sno, ver); }
  void startBoxLogUpload() override { m_client->startBoxLogUpload(); }
  QString getDllFileVersion(const QString &path) override { return GetResourFile::getDllFileVersion(path); }
  int firmwareAnswers() override { return m_client->firmwareAnswers(); }

 private:
  GetResourFile *m_client;  // owned by the controller as its child
};

}  // namespace

DeviceinfoSeams DeviceinfoSeams::real(QObject *parent) {
  DeviceinfoSeams s;
  s.vci = std::make_unique<RealVci>();
  s.port = std::make_unique<RealPort>();
  s.network = std::make_unique<RealNetwork>(parent);
  s.cloud = std::make_unique<RealCloud>(parent);
  return s;
}
