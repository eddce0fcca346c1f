// The backend of the "Upgrade Center" window (update.qml): the firmware files on disk for the
// connected VCI's type, the cloud's release notes of the chosen version, the flash of the chosen
// file into the VCI with its confirmation, and the install of the fetched driver.
//
// The flash owns the VCI link from its start to its end: read_allinfo_enabled (the device
// controller's "link may be used" flag, which this page calls device_read_allowed) is cleared at
// the start and set again on every end. Every end hides the progress area (hideWidget) and
// tells the user: updatesuccess exactly once when the VCI comes back with another version,
// sameversion when the chosen file has the VCI's version, vciChanged when the VCI on the link
// is not the one the version list was built for (nothing is written to it, and the list is
// built again for it), updatefail otherwise. A window opened, or an "Upgrade" pressed, while a
// flash runs is shown that flash.
#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <functional>
#include <memory>

class GetResourFile;
struct Globals;

// The VCI commands the page sends; the program's goes to the shared ComChannel.
class UpdatefirmwareLink {
 public:
  virtual ~UpdatefirmwareLink() = default;
  virtual void connectToVci() = 0;
  virtual bool readVersion(QString &version) = 0;
  virtual bool jumpToBoot() = 0;
  // Reports its progress through `progress`.
  virtual bool DownloadFirmware(const QString &path, quint32 address, quint16 perFrame) = 0;
  virtual bool jumpToApp() = 0;
  virtual bool readDeviceSn(QString &sn, QString &type) = 0;
  virtual bool readDeviceCode(QString &code) = 0;
  virtual bool connectDevice(QString &version, QString &sn, QString &type) = 0;

  std::function<void(int)> progress;

  // The shared ComChannel.
  static std::unique_ptr<UpdatefirmwareLink> comChannel();
};

struct UpdatefirmwareTimings {
  int finish = 10000;       // a finished transfer to the first restart check
  int notes = 1000;         // notes copied into the properties
  int confirmWait = 1000;   // between restart checks
  int confirmAttempts = 30;
};

class Updatefirmware : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString curver READ curver NOTIFY curverChanged)
  Q_PROPERTY(QString curdllver READ curdllver NOTIFY curdllverChanged)
  Q_PROPERTY(QString newdllver READ newdllver NOTIFY newdllverChanged)
  Q_PROPERTY(QVariantList versionPairs READ getVersionPairs NOTIFY versionPairsChanged)
  Q_PROPERTY(QString verinfo READ verinfo NOTIFY verinfoChanged)
  Q_PROPERTY(QString dllverinfo READ dllverinfo NOTIFY dllverinfoChanged)

 public:
  using Timings = UpdatefirmwareTimings;

  // The firmware page of the program, over the shared ComChannel.
  explicit Updatefirmware(QObject *parent = nullptr);
  // Over the given link (null: the shared ComChannel).
  explicit Updatefirmware(std::unique_ptr<UpdatefirmwareLink> link, const Timings &timings = Timings(),
                          QObject *parent = nullptr);
  ~Updatefirmware() override;

  Q_INVOKABLE void update_init();
  Q_INVOKABLE void update_close();
  Q_INVOKABLE QString curver() const { return m_curver; }
  Q_INVOKABLE QString curdllver() const { return m_curdllver; }
  Q_INVOKABLE QString newdllver() const { return m_newdllver; }
  Q_INVOKABLE void addVersionPair(QString version, QString filepath);
  Q_INVOKABLE QString getFilePathForIndex(int index);
  Q_INVOKABLE QVariantList getVersionPairs() const;
  Q_INVOKABLE void get_verinfo(QString selectver);
  Q_INVOKABLE QString verinfo() const { return m_verinfo; }
  Q_INVOKABLE QString dllverinfo() const { return m_dllverinfo; }
  Q_INVOKABLE void on_pushButton_update_clicked(QString selectbinfile, QString selectversion);
  Q_INVOKABLE void on_dll_update_clicked();

  // For tests.
  bool flashing() const { return m_flashing; }
  QTimer *finishTimer() const { return m_downloadFirmware_finish_Timer; }
  QTimer *notesTimer() const { return m_notesTimer; }
  GetResourFile *cloud();

 Q_SIGNALS:
  void curverChanged();
  void curdllverChanged();
  void newdllverChanged();
  void versionPairsChanged();
  void verinfoChanged();
  void dllverinfoChanged();
  void updateProgress(int percent);
  void updateStatus(QString status);
  void updateCompleted(bool success);
  void errorOccurred(QString error);
  void hideProgress();
  void showProgress();
  void hideLoading();
  void showLoading();
  void hideWidget();
  void showWidget();
  void updatesuccess();
  void updatefail();
  void sameversion();
  // The VCI on the link is another one than the version list was built for.
  void vciChanged();
  void dllUpdateSuccess();
  void loggerSignal(QString msg);
  void lostFocus();

 public Q_SLOTS:
  void verinfocheck();
  void populateComboBox();
  void onComboBoxIndexChanged(int index);
  void downloadFirmware_finish_Timeout_slot();
  void progressbar_update_slot(int percent);
  void show_updateinfo();
  void on_verlog_button_clicked();
  void on_dlllog_button_clicked();
  void ver_change_log();

 private:
  enum class End { Success, Fail, Same, VciChanged };
  void endFlash(End how);
  // The list of the firmware files of a VCI of this type and serial number.
  void buildList(const QString &type, const QString &sn);
  // Builds the list again when the controller has read another VCI than the list's.
  void followVci();
  // Tells the window the state of the running flash, as its signals left it.
  void showRunningFlash();
  void setCurver(const QString &v);
  void setCurdllver(const QString &v);
  void setNewdllver(const QString &v);
  void setVerinfo(const QString &v);
  void setDllverinfo(const QString &v);
  void requestNotes(const QString &ver);
  bool listed(const QString &path) const;
  void wait(int ms);

  std::unique_ptr<UpdatefirmwareLink> link;
  Timings m_t;
  Globals *globals;
  QList<QPair<QString, QString>> versionPairs;
  QString m_curver, m_curdllver, m_verinfo, m_dllverinfo, m_newdllver;
  QTimer *m_downloadFirmware_finish_Timer;
  QTimer *m_notesTimer;
  GetResourFile *m_cloud = nullptr;
  bool m_flashing = false;
  // The VCI the version list was built for.
  QString m_listType, m_listSn;
  // What the running flash has shown so far.
  struct FlashView {
    bool progress = false, loading = false;
    int percent = 0;
    QString status;
  } m_view;
};
