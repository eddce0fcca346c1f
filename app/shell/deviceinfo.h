// The device controller: the one object that keeps the VCI link alive on the GUI thread. It
// polls the VCI for its version, serial number, type, device code and voltage, reconnects when a
// poll fails, decides what globals() reports as the connection state, starts the cloud queries
// once a VCI has been seen, and closes the serial port when another screen or another program
// needs the VCI ("sleep"), reopening it afterwards. At construction it installs a newer driver
// from the driver cache, records the installed driver's version, starts the geo-IP lookup,
// reads the language setting and makes the drivers' logs folder.
//
// One exchange with the VCI at a time: the poll timer is single-shot and re-armed at the end of
// its slot; a tick, a sleep or a resume that comes while a command waits for its reply (the
// command's nested event loop runs timers and signals) is put off until the command is done.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <memory>

#include "core/globals.h"
#include "shell/deviceinfo_seams.h"

struct Globals;
class GeoIpLookup;

extern std::atomic<int> network_thread_runs;
extern std::atomic<int> check_port_ticks;

// Every delay the controller uses, in ms. Tests shorten them.
struct DeviceinfoTimings {
  int poll = 2000;
  int updateFlag = 1000;
  int languageLabel = 2000;
  int checkPort = 2000;
  int doipOpenClr = 1000;
  int firstResume = 4000;       // the start-up onFirmwareUpdateFinished
  int sleepDefault = 8000;
  int sleepSetup = 16000;       // after a WiFi setup (modes 1, and 2 when a VCI was seen)
  int sleepSetupFirst = 20000;  // mode 2 before any VCI was seen
  int pageRun1 = 1500;
  int pageRun2 = 3000;
  int boxLog = 10000;
  int wifiScan = 1000;
  int requeryFirst = 10000;     // the cloud client's own wait before network_reget
  int requeryCap = 300000;
  int linkWatch = 500;          // the look at the link in use
  // All of them divided by div (at least 1 ms each).
  DeviceinfoTimings scaled(int div) const;
};

class Deviceinfo : public QObject {
  Q_OBJECT

 public:
  using Timings = DeviceinfoTimings;


  // The program's controller, over the shared link objects.
  explicit Deviceinfo(QObject *parent = nullptr);
  // Over the given seams; a null seam is the program's.
  explicit Deviceinfo(DeviceinfoSeams seams, const Timings &timings = Timings(), QObject *parent = nullptr);
  ~Deviceinfo() override;

  // The device controller helpers.
  static int compareVersion(const QString &version1, const QString &version2);
  bool copyDllFile(const QString &targetPath, const QString &sourcePath);
  // Installs the cache's driver when it is newer and records the installed driver's version
  // in globals().dll_installed_ver.
  void updateDllFromCache();
  void saveLogEnable(int value);
  void readLogEnable();
  void readLanguageSetting();
  void createLogDirectory();
  void printCurrentTime();
  // Starts the geo-IP lookup and returns what is known now ("Unknown" until an answer comes;
  // the answer goes into globals().ip_country and the file log when it arrives).
  QString getIpCountry();

  void updateConnectState(bool connected);
  void handleConnectClick();
  void closeSerialPortIfOpen();

  // For tests and the screens.
  QTimer *readAllinfoTimer() const { return read_allinfo_timer.get(); }
  QTimer *updateFlagTimer() const { return update_flag_timer.get(); }
  QTimer *languageLabelTimer() const { return language_label_timer.get(); }
  QTimer *checkPortTimer() const { return check_port_timer.get(); }
  QTimer *doipOpenClrTimer() const { return doipopenclr_timer.get(); }
  QTimer *sleepTimer() const { return sleeptimer; }
  bool isSleeping() const { return sleeping; }
  bool wifiYuanchang() const { return wifi_yuanchang; }
  bool exchangeRunning() const { return m_exchange; }
  bool polling() const { return m_polling; }
  // The last poll's three reconnects failed while the link was awake.
  bool lastPollFailed() const { return m_lastPollFailed; }
  int connectedCount() const { return connected_count; }
  int finishCount() const { return finish_count; }
  QString devSn() const { return dev_sn; }
  QString devVersion() const { return dev_version; }
  QString devType() const { return dev_type; }
  QString devCode() const { return dev_code; }
  QString devVoltage() const { return dev_voltage; }

 Q_SIGNALS:
  void loggerSignal(QString msg);

 public Q_SLOTS:
  void language_label_init();
  void wakeUpAndOpenSerialPort();
  void SleepBan();
  void pushButton_reconnect_clicked_slot();
  void read_allinfo_Timeout_slot();
  void open_updatafirmwarewidget();
  void update_flag_timeout_slot();
  void sleepAndCloseSerialPort();
  void on_log_pushButton_clicked();
  void attemptReconnect();
  void onFirmwareUpdateFinished();
  void open_uploadlog();
  void check_port();
  void doipopenclr();
  void network_thread();
  void Running_background_network();

 private:
  // read_allinfo_enabled lets the controller touch the link (nothing else owns it now).
  bool mayUseLink() const;
  // The busy test of onFirmwareUpdateFinished: another program holds the VCI's WiFi link and
  // the link is WiFi only.
  bool linkHeldByOther();
  // Marks one VCI exchange; when the last ends, what was put off runs on a zero-delay shot.
  void beginExchange();
  void endExchange();
  void runDeferred();
  void onNetworkReget();
  void onIpCountry(const QString &nation);
  void sendMvciQuery();
  // The sleep after a resume: its delay follows the WiFi setup mode, which it then clears.
  void armSleepTimer();
  // A failed read has been judged (the VCI answered again, or three reconnects failed): a sleep
  // that waited for it runs now.
  void readJudged();
  // The link in use as the network checks found it: "usb:" and the port, "wifi", or empty.
  QString linkKey() const;
  // A link that changed (and stayed so for two looks) makes the VCI's values stale for the
  // screens and, while the controller may use the link, has the VCI read afresh.
  void watchLink();
  QString cacheDriverPath() const;

  DeviceinfoSeams m_seams;
  Timings m_t;
  Globals *g;
  bool wifi_yuanchang = false;
  std::shared_ptr<QTimer> read_allinfo_timer;
  std::shared_ptr<QTimer> update_flag_timer;
  std::shared_ptr<QTimer> language_label_timer;
  std::shared_ptr<QTimer> check_port_timer;
  std::shared_ptr<QTimer> doipopenclr_timer;
  QString dev_voltage;
  QString dev_sn;
  QString dev_type;
  QString dev_code;
  int connected_count = 0;
  QString dev_version;
  bool sleeping = false;
  QTimer *sleeptimer;
  int finish_count = 0;

  GeoIpLookup *m_geoIp = nullptr;
  bool m_exchange = false;
  bool m_polling = false;  // the poll runs (started by a resume or a wake, stopped by a sleep)
  bool m_pendingSleepBan = false;
  bool m_pendingFinish = false;
  bool m_pendingNetwork = false;
  bool m_pendingSleep = false;
  bool m_lastPollFailed = false;
  bool m_readFailed = false;           // a read failed and the poll has not judged it yet
  bool m_sleepAfterJudgement = false;  // a sleep waits for that judgement
  bool m_boxLogSent = false;
  // Re-queries after failed cloud queries: how many came in a row, and one waiting.
  int m_requeries = 0;
  QString m_requerySn;
  int m_requeryAnswers = 0;  // the cloud's firmware answers when the count last started
  QTimer *m_requeryTimer;
  QTimer *m_linkWatchTimer;
  QString m_linkKey;        // the link the controller last acted on
  QString m_seenKey;        // the link seen at the last look
  QString m_resumedLink;    // the link of the last resume's read; empty after a link went
  bool m_resumedRead = false;
  int m_exchangeGen = 0;    // the link change the running (or last) exchange began after
  QString m_queriedSn;      // the serial number the firmware query was last sent for
};
