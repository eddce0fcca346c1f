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
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "vci/serialportmanager.h"

struct Globals;
class QTimer;

class deviceconfig : public QObject {
  Q_OBJECT

 public:
  // The first object made (the main window's) runs the 2000 ms scan timer and stores the
  // Windows version; later ones (the device controller's, a join's own) do neither. The
  // destructor waits for the object's pool jobs.
  explicit deviceconfig(QObject *parent = nullptr);
  ~deviceconfig() override;

  // Results of connectFromTempProfile: 0 joined; the others as named. Callers test zero.
  enum JoinResult {
    kJoined = 0,
    kProfileUnreadable = 1,  // kept for the record: a broken leftover file is now rewritten
    kProfileNoName = 2,
    kProfileNoKey = 3,
    kProfileNotWritten = 4,
    kProfilesNotListed = 5,
    kAddNotStarted = 6,
    kAddNotFinished = 7,
    kAccessDenied = 8,
    kConnectNotStarted = 9,
    kConnectNotFinished = 10,
    kNetworkNotFound = 11,
    kConnectFailed = 12,
    kStatusNotRead = 15,
    kNotJoined = 16,
    kInputRefused = 17,  // SSID, pass phrase or interface name refused before anything ran
  };

  // Writes the profile for ssid, adds it to interfaceName, connects and checks five times that
  // the interface is on ssid. A profile the system already keeps under that name is used as it
  // stands, except for the VCI's own network (ssid is the serial number of the VCI read last):
  // that one is always replaced with the program's, and after a verified join the drivers'
  // binding is written. Blocks for seconds; a pool thread's job. Every non-zero result hides
  // the loading overlay and tells the user (wifimessage).
  int connectFromTempProfile(const QString &ssid, const QString &password, const QString &interfaceName);
  // The same join as a plain function: no object, no timer, no connection, so any pool thread
  // runs it (the WiFi screen's join does). The joined interface is only recorded in the shared
  // record.
  static int joinWithTempProfile(const QString &ssid, const QString &password, const QString &interfaceName);
  // The automatic join with the profile an earlier join left: skipped while another join runs.
  // For the VCI's network the file is added to the system again before the connect.
  void connectWithExistingProfile();
  static bool containsControlChars(const QString &s);

  // The interface of the last verified join.
  QString joinedInterfaceName() const;

  // Console output to text; the byte-order mark of UTF-8 is honoured here.
  static QString decodeConsoleOutput(const QByteArray &bytes);
  // "Windows 11", "Windows 10", ... "Unknown Windows Version"; "Unknown" when the system gives
  // no version (always so on Linux).
  static QString getWindowsVersion();
  static QString windowsVersionName(unsigned long major, unsigned long minor, unsigned long build);

  // The drivers' binding. An empty, malformed or link-local (169.254.0.0/16) address is never
  // written: the old value stays and the file log says why. One outside the VCI's /24 is
  // written with a warning line.
  static void saveWifiBinding(const QString &ipv4);
  // The IPv4 address of interfaceName as "ipconfig" shows it; empty when not found.
  static QString findTargetIpv4(const QString &interfaceName);
  // After a join: looks the address up until it is usable (DHCP may not be done yet), at most
  // for the binding retry time, then saves the binding. Returns the address saved, or empty.
  static QString bindJoinedInterface(const QString &interfaceName);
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

 // Off: no object starts the scan timer (tests drive the slots themselves).
  static void setScanTimerEnabled(bool on);

 private Q_SLOTS:
  void auto_connectwifi();
  void unconnectwidget_wifi();
  void handleAutoConnect(QString ssid, QString password, QString interfaces);
  void onConnectFromTempProfileFinished();
  void pushButton_scan_clicked_slot();

 protected:
  // Runs job on the global pool; the destructor waits for it.
  void startJob(std::function<void()> job);
  // After the system says "connected": the interface block must show ssid, five times.
  static int verifyJoin(const QString &ssid, const QString &interfaceName);
  void setJoinedInterface(const QString &name);

  QTimer *m_scanTimer = nullptr;
  QTimer *m_autoConnectTimer = nullptr;
  QString joinedInterface;  // under m_joinedLock
  mutable std::mutex m_joinedLock;
  QString m_autoSsid;
  QString m_autoPassword;
  QString m_autoInterface;
  bool m_autoRequested = false;
  Globals *m_globals;

  std::mutex m_jobsLock;
  std::condition_variable m_jobsDone;
  int m_jobs = 0;

  friend class DeviceconfigTestAccess;
};
