#include "shell/deviceinfo.h"
#include "core/traceswitch.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSslSocket>
#include <algorithm>

#include "core/apppaths.h"
#include "appplatform/fileinstall.h"
#include "shell/geoiplookup.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/signalmediator.h"
#include "vci/aestoken.h"

std::atomic<int> network_thread_runs{0};
std::atomic<int> check_port_ticks{0};

namespace {

const char *const kAppv = "55306";
// The key of the cloud token (AES-128 of the VCI's serial number).
const QString kAesKey = QStringLiteral("Tq4Wm8ZpLc2Ha7Ns");

const char *tf(bool b) { return b ? "true" : "false"; }

void writeLog(const QString &text) { Log::instance().writeLog(text); }

}  // namespace

DeviceinfoTimings DeviceinfoTimings::scaled(int div) const {
  DeviceinfoTimings t = *this;
  if (div <= 1) return t;
  for (int *v : {&t.poll, &t.updateFlag, &t.languageLabel, &t.checkPort, &t.doipOpenClr, &t.firstResume,
                 &t.sleepDefault, &t.sleepSetup, &t.sleepSetupFirst, &t.pageRun1, &t.pageRun2, &t.boxLog,
                 &t.wifiScan, &t.requeryFirst, &t.requeryCap, &t.linkWatch})
    *v = std::max(1, *v / div);
  return t;
}

Deviceinfo::Deviceinfo(QObject *parent) : Deviceinfo(DeviceinfoSeams(), Timings(), parent) {}

Deviceinfo::Deviceinfo(DeviceinfoSeams seams, const Timings &timings, QObject *parent)
    : QObject(parent), m_seams(std::move(seams)), m_t(timings), g(&globals()) {
  // 1. The link objects.
  DeviceinfoSeams real;
  if (!m_seams.vci || !m_seams.port || !m_seams.network || !m_seams.cloud) real = DeviceinfoSeams::real(this);
  if (!m_seams.vci) m_seams.vci = std::move(real.vci);
  if (!m_seams.port) m_seams.port = std::move(real.port);
  if (!m_seams.network) m_seams.network = std::move(real.network);
  if (!m_seams.cloud) m_seams.cloud = std::move(real.cloud);

  // 2. Timers, not started.
  read_allinfo_timer = std::make_shared<QTimer>();
  update_flag_timer = std::make_shared<QTimer>();
  language_label_timer = std::make_shared<QTimer>();
  check_port_timer = std::make_shared<QTimer>();
  doipopenclr_timer = std::make_shared<QTimer>();
  // One exchange at a time: the poll re-arms itself at the end of its slot.
  read_allinfo_timer->setSingleShot(true);
  sleeptimer = new QTimer(this);
  m_requeryTimer = new QTimer(this);
  m_requeryTimer->setSingleShot(true);
  connect(m_requeryTimer, &QTimer::timeout, this, &Deviceinfo::network_thread);

  // 3.-6. (the install from the cache records the installed driver's version)
  updateDllFromCache();
  g->ip_country = getIpCountry();
  qDebug() << "--------------THE ip country is-----------:" << g->ip_country;
  writeLog(QStringLiteral("THE ip country is: %1").arg(g->ip_country));
  readLanguageSetting();

  // 7. The mediator.
  SignalMediator *m = &SignalMediator::instance();
  connect(m, &SignalMediator::widgetopensign, this, &Deviceinfo::SleepBan);
  connect(m, &SignalMediator::mainwindowssmall, this, &Deviceinfo::SleepBan);
  connect(m, &SignalMediator::check_isconnected_to_others, this, &Deviceinfo::SleepBan);
  connect(m, &SignalMediator::check_isnotconnected_to_others, this, &Deviceinfo::onFirmwareUpdateFinished);
  connect(m, &SignalMediator::widgetclosesign, this, &Deviceinfo::onFirmwareUpdateFinished);
  connect(m, &SignalMediator::connectwifisuccesssign, this, &Deviceinfo::onFirmwareUpdateFinished);
  connect(m, &SignalMediator::state_reflash, this, &Deviceinfo::onFirmwareUpdateFinished);
  connect(m, &SignalMediator::network_reget, this, &Deviceinfo::onNetworkReget);

  // 8. The timers.
  connect(read_allinfo_timer.get(), &QTimer::timeout, this, &Deviceinfo::read_allinfo_Timeout_slot);
  connect(update_flag_timer.get(), &QTimer::timeout, this, &Deviceinfo::update_flag_timeout_slot);
  connect(check_port_timer.get(), &QTimer::timeout, this, &Deviceinfo::check_port);
  check_port_timer->start(m_t.checkPort);
  connect(doipopenclr_timer.get(), &QTimer::timeout, this, &Deviceinfo::doipopenclr);
  doipopenclr_timer->start(m_t.doipOpenClr);
  connect(language_label_timer.get(), &QTimer::timeout, this, &Deviceinfo::language_label_init);
  language_label_timer->start(m_t.languageLabel);
  m_linkKey = m_seenKey = linkKey();
  m_linkWatchTimer = new QTimer(this);
  connect(m_linkWatchTimer, &QTimer::timeout, this, &Deviceinfo::watchLink);
  m_linkWatchTimer->start(m_t.linkWatch);

  // 9.-14.
  pushButton_reconnect_clicked_slot();
  update_flag_timer->start(m_t.updateFlag);
  sleeptimer->setSingleShot(true);
  connect(sleeptimer, &QTimer::timeout, this, &Deviceinfo::sleepAndCloseSerialPort);
  printCurrentTime();
  QTimer::singleShot(m_t.firstResume, this, [this] {
    qDebug() << "onFirmwareUpdateFinished is run 1";
    onFirmwareUpdateFinished();
  });
  updateConnectState(false);
  createLogDirectory();
  qDebug() << "SSL library build version:" << QSslSocket::sslLibraryBuildVersionString();
}

Deviceinfo::~Deviceinfo() = default;

// ---------------------------------------------------------------------------------------------
// Exchanges

void Deviceinfo::beginExchange() {
  m_exchange = true;
  m_exchangeGen = g->link_generation;
}

void Deviceinfo::endExchange() {
  m_exchange = false;
  if (m_pendingSleep || m_pendingSleepBan || m_pendingFinish || m_pendingNetwork)
    QTimer::singleShot(0, this, &Deviceinfo::runDeferred);
}

void Deviceinfo::runDeferred() {
  if (m_exchange) return;  // endExchange schedules it again
  // Every call below ends its own exchange before it returns. A sleep and a resume are never
  // both put off: the later of the two cancels the other (see SleepBan, sleepAndCloseSerialPort
  // and onFirmwareUpdateFinished).
  if (m_pendingSleep) {
    m_pendingSleep = false;
    sleepAndCloseSerialPort();
  }
  if (m_pendingSleepBan) {
    m_pendingSleepBan = false;
    SleepBan();
  }
  if (m_pendingFinish) {
    m_pendingFinish = false;
    onFirmwareUpdateFinished();
  }
  if (m_pendingNetwork) {
    m_pendingNetwork = false;
    network_thread();
  }
}

bool Deviceinfo::mayUseLink() const { return read_allinfo_enabled; }

bool Deviceinfo::linkHeldByOther() {
  return !m_seams.network->sendUdpDiscoveryAndCheckResponse() && g->wifi_connect_flag == 1 &&
         g->port_connect_flag != 1;
}

// ---------------------------------------------------------------------------------------------
// Slots

void Deviceinfo::language_label_init() {}
void Deviceinfo::open_updatafirmwarewidget() {}
void Deviceinfo::open_uploadlog() {}
void Deviceinfo::doipopenclr() {}

void Deviceinfo::update_flag_timeout_slot() {
  // Kept as the screens' old tick; the comparison has no effect.
  (void)(g->dll_latest_ver == g->dll_installed_ver);
}

void Deviceinfo::wakeUpAndOpenSerialPort() {
  if (!sleeping) return;
  sleeping = false;
  g->link_awake = true;
  m_polling = true;
  read_allinfo_timer->start(m_t.poll);
  update_flag_timer->start(m_t.updateFlag);
  qDebug() << "Awake and serial port opened";
  writeLog(QStringLiteral("Awake and serial port opened"));
}

void Deviceinfo::SleepBan() {
  m_pendingFinish = false;  // a resume put off before this sleep is older: the sleep decides
  if (m_exchange) {
    m_pendingSleepBan = true;
    return;
  }
  m_sleepAfterJudgement = false;  // the poll stops here: nothing is judged before a resume
  sleeping = false;
  g->link_awake = true;
  sleeptimer->stop();
  read_allinfo_timer->stop();
  m_polling = false;
  if (mayUseLink() && m_seams.port->isOpen()) m_seams.port->closePort();
}

void Deviceinfo::sleepAndCloseSerialPort() {
  m_pendingFinish = false;
  if (m_exchange) {
    m_pendingSleep = true;
    return;
  }
  // A read that failed is judged first: the poll reads again and reconnects, and the link
  // shows as connected or not before it sleeps. A sleep that cut that short would leave a VCI
  // that no longer answers on screen as connected until the next resume.
  if (m_readFailed && m_polling && mayUseLink()) {
    if (!m_sleepAfterJudgement) qDebug() << "The last read failed: the sleep waits for the poll's judgement";
    m_sleepAfterJudgement = true;
    return;
  }
  if (sleeping) return;
  sleeping = true;
  g->link_awake = false;
  read_allinfo_timer->stop();
  m_polling = false;
  if (mayUseLink()) m_seams.port->closePort();
  qDebug() << "Sleep and serial port closed";
  SleepBan();
  writeLog(QStringLiteral("Sleep and serial port closed"));
}

void Deviceinfo::closeSerialPortIfOpen() {
  if (mayUseLink() && m_seams.port->isOpen()) m_seams.port->closePort();
}

void Deviceinfo::pushButton_reconnect_clicked_slot() {
  qDebug() << "pushButton_reconnect_clicked_slot";
  if (!read_allinfo_enabled || m_exchange) return;  // the link is someone else's now
  read_allinfo_enabled = false;
  updateConnectState(false);
  QString version;
  beginExchange();
  const bool ok = m_seams.vci->connectDevice(version, dev_sn, dev_type);
  read_allinfo_enabled = true;
  endExchange();
  updateConnectState(ok);
}

void Deviceinfo::read_allinfo_Timeout_slot() {
  if (m_exchange) {
    // A tick inside another exchange's wait only comes back later.
    if (m_polling) read_allinfo_timer->start(m_t.poll);
    return;
  }
  if (read_allinfo_enabled) {
    qDebug() << "read_allinfo_Timeout_slot";
    beginExchange();
    const bool ok = m_seams.vci->readAllInfo(dev_version, dev_sn, dev_type, dev_code, dev_voltage);
    endExchange();
    if (ok) {
      updateConnectState(true);
    } else {
      m_readFailed = true;
      attemptReconnect();
    }
  }
  // A sleep that came during the read has stopped the poll; it stays stopped.
  if (m_polling) read_allinfo_timer->start(m_t.poll);
}

void Deviceinfo::attemptReconnect() {
  bool ok = false;
  for (int i = 0; i < 3 && !ok; ++i) {
    if (!g->link_awake || !read_allinfo_enabled) return;
    beginExchange();
    ok = m_seams.vci->connectDevice(dev_version, dev_sn, dev_type);
    endExchange();
  }
  if (ok) {
    updateConnectState(true);
    return;
  }
  if (!g->link_awake) return;
  // The VCI stopped answering on a link that is still there: the port check shows it.
  m_lastPollFailed = true;
  if (g->port_connect_flag == 1) g->serial_connect_failed = true;
  writeLog(QStringLiteral("The VCI did not answer three connects; the link shows as not connected"));
  updateConnectState(false);
  readJudged();
}

void Deviceinfo::readJudged() {
  m_readFailed = false;
  if (!m_sleepAfterJudgement) return;
  m_sleepAfterJudgement = false;
  sleepAndCloseSerialPort();
}

void Deviceinfo::updateConnectState(bool connected) {
  if (!connected) return;
  // The VCI answered: a serial connect that failed before (perhaps on a port that has gone
  // while the VCI is reached over WiFi) no longer says anything about the link.
  m_lastPollFailed = false;
  g->serial_connect_failed = false;
  g->connect_flag = 1;
  g->current_ver = dev_version;
  // A read that began before the link changed says nothing about the VCI on the new link.
  g->vci_read_generation = m_exchangeGen;
  if (wifi_yuanchang) g->connect_flag = 2;
  // The cloud queries wait for the second successful connect.
  const bool seenBefore = connected_count > 0;
  if (network_thread_runs == 0 && seenBefore) network_thread();
  connected_count += 1;
  // Another type, or another VCI: the firmware offer known is not this one's.
  if ((g->queried_vci_type != g->vci_type || dev_sn != m_queriedSn) && seenBefore) {
    sendMvciQuery();
    g->queried_vci_type = g->vci_type;
  }
  g->close_wifi_changewidget = true;
  readJudged();
}

void Deviceinfo::sendMvciQuery() {
  if (dev_sn.isEmpty()) {
    writeLog(QStringLiteral("No serial number read from the VCI; the firmware query is not sent"));
    return;
  }
  const QString token = tryEncryptAes128Base64(dev_sn, kAesKey);
  if (token.isEmpty()) return;
  m_queriedSn = dev_sn;
  m_seams.cloud->requestMvciUpdate(dev_sn, QString::fromLatin1(kAppv), token, g->current_ver);
}

void Deviceinfo::onNetworkReget() {
  // The cloud client asks again 10 s after a failed query. Re-queries in a row wait 10 s, 20 s,
  // 40 s and so on up to the cap; a different VCI, or a query that worked since the last
  // re-query, starts the count again (and a wait still pending belongs to the old count).
  const int answers = m_seams.cloud->firmwareAnswers();
  if (dev_sn != m_requerySn || answers != m_requeryAnswers) {
    m_requerySn = dev_sn;
    m_requeryAnswers = answers;
    m_requeries = 0;
    m_requeryTimer->stop();
  }
  if (m_requeryTimer->isActive()) return;
  ++m_requeries;
  qint64 wait = m_t.requeryFirst;
  for (int i = 1; i < m_requeries && wait < m_t.requeryCap; ++i) wait *= 2;
  wait = std::min<qint64>(wait, m_t.requeryCap);
  const qint64 extra = wait - m_t.requeryFirst;
  if (extra <= 0)
    network_thread();
  else
    m_requeryTimer->start(static_cast<int>(extra));
}

void Deviceinfo::network_thread() {
  if (m_exchange) {
    m_pendingNetwork = true;
    return;
  }
  // 1. The token command only while the controller holds the link.
  const bool linkOurs = m_polling && !sleeping && !wifi_yuanchang && g->link_awake && read_allinfo_enabled;
  if (linkOurs) {
    beginExchange();
    m_seams.vci->gettoken(g->start_time);
    endExchange();
  } else {
    qDebug() << "network_thread: the link is asleep or held elsewhere; no token command";
  }
  // 3.-7.
  qDebug() << "--------------------------the current_ver is:" << g->current_ver;
  if (dev_sn.isEmpty()) {
    writeLog(QStringLiteral("No serial number read from the VCI; the cloud queries are not sent"));
  } else {
    const QString token = tryEncryptAes128Base64(dev_sn, kAesKey);
    if (!token.isEmpty()) {
      m_queriedSn = dev_sn;
      m_seams.cloud->requestMvciUpdate(dev_sn, QString::fromLatin1(kAppv), token, g->current_ver);
      m_seams.cloud->requestDllInfo(dev_sn, QString::fromLatin1(kAppv), token);
    }
    if (!g->vci_SN.isEmpty()) m_seams.cloud->requestLatestApp(g->vci_SN, g->app_ver);
  }
  // 8.
  QTimer::singleShot(m_t.pageRun1, this, [this] {
    qDebug() << "---------run1";
    QTimer::singleShot(m_t.pageRun2, this, [this] {
      qDebug() << "---------run2";
      g->page_ready = 1;
    });
  });
  // 9. The box log goes out once per run.
  if (!m_boxLogSent) {
    m_boxLogSent = true;
    QTimer::singleShot(m_t.boxLog, this, [this] {
      m_seams.cloud->startBoxLogUpload();
      qDebug() << "-------------test upload-------------";
    });
  }
  // 10.-11.
  m_seams.network->write_ipv4();
  network_thread_runs += 1;
  g->queried_vci_type = g->vci_type;
}

void Deviceinfo::Running_background_network() {
  // network_thread sends on the link and touches the controller: it runs on the controller's
  // thread, after the current event.
  QMetaObject::invokeMethod(this, &Deviceinfo::network_thread, Qt::QueuedConnection);
}

void Deviceinfo::onFirmwareUpdateFinished() {
  // A sleep put off before this resume is older: the resume decides.
  m_pendingSleep = false;
  m_pendingSleepBan = false;
  m_sleepAfterJudgement = false;
  if (m_exchange) {
    m_pendingFinish = true;
    return;
  }
  qDebug() << "wifi_connect_flag is :" << g->wifi_connect_flag;
  qDebug() << "port_connect_flag is :" << g->port_connect_flag;
  if (linkHeldByOther()) {
    qDebug() << "----------------------已连接原厂--------------------";
    g->connect_flag = 2;
    wifi_yuanchang = true;
    SleepBan();
    return;
  }
  qDebug() << "onFirmwareUpdateFinished is run";
  wifi_yuanchang = false;
  sleeping = false;
  g->link_awake = true;
  if (g->port_connect_flag == 1 && !m_seams.port->isOpen()) {
    if (mayUseLink()) {
      m_seams.port->closePort();
      m_seams.port->openTargetPort();
    }
  } else if (g->port_connect_flag != 1) {
    qDebug() << "port_connect_flag is not 1";
  }
  g->dll_installed_ver = m_seams.cloud->getDllFileVersion(AppPaths::installedDriver());
  if (finish_count > 0) armSleepTimer();
  finish_count += 1;
  bool connected = false;
  if (mayUseLink()) {
    QString version = g->new_ver;
    const QString link = linkKey();
    beginExchange();
    connected = m_seams.vci->connectDevice(version, dev_sn, dev_type);
    endExchange();
    g->new_ver = version;
    m_resumedLink = link;
    m_resumedRead = connected;
    // A failed connect is judged by the poll that follows, before any sleep.
    m_readFailed = !connected;
    // The serial number is this VCI's now; a version of another VCI was cleared when it came.
    if (connected) g->vci_read_generation = m_exchangeGen;
  }
  m_polling = true;
  read_allinfo_timer->start(m_t.poll);
  update_flag_timer->start(m_t.updateFlag);
  // Only a version just read says whether an update is offered.
  if (connected) {
    g->update_point = g->new_ver != g->update_flag_ver;
    const QString line = QStringLiteral("new_ver is： %1，update_flag_ver is：%2，update_point is：%3")
                             .arg(g->new_ver, g->update_flag_ver)
                             .arg(g->update_point ? 1 : 0);
    writeLog(line);
    qDebug().noquote() << line;
  }
  qDebug() << "Sleep and serial port closed after firmware update";
  writeLog(QStringLiteral("Sleep and serial port closed after firmware update"));
}

void Deviceinfo::armSleepTimer() {
  const int mode = g->wifi_setup_mode;
  if (mode != 1 && mode != 2) {
    qDebug() << "sleeptimer is start";
    sleeptimer->start(m_t.sleepDefault);
    return;
  }
  // After a WiFi setup; mode 2 before any VCI was seen waits longest.
  const int click = mode == 1 ? 1 : connected_count == 0 ? 2 : 3;
  qDebug().noquote() << QStringLiteral("unconnect pushbutton click%1-------------------------------").arg(click);
  sleeptimer->start(click == 2 ? m_t.sleepSetupFirst : m_t.sleepSetup);
  g->wifi_setup_mode = 0;
}

QString Deviceinfo::linkKey() const {
  if (g->port_connect_flag == 1) return QStringLiteral("usb:") + g->port_name;
  if (g->wifi_connect_flag == 1) return QStringLiteral("wifi");
  return QString();
}

void Deviceinfo::watchLink() {
  const QString key = linkKey();
  // The flags and the port name are written apart: a link counts once two looks agree.
  if (key != m_seenKey) {
    m_seenKey = key;
    return;
  }
  // A flash owns the link: nothing is sent; looked at again afterwards. A link lent to a J2534
  // client (the VCI's WiFi) is not the only one: a VCI on the USB port is followed and read
  // meanwhile, and the resume's busy test lends the WiFi link again when the USB one goes.
  if (key == m_linkKey || !mayUseLink()) return;
  m_linkKey = key;
  g->link_generation += 1;
  const QString shown = key.isEmpty() ? QStringLiteral("none") : key;
  qDebug().noquote() << "The VCI's link changed to" << shown;
  writeLog(QStringLiteral("The VCI's link changed to %1; its values are read afresh").arg(shown));
  if (key.isEmpty()) {
    m_resumedLink.clear();
    return;
  }
  if (key == m_resumedLink) {
    // A resume has read the VCI on this link already (the main window asks for one when a
    // link comes up).
    if (m_resumedRead) g->vci_read_generation = g->link_generation.load();
    return;
  }
  onFirmwareUpdateFinished();
}

void Deviceinfo::check_port() {
  if (connected_count <= 1) {
    if (g->wifi_connect_flag != 1 && g->port_connect_flag != 1 && check_port_ticks >= 2) g->connect_flag = 2;
    check_port_ticks += 1;
    return;
  }
  qDebug() << "------ wifi_yuanchang is :" << tf(wifi_yuanchang);
  // A link in use shows as connected unless the last poll failed or another program holds it.
  const bool down = m_lastPollFailed || wifi_yuanchang;
  if (!g->port_name.isEmpty()) {
    if (g->serial_connect_failed) qDebug() << "------ wifi on33333------";
    if (wifi_yuanchang) qDebug() << "------ wifi on44444------";
    g->connect_flag = down || g->serial_connect_failed ? 2 : 1;
  } else if (g->wifi_connect_flag == 1) {
    qDebug() << "------ wifi on11111------";
    if (wifi_yuanchang) qDebug() << "------ wifi on55555------";
    qDebug() << "------ wifi on------";
    g->connect_flag = down ? 2 : 1;
    check_port_ticks = 0;
  } else {
    qDebug() << "------ wifi off22222------";
    qDebug() << "------ close_wifi_changewidget is :" << tf(g->close_wifi_changewidget);
    if (g->close_wifi_changewidget) g->connect_flag = 2;
  }
  check_port_ticks += 1;
}

void Deviceinfo::handleConnectClick() {
  qDebug() << "Connecting button clicked signal to handleClick slot.";
  g->wifi_run_count = 0;
  if (linkHeldByOther()) return;
  QTimer::singleShot(m_t.wifiScan, this, [] {
    qDebug() << "emit SignalMediator::instance()->wifi_scan_connect() ---------------------.";
    emit SignalMediator::instance().wifi_scan_connect();
  });
}

// ---------------------------------------------------------------------------------------------
// Helpers

int Deviceinfo::compareVersion(const QString &version1, const QString &version2) {
  const bool e1 = version1.trimmed().isEmpty();
  const bool e2 = version2.trimmed().isEmpty();
  if (e1 && e2) {
    qDebug() << "两个版本都为空，返回0";
    return 0;
  }
  if (e2) {
    qDebug() << "version2为空，version1不为空，返回1（不需要更新）";
    return 1;
  }
  if (e1) {
    qDebug() << "version1为空，version2不为空，返回-1（需要更新）";
    return -1;
  }
  const QStringList p1 = version1.split(QLatin1Char('.'), Qt::SkipEmptyParts);
  const QStringList p2 = version2.split(QLatin1Char('.'), Qt::SkipEmptyParts);
  const int n = std::max(p1.size(), p2.size());
  for (int i = 0; i < n; ++i) {
    // toLongLong gives 0 for a part that is not a number.
    const qlonglong a = i < p1.size() ? p1.at(i).toLongLong() : 0;
    const qlonglong b = i < p2.size() ? p2.at(i).toLongLong() : 0;
    if (a < b) return -1;
    if (a > b) return 1;
  }
  return 0;
}

bool Deviceinfo::copyDllFile(const QString &targetPath, const QString &sourcePath) {
  if (!QFile::exists(sourcePath)) {
    qWarning() << "源DLL文件不存在:" << sourcePath;
    return false;
  }
  const QString folder = QFileInfo(targetPath).absolutePath();
  if (!QDir(folder).exists()) {
    qDebug() << "目标目录不存在，尝试创建:" << folder;
    writeLog(QStringLiteral("The target directory does not exist, attempting to create it: %1").arg(folder));
    if (!AppPaths::makeDir(folder, AppPaths::kSharedMode)) {
      qWarning() << "无法创建目标目录:" << folder;
      writeLog(QStringLiteral("Cannot create target directory: %1").arg(folder));
      return false;
    }
    qDebug() << "目标目录创建成功";
    writeLog(QStringLiteral("Target directory created successfully"));
  }
  // The old driver stays whole until the new one is complete; a failure leaves it in place.
  QString error;
  if (!FileInstall::replaceWithCopy(sourcePath, targetPath, &error)) {
    qWarning() << "DLL文件复制失败，错误:" << error;
    return false;
  }
  qDebug() << "DLL文件复制成功";
  return true;
}

QString Deviceinfo::cacheDriverPath() const {
  return AppPaths::dllCacheDir() + QLatin1Char('/') + QFileInfo(AppPaths::installedDriver()).fileName();
}

void Deviceinfo::updateDllFromCache() {
  const QString installed = AppPaths::installedDriver();
  const QString cache = cacheDriverPath();
  const QString cur = m_seams.cloud->getDllFileVersion(installed);
  const QString pkg = m_seams.cloud->getDllFileVersion(cache);
  qDebug() << "当前dll版本：" << cur << "  安装包内的dll版本：" << pkg;
  writeLog(QStringLiteral("cur_dllversion： %1 , package_dllversion :%2").arg(cur, pkg));
  g->dll_installed_ver = cur;
  if (compareVersion(cur, pkg) < 0) {
    qDebug() << "检测到新版本DLL，开始替换...";
    writeLog(QStringLiteral("New version of DLL detected, starting replacement..."));
    if (copyDllFile(installed, cache)) {
      g->dll_installed_ver = pkg;  // the installed driver is the cache's copy now
      qDebug() << "DLL文件替换成功";
      writeLog(QStringLiteral("DLL file replaced successfully"));
    } else {
      qDebug() << "DLL文件替换失败";
      writeLog(QStringLiteral("Failed to replace DLL file"));
    }
  } else {
    qDebug() << "当前DLL已是最新版本，无需更新";
    writeLog(QStringLiteral("The current DLL is already the latest version and does not need to be updated."));
  }
}

void Deviceinfo::saveLogEnable(int value) { TraceSwitch::write(value); }

void Deviceinfo::readLogEnable() {
  bool readable = false;
  QString text = TraceSwitch::readText(&readable);
  if (!readable)
    writeLog(QStringLiteral("The drivers' ini %1 cannot be read; log_enable counts 0").arg(AppPaths::driverIni()));
  if (text.isEmpty()) text = QStringLiteral("0");
  bool ok = false;
  const int number = text.toInt(&ok, 10);
  qDebug() << "---------------------------------log_enable setting is:" << text;
  qDebug() << "------------------------------------------log_enable number is:" << number;
  if (!ok) writeLog(QStringLiteral("log_enable in the drivers' ini is not a number: %1").arg(text));
  // The switch is on exactly when the drivers trace ("01" reads as 1 but leaves them off).
  if (number == 0 || number == 1) g->log_enable = TraceSwitch::tracesWith(text);
}

void Deviceinfo::on_log_pushButton_clicked() {
  // The value written is the one the switch now has, as the drivers and the readers take it.
  if (!g->log_enable) {
    g->log_enable = true;
    saveLogEnable(1);
  } else {
    g->log_enable = false;
    saveLogEnable(0);
  }
}

void Deviceinfo::readLanguageSetting() {
  const QString file = AppPaths::languageIni();
  const QString folder = QFileInfo(file).absolutePath();
  if (!QDir(folder).exists() && !AppPaths::makeDir(folder, AppPaths::kPrivateMode)) {
    qDebug() << "无法创建目录：" << folder;
    return;
  }
  const IniFile settings(file);
  const QString text = settings.value(QStringLiteral("language/language_set")).toString();
  qDebug() << "---------------------------------Language setting is:" << text;
  bool ok = false;
  int number = text.toInt(&ok, 10);
  if (!ok) {
    number = 0;
    writeLog(QStringLiteral("No language setting in %1; 0 is used").arg(file));
  }
  qDebug() << "------------------------------------------Port number is:" << number;
  g->language_set = number;
}

void Deviceinfo::createLogDirectory() {
  const QString path = AppPaths::logsDir();
  if (AppPaths::makeDir(path, AppPaths::kLogsMode))
    qDebug() << "Log directory created or exists:" << path;
  else
    qDebug() << "Failed to create log directory:" << path;
  g->log_dir = path;
}

void Deviceinfo::printCurrentTime() {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  g->start_time = QString::number(now.toSecsSinceEpoch());
  qDebug() << "-----------------------The time is" << now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString Deviceinfo::getIpCountry() {
  if (!m_geoIp) {
    m_geoIp = new GeoIpLookup(this);
    connect(m_geoIp, &GeoIpLookup::finished, this, &Deviceinfo::onIpCountry);
  }
  m_geoIp->start();
  return QString::fromLatin1(GeoIpLookup::kUnknown);
}

void Deviceinfo::onIpCountry(const QString &nation) {
  g->ip_country = nation;
  qDebug() << "--------------THE ip country is-----------:" << nation;
  writeLog(QStringLiteral("THE ip country is: %1").arg(nation));
}
