// The WiFi screen's network list and its checks of the system's WiFi.
#include <QDebug>

#include "network/wificonnect.h"
#include "platform/consoletool.h"
#include "shell/globals.h"
#include "shell/log.h"
#include "shell/signalmediator.h"

namespace {

void fileLog(const QString &text) { Log::instance().writeLog(text); }

QStringList networksArgs(const QString &interfaceName) {
  return {QStringLiteral("wlan"), QStringLiteral("show"), QStringLiteral("networks"),
          QStringLiteral("interface=%1").arg(interfaceName)};
}

const char kLocationHint[] = "start ms-settings:privacy-location";

}  // namespace

void Wificonnect::GetWifiList(QString interfaceName) {
  qDebug() << "GetWifiList 11111.";
  m_globals->setWifiSsids({});
  m_globals->setSelectedInterface(interfaceName);
  ConsoleToolResult r = ConsoleTool::run(QStringLiteral("netsh"), networksArgs(interfaceName));
  if (!r.finished) {
    qDebug() << "Failed to scan available networks.";
    return;
  }
  const QString text = decodeConsoleOutput(r.stdoutBytes);
  qDebug() << "Available networks:" << text;
  fileLog(QStringLiteral("Available networks:%1").arg(text));
  const QString vci = vciSsid();
  QStringList list;
  for (const QString &raw : text.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (!line.startsWith(QLatin1String("SSID"))) continue;
    const int colon = line.indexOf(QLatin1Char(':'));
    const QString name = colon < 0 ? QString() : line.mid(colon + 1).trimmed();
    if (name.isEmpty()) continue;
    if (!vci.isEmpty() && name == vci) list.prepend(name);
    else list << name;
  }
  qDebug() << "the wifi list is:" << list;
  Globals *g = m_globals;
  Globals::onGuiThread([g, list] {
    g->wifi_ssids = list;
    emit SignalMediator::instance().wifilist_changed_by_interface();
  });
}

void Wificonnect::check_location_info(QString interfaceName) {
  const QStringList args = networksArgs(interfaceName);
  qDebug() << "the cmd is" << args;
  fileLog(QStringLiteral("check_location_info run"));
  ConsoleToolResult r = ConsoleTool::run(QStringLiteral("netsh"), args);
  fileLog(QStringLiteral("check_location_info run"));
  if (!r.finished) {
    qDebug() << "Failed to scan available networks.";
    return;
  }
  const QString text = decodeConsoleOutput(r.stdoutBytes);
  qDebug() << "check_location_info Available networks:" << text;
  if (text.contains(QLatin1String(kLocationHint))) {
    qDebug() << "Failed 11111.";
    emit SignalMediator::instance().check_location();
  } else {
    fileLog(QStringLiteral("Location services are turned on."));
    qDebug() << "设置位置服务已开启。";
  }
}

bool Wificonnect::checkWirelessInterfaces() {
  ConsoleToolResult r = ConsoleTool::run(QStringLiteral("netsh"), {QStringLiteral("wlan"), QStringLiteral("show"), QStringLiteral("interfaces")});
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

void Wificonnect::connectToWifi(QString ssid) { Q_UNUSED(ssid); }

void Wificonnect::disconnectInterface(QString interfaceName) { Q_UNUSED(interfaceName); }

void Wificonnect::connectToVciWifi(QString ssid, QString interfaceName) {
  Q_UNUSED(ssid);
  Q_UNUSED(interfaceName);
}

void Wificonnect::disconnectWifi(QString interfaceName) { Q_UNUSED(interfaceName); }

void Wificonnect::openLocationSettings() {}
