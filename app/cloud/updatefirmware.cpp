/*
 * Drives the firmware page. It lists the .bin files found for the connected VCI, asks the cloud
 * for release notes of the chosen version, flashes the chosen file and confirms the result, and
 * installs the driver library. All device work goes through an UpdatefirmwareLink, by default
 * ComChannelLink over the ComChannel singleton, whose progress callback feeds the progress bar. A
 * flash runs in two steps: on_pushButton_update_clicked checks the VCI and writes the file, then
 * the single-shot finish timer calls downloadFirmware_finish_Timeout_slot to bring the device back
 * and compare versions, and endFlash closes either step. m_flashing and m_view let a reopened
 * window show a flash still running, and the notes timer keeps the notes and the listed VCI
 * current.
 */
#include "cloud/updatefirmware.h"

#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QVariantMap>
#include <algorithm>

#include "cloud/getresourfile.h"
#include "core/apppaths.h"
#include "appplatform/fileinstall.h"
#include "core/globals.h"
#include "core/log.h"
#include "vci/comchannel.h"

namespace {

// Passed unchanged to DownloadFirmware as the address and frame arguments of every flash.
const quint32 kFlashAddress = 0x10020000;
const quint16 kFlashFrame = 1024;
// File name of the driver library, looked for in AppPaths::dllDir() by the driver install.
const char *kDriverName = "Pelko J2534.so";

void writeLog(const QString &line) { Log::instance().writeLog(line); }

// Forwards each call to the ComChannel singleton; any other UpdatefirmwareLink can be given to the
// constructor in its place.
class ComChannelLink : public UpdatefirmwareLink {
 public:
  ComChannelLink() : c(ComChannel::instance()) {
    // One connection for the life of the page, however often its window opens.
    conn = QObject::connect(&c, &ComChannel::downloadSignal, [this](int p) {
      // Checked on each signal, since progress is empty until the page's constructor sets it and
      // again after its destructor clears it.
      if (progress) progress(p);
    });
  }
  // The connection's lambda captures this, so it is cut when the link goes; the channel itself is
  // not owned here.
  ~ComChannelLink() override { QObject::disconnect(conn); }
  void connectToVci() override { c.connectToVci(); }
  bool readVersion(QString &v) override { return c.readVersion(v); }
  bool jumpToBoot() override { return c.jumpToBoot(); }
  bool DownloadFirmware(const QString &p, quint32 a, quint16 n) override { return c.DownloadFirmware(p, a, n); }
  bool jumpToApp() override { return c.jumpToApp(); }
  bool readDeviceSn(QString &sn, QString &type) override { return c.readDeviceSn(sn, type); }
  bool readDeviceCode(QString &code) override { return c.readDeviceCode(code); }
  bool connectDevice(QString &v, QString &sn, QString &type) override { return c.connectDevice(v, sn, type); }

 private:
  ComChannel &c;
  QMetaObject::Connection conn;
};

}  // namespace

// Each call makes a new link and with it a new connection to the channel's download signal.
std::unique_ptr<UpdatefirmwareLink> UpdatefirmwareLink::comChannel() { return std::make_unique<ComChannelLink>(); }

Updatefirmware::Updatefirmware(QObject *parent) : Updatefirmware(nullptr, Timings(), parent) {}

Updatefirmware::Updatefirmware(std::unique_ptr<UpdatefirmwareLink> l, const Timings &timings, QObject *parent)
    : QObject(parent),
      link(l ? std::move(l) : UpdatefirmwareLink::comChannel()),
      m_t(timings),
      globals(&::globals()),
      m_downloadFirmware_finish_Timer(new QTimer(this)),
      m_notesTimer(new QTimer(this)) {
  // Device progress reaches the view as updateProgress through progressbar_update_slot.
  link->progress = [this](int p) { progressbar_update_slot(p); };
  // Single-shot, so the confirmation runs once per successful transfer.
  m_downloadFirmware_finish_Timer->setSingleShot(true);
  connect(m_downloadFirmware_finish_Timer, &QTimer::timeout, this,
          &Updatefirmware::downloadFirmware_finish_Timeout_slot);
  // Each notes tick both refreshes the notes text and checks whether another VCI has been
  // connected.
  connect(m_notesTimer, &QTimer::timeout, this, &Updatefirmware::verinfocheck);
  connect(m_notesTimer, &QTimer::timeout, this, &Updatefirmware::followVci);
  // What a window opened during a flash must be shown.
  connect(this, &Updatefirmware::showProgress, this, [this] { m_view.progress = true; });
  connect(this, &Updatefirmware::hideProgress, this, [this] { m_view.progress = false; });
  connect(this, &Updatefirmware::showLoading, this, [this] { m_view.loading = true; });
  connect(this, &Updatefirmware::hideLoading, this, [this] { m_view.loading = false; });
  connect(this, &Updatefirmware::updateProgress, this, [this](int percent) { m_view.percent = percent; });
  // m_view thus records every state signal, including those re-emitted by showRunningFlash, which
  // only sends back what it holds.
  connect(this, &Updatefirmware::updateStatus, this, [this](const QString &status) { m_view.status = status; });
}

Updatefirmware::~Updatefirmware() {
  // Cleared first because the link is destroyed after this body and must not call back into the
  // page.
  link->progress = nullptr;
  // A flash cut short by the end of the program gives the link back.
  if (m_flashing) read_allinfo_enabled = true;
}

GetResourFile *Updatefirmware::cloud() {
  // Made on first use and parented to the page, so it lives as long as the page does.
  if (!m_cloud) m_cloud = new GetResourFile(this);
  return m_cloud;
}

// ---------------------------------------------------------------------------------------------
// Window

void Updatefirmware::update_init() {
  qDebug() << "升级界面初始化";
  // The properties start from the globals; each setter emits only on a change.
  setCurver(globals->current_ver);
  setCurdllver(globals->dll_installed_ver);
  setNewdllver(globals->dll_latest_ver);
  // A window made while a flash runs shows that flash and waits for its end.
  if (m_flashing)
    showRunningFlash();
  else
    emit hideWidget();
  // The window is made anew at each opening: the notes timer starts once.
  if (!m_notesTimer->isActive()) m_notesTimer->start(m_t.notes);
  // The list is rebuilt at each opening for the VCI recorded in the globals.
  populateComboBox();
}

void Updatefirmware::update_close() { qDebug() << "升级界面关闭"; }

void Updatefirmware::addVersionPair(QString version, QString filepath) {
  Q_UNUSED(version);
  Q_UNUSED(filepath);
}

QString Updatefirmware::getFilePathForIndex(int index) {
  // Any index outside the list, negative ones included, gives an empty path.
  if (index < 0 || index >= versionPairs.size()) return QString();
  return versionPairs.at(index).second;
}

QVariantList Updatefirmware::getVersionPairs() const {
  QVariantList out;
  for (const auto &p : versionPairs)
    out << QVariantMap{{QStringLiteral("version"), p.first}, {QStringLiteral("filepath"), p.second}};
  return out;
}

void Updatefirmware::populateComboBox() { buildList(globals->vci_type, globals->vci_SN); }

void Updatefirmware::buildList(const QString &type, const QString &sn) {
  // Another VCI never keeps the list of the one before: an empty folder leaves the list as it
  // was only for the VCI it was built for.
  const bool otherVci = type != m_listType || sn != m_listSn;
  m_listType = type;
  m_listSn = sn;
  // An empty folder name means the type has no firmware folder; the list is then handled like an
  // empty folder.
  const QString folder = GetResourFile::firmwareDir(type);
  QFileInfoList files;
  if (folder.isEmpty())
    qDebug() << "No firmware folder for the VCI type" << type;
  else
    files = QDir(folder).entryInfoList({QStringLiteral("*.bin")}, QDir::Files);
  // E.g. the same VCI with its folder emptied keeps its old list, while a VCI with another serial
  // or type clears it and versionPairsChanged is emitted once.
  if (files.isEmpty()) {
    if (!folder.isEmpty()) qDebug() << "没有找到任何.bin文件";
    if (otherVci && !versionPairs.isEmpty()) {
      versionPairs.clear();
      emit versionPairsChanged();
    }
    return;
  }
  versionPairs.clear();
  // The version is everything after the first "-v" in the base name; e.g. "mvci-v2.1.3.bin" gives
  // "2.1.3", and a name without "-v" is skipped.
  static const QRegularExpression re(QStringLiteral("-v([^*]*)"));
  for (const QFileInfo &fi : files) {
    const QRegularExpressionMatch m = re.match(fi.completeBaseName());
    if (!m.hasMatch()) continue;
    const QString version = m.captured(1);
    qDebug() << "选择框内的版本：" << version;
    versionPairs.append({version, fi.absoluteFilePath()});
  }
  // Plain code-unit order, descending.
  std::stable_sort(versionPairs.begin(), versionPairs.end(),
                   [](const QPair<QString, QString> &a, const QPair<QString, QString> &b) { return a.first > b.first; });
  emit versionPairsChanged();
}

// ---------------------------------------------------------------------------------------------
// Release notes

void Updatefirmware::requestNotes(const QString &ver) {
  // With no serial there is nothing to ask the cloud with; an empty token below stops the request
  // in the same quiet way.
  if (globals->vci_SN.isEmpty()) {
    qDebug() << "No VCI serial number; the release notes are not asked for";
    return;
  }
  const QString token = GetResourFile::tokenFor(globals->vci_SN);
  if (token.isEmpty()) return;
  GetResourFile::setNotesSelection(ver);
  cloud()->requestMvciInfo(globals->vci_SN, QStringLiteral("99999"), token, ver);
}

void Updatefirmware::get_verinfo(QString selectver) { requestNotes(selectver); }

void Updatefirmware::onComboBoxIndexChanged(int index) {
  // Negative indexes are ignored; an index past the list still stores an empty version and path,
  // clearing the selection in the globals and settings.
  if (index < 0) return;
  QString version, path;
  if (index < versionPairs.size()) {
    version = versionPairs.at(index).first;
    path = versionPairs.at(index).second;
  }
  qDebug() << "选中的版本号：" << version;
  qDebug() << "对应的文件路径：" << path;
  globals->new_ver = version;
  globals->fw_selected_path = path;
  deploySettings().setValue(QStringLiteral("ota.selectedVersion"), version);
  deploySettings().setValue(QStringLiteral("ota.selectedFilePath"), path);
  // Notes are asked for the version just stored, which is empty for an index past the list.
  requestNotes(globals->new_ver);
}

// Runs on the notes timer. It never runs during a flash, so the list a flash compares against is
// not swapped under it, and it acts only when the serial or type in the globals differs from the
// listed one.
void Updatefirmware::followVci() {
  if (m_flashing || globals->vci_SN.isEmpty()) return;
  if (globals->vci_SN == m_listSn && globals->vci_type == m_listType) return;
  qDebug() << "Another VCI is connected:" << globals->vci_SN << globals->vci_type << "; its firmware is listed";
  setCurver(globals->current_ver);
  populateComboBox();
}

void Updatefirmware::verinfocheck() {
  // Shows whatever notes the globals hold by now; unchanged text emits nothing.
  setVerinfo(globals->fw_notes);
  setDllverinfo(globals->dll_notes);
}

void Updatefirmware::show_updateinfo() {}
void Updatefirmware::on_verlog_button_clicked() {}
void Updatefirmware::on_dlllog_button_clicked() {}
void Updatefirmware::ver_change_log() {}

// ---------------------------------------------------------------------------------------------
// Flash

bool Updatefirmware::listed(const QString &path) const {
  // A path counts only if it resolves to an entry of the current list and still names a file; e.g.
  // a relative path to a listed file passes, and a file removed since listing fails.
  const QString abs = QFileInfo(path).absoluteFilePath();
  for (const auto &p : versionPairs)
    if (p.second == abs) return QFileInfo(abs).isFile();
  return false;
}

void Updatefirmware::progressbar_update_slot(int percent) { emit updateProgress(percent); }

// The timer is stopped, the running flag cleared and the link given back before the outcome
// signal, so a handler of that signal finds the page idle; the progress bar is hidden explicitly
// only for Same and VciChanged.
void Updatefirmware::endFlash(End how) {
  m_downloadFirmware_finish_Timer->stop();
  m_flashing = false;
  if (how == End::Same || how == End::VciChanged) emit hideProgress();
  emit hideWidget();
  read_allinfo_enabled = true;
  switch (how) {
    case End::Success: emit updatesuccess(); break;
    case End::Fail: emit updatefail(); break;
    case End::Same: emit sameversion(); break;
    case End::VciChanged: emit vciChanged(); break;
  }
}

// Re-sends the state held in m_view so a new window matches the flash; e.g. after the transfer it
// shows the loading indicator with the progress bar hidden.
void Updatefirmware::showRunningFlash() {
  emit showWidget();
  if (m_view.progress) {
    emit showProgress();
    emit updateProgress(m_view.percent);
  } else {
    emit hideProgress();
  }
  if (m_view.loading)
    emit showLoading();
  else
    emit hideLoading();
  if (!m_view.status.isEmpty()) emit updateStatus(m_view.status);
}

void Updatefirmware::on_pushButton_update_clicked(QString selectbinfile, QString selectversion) {
  // A second press during a flash starts nothing and only redraws the running one.
  if (m_flashing) {
    qDebug() << "A flash is already running";
    showRunningFlash();
    return;
  }
  m_flashing = true;
  // m_view is reset before any state signal, because the constructor's connections record each of
  // them.
  m_view = FlashView();
  // read_allinfo_enabled stays false from here until endFlash, or the destructor if the page goes
  // first.
  read_allinfo_enabled = false;
  emit showWidget();
  emit showProgress();
  emit hideLoading();
  // The link is connected first only when wifi_connect_flag is 1.
  if (globals->wifi_connect_flag == 1) link->connectToVci();
  QString version;
  // The version read here is also what the page shows if the VCI turns out to be another one.
  if (!link->readVersion(version)) {
    qDebug() << "Update failure: the VCI's version could not be read";
    writeLog(QStringLiteral("Update failure: the VCI's version could not be read"));
    endFlash(End::Fail);
    return;
  }
  // Choosing the current version ends as Same without checking the file; e.g. "2.1.3" picked while
  // current_ver is "2.1.3".
  if (!selectbinfile.isEmpty() && selectversion == globals->current_ver) {
    endFlash(End::Same);
    return;
  }
  // Membership is checked again at the press, so a file renamed or removed since listing fails
  // here.
  if (selectbinfile.isEmpty() || !listed(selectbinfile)) {
    qDebug() << "Update failure: no listed firmware file chosen:" << selectbinfile;
    writeLog(QStringLiteral("Update failure: no listed firmware file chosen: %1").arg(selectbinfile));
    endFlash(End::Fail);
    return;
  }
  // Only the VCI whose firmware the list holds is written: another one that took its place (of
  // another type, or another of the same type) gets nothing, and the list is built for it.
  QString sn, type;
  if (!link->readDeviceSn(sn, type)) {
    qDebug() << "Update failure: the VCI's serial number could not be read";
    writeLog(QStringLiteral("Update failure: the VCI's serial number could not be read"));
    endFlash(End::Fail);
    return;
  }
  // E.g. the list was built for serial A of type T and the VCI now reports serial B: the list is
  // rebuilt for B, its version is shown, and the flash ends as VciChanged.
  if (sn != m_listSn || type != m_listType) {
    const QString line = QStringLiteral("The VCI changed (%1, %2 in place of %3, %4): nothing is flashed")
                             .arg(sn, type, m_listSn, m_listType);
    qDebug().noquote() << line;
    writeLog(line);
    setCurver(version);
    buildList(type, sn);
    endFlash(End::VciChanged);
    return;
  }
  link->jumpToBoot();  // a VCI already in its boot loader may refuse; the transfer tells
  qDebug() << "开始更新";
  emit updateStatus(QStringLiteral("Don't close the interface when it is being updated."));
  // The returned bool is the transfer's outcome; progress arrives meanwhile through the link
  // callback.
  if (!link->DownloadFirmware(selectbinfile, kFlashAddress, kFlashFrame)) {
    qDebug() << "Update failure";
    emit updateStatus(QStringLiteral("Update failure"));
    endFlash(End::Fail);
    return;
  }
  emit updateStatus(QStringLiteral("After download completed,wait for the device to reconnect.Don't close the screen."));
  // The written file is stored in the settings only after a successful transfer.
  deploySettings().setValue(QStringLiteral("ota.filepath"), selectbinfile);
  emit hideProgress();
  emit showLoading();
  writeLog(QStringLiteral("m_downloadFirmware_finish_Timer->start(10000);"));
  // The device is given time to restart; the confirmation runs after m_t.finish, with the loading
  // indicator shown and m_flashing still set.
  m_downloadFirmware_finish_Timer->start(m_t.finish);
}

// A local event loop keeps timers and signals running during the pause, so other slots, a new
// button press included, can run inside it.
void Updatefirmware::wait(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void Updatefirmware::downloadFirmware_finish_Timeout_slot() {
  m_downloadFirmware_finish_Timer->stop();
  // Nothing to confirm once the flash has already ended.
  if (!m_flashing) return;
  // The version before the flash; only a different version read back counts as success.
  const QString old = globals->current_ver;
  // Up to confirmAttempts tries, each failed one followed by a wait of confirmWait; e.g. 3
  // attempts with 2000 ms give at most three tries two seconds apart.
  for (int attempt = 0; attempt < m_t.confirmAttempts; ++attempt) {
    QString version, sn, type, code;
    bool confirmed = false, unchanged = false;
    // The device is reached by jumping into its application, or by a full reconnect when that jump
    // fails.
    if (link->jumpToApp()) {
      writeLog(QStringLiteral("Successfully enterAPP"));
      if (link->readVersion(version) && link->readDeviceSn(sn, type) && link->readDeviceCode(code)) {
        writeLog(QStringLiteral("New version=======================%1").arg(version));
        qDebug() << "新版本=======================" << version;
        qDebug() << "m_version" << version;
        // An application answering with the old version means the flash did not take, so the
        // retries stop at once instead of waiting.
        confirmed = version != old;
        unchanged = !confirmed;
      }
    } else if (link->connectDevice(version, sn, type)) {
      globals->new_ver = version;
      qDebug() << "Restart successfully---------------";
      emit updateStatus(QStringLiteral("Restart successfully"));
      // Over the serial link the VCI comes back on a reopened port: its new version confirms.
      confirmed = version != old;
    } else {
      emit updateStatus(QStringLiteral("When the update is complete, you can close the interface"));
    }
    if (confirmed) {
      globals->current_ver = version;
      globals->update_point = version != globals->update_flag_ver;
      qDebug() << "emit hideWidget()";
      writeLog(QStringLiteral(" emit hideWidget()"));
      setCurver(globals->current_ver);
      setCurdllver(globals->dll_installed_ver);
      emit updateStatus(QStringLiteral("Restart successfully"));
      endFlash(End::Success);
      return;
    }
    if (unchanged) break;
    wait(m_t.confirmWait);
    // The nested loop in wait may have ended the flash meanwhile; the loop then stops without a
    // second endFlash.
    if (!m_flashing) return;
  }
  // Reached when every attempt passed without a new version, or when the old version came back.
  writeLog(QStringLiteral("Upgrade timed out"));
  qDebug() << "升级超时";
  endFlash(End::Fail);
}

// ---------------------------------------------------------------------------------------------
// Driver install

void Updatefirmware::on_dll_update_clicked() {
  // A driver already at the offered version is Same; an empty offer never counts as same and fails
  // below.
  const QString latest = globals->dll_latest_ver;
  if (!latest.isEmpty() && latest == globals->dll_installed_ver) {
    emit sameversion();
    return;
  }
  auto fail = [this](const QString &why) {
    qDebug() << why;
    writeLog(QStringLiteral("Driver not installed: %1").arg(why));
    emit updatefail();
  };
  if (latest.isEmpty()) return fail(QStringLiteral("no driver offered by the cloud"));
  const QString source = AppPaths::dllDir() + QLatin1Char('/') + QLatin1String(kDriverName);
  if (!QFileInfo(source).isFile()) return fail(QStringLiteral("Source file does not exist: %1").arg(source));
  // Only a library that carries the offered version is installed.
  const QString fetched = GetResourFile::getDllFileVersion(source);
  // E.g. an offer of "1.2" with a fetched file reporting "1.1" fails, and the installed driver is
  // not touched.
  if (fetched != latest)
    return fail(QStringLiteral("the fetched driver has version \"%1\", not the offered %2").arg(fetched, latest));
  const QString folder = AppPaths::appsDir();
  if (!AppPaths::makeDir(folder, AppPaths::kSharedMode))
    return fail(QStringLiteral("Failed to create directory: %1").arg(folder));
  const QString dest = AppPaths::installedDriver();
  // A copy beside the driver, renamed over it: the old driver stays until the new one is whole.
  QString error;
  if (!FileInstall::replaceWithCopy(source, dest, &error))
    return fail(QStringLiteral("Failed to copy file. Error: %1").arg(error));
  qDebug() << "File copied successfully from" << source << "to" << dest;
  // The installed version is read back from the copied file rather than taken from the offer.
  globals->dll_installed_ver = GetResourFile::getDllFileVersion(dest);
  // The box log upload is allowed and started only after a successful install.
  GetResourFile::allowBoxLogAfterDriverInstall();
  cloud()->startBoxLogUpload();
  setCurdllver(globals->dll_installed_ver);
  emit updatesuccess();
}

// ---------------------------------------------------------------------------------------------
// Properties

void Updatefirmware::setCurver(const QString &v) {
  // Each setter emits its change signal only when the value differs, so the repeated refreshes
  // from the notes timer stay quiet.
  if (v == m_curver) return;
  m_curver = v;
  emit curverChanged();
}
void Updatefirmware::setCurdllver(const QString &v) {
  if (v == m_curdllver) return;
  m_curdllver = v;
  emit curdllverChanged();
}
void Updatefirmware::setNewdllver(const QString &v) {
  if (v == m_newdllver) return;
  m_newdllver = v;
  emit newdllverChanged();
}
void Updatefirmware::setVerinfo(const QString &v) {
  if (v == m_verinfo) return;
  m_verinfo = v;
  emit verinfoChanged();
}
void Updatefirmware::setDllverinfo(const QString &v) {
  if (v == m_dllverinfo) return;
  m_dllverinfo = v;
  emit dllverinfoChanged();
}
