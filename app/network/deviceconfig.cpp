/*
 * Runs deviceconfig's link scan and binding. The owner object's 2000 ms timer calls
 * pushButton_scan_clicked_slot, which hands checkConnections to the pool through startJob, and in
 * setup state 2 without a serial link the automatic join as well. checkConnections prefers a
 * serial port with the VCI's product id, else a wireless link whose ipconfig /all text holds the
 * VCI address, and writes the outcome into the shared Globals flags. The binding path reads an
 * interface's IPv4 from ipconfig, vets it with usableBindAddress and writes it to the drivers'
 * ini. Process-wide state sits in the anonymous namespace, and m_jobs lets the destructor wait for
 * pool jobs.
 */
#include "network/deviceconfig.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>
#include <QElapsedTimer>
#include <QTimer>
#include <QtConcurrent>
#include <atomic>
#include <mutex>

#include "network/decodeconsoleoutput.h"
#include "core/pooljobs.h"
#include "network/wlanprofile.h"
#include "core/apppaths.h"
#include "appplatform/consoletool.h"
#include "appplatform/osversion.h"
#include "appplatform/wlanstate.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/signalmediator.h"

namespace {

// Guards g_portLister only, since portLister runs on pool threads while setPortLister may replace
// the lister.
std::mutex g_layerLock;
// Filled lazily: portLister creates the system lister on first use, and after
// setPortLister(nullptr) the next call creates it again.
std::shared_ptr<SerialPortLister> g_portLister;
std::atomic<int> g_bindRetryTotalMs{5000};
std::atomic<int> g_bindRetryIntervalMs{1000};

std::shared_ptr<SerialPortLister> portLister() {
  std::lock_guard<std::mutex> g(g_layerLock);
  if (!g_portLister) g_portLister = std::shared_ptr<SerialPortLister>(SerialPortLister::system());
  return g_portLister;
}

void fileLog(const QString &text) { Log::instance().writeLog(text); }

// Process-wide: the first object stores the Windows version and owns the scan timer.
std::atomic<bool> g_windowsVersionStored{false};
// Set by the first constructor and never reset, so no later object becomes the timer owner, even
// after the owner is destroyed.
std::atomic<bool> g_scanOwnerTaken{false};
std::atomic<bool> g_scanTimerEnabled{true};
// A tick skips the connection check while the previous one still runs.
std::atomic<bool> g_checkRunning{false};

}  // namespace

deviceconfig::deviceconfig(QObject *parent)
    : QObject(parent), m_scanTimer(new QTimer(this)), m_autoConnectTimer(new QTimer(this)), m_globals(&globals()) {
  SignalMediator &mediator = SignalMediator::instance();
  connect(&mediator, &SignalMediator::auto_connectwifisign, this, &deviceconfig::handleAutoConnect);
  connect(m_autoConnectTimer, SIGNAL(timeout()), this, SLOT(auto_connectwifi()));
  connect(&mediator, &SignalMediator::wifi_scan_connect, this, &deviceconfig::unconnectwidget_wifi);
  // Only the owner's timer starts; the owner flag is taken before the enable flag is read, so an
  // object built while the timer is disabled still uses up ownership.
  connect(m_scanTimer, SIGNAL(timeout()), this, SLOT(pushButton_scan_clicked_slot()));
  // One object ticks: two would start every check twice and pile jobs up in the pool.
  if (!g_scanOwnerTaken.exchange(true) && g_scanTimerEnabled) m_scanTimer->start(2000);

  if (!g_windowsVersionStored.exchange(true)) {
    const QString ver = getWindowsVersion();
    m_globals->setWindowsVer(ver);
    qDebug() << "--------------THE windows ver is-----------:" << ver;
    fileLog(QStringLiteral("THE windows ver is: %1").arg(ver));
  }
}

// Ticks stop first so no new job is queued, then the wait lasts until every job started through
// startJob has finished, since each job uses this.
deviceconfig::~deviceconfig() {
  m_scanTimer->stop();
  std::unique_lock<std::mutex> lock(m_jobsLock);
  m_jobsDone.wait(lock, [this] { return m_jobs == 0; });
}

void deviceconfig::setScanTimerEnabled(bool on) { g_scanTimerEnabled = on; }

// The count rises before the job is queued, so a destructor running right after still waits; the
// last job to finish wakes it under m_jobsLock.
void deviceconfig::startJob(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(m_jobsLock);
    ++m_jobs;
  }
  PoolJobs::start([this, job = std::move(job)] {
    job();
    std::lock_guard<std::mutex> g(m_jobsLock);
    if (--m_jobs == 0) m_jobsDone.notify_all();
  });
}

// ---- slots ----

void deviceconfig::handleAutoConnect(QString ssid, QString password, QString interfaces) {
  m_autoSsid = ssid;
  m_autoPassword = password;
  m_autoInterface = interfaces;
  m_autoRequested = true;
  qDebug() << "WiFi connected with SSID:" << ssid << ", Password:" << password << ", Interface:" << interfaces;
}

void deviceconfig::auto_connectwifi() { connectFromTempProfile(m_autoSsid, m_autoPassword, m_autoInterface); }

// Sets state 3 and mode 1 on every call, but starts the automatic join only while wifi_run_count
// is zero; raising the count after queuing makes later calls skip the join.
void deviceconfig::unconnectwidget_wifi() {
  m_globals->wifi_setup_state = 3;
  m_globals->wifi_setup_mode = 1;
  if (m_globals->wifi_run_count != 0) return;
  startJob([this] { connectWithExistingProfile(); });
  // A resume trigger for the device controller: the join itself is still running.
  emit SignalMediator::instance().connectwifisuccesssign();
  ++m_globals->wifi_run_count;
}

// Also raises wifi_run_count, so after a finished join unconnectwidget_wifi no longer starts the
// automatic join.
void deviceconfig::onConnectFromTempProfileFinished() {
  emit SignalMediator::instance().connectwifisuccesssign();
  ++m_globals->wifi_run_count;
}

// Per tick: one connection check unless the last one still runs, then an automatic join in setup
// state 2 without a serial link, then the state moves up by one. Example: a tick in state 2 starts
// the join and leaves state 3.
void deviceconfig::pushButton_scan_clicked_slot() {
  // exchange both claims the flag and reports an earlier claim; the job clears it after
  // checkConnections returns, so slow console tools make ticks skip the check instead of queueing
  // more.
  if (!g_checkRunning.exchange(true)) {
    startJob([this] {
      checkConnections();
      g_checkRunning = false;
    });
  }
  // Overlapping joins are not stacked: connectWithExistingProfile returns at once when the join
  // guard is held elsewhere.
  if (m_globals->wifi_setup_state == 2 && m_globals->port_connect_flag == 0)
    startJob([this] { connectWithExistingProfile(); });
  ++m_globals->wifi_setup_state;
  qDebug() << "wifi flag:" << m_globals->wifi_connect_flag.load();
}

QString deviceconfig::vciAddress() {
  QString host = qEnvironmentVariable("PELKO_VCI_HOST");
  return host.isEmpty() ? QStringLiteral("16.56.4.254") : host;
}

void deviceconfig::setPortLister(std::shared_ptr<SerialPortLister> lister) {
  std::lock_guard<std::mutex> g(g_layerLock);
  g_portLister = std::move(lister);
}

// totalMs is taken as given; a pause of zero or less becomes 1 ms so the retry loop still sleeps
// between tries.
void deviceconfig::setBindingRetry(int totalMs, int intervalMs) {
  g_bindRetryTotalMs = totalMs;
  g_bindRetryIntervalMs = intervalMs > 0 ? intervalMs : 1;
}

// ---- console text and Windows version ----

QString deviceconfig::decodeConsoleOutput(const QByteArray &bytes) { return ::decodeConsoleOutput(bytes, true); }

// Build numbers above 21999 under 10.0 name Windows 11: build 22000 gives "Windows 11" and 19045
// gives "Windows 10". Pairs not listed, such as 6.4 or 5.2, fall through to the unknown name.
QString deviceconfig::windowsVersionName(unsigned long major, unsigned long minor, unsigned long build) {
  if (major == 10 && minor == 0) return build > 21999 ? QStringLiteral("Windows 11") : QStringLiteral("Windows 10");
  if (major == 6) {
    switch (minor) {
      case 3: return QStringLiteral("Windows 8.1");
      case 2: return QStringLiteral("Windows 8");
      case 1: return QStringLiteral("Windows 7");
      case 0: return QStringLiteral("Windows Vista");
      default: break;
    }
  }
  if (major == 5 && minor == 1) return QStringLiteral("Windows XP");
  return QStringLiteral("Unknown Windows Version");
}

QString deviceconfig::getWindowsVersion() {
  OsVersionInfo info;
  switch (OsVersion::current()->query(&info)) {
    case OsVersion::Status::NoSystemLibrary:
      qWarning() << "Failed to load ntdll.dll.";
      return QStringLiteral("Unknown");
    case OsVersion::Status::NoVersionFunction:
      qWarning() << "Failed to get RtlGetVersion function pointer.";
      return QStringLiteral("Unknown");
    case OsVersion::Status::CallFailed:
      qWarning() << "Failed to call RtlGetVersion.";
      return QStringLiteral("Unknown");
    case OsVersion::Status::Ok:
      break;
  }
  return windowsVersionName(info.major, info.minor, info.build);
}

// ---- the drivers' binding ----

bool deviceconfig::usableBindAddress(const QString &ipv4, QString *why) {
  static const QRegularExpression dotted(QStringLiteral("^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$"));
  QHostAddress a;
  if (ipv4.isEmpty()) {
    if (why) *why = QStringLiteral("no address was found");
    return false;
  }
  if (!dotted.match(ipv4).hasMatch() || !a.setAddress(ipv4) || a.protocol() != QAbstractSocket::IPv4Protocol ||
      a.toIPv4Address() == 0) {
    if (why) *why = QStringLiteral("\"%1\" is not an IPv4 address").arg(ipv4);
    return false;
  }
  if (a.isInSubnet(QHostAddress(QStringLiteral("169.254.0.0")), 16)) {
    if (why) *why = QStringLiteral("%1 is a link-local address (no DHCP lease yet)").arg(ipv4);
    return false;
  }
  return true;
}

void deviceconfig::saveWifiBinding(const QString &ipv4) {
  QString why;
  // A refused address returns before the ini is opened, so BINDIP and BINDIFAC keep their earlier
  // values.
  if (!usableBindAddress(ipv4, &why)) {
    qDebug() << "Save IPv4 refused:" << why;
    fileLog(QStringLiteral("Save IPv4 refused, the drivers' binding is kept: %1").arg(why));
    return;
  }
  QHostAddress vci(vciAddress());
  if (vci.protocol() == QAbstractSocket::IPv4Protocol && !QHostAddress(ipv4).isInSubnet(vci, 24)) {
    qWarning() << "Save IPv4:" << ipv4 << "is not on the VCI's network" << vciAddress();
    fileLog(QStringLiteral("Warning: IPv4 %1 is not on the VCI's network %2/24; saved all the same.")
                .arg(ipv4, vciAddress()));
  }

  AppPaths::makeDir(AppPaths::appsDir(), AppPaths::kSharedMode);
  QSettings ini(AppPaths::driverIni(), QSettings::IniFormat);
  ini.beginGroup(QStringLiteral("wifi"));
  ini.setValue(QStringLiteral("BINDIP"), ipv4);
  // BINDIFAC gets the fixed kBindInterface text, not the name of the interface the address came
  // from.
  ini.setValue(QStringLiteral("BINDIFAC"), QString::fromLatin1(kBindInterface));
  ini.endGroup();
  const QString saved = QStringLiteral("Save IPv4, save value as： %1\r\n").arg(ipv4);
  fileLog(saved);
  qDebug().noquote() << saved;
  // Written now, so that the status tells whether the file took it.
  ini.sync();
  if (ini.status() == QSettings::NoError) {
    fileLog(QStringLiteral("wifi设置已成功保存到INI文件"));
    qDebug() << "wifi设置已成功保存到INI文件";
  } else {
    fileLog(QStringLiteral("无法保存设置到INI文件"));
    qDebug() << "无法保存设置到INI文件";
  }
}

QString deviceconfig::ipv4FromIpconfig(const QString &text, const QString &interfaceName) {
  static const QRegularExpression adapter(QStringLiteral("(?:适配器|Adapter)\\s+(.+?)\\s*[:：]"),
                                          QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression address(
      QStringLiteral("IPv4[\\s\\.]*(?:地址|Address)[^\\d]*?(\\d+\\.\\d+\\.\\d+\\.\\d+)"),
      QRegularExpression::CaseInsensitiveOption);
  bool inTarget = false;
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (const QString &raw : lines) {
    const QString line = raw.trimmed();
    qDebug() << "ipv4 cmd show :" << line;
    fileLog(QStringLiteral("ipv4 cmd show： %1\r\n").arg(line));
    if (line.isEmpty()) continue;
    QRegularExpressionMatch m = adapter.match(line);
    if (m.hasMatch()) {
      // The whole name must match, so a section for "Wi-Fi 2" is not taken as "Wi-Fi", and the
      // next header ends a target section.
      inTarget = m.captured(1).trimmed().compare(interfaceName, Qt::CaseInsensitive) == 0;
      continue;
    }
    if (!inTarget) continue;
    m = address.match(line);
    if (m.hasMatch()) return m.captured(1);
  }
  fileLog(QStringLiteral("Get the target IPv4, the target value is： %1\r\n").arg(QString()));
  return {};
}

QString deviceconfig::findTargetIpv4(const QString &interfaceName) {
  ConsoleToolResult r = ConsoleTool::run(QStringLiteral("ipconfig"), {});
  // A tool that did not finish gives an empty address, which usableBindAddress refuses, so callers
  // leave the binding as it was.
  if (!r.finished) {
    fileLog(QStringLiteral("Failed to save IPv4"));
    return {};
  }
  return ipv4FromIpconfig(decodeConsoleOutput(r.stdoutBytes), interfaceName);
}

// The total counts from the first lookup and includes each ipconfig run. With the defaults 5000
// and 1000, a try that ends at 4100 ms stops the loop, because 4100 + 1000 exceeds 5000.
QString deviceconfig::bindJoinedInterface(const QString &interfaceName) {
  QElapsedTimer t;
  t.start();
  QString ipv4;
  for (;;) {
    ipv4 = findTargetIpv4(interfaceName);
    if (usableBindAddress(ipv4)) break;
    if (t.elapsed() + g_bindRetryIntervalMs.load() > g_bindRetryTotalMs.load()) break;
    QThread::msleep(static_cast<unsigned long>(g_bindRetryIntervalMs.load()));
  }
  // Saved after the loop even when no try gave a usable address: saveWifiBinding then refuses it
  // and logs why.
  saveWifiBinding(ipv4);
  return usableBindAddress(ipv4) ? ipv4 : QString();
}

// ---- which link reaches the VCI ----

bool deviceconfig::ipconfigHasVciAddress(const QString &) {
  ConsoleToolResult r = ConsoleTool::run(QStringLiteral("ipconfig"), {QStringLiteral("/all")});
  const QByteArray &out = r.stdoutBytes;
  int zero = out.indexOf('\0');
  // Latin-1 up to the first zero byte is enough to find the dotted ASCII address in output in
  // either language.
  const QString text = QString::fromLatin1(out.constData(), zero < 0 ? out.size() : zero);
  return text.contains(vciAddress());
}

bool deviceconfig::checkNetworkConfigurations(const QString &) {
  if (!WlanState::current()->anyWirelessUp()) return false;
  return ipconfigHasVciAddress();
}

// Serial wins: the WiFi check runs only when no listed port carries the VCI's product id, and with
// neither link both connect flags are cleared. Only port_name is set on the GUI thread.
void deviceconfig::checkConnections() {
  std::shared_ptr<SerialPortLister> lister = portLister();
  QString vciPort;
  int found = 0;
  if (lister) {
    for (const SerialPortEntry &p : lister->ports()) {
      if (!p.hasProductIdentifier || p.productIdentifier != SerialPortManager::kVciProductId) continue;
      vciPort = p.portName;
      m_globals->port_connect_flag = 1;
      m_globals->wifi_connect_flag = 0;
      m_globals->link_request = 1;
      m_globals->tcp_connect_tried = false;
      m_globals->wifi_state = 0;
      ++found;
    }
  }
  if (found) {
    // With several VCI ports the last one stays. Only the name is stored: the baud rate keeps
    // its own key. A settings object of this thread, written only when the name changed.
    IniFile deploy(AppPaths::deployIni());
    if (deploy.value(QStringLiteral("serialport.name")).toString() != vciPort) {
      deploy.setValue(QStringLiteral("serialport.name"), vciPort);
      deploy.sync();
    }
    Globals *g = m_globals;
    Globals::onGuiThread([g, vciPort] { g->port_name = vciPort; });
    return;
  }
  if (checkNetworkConfigurations(vciAddress())) {
    m_globals->wifi_connect_flag = 1;
    m_globals->port_connect_flag = 0;
    m_globals->link_request = 2;
    m_globals->wifi_state = 2;
    return;
  }
  // Neither link: link_request, wifi_state and tcp_connect_tried keep the values the last success
  // set.
  Globals *g = m_globals;
  Globals::onGuiThread([g] { g->port_name.clear(); });
  m_globals->wifi_connect_flag = 0;
  m_globals->port_connect_flag = 0;
}

// ---- is the VCI's WiFi link held by another program ----

bool deviceconfig::netstatShowsLinkFree(const QString &text, const QString &vciAddress) {
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  qDebug() << "[DEBUG] 共解析到" << lines.size() << "行数据";
  for (const QString &line : lines) {
    if (!line.contains(vciAddress)) continue;
    qDebug() << "[DEBUG] 发现包含 16.56.4.254 的行：" << line;
    const QStringList fields = line.trimmed().split(blanks, Qt::SkipEmptyParts);
    qDebug() << "[DEBUG] 分割后字段数量：" << fields.size();
    if (fields.size() < 4) {
      qDebug() << "[DEBUG] 字段数量不足，跳过该行";
      continue;
    }
    const QString foreign = fields.at(2);
    const QString state = fields.at(3);
    qDebug() << "[DEBUG] 外部地址：" << foreign;
    qDebug() << "[DEBUG] 状态：" << state;
    // The last colon splits off the port, so bracketed IPv6 forms still parse; a UDP line's "*:*"
    // leaves "*", which fails the number test.
    int colon = foreign.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
      qDebug() << "[DEBUG] 外部地址中未找到冒号 ':'，跳过";
      continue;
    }
    bool ok = false;
    const QString portText = foreign.mid(colon + 1);
    int port = portText.toInt(&ok, 10);
    if (!ok) {
      qDebug() << "[DEBUG] 端口转换失败：" << portText;
      continue;
    }
    qDebug() << "[DEBUG] 提取到端口：" << port;
    if (port != kVciPort) {
      qDebug() << "[DEBUG] 非 2021 端口，跳过";
      continue;
    }
    if (state.toLower().startsWith(QLatin1String("time_wait"))) {
      qDebug() << "[DEBUG] 状态为 TIME_WAIT，继续检查...";
      continue;
    }
    qDebug() << "[DEBUG] 发现 16.56.4.254:2021 连接且状态非 TIME_WAIT：" << line;
    qDebug() << "[DEBUG] 函数返回 false";
    return false;
  }
  qDebug() << "[DEBUG] 所有连接均符合要求，或未找到匹配项";
  qDebug() << "[DEBUG] 函数返回 true";
  return true;
}

bool deviceconfig::sendUdpDiscoveryAndCheckResponse() {
  qDebug() << "[DEBUG] 开始执行 sendUdpDiscoveryAndCheckResponse";
  qDebug() << "[DEBUG] 启动 netstat -ano";
  // The verdict rests on the TCP table alone: the decoded output of netstat -ano goes to
  // netstatShowsLinkFree with the current vciAddress.
  ConsoleToolResult r = ConsoleTool::run(QStringLiteral("netstat"), {QStringLiteral("-ano")});
  // A tool that cannot tell counts as free: refusing would lock the program out for good where
  // the tool is missing.
  if (!r.started) {
    qWarning() << "Failed to start netstat.";
    fileLog(QStringLiteral("Warning: Failed to start netstat. The VCI's WiFi link is taken as free."));
    return true;
  }
  if (!r.finished) {
    qWarning() << "Failed to finish netstat.";
    fileLog(QStringLiteral("Warning: Failed to finish netstat. The VCI's WiFi link is taken as free."));
    return true;
  }
  return netstatShowsLinkFree(decodeConsoleOutput(r.stdoutBytes), vciAddress());
}

// ---- the binding of an interface already on the VCI's network ----

deviceconfig::ConnectedInterface deviceconfig::interfaceOnSsid(const QString &text, const QString &ssid) {
  // The SSID is judged on its own line: on Chinese systems the network-type line also starts
  // with the same word and must not stand for the SSID.
  for (const WlanProfile::InterfaceBlock &b : WlanProfile::interfaceBlocks(text)) {
    qDebug() << "Current interface name:" << b.name << "SSID lines:" << b.ssids;
    // The first named block whose SSID lines contain ssid exactly, with case, wins; blocks without
    // a name are passed over.
    if (!b.name.isEmpty() && b.ssids.contains(ssid)) return {b.name, ssid};
  }
  return {};
}

// Rebuilds the binding for the network named in the leftover profile: first its SSID, then the
// interface now on that SSID, then that interface's address. Each failed step returns without
// touching the ini.
void deviceconfig::write_ipv4() {
  const QString banner = QStringLiteral("-----------------------write_ipv4 working------------------------------------");
  qDebug().noquote() << banner;
  fileLog(banner);

  const QString profilePath = WlanProfile::path();
  if (!QFile::exists(profilePath)) {
    qDebug() << "Temporary profile file does not exist1111.";
    return;
  }
  qDebug() << "Temporary profile file exists, attempting to connect.";
  QFile file(profilePath);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    qDebug() << "Cannot open configuration file for reading.";
    fileLog(QStringLiteral("Cannot open configuration file for reading."));
    return;
  }
  const QString profile = QString::fromUtf8(file.readAll());
  file.close();
  QString ssid;
  switch (WlanProfile::parse(profile, &ssid, nullptr)) {
    case WlanProfile::ReadStatus::NoName:
      qDebug() << "Failed to extract SSID from file.";
      return;
    case WlanProfile::ReadStatus::NoKey:
      qDebug() << "Failed to extract Password from file.";
      return;
    case WlanProfile::ReadStatus::Ok:
      break;
  }

  ConsoleToolResult r = ConsoleTool::run(
      QStringLiteral("netsh"), {QStringLiteral("wlan"), QStringLiteral("show"), QStringLiteral("interfaces")});
  if (!r.finished) {
    qDebug() << "Failed to scan wireless interfaces.";
    return;
  }
  const ConnectedInterface on = interfaceOnSsid(decodeConsoleOutput(r.stdoutBytes), ssid);
  if (on.name.isEmpty()) return;

  qDebug() << "找到目标wifi";
  fileLog(QStringLiteral("Find the target Wi-Fi:%1，Find the target Wi-Fi").arg(ssid));
  qDebug().noquote() << QStringLiteral("所连接的wifi接口为4：%1").arg(on.name);
  fileLog(QStringLiteral("The connected Wi-Fi interface is：%1").arg(on.name));
  const QString ipv4 = findTargetIpv4(on.name);
  // Recorded before the address is checked, so the interface is kept even when saveWifiBinding
  // refuses its address.
  m_globals->setIsconnectedinterfaces(on.name);
  saveWifiBinding(ipv4);
}
