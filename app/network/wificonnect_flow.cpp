// The WiFi screen's network list, its checks of the system's WiFi, and the joins and leaves the
// user starts there.
#include <QDebug>
#include <mutex>

#include "network/deviceconfig.h"
#include "network/wificonnect.h"
#include "network/wlanprofile.h"
#include "appplatform/consoletool.h"
#include "appplatform/locationsettings.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/signalmediator.h"

namespace {

void fileLog(const QString &text) { Log::instance().writeLog(text); }

QStringList networksArgs(const QString &interfaceName) {
  return {QStringLiteral("wlan"), QStringLiteral("show"), QStringLiteral("networks"),
          QStringLiteral("interface=%1").arg(interfaceName)};
}
QStringList interfacesArgs() { return {QStringLiteral("wlan"), QStringLiteral("show"), QStringLiteral("interfaces")}; }

// Every tool call in this file goes through here and blocks the calling thread on
// ConsoleTool::run.
ConsoleToolResult netsh(const QStringList &args) { return ConsoleTool::run(QStringLiteral("netsh"), args); }

const char kLocationHint[] = "start ms-settings:privacy-location";

// The end of a join flow: the overlay goes and the user gets the status's message.
void endJoin(int status) {
  // Both signals go through SignalMediator, so the overlay is hidden before the message for status
  // is sent.
  SignalMediator &m = SignalMediator::instance();
  emit m.hidewifigif();
  emit m.wifimessage(status);
}

}  // namespace

QStringList Wificonnect::networkNames(const QString &text) {
  QStringList names;
  for (const QString &raw : text.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (!line.startsWith(QLatin1String("SSID"))) continue;
    const int colon = line.indexOf(QLatin1Char(':'));
    // A line with no colon yields nothing. For example, "SSID 1 : Home" gives "Home", and BSSID
    // lines are skipped because they do not start with "SSID".
    const QString name = colon < 0 ? QString() : line.mid(colon + 1).trimmed();
    if (!name.isEmpty()) names << name;
  }
  return names;
}

bool Wificonnect::asksForLocation(const QString &text) { return text.contains(QLatin1String(kLocationHint)); }

void Wificonnect::GetWifiList(QString interfaceName) {
  qDebug() << "GetWifiList 11111.";
  // The list is emptied first, so a tool run that does not finish leaves the record with no
  // networks.
  m_globals->setWifiSsids({});
  m_globals->setSelectedInterface(interfaceName);
  ConsoleToolResult r = netsh(networksArgs(interfaceName));
  if (!r.finished) {
    qDebug() << "Failed to scan available networks.";
    return;
  }
  const QString text = decodeConsoleOutput(r.stdoutBytes);
  qDebug() << "Available networks:" << text;
  fileLog(QStringLiteral("Available networks:%1").arg(text));
  const QString vci = vciSsid();
  QStringList list;
  for (const QString &name : networkNames(text)) {
    // The VCI's SSID moves to the front while the others keep their order. For example, [Home, A,
    // Cafe] with vci A becomes [A, Home, Cafe].
    if (!vci.isEmpty() && name == vci) list.prepend(name);
    else list << name;
  }
  qDebug() << "the wifi list is:" << list;
  Globals *g = m_globals;
  // The list is written and the signal is sent on the GUI thread in that order, so listeners read
  // the new list.
  Globals::onGuiThread([g, list] {
    g->wifi_ssids = list;
    emit SignalMediator::instance().wifilist_changed_by_interface();
  });
}

void Wificonnect::check_location_info(QString interfaceName) {
  const QStringList args = networksArgs(interfaceName);
  qDebug() << "the cmd is" << args;
  fileLog(QStringLiteral("check_location_info run"));
  ConsoleToolResult r = netsh(args);
  fileLog(QStringLiteral("check_location_info run"));
  if (!r.finished) {
    qDebug() << "Failed to scan available networks.";
    return;
  }
  const QString text = decodeConsoleOutput(r.stdoutBytes);
  qDebug() << "check_location_info Available networks:" << text;
  // The location hint means programs may not see the networks, and the screen learns this through
  // check_location.
  if (asksForLocation(text)) {
    qDebug() << "Failed 11111.";
    emit SignalMediator::instance().check_location();
  } else {
    fileLog(QStringLiteral("Location services are turned on."));
    qDebug() << "设置位置服务已开启。";
  }
}

bool Wificonnect::checkWirelessInterfaces() {
  ConsoleToolResult r = netsh(interfacesArgs());
  if (!r.finished) {
    qDebug() << "Failed to execute 'netsh wlan show interfaces'.";
    return false;
  }
  const QString text = decodeConsoleOutput(r.stdoutBytes);
  qDebug() << "Wireless interfaces output----------:" << text;
  if (text.contains(QStringLiteral("系统上没有无线接口")) ||
      text.contains(QLatin1String("There are no wireless interfaces in the system")) ||
      text.contains(QLatin1String("The system has no wireless network adapters")))
    qDebug() << "No available wireless interfaces found.";
  return true;
}

// ---- joining and leaving ----

bool Wificonnect::runDisconnect(const QString &interfaceName) {
  ConsoleToolResult r = netsh({QStringLiteral("wlan"), QStringLiteral("disconnect"),
                               QStringLiteral("interface=%1").arg(interfaceName)});
  // The flag is set before the result is checked, so it becomes 1 even when netsh did not finish.
  m_globals->wifi_disconnected = 1;
  if (!r.finished) {
    qDebug() << "Failed to disconnect from WiFi on interface:" << interfaceName;
    return false;
  }
  qDebug() << "Disconnected from WiFi on interface:" << interfaceName;
  return true;
}

void Wificonnect::disconnectInterface(QString interfaceName) { runDisconnect(interfaceName); }

void Wificonnect::disconnectWifi(QString interfaceName) {
  // Only a finished disconnect clears isconnectwifi and triggers the rescan through
  // disconnectClicked.
  if (!runDisconnect(interfaceName)) return;
  m_globals->isconnectwifi = false;
  emit disconnectClicked();
}

void Wificonnect::connectToWifi(QString ssid) {
  qDebug() << "Connecting to:" << ssid;
  // One join at a time: a second click waits for the running join (whose end takes the
  // overlay down and tells the user) and changes nothing.
  std::unique_lock<std::recursive_mutex> oneJoin(WlanProfile::joinGuard(), std::try_to_lock);
  if (!oneJoin.owns_lock()) {
    qDebug() << "A WiFi join is already running; the request for" << ssid << "is ignored.";
    fileLog(QStringLiteral("A Wi-Fi join is already running; the request for %1 is ignored.").arg(ssid));
    // The guard is then taken and held until return, so this caller returns only after the running
    // join has ended.
    oneJoin.lock();
    emit SignalMediator::instance().hidewifigif();
    return;
  }
  const Snapshot s = snapshot();
  // When an SSID is given and both names are known, an interface connected elsewhere than the
  // screen's choice leaves its network first.
  if (!ssid.isEmpty() && !s.connected.isEmpty() && s.connected != s.chosen) disconnectInterface(s.connected);
  // The guard stays held for the whole of connectToVciWifi, including its sleeps.
  connectToVciWifi(ssid, s.chosen);
}

void Wificonnect::connectToVciWifi(QString ssid, QString interfaceName) {
  // The shared VCI link object is made on the GUI thread at start-up, never here.
  if (ssid.isEmpty()) {
    qDebug() << "No SSID given; nothing to join.";
    fileLog(QStringLiteral("Wi-Fi join without an SSID: nothing done."));
    endJoin(kNetworkNotVisible);
    return;
  }
  qDebug() << "User input SSID:" << ssid;
  fileLog(QStringLiteral("User input SSID: %1").arg(ssid));
  // A name the join would refuse is refused before the interface leaves its network.
  const QString refused = WlanProfile::refusal(ssid, QString::fromLatin1(kVciPassPhrase));
  // A non-empty text from refusal is the reason for the refusal, and the user gets kNotJoined.
  if (!refused.isEmpty()) {
    qDebug().noquote() << "WiFi join refused:" << refused;
    fileLog(QStringLiteral("WiFi join refused: %1").arg(refused));
    endJoin(kNotJoined);
    return;
  }

  ConsoleToolResult r = netsh(interfacesArgs());
  if (!r.finished) {
    qDebug() << "Failed to scan wireless interfaces.";
    endJoin(kInterfacesNotRead);
    return;
  }
  const QString targetText = decodeConsoleOutput(r.stdoutBytes);
  qDebug() << "Wireless interfaces:" << targetText;
  fileLog(QStringLiteral("Wireless interfaces: %1").arg(targetText));
  // Any named interface already listing ssid ends the flow as already joined and refreshes the
  // interface list in a pool job.
  for (const WlanProfile::InterfaceBlock &b : WlanProfile::interfaceBlocks(targetText)) {
    if (b.name.isEmpty() || !b.ssids.contains(ssid)) continue;
    qDebug() << "Already connected to" << ssid << "on interface:" << b.name;
    endJoin(kAlreadyJoined);
    runWidgetInit();
    return;
  }

  r = netsh(interfacesArgs());
  if (!r.finished) {
    qDebug() << "Failed to scan wireless interfaces.";
    endJoin(kInterfacesNotRead);
    return;
  }
  // The second reading decides the interface; the VCI SSID passed here is the GUI snapshot, which
  // can differ from ssid.
  const InterfaceChoice c = readChoice(targetText, decodeConsoleOutput(r.stdoutBytes), vciSsid());
  if (c.chosen.isEmpty()) {
    endJoin(kNoInterface);
    return;
  }
  // No interface picked on the screen yet: the one the system offers.
  if (interfaceName.isEmpty()) interfaceName = c.chosen;

  r = netsh(networksArgs(interfaceName));
  if (!r.finished) {
    qDebug() << "Failed to scan available networks.";
    endJoin(kNetworksNotRead);
    return;
  }
  const QString networks = decodeConsoleOutput(r.stdoutBytes);
  // On the location hint, only the overlay is hidden and check_location is sent, and no
  // wifimessage follows.
  if (asksForLocation(networks)) {
    qDebug() << "Failed 2222.";
    emit SignalMediator::instance().hidewifigif();
    emit SignalMediator::instance().check_location();
    return;
  }
  fileLog(QStringLiteral("Location services are turned on."));
  qDebug() << "设置位置服务已开启。";

  qDebug() << "Available networks:" << networks;
  fileLog(QStringLiteral("Available networks:%1").arg(networks));
  // Visible means an SSID line names exactly this network ("PK1" is not heard in "PK12").
  if (!networkNames(networks).contains(ssid)) {
    qDebug() << "SSID not found in available networks.";
    fileLog(QStringLiteral("%1 SSID not found in available networks.").arg(ssid));
    endJoin(kNetworkNotVisible);
    return;
  }

  // The interface leaves its current network before the join, and a disconnect that does not
  // finish stops the flow with kDisconnectFailed.
  if (!runDisconnect(interfaceName)) {
    endJoin(kDisconnectFailed);
    return;
  }

  // Five seconds pass between the leave and the join while the join guard stays held.
  WlanProfile::sleep(5000);
  // The join reports its own end (overlay and message) whatever the result.
  const int result =
      deviceconfig::joinWithTempProfile(ssid, QString::fromLatin1(kVciPassPhrase), interfaceName);
  // On any result other than kJoined, location_checked is cleared and wifi_connect_flag is left
  // unchanged.
  if (result != deviceconfig::kJoined) {
    m_globals->location_checked = false;
    return;
  }
  const Snapshot s = snapshot();
  // When an earlier interface was selected and the current selection is not the connected
  // interface, the profile is set to manual on that earlier interface.
  if (!s.lastSelection.isEmpty() && s.currentSelection != s.connected)
    setConnectionMode(QStringLiteral("manual"), s.lastSelection);
  WlanProfile::sleep(3000);
  // The flag first: the screen's refresh on the signal asks for it.
  m_globals->wifi_connect_flag = 1;
  emit SignalMediator::instance().wificonnectfinish();
}

void Wificonnect::openLocationSettings() {
  // The outcome only reflects whether the platform could open the location settings, and it is
  // logged either way.
  if (LocationSettings::current().open()) {
    qDebug() << "Location settings opened successfully.";
    fileLog(QStringLiteral("Location settings opened successfully."));
  } else {
    qDebug() << "Failed to open location settings.";
    fileLog(QStringLiteral("Failed to open location settings."));
  }
}
