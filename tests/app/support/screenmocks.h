// Mock backends of the program's windows, shared by the QML tests: each offers only what the
// real class has (expectMockMatches checks it), records the calls the windows make and lets a
// test emit the backend's signals. languageflag 1 is Chinese, 0 English.
#pragma once

#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "core/apppaths.h"
#include "core/log.h"
#include "shell/systemtray.h"

// Stands in for "mainwindow": what the main screens and the windows they open use of it.
class MockMainwindow : public QObject {
  Q_OBJECT
  Q_PROPERTY(int connectstatus MEMBER connectstatus NOTIFY statusChanged)
  Q_PROPERTY(int pagestatus MEMBER pagestatus NOTIFY pagestatusChanged)
  Q_PROPERTY(int languageflag MEMBER languageflag NOTIFY languageflagChanged)
  Q_PROPERTY(QString snshow MEMBER snshow NOTIFY SNChanged)
  Q_PROPERTY(QString vershow MEMBER vershow NOTIFY verChanged)
  Q_PROPERTY(QString dllvershow MEMBER dllvershow NOTIFY dllverChanged)
  Q_PROPERTY(int logenabel MEMBER logenabel NOTIFY logenablechange)
  Q_PROPERTY(QStringList interfaces MEMBER interfaces NOTIFY interfacesChanged)
  Q_PROPERTY(QStringList wifilist MEMBER wifilist NOTIFY wifilistchanged)

 public:
  // The flag only sets languageflag, so a test can load a window in either language; every other
  // member keeps the default written below.
  explicit MockMainwindow(int flag = 0) : languageflag(flag) {}
  // The properties are MEMBER properties, so QML reads and writes these fields directly. A plain
  // C++ assignment emits no NOTIFY signal, so a test that changes one after the QML has loaded
  // must emit the matching signal itself, for example statusChanged, before bindings update.
  int connectstatus = 0, pagestatus = 0, languageflag = 0, logenabel = 0;
  QString snshow = "PK0123456789012", vershow = "2.3.4", dllvershow = "1.0.7.2";
  QStringList interfaces, wifilist;
  QStringList joined;  // what check_wifi_isconnected answers true for
  // doipStatus and doipMode are not properties. QML sees them only through doipstatusreturn and
  // doipmodereturn, which return them unchanged.
  bool doipStatus = false;
  int doipMode = 1;
  // Each void invokable appends one entry here, in call order, with its arguments written as text.
  // Tests compare these entries as exact strings. The value-returning invokables record nothing.
  QStringList calls;

  Q_INVOKABLE void logcache_check() { calls << "logcache_check"; }
  Q_INVOKABLE void widgetopen() { calls << "widgetopen"; }
  Q_INVOKABLE void widgetclose() { calls << "widgetclose"; }
  Q_INVOKABLE void log_init() { calls << "log_init"; }
  // For example, set_ini_value(1) records "set_ini_value 1".
  Q_INVOKABLE void set_ini_value(int value) { calls << QString("set_ini_value %1").arg(value); }
  Q_INVOKABLE void tryconnect() { calls << "tryconnect"; }
  // The bool is written as the word true or false, so getdoipinfo(true, 2) records "getdoipinfo
  // true 2", which is the text a test compares against.
  Q_INVOKABLE void getdoipinfo(bool status, int mode) {
    calls << QString("getdoipinfo %1 %2").arg(status ? "true" : "false").arg(mode);
  }
  Q_INVOKABLE bool doipstatusreturn() { return doipStatus; }
  Q_INVOKABLE int doipmodereturn() { return doipMode; }
  Q_INVOKABLE void wificonnect_init() { calls << "wificonnect_init"; }
  // The name is appended after one blank, so an empty name records "getwifi_interfaces " with a
  // trailing space.
  Q_INVOKABLE void getwifi_interfaces(QString interfaceName) { calls << "getwifi_interfaces " + interfaceName; }
  // The answer comes only from joined, so any SSID not in that list gives false. Nothing is
  // recorded.
  Q_INVOKABLE bool check_wifi_isconnected(QString ssid) { return joined.contains(ssid); }
  Q_INVOKABLE void wifi_connect_click(QString ssid) { calls << "wifi_connect_click " + ssid; }
  Q_INVOKABLE void wifi_disconnect_click(QString interfaceName) { calls << "wifi_disconnect_click " + interfaceName; }
  Q_INVOKABLE void check_wifiinterfaces() { calls << "check_wifiinterfaces"; }
  Q_INVOKABLE void openLocationfunc() { calls << "openLocationfunc"; }
  // Counts whole entries that match exactly. "getwifi_interfaces wlan0" and "getwifi_interfaces
  // wlan1" are counted apart, and a call that never happened gives 0.
  int count(const QString &call) const { return calls.count(call); }

 signals:
  void statusChanged();
  void pagestatusChanged();
  void languageflagChanged();
  void SNChanged();
  void verChanged();
  void dllverChanged();
  void logenablechange();
  void interfacesChanged();
  void wifilistchanged();
  // The signals from here on back no property. A test emits them to play the backend's events, for
  // example emit main.showWifiBox(1).
  void cleanFail();
  void cleanSuccess();
  void deleteLogCache();
  void verUpdate(bool status);
  void dllVerUpdate(bool status);
  void doipConnectWifi();
  void checkLocation();
  void showWifiLoading();
  void hideWifiLoading();
  void showWifiBox(int status);
  void wifiConnectFinish();
};

// Stands in for "settings". The DoIP switch answers with the signal named in doipReply; a mode
// in failingModes answers sendError.
class MockSettings : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString boxver MEMBER boxver NOTIFY boxverChanged)
  Q_PROPERTY(QString logLocation MEMBER logLocation CONSTANT)
  Q_PROPERTY(QString doipFailure MEMBER doipFailure NOTIFY doipFailureChanged)

 public:
  QString boxver = "V1.2.0";
  QString doipFailure;
  // The path is taken from AppPaths::logsDir() when the mock is built. The property is CONSTANT,
  // so QML reads it once.
  QString logLocation = AppPaths::logsDir();
  // This must name a signal or method of this class that takes no arguments. Setting it to
  // "sendError" or "doipClose", for example, makes the push button answer with that signal instead
  // of sendSuccess.
  QByteArray doipReply = "sendSuccess";
  // It is empty by default, so selecting either radio button emits nothing beyond the recorded
  // call.
  QList<int> failingModes;
  QStringList calls;

  // The call is recorded first, then showCache is emitted at once. A handler connected in QML
  // therefore sees "12.50 MB" before setting_init returns.
  Q_INVOKABLE void setting_init() {
    calls << "setting_init";
    emit showCache("12.50 MB");
  }
  Q_INVOKABLE void set_ini_value(int value) { calls << QString("set_ini_value %1").arg(value); }
  Q_INVOKABLE void on_goto_loglocation_clicked() { calls << "on_goto_loglocation_clicked"; }
  Q_INVOKABLE void get_exefile() { calls << "get_exefile"; }
  Q_INVOKABLE void cancel_update() { calls << "cancel_update"; }
  Q_INVOKABLE void on_check_boxver_clicked() { calls << "on_check_boxver_clicked"; }
  Q_INVOKABLE void on_cache_clean_clicked() { calls << "on_cache_clean_clicked"; }
  // As in getdoipinfo, doip_status_update(false) records "doip_status_update false".
  Q_INVOKABLE void doip_status_update(bool status) { calls << QString("doip_status_update %1").arg(status ? "true" : "false"); }
  Q_INVOKABLE void handleRadioButton1Selected() { mode(1); }
  Q_INVOKABLE void handleRadioButton2Selected() { mode(2); }
  // The call is recorded before the reply is invoked. The invocation is looked up by name at run
  // time, and with the default connection type on the mock's own thread, the reply signal is
  // delivered before the click handler returns.
  Q_INVOKABLE void on_doippushButton_clicked() {
    calls << "on_doippushButton_clicked";
    QMetaObject::invokeMethod(this, doipReply.constData());
  }
  Q_INVOKABLE void init_doipEnable(bool status) { calls << QString("init_doipEnable %1").arg(status ? "true" : "false"); }

 signals:
  void boxverChanged();
  void showUpdate();
  void showCache(QString cache);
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
  void updateFail();
  void doipFailureChanged();

 private:
  // Records "mode 1" or "mode 2" first, then emits sendError only for a mode listed in
  // failingModes. A mode that is not listed emits no success signal.
  void mode(int m) {
    calls << QString("mode %1").arg(m);
    if (failingModes.contains(m)) emit sendError();
  }
};

// Stands in for "updatefirmware": two firmware versions, the driver's, calls recorded.
class MockUpdatefirmware : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString curver MEMBER curver NOTIFY curverChanged)
  Q_PROPERTY(QString curdllver MEMBER curdllver NOTIFY curdllverChanged)
  Q_PROPERTY(QString newdllver MEMBER newdllver NOTIFY newdllverChanged)
  Q_PROPERTY(QVariantList versionPairs MEMBER versionPairs NOTIFY versionPairsChanged)
  Q_PROPERTY(QString verinfo MEMBER verinfo NOTIFY verinfoChanged)
  Q_PROPERTY(QString dllverinfo MEMBER dllverinfo NOTIFY dllverinfoChanged)

 public:
  QString curver = "1.0", curdllver = "1.0.0.0", newdllver = "1.1.0.0";
  // This serves QML as a model of maps with "version" and "filepath" keys, with 2.0 listed before
  // 1.0.
  QVariantList versionPairs{QVariantMap{{"version", "2.0"}, {"filepath", "/fw/mvcir6-v2.0.bin"}},
                            QVariantMap{{"version", "1.0"}, {"filepath", "/fw/mvcir6-v1.0.bin"}}};
  // These texts are fixed. get_verinfo only records its argument and never changes verinfo or
  // dllverinfo.
  QString verinfo = "Update Log:\nVersion:    2.0\nUpdate time:     2024-05-06\nUpdated content:\nfaster";
  QString dllverinfo = "Update Log:\nVersion:    1.1.0.0\nUpdate time:     2024-01-02\nUpdated content:\nfixes";
  QStringList calls;

  Q_INVOKABLE void update_init() { calls << "update_init"; }
  Q_INVOKABLE void update_close() { calls << "update_close"; }
  Q_INVOKABLE void get_verinfo(QString v) { calls << "get_verinfo " + v; }
  // The entry is recorded under the word "flash", not the method name. For example, flashing the
  // first pair gives "flash /fw/mvcir6-v2.0.bin 2.0".
  Q_INVOKABLE void on_pushButton_update_clicked(QString file, QString version) { calls << "flash " + file + " " + version; }
  // Recorded as the single word "dll".
  Q_INVOKABLE void on_dll_update_clicked() { calls << "dll"; }

 signals:
  void curverChanged();
  void curdllverChanged();
  void newdllverChanged();
  void versionPairsChanged();
  void verinfoChanged();
  void dllverinfoChanged();
  // The signals below are never emitted by the mock itself. Tests emit them to drive the progress
  // and result views.
  void updateProgress(int percent);
  void updateStatus(QString status);
  void hideProgress();
  void showProgress();
  void hideLoading();
  void showLoading();
  void hideWidget();
  void showWidget();
  void updatesuccess();
  void updatefail();
  void sameversion();
  void vciChanged();
};

// Stands in for "Uploadlog": three logs on disk, one of them chosen, calls recorded.
class MockUploadlog : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString Email MEMBER Email NOTIFY EmailChanged)
  Q_PROPERTY(QString VehicleBrand MEMBER VehicleBrand NOTIFY VehicleBrandChanged)
  Q_PROPERTY(QString VehicleAge MEMBER VehicleAge NOTIFY VehicleAgeChanged)
  Q_PROPERTY(QString VehicleModel MEMBER VehicleModel NOTIFY VehicleModelChanged)
  Q_PROPERTY(QString SoftwareName MEMBER SoftwareName NOTIFY SoftwareNameChanged)
  Q_PROPERTY(QString SoftwareVersion MEMBER SoftwareVersion NOTIFY SoftwareVersionChanged)
  Q_PROPERTY(QString Description MEMBER Description NOTIFY DescriptionChanged)
  Q_PROPERTY(QVariantList Logcheck MEMBER Logcheck NOTIFY LogsChanged)
  Q_PROPERTY(QStringList loglist_choose MEMBER loglist_choose NOTIFY loglist_chooseChanged)

 public:
  // These start empty and are filled only when QML writes them through their MEMBER properties.
  QString Email, VehicleBrand, VehicleAge, VehicleModel, SoftwareName, SoftwareVersion, Description;
  // Three log entries, each with fileName, time and size keys, listed c, b, a in that order.
  QVariantList Logcheck{
      QVariantMap{{"fileName", "c.tra"}, {"time", "2026-12-01 10:00:00"}, {"size", "1.5 MB"}},
      QVariantMap{{"fileName", "b.tra"}, {"time", "2026-11-30 09:00:00"}, {"size", "12.0 KB"}},
      QVariantMap{{"fileName", "a.tra"}, {"time", "2026-11-29 08:00:00"}, {"size", "800 B"}}};
  // One log starts out chosen, the b.tra entry, given as a full path rather than a file name.
  QStringList loglist_choose{"/data/logs/b.tra"};
  // images is set by setImagePaths and returned by getsaveImages. It is not a property, and
  // setting it does not emit imagePathsUpdated.
  QStringList images;
  QStringList calls;

  // The init, upload and reset calls record short words rather than the method names.
  Q_INVOKABLE void uploadlog_init() { calls << "init"; }
  Q_INVOKABLE void on_upload_log_pushButton_clicked() { calls << "upload"; }
  Q_INVOKABLE void resetAllFields() { calls << "reset"; }
  // LogsChanged is emitted without changing Logcheck, so bindings on Logcheck re-read the same
  // three entries.
  Q_INVOKABLE void open_loglistwidget() {
    calls << "open_loglistwidget";
    emit LogsChanged();
  }
  // Names are joined with commas. ["a.tra","c.tra"] records "selected a.tra,c.tra", and an empty
  // list records "selected ".
  Q_INVOKABLE void processSelectedLogs(QStringList names) { calls << "selected " + names.join(","); }
  // Only records the path. loglist_choose stays as it was.
  Q_INVOKABLE void removeFromLoglist(QString path) { calls << "remove " + path; }
  // Replaces the whole list and records its size. Two paths give "images 2".
  Q_INVOKABLE void setImagePaths(QStringList paths) {
    images = paths;
    calls << QString("images %1").arg(paths.size());
  }
  Q_INVOKABLE QStringList getsaveImages() const { return images; }

 signals:
  void EmailChanged();
  void VehicleBrandChanged();
  void VehicleAgeChanged();
  void VehicleModelChanged();
  void SoftwareNameChanged();
  void SoftwareVersionChanged();
  void DescriptionChanged();
  void LogsChanged();
  void loglist_chooseChanged();
  void imagePathsUpdated();
  void vciConnectStatus();
  void emailEmpty();
  void fileEmpty();
  void vehicleEmpty();
  void softwareEmpty();
  void descriptionEmpty();
  void netWorkError();
  void uploadSuccess();
  void uploadError();
};

// The four mocks under the names the program gives its backends, beside the real file log and
// tray element: what the main window and every window it opens find in an engine.
struct ProgramMocks {
  // The flag goes to the main window mock only. The other three mocks have no language setting.
  explicit ProgramMocks(int flag = 0) : main(flag) {}
  // The engine is given plain pointers to these members and does not take ownership. The struct
  // must therefore outlive every engine it was exposed to.
  MockMainwindow main;
  MockSettings settings;
  MockUpdatefirmware update;
  MockUploadlog upload;

  // Call this before loading any QML, so the context names below resolve when the bindings are
  // first evaluated.
  void expose(QQmlEngine &engine) {
    // Makes the resources compiled under the name qml available to the engine, so the windows' QML
    // files can be loaded from them.
    Q_INIT_RESOURCE(qml);
    // The static local makes the SystemTray registration run once per process, however many
    // engines a test creates.
    static const int registered = qmlRegisterType<SystemTray>("SystemTray", 1, 0, "SystemTray");
    (void)registered;
    // These are the names the windows use. Log is the program's real log object, not a mock.
    QQmlContext *c = engine.rootContext();
    c->setContextProperty("Log", &Log::instance());
    c->setContextProperty("mainwindow", &main);
    c->setContextProperty("updatefirmware", &update);
    c->setContextProperty("settings", &settings);
    c->setContextProperty("Uploadlog", &upload);
  }
};
