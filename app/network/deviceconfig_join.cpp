// The joins of the VCI's access point through "netsh wlan" and the profile file.
#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QThread>
#include <future>
#include <memory>

#include "network/deviceconfig.h"
#include "network/wlanprofile.h"
#include "appplatform/consoletool.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/signalmediator.h"

namespace {

void fileLog(const QString &text) { Log::instance().writeLog(text); }

QString interfaceArg(const QString &name) { return QStringLiteral("interface=%1").arg(name); }

QStringList listProfilesArgs(const QString &interfaceName) {
  return {QStringLiteral("wlan"), QStringLiteral("show"), QStringLiteral("profiles"), interfaceArg(interfaceName)};
}
QStringList addProfileArgs(const QString &file, const QString &interfaceName) {
  return {QStringLiteral("wlan"), QStringLiteral("add"), QStringLiteral("profile"), QStringLiteral("filename=%1").arg(file),
          interfaceArg(interfaceName)};
}
QStringList connectArgs(const QString &ssid, const QString &interfaceName) {
  return {QStringLiteral("wlan"), QStringLiteral("connect"), QStringLiteral("name=%1").arg(ssid), interfaceArg(interfaceName)};
}
QStringList interfacesArgs() { return {QStringLiteral("wlan"), QStringLiteral("show"), QStringLiteral("interfaces")}; }

ConsoleToolResult netsh(const QStringList &args, bool logLine = false) {
  if (logLine) qDebug().noquote() << "Running command:" << "netsh" << args.join(QLatin1Char(' '));
  return ConsoleTool::run(QStringLiteral("netsh"), args);
}

// The tool writes its messages on either stream, in the console's language.
bool saysAny(const QString &out, const QString &err, std::initializer_list<const char *> words) {
  for (const char *w : words) {
    const QString word = QString::fromUtf8(w);
    if (out.contains(word, Qt::CaseInsensitive) || err.contains(word, Qt::CaseInsensitive)) return true;
  }
  return false;
}

bool accessDenied(const QString &out, const QString &err) {
  return saysAny(out, err, {"拒绝访问", "Access is denied", "requires elevation"});
}

// The VCI's serial number, which is the SSID of its access point, as the GUI thread holds it.
// Empty when no VCI has been read, or when the GUI thread does not answer within 2 s.
QString knownVciSsid() {
  QCoreApplication *app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return globals().vci_SN;
  auto promise = std::make_shared<std::promise<QString>>();
  std::future<QString> f = promise->get_future();
  Globals::onGuiThread([promise] { promise->set_value(globals().vci_SN); });
  if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return {};
  return f.get();
}

// Reads the profile an earlier join left; false (with the debug lines) when it cannot be used.
bool readLeftover(QString *ssid, QString *key, int *code) {
  QFile file(WlanProfile::path());
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    qDebug() << "Cannot open configuration file for reading.";
    fileLog(QStringLiteral("Cannot open configuration file for reading."));
    *code = deviceconfig::kProfileUnreadable;
    return false;
  }
  const QString text = QString::fromUtf8(file.readAll());
  switch (WlanProfile::parse(text, ssid, key)) {
    case WlanProfile::ReadStatus::NoName:
      qDebug() << "Failed to extract SSID from file.";
      *code = deviceconfig::kProfileNoName;
      return false;
    case WlanProfile::ReadStatus::NoKey:
      qDebug() << "Failed to extract Password from file.";
      *code = deviceconfig::kProfileNoKey;
      return false;
    case WlanProfile::ReadStatus::Ok:
      break;
  }
  return true;
}

// Adds the profile file to the interface: kJoined when the tool took it, else the failure's code.
int runAddProfile(const QString &interfaceName) {
  qDebug() << "Adding profile to interface:" << interfaceName;
  const ConsoleToolResult r = netsh(addProfileArgs(WlanProfile::path(), interfaceName), true);
  if (!r.started) {
    qDebug() << "Failed to start netsh add profile command.";
    return deviceconfig::kAddNotStarted;
  }
  if (!r.finished) {
    qDebug() << "Waiting for netsh add profile command finished timeout.";
    return deviceconfig::kAddNotFinished;
  }
  const QString out = deviceconfig::decodeConsoleOutput(r.stdoutBytes);
  const QString err = deviceconfig::decodeConsoleOutput(r.stderrBytes);
  qDebug() << "Add profile output:" << out;
  qDebug() << "Add profile error:" << err;
  if (accessDenied(out, err)) {
    qDebug() << "权限不足，请以管理员身份运行程序。";
    return deviceconfig::kAccessDenied;
  }
  return deviceconfig::kJoined;
}

// Runs "netsh wlan connect" for ssid on the interface and reads its answer: kJoined when the
// tool took the request (the join is verified afterwards), else the failure's code.
int runConnect(const QString &ssid, const QString &interfaceName) {
  const ConsoleToolResult r = netsh(connectArgs(ssid, interfaceName), true);
  if (!r.started) {
    qDebug() << "Failed to start netsh connect command.";
    return deviceconfig::kConnectNotStarted;
  }
  if (!r.finished) {
    qDebug() << "Waiting for netsh connect command finished timeout.";
    return deviceconfig::kConnectNotFinished;
  }
  const QString out = deviceconfig::decodeConsoleOutput(r.stdoutBytes);
  const QString err = deviceconfig::decodeConsoleOutput(r.stderrBytes);
  qDebug() << "Connect output:" << out;
  qDebug() << "Connect error:" << err;
  if (saysAny(out, err, {"未找到网络", "not available to connect", "network not found"})) {
    qDebug() << "Network not found.";
    return deviceconfig::kNetworkNotFound;
  }
  if (saysAny(out, err, {"连接失败", "connection failed", "connection request failed", "There is no profile"})) {
    qDebug() << "Connection failed.";
    return deviceconfig::kConnectFailed;
  }
  return deviceconfig::kJoined;
}

}  // namespace

bool deviceconfig::containsControlChars(const QString &s) { return WlanProfile::containsControlChars(s); }

QString deviceconfig::joinedInterfaceName() const {
  std::lock_guard<std::mutex> g(m_joinedLock);
  return joinedInterface;
}

void deviceconfig::setJoinedInterface(const QString &name) {
  std::lock_guard<std::mutex> g(m_joinedLock);
  joinedInterface = name;
}

int deviceconfig::verifyJoin(const QString &ssid, const QString &interfaceName) {
  bool joined = false;
  for (int pass = 0; pass < 5; ++pass) {
    ConsoleToolResult r = netsh(interfacesArgs());
    if (!r.finished) {
      qDebug() << "Failed to verify connection status.";
      return kStatusNotRead;
    }
    const QString text = decodeConsoleOutput(r.stdoutBytes);
    qDebug() << "Interface status:" << text;
    // Only the block of exactly this interface counts ("Wi-Fi" is not "Wi-Fi 2"), and only
    // when it is connected to this network (not to another saved one).
    const QList<WlanProfile::InterfaceBlock> blocks = WlanProfile::interfaceBlocks(text);
    if (const WlanProfile::InterfaceBlock *b = WlanProfile::block(blocks, interfaceName)) {
      if (!b->state.isEmpty() || !b->ssids.isEmpty()) {
        joined = WlanProfile::joined(*b, ssid);
        if (joined) {
          globals().setIsconnectedinterfaces(interfaceName);
        } else {
          qDebug() << "Failed to connect to the target SSID or connection is not active.";
        }
      }
    }
    WlanProfile::sleep(1000);
  }
  return joined ? kJoined : kNotJoined;
}

int deviceconfig::connectFromTempProfile(const QString &ssid, const QString &password, const QString &interfaceName) {
  const int result = joinWithTempProfile(ssid, password, interfaceName);
  if (result == kJoined) setJoinedInterface(interfaceName);
  return result;
}

int deviceconfig::joinWithTempProfile(const QString &ssid, const QString &password, const QString &interfaceName) {
  Globals &g = globals();
  SignalMediator &mediator = SignalMediator::instance();
  // Every failure takes the overlay down and tells the user.
  auto fail = [&mediator](int code) {
    emit mediator.hidewifigif();
    emit mediator.wifimessage(code == kNetworkNotFound ? 4 : 7);
    return code;
  };

  QString refused = WlanProfile::refusal(ssid, password);
  if (refused.isEmpty() && (interfaceName.trimmed().isEmpty() || containsControlChars(interfaceName)))
    refused = QStringLiteral("the interface name is empty or contains a control character");
  if (!refused.isEmpty()) {
    qDebug().noquote() << "WiFi join refused:" << refused;
    fileLog(QStringLiteral("WiFi join refused: %1").arg(refused));
    return fail(kInputRefused);
  }

  const bool vciNetwork = ssid == knownVciSsid();

  std::lock_guard<std::recursive_mutex> oneJoin(WlanProfile::joinGuard());

  const QString profilePath = WlanProfile::path();
  const bool exists = QFile::exists(profilePath);
  qDebug() << "Configuration file exists:" << (exists ? "true" : "false");
  if (exists) {
    // A broken leftover only gets logged: it is rewritten below.
    QString oldSsid, oldKey;
    int code = 0;
    if (readLeftover(&oldSsid, &oldKey, &code)) {
      qDebug() << "SSID from file:" << oldSsid;
      qDebug() << "Password from file:" << oldKey;
    } else {
      fileLog(QStringLiteral("The profile file left by an earlier join cannot be read (%1); it is rewritten.").arg(code));
    }
  }

  ConsoleToolResult r = netsh(listProfilesArgs(interfaceName));
  if (!r.finished) {
    qDebug() << "Failed to check profiles on interface.";
    return fail(kProfilesNotListed);
  }
  const bool saved = WlanProfile::profileNames(decodeConsoleOutput(r.stdoutBytes)).contains(ssid);
  if (saved) qDebug() << "Profile already exists on interface:" << interfaceName;
  else qDebug() << "Profile does not exist on interface:" << interfaceName;
  if (saved && !vciNetwork) {
    // The system keeps one profile per name and interface: adding ours would replace the
    // key the user saved for that network.
    fileLog(QStringLiteral("A saved profile named %1 exists on %2; it is used as it stands.").arg(ssid, interfaceName));
  } else {
    // The VCI's network always gets the program's own profile: its key is known, a saved one
    // may be stale, and the file is what the binding and the next start's join read.
    if (saved)
      fileLog(QStringLiteral("The saved profile of the VCI's network %1 on %2 is replaced with the program's own.")
                  .arg(ssid, interfaceName));
    QString why;
    if (!WlanProfile::write(WlanProfile::text(ssid, password), &why)) {
      qDebug() << "Cannot create temporary profile file.";
      fileLog(QStringLiteral("Cannot create temporary profile file: %1").arg(why));
      return fail(kProfileNotWritten);
    }
    qDebug() << "Temporary profile file created:" << profilePath;

    const int added = runAddProfile(interfaceName);
    if (added != kJoined) return fail(added);
  }

  WlanProfile::sleep(2000);

  const int connected = runConnect(ssid, interfaceName);
  if (connected != kJoined) return fail(connected);

  const int verdict = verifyJoin(ssid, interfaceName);
  if (verdict != kJoined) return fail(verdict);

  // The drivers bind their discovery to this address: written before the user is told the
  // link is there.
  if (vciNetwork) bindJoinedInterface(interfaceName);

  qDebug() << "Successfully connected to WiFi:" << ssid;
  emit mediator.hidewifigif();
  g.isconnectwifi = true;
  g.wifi_disconnected = 0;
  fileLog(QStringLiteral("The connected Wi-Fi interface is：%1").arg(interfaceName));
  g.wifi_setup_mode = 2;
  fileLog(QStringLiteral("Wi-Fi connected"));
  emit mediator.wifimessage(6);
  emit mediator.connectwifisuccesssign();
  return kJoined;
}

void deviceconfig::connectWithExistingProfile() {
  m_globals->close_wifi_changewidget = false;
  const QString profilePath = WlanProfile::path();
  if (!QFile::exists(profilePath)) {
    qDebug() << "Temporary profile file does not exist.";
    m_globals->close_wifi_changewidget = true;
    return;
  }
  qDebug() << "Temporary profile file exists, attempting to connect.";
  const QString vci = knownVciSsid();

  std::unique_lock<std::recursive_mutex> oneJoin(WlanProfile::joinGuard(), std::try_to_lock);
  if (!oneJoin.owns_lock()) {
    qDebug() << "Another WiFi join is running; the automatic join is skipped.";
    fileLog(QStringLiteral("Another Wi-Fi join is running; the automatic join is skipped."));
    return;
  }

  QString ssid, key;
  int code = 0;
  if (!readLeftover(&ssid, &key, &code)) return;
  qDebug() << "SSID from file:" << ssid;
  qDebug() << "Password from file:" << key;
  const QString refused = WlanProfile::refusal(ssid, key);
  if (!refused.isEmpty()) {
    qDebug().noquote() << "WiFi join refused:" << refused;
    fileLog(QStringLiteral("Automatic Wi-Fi join refused: %1").arg(refused));
    return;
  }

  ConsoleToolResult r = netsh(interfacesArgs());
  if (!r.finished) {
    qDebug() << "Failed to scan wireless interfaces.";
    return;
  }
  const QList<WlanProfile::InterfaceBlock> blocks = WlanProfile::interfaceBlocks(decodeConsoleOutput(r.stdoutBytes));

  int disconnectedCount = 0;
  for (const WlanProfile::InterfaceBlock &b : blocks) {
    qDebug() << "Current interface name:" << b.name;
    if (b.disconnected) {
      ++disconnectedCount;
      qDebug() << "Found disconnected interface:" << b.name;
    }
    if (!b.ssids.contains(ssid)) continue;
    // Already on the VCI's network: record the binding only.
    qDebug() << "Current SSID on interface:" << ssid;
    qDebug() << "已连接上目标wifi";
    fileLog(QStringLiteral("Connected to the target Wi-Fi:%1").arg(ssid));
    qDebug().noquote() << QStringLiteral("所连接的wifi接口为3：%1").arg(b.name);
    m_globals->setIsconnectedinterfaces(b.name);
    saveWifiBinding(findTargetIpv4(b.name));
    m_globals->wifi_setup_state = 3;
    return;
  }

  QStringList disconnected, other;
  for (const WlanProfile::InterfaceBlock &b : blocks) {
    if (b.name.isEmpty()) continue;
    r = netsh(listProfilesArgs(b.name));
    if (!r.finished) continue;
    if (!WlanProfile::profileNames(decodeConsoleOutput(r.stdoutBytes)).contains(ssid)) continue;
    qDebug() << "Found profile on interface:" << b.name;
    (b.disconnected ? disconnected : other) << b.name;
  }
  QString chosen = !disconnected.isEmpty() ? disconnected.last() : !other.isEmpty() ? other.last() : QString();
  if (chosen.isEmpty()) {
    qDebug() << "No interface found with the target SSID profile.";
    return;
  }
  qDebug() << "wifi_not_connect is" << disconnectedCount;
  qDebug() << "wifi_count is" << blocks.size();
  if (blocks.size() < 2 && disconnectedCount == 0) {
    qDebug() << "当前只有一个已连接的wifi，不做自动连接wifi处理";
    fileLog(QStringLiteral(
        "Currently, there is only one connected Wi-Fi, so no automatic Wi-Fi connection handling will be done."));
    m_globals->connect_flag = 2;
    return;
  }
  qDebug() << "当前有多个wifi，可做自动连接wifi处理";
  fileLog(QStringLiteral(
      "There are currently multiple Wi-Fi networks available, automatic Wi-Fi connection can be handled."));
  if (ssid == vci) {
    // The VCI's network: the system's profile may hold a stale key; the file holds the right one.
    if (runAddProfile(chosen) != kJoined) return;
  } else {
    // Any other network's profile is used as it stands: a key the user saved under that name
    // is never replaced.
    qDebug() << "Profile already exists on interface:" << chosen;
  }

  WlanProfile::sleep(2000);
  if (runConnect(ssid, chosen) != deviceconfig::kJoined) return;
  if (verifyJoin(ssid, chosen) != kJoined) {
    fileLog(QStringLiteral("Automatic Wi-Fi connection to %1 on %2 was not verified.").arg(ssid, chosen));
    return;
  }

  setJoinedInterface(chosen);
  qDebug().noquote() << QStringLiteral("所连接的wifi接口为2：%1").arg(chosen);
  // The address comes once DHCP is done: a moment on this thread, then the binding.
  WlanProfile::sleep(1000);
  bindJoinedInterface(chosen);
  fileLog(QStringLiteral("Automatically connected to Wi-Fi successfully:%1").arg(ssid));
  qDebug() << "Successfully connected to WiFi:" << ssid;
  m_globals->wifi_state = 2;
}
