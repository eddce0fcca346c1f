// The main window's backend (context property "mainwindow"): turns the shared record into the
// properties the screens bind (link icon, page to show, language, serial number, versions,
// WiFi lists, driver trace switch), hands screen actions to the device controller and the WiFi
// manager, relays mediator signals as its own and looks after the log cache.
//
// Everything runs on the GUI thread except the WiFi join of wifi_connect_click, which runs on
// the thread pool and reports back through the mediator. The destructor waits for that join.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <memory>
#include <mutex>

class QTimer;
struct Globals;
class deviceconfig;
class Deviceinfo;
class Wificonnect;

// What the main window asks of the device controller.
class MainwindowDevice {
 public:
  virtual ~MainwindowDevice() = default;
  virtual void handleConnectClick() = 0;
};

// What the main window asks of the WiFi manager. connectToWifi blocks for seconds and is called
// on a pool thread; the others on the GUI thread.
class MainwindowWifi {
 public:
  virtual ~MainwindowWifi() = default;
  virtual void runWidgetInit() = 0;
  virtual bool checkWifiConnectStatus(const QString &ssid) = 0;
  virtual void connectToWifi(const QString &ssid) = 0;
  virtual void disconnectWifi(const QString &interfaceName) = 0;
  virtual void selectWirelessInterface() = 0;
  virtual void openLocationSettings() = 0;
};

class mainwindow : public QObject {
  Q_OBJECT
  Q_PROPERTY(int connectstatus READ connectstatus NOTIFY statusChanged)
  Q_PROPERTY(int pagestatus READ pagestatus NOTIFY pagestatusChanged)
  Q_PROPERTY(int languageflag READ languageflag NOTIFY languageflagChanged)
  Q_PROPERTY(QString snshow READ snshow NOTIFY SNChanged)
  Q_PROPERTY(QString vershow READ vershow NOTIFY verChanged)
  Q_PROPERTY(QString dllvershow READ dllvershow NOTIFY dllverChanged)
  Q_PROPERTY(QStringList interfaces READ interfaces NOTIFY interfacesChanged)
  Q_PROPERTY(QStringList wifilist READ wifilist NOTIFY wifilistchanged)
  Q_PROPERTY(int logenabel READ logenable NOTIFY logenablechange)

 public:
  // The program's: makes the WiFi configuration, the device controller and the WiFi manager,
  // in that order (the first WiFi configuration made runs the network scan).
  explicit mainwindow(QObject *parent = nullptr);
  // Over the given collaborators (tests).
  mainwindow(std::unique_ptr<MainwindowDevice> device, std::unique_ptr<MainwindowWifi> wifi,
             QObject *parent = nullptr);
  ~mainwindow() override;

  int connectstatus() const { return m_connectstatus; }
  int pagestatus() const { return m_pagestatus; }
  int languageflag() const { return m_languageflag; }

  Q_INVOKABLE QString snshow() const { return m_sn; }
  Q_INVOKABLE QString vershow() const { return m_ver; }
  Q_INVOKABLE QString dllvershow() const { return m_dllver; }
  Q_INVOKABLE QStringList interfaces() const { return m_interfaces; }
  Q_INVOKABLE QStringList wifilist() const { return m_wifilist; }
  Q_INVOKABLE int logenable() const { return m_logenabel; }

  Q_INVOKABLE void wificonnect_init();
  Q_INVOKABLE void getwifi_interfaces(QString interfaceName);
  Q_INVOKABLE bool check_wifi_isconnected(QString ssid);
  Q_INVOKABLE void wifi_connect_click(QString ssid);
  Q_INVOKABLE void wifi_disconnect_click(QString interfaceName);
  Q_INVOKABLE void wifi_reflash_click();
  Q_INVOKABLE void check_wifiinterfaces();
  Q_INVOKABLE void widgetopen();
  Q_INVOKABLE void widgetclose();
  Q_INVOKABLE void portClose() {}
  Q_INVOKABLE void tryconnect();
  Q_INVOKABLE void verupdateshow();
  Q_INVOKABLE void dllverupdateshow();
  Q_INVOKABLE void openLocationfunc();
  Q_INVOKABLE void set_ini_value(int value);
  Q_INVOKABLE void log_init();
  Q_INVOKABLE void getdoipinfo(bool status, int mode);
  Q_INVOKABLE bool doipstatusreturn();
  Q_INVOKABLE int doipmodereturn();
  Q_INVOKABLE void get_error_info(QString status);
  Q_INVOKABLE void logcache_check();
  Q_INVOKABLE void deletelog();

  // The four repeating timers, for tests.
  QTimer *statusIconTimer() const { return m_statusTimer.get(); }
  QTimer *pageStatusTimer() const { return m_pageTimer.get(); }
  QTimer *valueTimer() const { return m_valueTimer.get(); }
  QTimer *languageTimer() const { return m_languageTimer.get(); }

 Q_SIGNALS:
  void statusChanged();
  void pagestatusChanged();
  void languageflagChanged();
  void SNChanged();
  void verChanged();
  void dllverChanged();
  void interfacesChanged();
  void wifilistchanged();
  void logenablechange();
  void cleanFail();
  void cleanSuccess();
  void deleteLogCache();
  void verUpdate(bool status);
  void dllVerUpdate(bool status);
  void getSourceFail();
  void checkLocation();
  void showWifiLoading();
  void hideWifiLoading();
  void showWifiBox(int status);
  void wifiConnectFinish();
  void doipConnectWifi();

 public Q_SLOTS:
  void connect_status_iconchange();
  void check_page_status();
  void check_language();
  void value_change();
  void setInterfaces();
  void setwifilist();
  void check_getsource();
  void check_locationopen();
  void sendshowwifiloading();
  void sendhidewifiloading();
  void wifimessageshow(int status);
  void checkwificonnectfinish();

 private:
  // The shared record's VCI values were read on the link in use now.
  bool vciValuesFresh() const;
  void createTimers();
  void start();
  void waitForJobs();

  QString m_sn;
  QString m_ver;
  QString m_dllver;
  std::unique_ptr<QTimer> m_statusTimer;
  QStringList m_interfaces;
  QStringList m_wifilist;
  int m_logenabel = 0;
  Globals *g;
  std::unique_ptr<QTimer> m_pageTimer;
  std::unique_ptr<QTimer> m_valueTimer;
  std::unique_ptr<QTimer> m_languageTimer;
  int m_connectstatus = -1;
  int m_pagestatus = 0;
  int m_languageflag = 0;
  int m_pageCalls = 0;  // calls of check_page_status, never reset

  // The program's collaborators (null over test doubles), kept until the destructor.
  deviceconfig *m_deviceconfig = nullptr;
  Deviceinfo *m_deviceinfo = nullptr;
  Wificonnect *m_wificonnect = nullptr;
  std::unique_ptr<MainwindowDevice> m_device;
  std::unique_ptr<MainwindowWifi> m_wifi;

  // WiFi joins running on the pool.
  std::mutex m_jobsLock;
  std::condition_variable m_jobsDone;
  int m_jobs = 0;
};
