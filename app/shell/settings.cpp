#include "shell/settings.h"

#include <QDebug>
#include <QDesktopServices>
#include <QPointer>
#include <QSettings>
#include <QStringList>
#include <QUrl>
#include <cmath>

#include "appplatform/asuser.h"
#include "appplatform/elevation.h"
#include "cloud/getresourfile.h"
#include "core/pooljobs.h"
#include "core/apppaths.h"
#include "shell/deviceinfo.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/logcache.h"
#include "core/signalmediator.h"
#include "vci/comchannel.h"
#include "vci/serialportmanager.h"

namespace {

void writeLog(const QString &line) { Log::instance().writeLog(line); }

qlonglong versionPart(const QStringList &parts, int i) {
  if (i >= parts.size()) return 0;
  bool ok = false;
  const qlonglong v = parts.at(i).toLongLong(&ok, 10);
  return ok ? v : 0;
}

}  // namespace

Settings::Settings(const Timings &timings)
    : QObject(nullptr),
      m_t(timings),
      m_serial(&SerialPortManager::instance()),
      m_checkTimer(new QTimer(this)),
      m_channel(&ComChannel::instance()),
      m_globals(&globals()),
      m_cloud(new GetResourFile(this)) {
  SignalMediator &mediator = SignalMediator::instance();
  connect(&mediator, &SignalMediator::downloadFail, this, &Settings::netWorkFail);
  connect(&mediator, &SignalMediator::close_setting_doip, this, &Settings::wifi_DoipEnabled);
  // The package of an update is unpacked once its download has ended.
  connect(m_cloud, &GetResourFile::downloadFinished, this, &Settings::do_all_exe);
  // Every other end of the update after its download ends the wait too.
  connect(m_cloud, &GetResourFile::Error_download, this, &Settings::updateFail);
}

Settings::~Settings() = default;

bool Settings::isNewerVersion(const QString &a, const QString &b) {
  const QStringList pa = a.split(QLatin1Char('.'), Qt::KeepEmptyParts);
  const QStringList pb = b.split(QLatin1Char('.'), Qt::KeepEmptyParts);
  const int n = qMax(pa.size(), pb.size());
  for (int i = 0; i < n; ++i) {
    const qlonglong va = versionPart(pa, i);
    const qlonglong vb = versionPart(pb, i);
    if (vb > va) return true;
    if (vb < va) return false;
  }
  return false;
}

QString Settings::cacheText(double mib) {
  if (mib >= 100.0) return QString::number(static_cast<qlonglong>(std::trunc(mib))) + QStringLiteral(" MB");
  return QString::number(mib, 'f', 2) + QStringLiteral(" MB");
}

QString Settings::boxver() const { return QStringLiteral("V") + m_boxver; }

void Settings::setting_init() {
  qDebug() << "Settings 初始化--------------";
  emit getDoipStatus(m_globals->doip_status_setting);
  setDoipEnabled(m_globals->doip_enabled);
  if (m_boxver != m_globals->app_ver) {
    m_boxver = m_globals->app_ver;
    emit boxverChanged();
  }
  updateCache();
  // The window calls this each time it opens: one connection, however often.
  connect(m_checkTimer, &QTimer::timeout, this, &Settings::check_exe_ver, Qt::UniqueConnection);
  m_checkTimer->start(m_t.versionCheck);
  closePortIfFree();
}

void Settings::check_exe_ver() {
  const QString latest = m_globals->app_latest_ver;
  if (isNewerVersion(m_globals->app_ver, latest) && !latest.isEmpty()) emit showUpdate();
}

void Settings::on_check_boxver_clicked() {
  const QString latest = m_globals->app_latest_ver;
  if (m_globals->vci_SN.isEmpty())
    emit snEmpty();
  else if (isNewerVersion(m_globals->app_ver, latest) && !latest.isEmpty())
    emit updateFlag(latest);
  else if (!latest.isEmpty())
    emit isLastestversion();
  else
    emit netWorkError();
}

void Settings::get_exefile() {
  qDebug() << "-----------url is" << m_globals->app_url;
  if (!m_globals->app_url.isEmpty()) {
    emit updateWaiting();
    // Into a fresh private folder under the update folder; the downloads code makes it.
    m_cloud->downloadAppZip(m_globals->app_url, AppPaths::updateDir(), m_globals->app_latest_ver);
  } else {
    m_cloud->requestLatestApp(m_globals->vci_SN, m_globals->app_ver);
  }
}

void Settings::cancel_update() { m_cloud->cancelAppUpdate(); }

void Settings::do_all_exe() {
  // A failed download has ended the wait already.
  if (!GetResourFile::packageReady()) return;
  // Only the folder of this run's download is unpacked; finish_zip then starts its program.
  m_cloud->unzipAllInFolder(GetResourFile::updateFolder());
}

// ---------------------------------------------------------------------------------------------
// DoIP

bool Settings::linkFree() const { return !m_channel->isBusy() && read_allinfo_enabled; }

void Settings::closePortIfFree() {
  if (linkFree() && m_serial->isOpen()) m_serial->closePort();
}

void Settings::setDoipEnabled(bool on) {
  m_globals->doip_enabled = on;
  m_doipmode = 0;
  if (!on) closePortIfFree();
}

void Settings::init_doipEnable(bool status) { m_globals->doip_enabled = status; }

void Settings::doip_status_update(bool status) { m_globals->doip_status_setting = status; }

void Settings::wifi_DoipEnabled() { setDoipEnabled(!m_globals->doip_enabled); }

void Settings::failDoip(const char *action, const char *reason) {
  const QString failure = QString::fromLatin1(action) + QLatin1Char(' ') + QString::fromLatin1(reason);
  if (failure != m_doipFailure) {
    m_doipFailure = failure;
    emit doipFailureChanged();
  }
  emit sendError();
}

const char *Settings::failureReason() const {
  // A failed command leaves the reply buffer empty only when nothing came back.
  return m_globals->rBuffer.isEmpty() ? "silent" : "refused";
}

void Settings::on_doippushButton_clicked() {
  if (m_globals->wifi_connect_flag == 1 && m_globals->port_connect_flag != 1) {
    emit wireConnect();
    return;
  }
  if (!m_globals->doip_allowed) {
    emit vciConnect();
    return;
  }
  if (!linkFree()) {
    qDebug() << "DoIP switch refused: the link to the VCI is in use";
    failDoip("read", "busy");
    return;
  }
  QString version;
  if (!m_channel->readVersion(version)) {
    failDoip("read", failureReason());
    return;
  }
  // The switch turns only once the VCI has taken the whole chain: on means DoIP in mode 1.
  if (!m_globals->doip_enabled) {
    if (!runMode(1)) {
      failDoip("on", failureReason());
      closePortIfFree();
      return;
    }
    setDoipEnabled(true);
    m_globals->doip_status = true;
    closePortIfFree();
    emit sendSuccess();
    return;
  }
  if (!m_channel->doip_disconnect()) {
    qDebug() << "关闭doip失败.";
    writeLog(QStringLiteral("Failed to close DOIP."));
    failDoip("off", failureReason());
    closePortIfFree();
    return;
  }
  qDebug() << "关闭doip成功.";
  writeLog(QStringLiteral("Successfully closed DOIP."));
  setDoipEnabled(false);
  m_globals->doip_status = false;
  emit doipClose();
}

bool Settings::runMode(int mode) {
  const bool ok = mode == 1 ? m_channel->openDoip1() : m_channel->openDoip2();
  if (ok) {
    qDebug() << (mode == 1 ? "打开doip1成功." : "打开doip2成功.");
    writeLog(mode == 1 ? QStringLiteral("Successfully opened doip1.") : QStringLiteral("Successfully opened doip2"));
  } else {
    qDebug() << (mode == 1 ? "打开doip1失败." : "打开doip2失败.");
    writeLog(mode == 1 ? QStringLiteral("Failed to open doip1.") : QStringLiteral("Failed to open doip2."));
  }
  return ok;
}

void Settings::selectMode(int mode) {
  qDebug() << (mode == 1 ? "radioButton1" : "radioButton2") << "is selected.";
  const char *action = mode == 1 ? "mode1" : "mode2";
  if (!linkFree()) {
    qDebug() << "DoIP mode refused: the link to the VCI is in use";
    failDoip(action, "busy");
    return;
  }
  if (!runMode(mode)) failDoip(action, failureReason());
  closePortIfFree();
}

void Settings::handleRadioButton1Selected() { selectMode(1); }

void Settings::handleRadioButton2Selected() { selectMode(2); }

void Settings::onRadioButtonToggled(bool checked) {
  if (m_doipmode == 1 || !checked) return;
  if (!linkFree()) {
    m_doipmode = 0;
    return;
  }
  QString version;
  if (m_channel->readVersion(version))
    closePortIfFree();
  else
    m_doipmode = 0;
}

// ---------------------------------------------------------------------------------------------
// Log cache and log folder

void Settings::updateCache() {
  LogCache::measure(this, [this](double total) { showCacheText(total); });
}

void Settings::showCacheText(double mib) {
  const QString text = cacheText(mib);
  qDebug() << "Total file size:" << text;
  emit showCache(text);
}

void Settings::on_cache_clean_clicked() {
  // Files left behind (a trace a driver still writes) are not a clean cache: said as the main
  // window says it. The clearing and the new size are worked out on the thread pool; the page
  // gets the size first, then the result.
  const int refresh = m_t.cacheRefresh;
  LogCache::clear(this, [this, refresh](bool cleaned) {
    QTimer::singleShot(refresh, this, [this, cleaned] {
      LogCache::measure(this, [this, cleaned](double total) {
        showCacheText(total);
        if (cleaned)
          emit cleanSuccess();
        else
          emit cleanFail();
      });
    });
  });
}

void Settings::on_goto_loglocation_clicked() {
  qDebug() << "点击打开日志地址按键";
  const QString path = AppPaths::logsDir();
  // The copy that runs as root for a user opens no file manager as root: the user's own opens
  // the folder, started with the user's ids.
  const bool opened = SystemElevation::isElevatedCopy() ? AsUser::openFolder(SystemElevation::askingUser(), path)
                                                        : QDesktopServices::openUrl(QUrl::fromLocalFile(path));
  if (opened)
    qDebug() << "成功打开文件夹：" << path;
  else
    qDebug() << "无法打开文件夹：" << path;
}

// ---------------------------------------------------------------------------------------------
// Language

void Settings::set_ini_value(int value) {
  IniFile file(AppPaths::languageIni());
  file.setValue(QStringLiteral("language/language_set"), value);
  file.sync();
  if (file.status() != QSettings::NoError) {
    qDebug() << "无法保存设置到INI文件";
    return;
  }
  qDebug() << "设置已成功保存到INI文件";
  m_globals->language_set = value;
}

void Settings::onLanguageChanged(int index) {
  m_globals->language_set = index;
  set_ini_value(index);
  qDebug() << "Language changed to:" << (index == 1 ? "Chinese" : "English");
}
