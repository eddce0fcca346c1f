// The backend of the settings window (context property "settings"): the program's version and
// its update check, the self-update, the VCI's DoIP switch and its two pin modes, the log cache's
// size and clearing, the log folder, and the interface language.
//
// Everything runs on the GUI thread. The DoIP actions use the shared link to the VCI; a command
// waits for its reply in a nested event loop, so an action that comes while another exchange
// waits, or while a firmware flash owns the link, is refused at once with sendError. The switch
// runs its whole chain before it reports: sendSuccess once the VCI took mode 1, doipClose once it
// left DoIP. Any failure ends in sendError with doipFailure naming it, and leaves the state as the
// VCI last confirmed it, so the window never shows a state the VCI is not in.
// The serial port is closed after each action, so that the device controller reopens it on its
// next check; a port that a flash or a waiting exchange uses is never closed from here.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "core/apppaths.h"

struct Globals;
class ComChannel;
class GetResourFile;
class SerialPortManager;

// The waits of the settings page, in ms. Tests shorten them.
struct SettingsTimings {
  int versionCheck = 2000;  // check_exe_ver, from the first opening of the page on
  int cacheRefresh = 500;   // the cache text after a clearing
};

class Settings : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString boxver READ boxver NOTIFY boxverChanged)
  // The drivers' log folder that the window shows and on_goto_loglocation_clicked opens.
  Q_PROPERTY(QString logLocation READ logLocation CONSTANT)
  // What the last failed DoIP action was, "<action> <reason>": action "read", "on", "off",
  // "mode1" or "mode2"; reason "busy" (the link is in use), "silent" (no answer) or "refused".
  // Set before each sendError of a DoIP action.
  Q_PROPERTY(QString doipFailure READ doipFailure NOTIFY doipFailureChanged)

 public:
  using Timings = SettingsTimings;

  explicit Settings(const Timings &timings = Timings());
  ~Settings() override;

  // True when b is a newer version than a: both split at ".", compared part by part as decimal
  // numbers over the longer list (a missing or non-numeric part is 0).
  static bool isNewerVersion(const QString &a, const QString &b);
  // The cache text of a size in MiB: from 100 MiB on the whole MiB, below two decimals.
  static QString cacheText(double mib);

  Q_INVOKABLE QString boxver() const;
  QString logLocation() const { return AppPaths::logsDir(); }
  QString doipFailure() const { return m_doipFailure; }
  Q_INVOKABLE void setting_init();
  Q_INVOKABLE void set_ini_value(int value);
  Q_INVOKABLE void on_goto_loglocation_clicked();
  Q_INVOKABLE void get_exefile();
  // The user left the update's wait: the download under way is aborted and ends as a failed
  // one (netWorkFail), an unpacking under way as a failed update (updateFail).
  Q_INVOKABLE void cancel_update();
  Q_INVOKABLE void on_check_boxver_clicked();
  Q_INVOKABLE void on_cache_clean_clicked();
  Q_INVOKABLE void doip_status_update(bool status);
  Q_INVOKABLE void handleRadioButton1Selected();
  Q_INVOKABLE void handleRadioButton2Selected();
  Q_INVOKABLE void on_doippushButton_clicked();
  Q_INVOKABLE void init_doipEnable(bool status);

  // The update-check timer (tests count its ticks).
  QTimer *versionCheckTimer() const { return m_checkTimer; }
  // The cloud client of the page: the application query and the package download.
  GetResourFile *cloudClient() const { return m_cloud; }

 Q_SIGNALS:
  void boxverChanged();
  void showUpdate();
  void showCache(QString cache);
  void getDoipStatus(bool status);
  void snEmpty();
  void isLastestversion();
  void netWorkError();
  void updateFlag(QString tips);
  void updateWaiting();
  void cleanSuccess();
  void cleanFail();
  void vciConnect();
  void wireConnect();
  void sendError();
  void sendSuccess();
  void doipClose();
  void netWorkFail();
  // The update's package was fetched but its program was not started (the file log says why).
  void updateFail();
  void doipFailureChanged();

 public Q_SLOTS:
  void onLanguageChanged(int index);
  void do_all_exe();
  void check_exe_ver();
  void onRadioButtonToggled(bool checked);
  void wifi_DoipEnabled();

 private:
  void setDoipEnabled(bool on);
  // The cache size of both log folders as text, worked out on the thread pool; emits showCache.
  void updateCache();
  void showCacheText(double mib);
  // The link may be used now: no other exchange waits and no flash owns it.
  bool linkFree() const;
  // Closes the serial port when it is open and nothing else uses it.
  void closePortIfFree();
  // One DoIP mode: the chain of the mode with its log lines; true when the VCI took it.
  bool runMode(int mode);
  // A mode entry chosen: the mode when the link is free; sendError when it is not or the VCI
  // did not take it.
  void selectMode(int mode);
  // Tells the window what failed: doipFailure, then sendError.
  void failDoip(const char *action, const char *reason);
  // Why the command that just failed failed: no reply at all, or a reply that refused it.
  const char *failureReason() const;

  Timings m_t;
  QString m_boxver;
  SerialPortManager *m_serial;
  QPointer<QTimer> m_checkTimer;
  int m_doipmode = 0;
  ComChannel *m_channel;
  Globals *m_globals;
  GetResourFile *m_cloud;
  QString m_doipFailure;
};
