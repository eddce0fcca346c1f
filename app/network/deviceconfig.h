// The program's network configuration: how it reaches the VCI (serial port or WiFi), whether
// another program holds the VCI's WiFi link, and which local address the drivers bind to on
// the VCI's network (the drivers' ini, group "wifi", keys "BINDIP" and "BINDIFAC").
//
// The checks block their thread while a console tool runs (ConsoleTool::timeoutMs() for the
// start and again for the end). checkConnections runs on the thread pool: it touches the shared
// record through its atomics and its set... functions only, and deploy.ini through a settings
// object of its own.
//
// The parsers are plain functions over decoded text, so they run without a link or a tool.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

#include "vci/serialportmanager.h"

struct Globals;

class deviceconfig : public QObject {
  Q_OBJECT

 public:
  explicit deviceconfig(QObject *parent = nullptr);
  ~deviceconfig() override;

  // Console output to text; the byte-order mark of UTF-8 is honoured here.
  static QString decodeConsoleOutput(const QByteArray &bytes);
  // "Windows 11", "Windows 10", ... "Unknown Windows Version"; "Unknown" when the system gives
  // no version (always so on Linux).
  static QString getWindowsVersion();
  static QString windowsVersionName(unsigned long major, unsigned long minor, unsigned long build);

  // The drivers' binding. An empty, malformed or link-local (169.254.0.0/16) address is never
  // written: the old value stays and the file log says why. One outside the VCI's /24 is
  // written with a warning line.
  void saveWifiBinding(const QString &ipv4);
  // The IPv4 address of interfaceName as "ipconfig" shows it; empty when not found.
  QString findTargetIpv4(const QString &interfaceName);
  // After a join: looks the address up until it is usable (DHCP may not be done yet), at most
  // for the binding retry time, then saves the binding. Returns the address saved, or empty.
  QString bindJoinedInterface(const QString &interfaceName);
  bool ipconfigHasVciAddress(const QString &unused = QString());
  bool checkNetworkConfigurations(const QString &address);
  void checkConnections();
  // True when the VCI's WiFi link is free (no connection to the VCI's port 2021 other than
  // TIME_WAIT in the PC's TCP table). A tool that fails counts as free.
  bool sendUdpDiscoveryAndCheckResponse();
  void write_ipv4();

  // Parsers over decoded text.
  static QString ipv4FromIpconfig(const QString &text, const QString &interfaceName);
  static bool netstatShowsLinkFree(const QString &text, const QString &vciAddress);
  struct ConnectedInterface {
    QString name;
    QString ssid;
  };
  // The interface of "netsh wlan show interfaces" whose SSID line equals ssid; empty name when
  // none.
  static ConnectedInterface interfaceOnSsid(const QString &text, const QString &ssid);
  // A usable binding address: dotted IPv4, not 0.0.0.0, not link-local.
  static bool usableBindAddress(const QString &ipv4, QString *why = nullptr);

  // The VCI's address on its WiFi network: $PELKO_VCI_HOST when set, else 16.56.4.254.
  static QString vciAddress();
  static constexpr int kVciPort = 2021;
  static constexpr const char *kBindInterface = "esp0";

  // The serial port list used by checkConnections (process-wide; null: the system's).
  static void setPortLister(std::shared_ptr<SerialPortLister> lister);
  // How long bindJoinedInterface keeps trying, and the pause between tries.
  static void setBindingRetry(int totalMs, int intervalMs);

 protected:
  Globals *m_globals;
};
