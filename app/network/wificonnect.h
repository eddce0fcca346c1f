// The PC's wireless interfaces for the VCI link: a WLAN client handle, scans, the choice of the
// interface the VCI link uses, the interface list of the WiFi screen (in the shared record) and
// whether the PC is on the VCI's access point.
//
// The interface choice runs on the thread pool (runWidgetInit) or on the GUI thread; either way
// the results reach the shared record on the GUI thread, and only one choice runs at a time.
#pragma once

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "appplatform/wlan.h"

struct Globals;
class QTimer;

class Wificonnect : public QObject {
  Q_OBJECT

 public:
  explicit Wificonnect(QObject *parent = nullptr);
  ~Wificonnect() override;

  static QString decodeConsoleOutput(const QByteArray &bytes);

  void scanWifi();
  void selectWirelessInterface();
  void runWidgetInit();
  bool checkWifiConnectStatus(QString ssid);
  // Flips the saved profile between "auto" and "manual" connection and adds it again.
  bool setConnectionMode(const QString &mode, const QString &interfaceName);

  // The WiFi screen's network list and checks.
  void GetWifiList(QString interfaceName);
  void check_location_info(QString interfaceName);
  bool checkWirelessInterfaces();

  // Joining and leaving networks from the WiFi screen. connectToWifi is a pool job (it blocks
  // for seconds); one join runs at a time in the process, and a click while one runs is logged
  // and ignored. Every end of a join takes the loading overlay down and tells the user once:
  // SignalMediator::wifimessage with a status code below, or check_location.
  void connectToWifi(QString ssid);
  void disconnectInterface(QString interfaceName);
  void connectToVciWifi(QString ssid, QString interfaceName);
  // The screen's disconnect: leaves the network and rescans the interfaces.
  void disconnectWifi(QString interfaceName);
  void openLocationSettings();

  // The VCI access point's pass phrase.
  static constexpr const char *kVciPassPhrase = "47193062";
  // Status codes of SignalMediator::wifimessage (any other code: the join was not verified).
  enum WifiStatus {
    kInterfacesNotRead = 0,
    kAlreadyJoined = 1,
    kNoInterface = 2,
    kNetworksNotRead = 3,
    kNetworkNotVisible = 4,
    kDisconnectFailed = 5,
    kJoined = 6,
    kNotJoined = 7,
  };
  // The SSIDs of "netsh wlan show networks" in output order: the text after the first ':' of
  // each line that starts with "SSID", trimmed, empty ones left out.
  static QStringList networkNames(const QString &text);
  // The tool's hint that programs may not see networks until location is allowed.
  static bool asksForLocation(const QString &text);

  // What selectWirelessInterface worked out from the tool's text: the interface list (chosen
  // one first) and the interface already on the VCI's network, if any.
  struct InterfaceChoice {
    QStringList interfaces;
    QString chosen;
    QString onVci;
    QStringList idle, busy;  // interfaces whose State line says disconnected, and the others
  };
  // targetText: the first reading of the interfaces (who is on vciSsid); classText: the second
  // (who is idle, who is busy).
  static InterfaceChoice chooseInterface(const QString &targetText, const QString &classText, const QString &vciSsid);

  bool hasWlanHandle() const { return m_handleOpen; }
  QString chosenInterface() const { return qml_choose_interfaces; }

 Q_SIGNALS:
  void hide_gif();
  void show_gif();
  void disconnectClicked();
  void updateInterfaceList(QStringList);

 public Q_SLOTS:
  void disconnectwifisuccess();
  void widget_init();
  void language_label_init();
  void on_comboBox_currentIndexChanged(int index);
  void on_tips_button_clicked();
  void handleUpdateInterfaceList(QString interfaces);

 private:
  // The VCI's SSID as the GUI thread last saw it (pool jobs cannot read the record's texts).
  QString vciSsid();
  // The texts of the record and of the screen's choice, read on the GUI thread (fetched from
  // there when called elsewhere; empty when the GUI thread does not answer within 2 s).
  struct Snapshot {
    QString vci, connected, chosen, lastSelection, currentSelection;
    int flag = 0;
  };
  Snapshot snapshot();
  // The second reading of the interfaces logged line by line, and the choice from both readings.
  InterfaceChoice readChoice(const QString &targetText, const QString &classText, const QString &vci);
  // "netsh wlan disconnect" for the interface; false when the tool did not finish.
  bool runDisconnect(const QString &interfaceName);

  std::shared_ptr<Wlan> m_wlan;
  bool m_handleOpen = false;
  Globals *m_globals;
  QString qml_choose_interfaces;
  QString m_currentSelection;
  QString m_lastSelection;
  QSharedPointer<QTimer> m_timer;
  int m_spareInt = 0;
  QStringList current_all_Interfaces;  // under m_selectLock
  std::mutex m_selectLock;             // one interface choice at a time
  std::mutex m_snapshotLock;
  QString m_vciSsidSnapshot;
  std::mutex m_jobsLock;  // pool jobs of this object; the destructor waits for them
  std::condition_variable m_jobsDone;
  int m_jobs = 0;
};
