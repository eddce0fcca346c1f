/*
 * Finds the PC's wireless interfaces through the WLAN client handle and the netsh tool, picks the
 * one the VCI link should use, and publishes the interface list to the shared record on the GUI
 * thread. selectWirelessInterface reads the interfaces twice. The first reading marks the
 * interface already on the VCI's SSID, and the second sorts the rest into idle and busy.
 * chooseInterface then orders the list with the pick first. runWidgetInit runs that choice as a
 * counted pool job, and the destructor blocks until every job has finished, while texts owned by
 * the GUI thread reach pool jobs only as snapshots taken there.
 */
#include "network/wificonnect.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <future>

#include "network/decodeconsoleoutput.h"
#include "core/pooljobs.h"
#include "network/wlanprofile.h"
#include "appplatform/consoletool.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/signalmediator.h"

namespace {

void fileLog(const QString &text) { Log::instance().writeLog(text); }

// True on the thread that owns the application object, and also when no application object exists,
// so code running without one is treated as the GUI thread.
bool onGuiThread() {
  QCoreApplication *app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

QStringList interfacesArgs() { return {QStringLiteral("wlan"), QStringLiteral("show"), QStringLiteral("interfaces")}; }

}  // namespace

// m_handleOpen records whether the WLAN handle opened with return code zero, and scanWifi refuses
// to run without it. disconnectClicked loops back into disconnectwifisuccess, so a finished
// disconnect rescans the interfaces.
Wificonnect::Wificonnect(QObject *parent)
    : QObject(parent), m_wlan(Wlan::current()), m_globals(&globals()), m_timer(new QTimer) {
  const int rc = m_wlan->open();
  m_handleOpen = rc == 0;
  if (!m_handleOpen) qDebug() << "WlanOpenHandle failed with error:" << rc;
  connect(&SignalMediator::instance(), &SignalMediator::wifi_interface_pass, this,
          &Wificonnect::handleUpdateInterfaceList);
  connect(this, &Wificonnect::disconnectClicked, this, &Wificonnect::disconnectwifisuccess);
}

Wificonnect::~Wificonnect() {
  std::unique_lock<std::mutex> lock(m_jobsLock);
  // Blocks until the count of running pool jobs reaches zero, because each job started by
  // runWidgetInit uses this object through the captured this pointer.
  m_jobsDone.wait(lock, [this] { return m_jobs == 0; });
}

QString Wificonnect::decodeConsoleOutput(const QByteArray &bytes) { return ::decodeConsoleOutput(bytes, false); }

QString Wificonnect::vciSsid() {
  std::lock_guard<std::mutex> g(m_snapshotLock);
  // Only the GUI thread refreshes the snapshot from the record. Any other thread gets the value
  // last stored, or an empty string if the GUI thread has never called this.
  if (onGuiThread()) m_vciSsidSnapshot = m_globals->vci_SN;
  return m_vciSsidSnapshot;
}

// ---- scans ----

void Wificonnect::scanWifi() {
  if (!m_handleOpen) {
    qDebug() << "WLAN client handle is not initialized.";
    return;
  }
  QList<WlanInterface> list;
  const int rc = m_wlan->enumInterfaces(&list);
  if (rc != 0) {
    qDebug() << "WlanEnumInterfaces failed with error:" << rc;
    return;
  }
  if (list.isEmpty()) {
    qDebug() << "No wireless network interfaces found or pIfList is NULL.";
    return;
  }
  // any stays false only when the scan on every listed interface returned a non-zero code.
  bool any = false;
  for (const WlanInterface &i : list) {
    qDebug() << "Scanning on interface:" << i.description;
    const int s = m_wlan->scan(i);
    if (s == 0) {
      qDebug().noquote() << "WiFi scan triggered successfully on interface " + i.description;
      any = true;
    } else {
      qDebug().noquote() << "WlanScan failed with error:" << s << " on interface " + i.description;
    }
  }
  if (!any) qDebug() << "No WiFi scans were successful.";
}

// ---- the interface of the VCI link ----

Wificonnect::InterfaceChoice Wificonnect::chooseInterface(const QString &targetText, const QString &classText,
                                                          const QString &vciSsid) {
  InterfaceChoice c;
  // onVci becomes the last named block of the first reading whose SSID list holds vciSsid. With an
  // empty vciSsid, no interface counts as on the VCI.
  if (!vciSsid.isEmpty()) {
    for (const WlanProfile::InterfaceBlock &b : WlanProfile::interfaceBlocks(targetText))
      if (!b.name.isEmpty() && b.ssids.contains(vciSsid)) c.onVci = b.name;
  }
  QStringList all;
  // all keeps the second reading's names in first-seen order, each name once.
  for (const WlanProfile::InterfaceBlock &b : WlanProfile::interfaceBlocks(classText)) {
    if (!b.name.isEmpty() && !all.contains(b.name)) all << b.name;
    if (b.state.isEmpty() && b.ssids.isEmpty()) continue;  // no State line: neither list
    (b.disconnected ? c.idle : c.busy) << b.name;
  }
  // The last idle interface is preferred, then the last busy one, and an interface already on the
  // VCI overrides both. Example: idle [A, B] and busy [C] with no onVci gives B; with onVci = C
  // the pick is C.
  if (!c.idle.isEmpty()) c.chosen = c.idle.last();
  else if (!c.busy.isEmpty()) c.chosen = c.busy.last();
  if (!c.onVci.isEmpty()) c.chosen = c.onVci;
  // The pick moves to the front of the list. If it came only from the first reading and is absent
  // from the second, it is added at the front.
  if (!c.chosen.isEmpty()) {
    all.removeAll(c.chosen);
    all.prepend(c.chosen);
  }
  all.removeAll(QString());
  c.interfaces = all;
  return c;
}

Wificonnect::InterfaceChoice Wificonnect::readChoice(const QString &targetText, const QString &classText,
                                                     const QString &vci) {
  // Every line, and what it says about the interfaces, goes to the file log: the box log is how
  // the choice on a user's PC is understood afterwards.
  const QList<WlanProfile::InterfaceBlock> blocks = WlanProfile::interfaceBlocks(classText);
  const QStringList lines = classText.split(QLatin1Char('\n'));
  // Lines are indexed by this split, and each block's nameLine and stateLine are compared with
  // these indexes to log the interface name and its disconnected state at the right line.
  for (int i = 0; i < lines.size(); ++i) {
    const QString line = lines[i].trimmed();
    qDebug() << "Found trimmedLine:" << line;
    fileLog(QStringLiteral("Found trimmedLine: %1").arg(line));
    for (const WlanProfile::InterfaceBlock &b : blocks) {
      if (b.nameLine == i) {
        qDebug() << "Current interface name:" << b.name;
        fileLog(QStringLiteral("Current interface name: %1").arg(b.name));
      }
      if (b.stateLine == i && b.disconnected) {
        qDebug() << "Found disconnected interface:" << b.name;
        fileLog(QStringLiteral("Found disconnected interface: %1").arg(b.name));
      }
    }
  }
  // The idle and busy logs below come only from the second reading. The chosen name logged after
  // them may instead be the VCI interface taken from the first reading.
  const InterfaceChoice c = chooseInterface(targetText, classText, vci);
  if (!c.idle.isEmpty()) {
    qDebug() << "THE idle interface:" << c.idle;
    fileLog(QStringLiteral("THE idle interface: %1").arg(c.idle.join(QStringLiteral(", "))));
    qDebug() << "Selected idle interface:" << c.idle.last();
    fileLog(QStringLiteral("Selected idle interface: %1").arg(c.idle.last()));
  } else if (!c.busy.isEmpty()) {
    qDebug() << "Selected busy interface:" << c.busy.last();
    fileLog(QStringLiteral("Selected busy interface: %1").arg(c.busy.last()));
  } else {
    qDebug() << "No interface found with the target SSID profile.";
    fileLog(QStringLiteral("No interface found with the target SSID profile: %1").arg(vci));
  }
  if (c.chosen.isEmpty()) {
    qDebug() << "No valid wireless interface found.";
  } else {
    qDebug() << "Selected interface:" << c.chosen;
    fileLog(QStringLiteral("Selected interface: %1").arg(c.chosen));
  }
  return c;
}

void Wificonnect::selectWirelessInterface() {
  // m_selectLock serializes whole choices, so only one caller at a time compares and updates
  // current_all_Interfaces.
  std::lock_guard<std::mutex> one(m_selectLock);
  // Read before the tool runs; on a pool thread this is the snapshot last taken on the GUI thread.
  const QString vci = vciSsid();

  ConsoleToolResult first = ConsoleTool::run(QStringLiteral("netsh"), interfacesArgs());
  if (!first.finished) {
    qDebug() << "Failed to scan wireless interfaces.";
    return;
  }
  const QString targetText = decodeConsoleOutput(first.stdoutBytes);
  qDebug() << "Wireless interfaces:" << targetText;
  fileLog(QStringLiteral("Wireless interfaces: %1").arg(targetText));
  // Stored from this reading: a second reading that fails must not lose it.
  const QString onVci = chooseInterface(targetText, QString(), vci).onVci;
  if (!onVci.isEmpty()) {
    m_globals->setIsconnectedinterfaces(onVci);
    m_globals->isconnectwifi = true;
    qDebug() << "globals.isconnectedinterfaces is " << onVci;
    qDebug() << "globals.vci_SN is :" << vci;
  }

  ConsoleToolResult second = ConsoleTool::run(QStringLiteral("netsh"), interfacesArgs());
  if (!second.finished) {
    qDebug() << "Failed to scan wireless interfaces.";
    return;
  }
  const InterfaceChoice c = readChoice(targetText, decodeConsoleOutput(second.stdoutBytes), vci);
  qDebug() << "globals.allInterfaces is " << c.interfaces << "; current_all_Interfaces is: " << current_all_Interfaces;
  // An unchanged list sends nothing, so listeners get wifi_interfaces_update only when the names
  // or their order change.
  if (c.interfaces == current_all_Interfaces) return;
  current_all_Interfaces = c.interfaces;
  // The list is written on the GUI thread; the change signal follows it there, so that its
  // listeners read the new list.
  Globals *g = m_globals;
  const QStringList list = c.interfaces;
  // The lambda captures the record pointer and a copy of the list rather than this, so it does not
  // touch this object when it runs later.
  Globals::onGuiThread([g, list] {
    g->allInterfaces = list;
    qDebug() << "emit SignalMediator::instance()->wifi_interfaces_update();";
    emit SignalMediator::instance().wifi_interfaces_update();
  });
}

void Wificonnect::widget_init() {
  // The choice runs first, so on a pool thread the signal is queued only after both netsh runs
  // have returned.
  selectWirelessInterface();
  // After the list's own write, on the GUI thread; the object may be gone by then.
  QPointer<Wificonnect> self(this);
  Globals::onGuiThread([self] {
    if (self) emit self->updateInterfaceList(self->m_globals->allInterfaces);
  });
}

void Wificonnect::runWidgetInit() {
  vciSsid();  // a fresh snapshot while on the GUI thread
  {
    // The count rises before the job is handed to the pool, so the destructor cannot miss a job
    // that has not started yet.
    std::lock_guard<std::mutex> g(m_jobsLock);
    ++m_jobs;
  }
  PoolJobs::start([this] {
    widget_init();
    std::lock_guard<std::mutex> g(m_jobsLock);
    // The decrement and the notify happen under the same lock the destructor waits on, so its
    // wake-up check sees the new count.
    if (--m_jobs == 0) m_jobsDone.notify_all();
  });
}

void Wificonnect::disconnectwifisuccess() { runWidgetInit(); }
void Wificonnect::language_label_init() {}
void Wificonnect::on_tips_button_clicked() {}

void Wificonnect::handleUpdateInterfaceList(QString interfaces) {
  qml_choose_interfaces = interfaces;
  qDebug() << "new globals.isconnectedinterfaces is " << m_globals->isconnectedinterfaces;
  check_location_info(interfaces);
  if (!checkWirelessInterfaces()) scanWifi();
  GetWifiList(interfaces);
  qDebug() << "handleUpdateInterfaceList is running";
  // Three seconds later hide_gif is emitted. The timer is tied to this object as its context, so
  // it does not fire once the object is destroyed.
  QTimer::singleShot(3000, Qt::CoarseTimer, this, [this] { emit hide_gif(); });
  // A new list clears the previous selection and makes the new choice current;
  // on_comboBox_currentIndexChanged later shifts current into last.
  m_lastSelection.clear();
  m_currentSelection = qml_choose_interfaces;
}

void Wificonnect::on_comboBox_currentIndexChanged(int index) {
  // Index -1 means the box has no selection, so nothing changes.
  if (index == -1) return;
  m_lastSelection = m_currentSelection;
  qDebug() << "Last selected interface:" << m_lastSelection;
  qDebug() << "Current selected interface:" << m_currentSelection;
  qDebug() << "isconnectedinterfaces selected interface:" << m_globals->isconnectedinterfaces;
  GetWifiList(qml_choose_interfaces);
}

// ---- joined to the VCI? ----

Wificonnect::Snapshot Wificonnect::snapshot() {
  // The texts are the GUI thread's; from another thread they are fetched there.
  auto now = [this]() -> Snapshot {
    return {m_globals->vci_SN, m_globals->isconnectedinterfaces, qml_choose_interfaces, m_lastSelection,
            m_currentSelection, m_globals->wifi_connect_flag.load()};
  };
  // On the GUI thread the fields are read directly.
  if (onGuiThread()) return now();
  // The promise is shared so the queued lambda can still set its value after this call has stopped
  // waiting.
  auto promise = std::make_shared<std::promise<Snapshot>>();
  std::future<Snapshot> f = promise->get_future();
  Globals::onGuiThread([now, promise] { promise->set_value(now()); });
  // After 2 s without an answer, an all-empty Snapshot with flag 0 is returned, which
  // checkWifiConnectStatus reads as not joined.
  if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return {};
  return f.get();
}

bool Wificonnect::checkWifiConnectStatus(QString ssid) {
  bool joined = false;
  // At most three readings are taken. A retry happens only while some value is empty and the join
  // is not proven, with a 100 ms pause only off the GUI thread.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const Snapshot v = snapshot();
    const QString &chosen = v.chosen;
    qDebug() << "检查 WiFi 连接状态 - 尝试 " << attempt;
    qDebug() << "vci_SN:" << v.vci << ";ssid:" << ssid << "wifi_connect_flag:" << v.flag
             << "isconnectedinterfaces:" << v.connected << "qml_choose_interfaces:" << chosen;
    // Joined requires the VCI SSID to equal ssid, the connect flag to be 1, and the connected
    // interface to equal the screen's choice. Example: vci A, ssid A, flag 1, connected W2, chosen
    // W2 gives true.
    joined = v.vci == ssid && v.flag == 1 && v.connected == chosen;
    const bool anyEmpty = v.vci.isEmpty() || ssid.isEmpty() || v.connected.isEmpty() || chosen.isEmpty();
    if (!anyEmpty || joined || attempt == 3) break;
    qDebug() << "检测到空值，等待 " << 100 << "ms 后重试...";
    // On the GUI thread the values cannot change while this waits: no pause there.
    if (!onGuiThread()) WlanProfile::sleep(100);
  }
  qDebug() << (joined ? "WiFi 连接状态：已连接" : "WiFi 连接状态：未连接");
  return joined;
}

// ---- the profile's connection mode ----

bool Wificonnect::setConnectionMode(const QString &mode, const QString &interfaceName) {
  // Only the two values the profile's connectionMode tag takes are accepted.
  if (mode != QLatin1String("auto") && mode != QLatin1String("manual")) {
    qDebug() << "Invalid mode. Use 'auto' or 'manual'.";
    return false;
  }
  // The guard is held across read, edit, write and re-add, so no join rewrites the profile in
  // between. It is recursive, so a join that already holds it can call this.
  std::lock_guard<std::recursive_mutex> oneJoin(WlanProfile::joinGuard());
  const QString path = WlanProfile::path();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    qDebug() << "Failed to open file for reading:" << path;
    return false;
  }
  QString text = QString::fromUtf8(file.readAll());
  file.close();
  // from is the opposite mode's tag; for example, mode manual looks for
  // <connectionMode>auto</connectionMode>.
  const QString from = QStringLiteral("<connectionMode>%1</connectionMode>").arg(mode == QLatin1String("auto") ? "manual" : "auto");
  const QString to = QStringLiteral("<connectionMode>%1</connectionMode>").arg(mode);
  // Without the opposite tag the call returns false, which includes the case where the mode
  // already matches.
  if (!text.contains(from)) {
    qDebug() << "Connection mode already set to" << mode;
    return false;
  }
  // Every occurrence of the opposite tag is replaced.
  text.replace(from, to);
  QString why;
  if (!WlanProfile::write(text, &why)) {
    qDebug() << "Failed to open file for writing:" << path << why;
    return false;
  }
  qDebug() << "Adding profile to interface" << interfaceName;
  const QStringList args{QStringLiteral("wlan"), QStringLiteral("add"), QStringLiteral("profile"),
                         QStringLiteral("filename=%1").arg(path), QStringLiteral("interface=%1").arg(interfaceName)};
  qDebug().noquote() << "Running command:" << "netsh" << args.join(QLatin1Char(' '));
  ConsoleToolResult r = ConsoleTool::run(QStringLiteral("netsh"), args);
  // A run that did not start and one that did not finish are logged apart, and both count as
  // failure.
  if (!r.started) {
    qDebug() << "Failed to start netsh add profile command.";
    return false;
  }
  if (!r.finished) {
    qDebug() << "Waiting for netsh add profile command finished timeout.";
    return false;
  }
  const QString out = decodeConsoleOutput(r.stdoutBytes), err = decodeConsoleOutput(r.stderrBytes);
  qDebug() << "Add profile output:" << out;
  qDebug() << "Add profile error:" << err;
  // netsh can finish and still refuse for lack of rights, so both streams are searched, ignoring
  // case, for the Chinese and English denial texts; any match means failure.
  for (const QString &word : {QStringLiteral("拒绝访问"), QStringLiteral("Access is denied"), QStringLiteral("requires elevation")}) {
    if (out.contains(word, Qt::CaseInsensitive) || err.contains(word, Qt::CaseInsensitive)) {
      qDebug() << "权限不足，请以管理员身份运行程序。";
      return false;
    }
  }
  // Success means only that netsh finished and neither stream held a denial text.
  return true;
}
