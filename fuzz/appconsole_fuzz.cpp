// The program's readings of console-tool output on any bytes: the decoding of the raw output,
// the parsers of "netsh wlan", "ipconfig" and "netstat" text (interface choice, network list,
// location hint, join verification, the existing-profile walk, the address lookup, the busy
// test), the read-back of the WLAN profile, and the checks that run the tools, fed by stand-in
// tools in the scratch folder that print the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include "app_fuzz.h"
#include "fuzz_common.h"
#include "network/decodeconsoleoutput.h"
#include "network/deviceconfig.h"
#include "network/wificonnect.h"
#include "network/wlanprofile.h"
#include "core/apppaths.h"
#include "appplatform/consoletool.h"
#include "core/globals.h"

// The join verification is the class's own; a subclass reaches it.
class DeviceconfigTestAccess : public deviceconfig {
 public:
  using deviceconfig::verifyJoin;
};

namespace {

QByteArray piece(fuzz::Input &in) {
  const std::vector<uint8_t> p = in.Take(in.U16() % 4096);
  return QByteArray(reinterpret_cast<const char *>(p.data()), static_cast<int>(p.size()));
}

QString text(fuzz::Input &in) { return decodeConsoleOutput(piece(in), in.Byte() & 1); }

void decoding(fuzz::Input &in) {
  const QByteArray raw = piece(in);
  const QString a = decodeConsoleOutput(raw, true);
  const QString b = decodeConsoleOutput(raw, false);
  // Plain ASCII comes back as itself up to its first zero in both readings.
  const int zero = raw.indexOf('\0');
  const QByteArray head = zero < 0 ? raw : raw.left(zero);
  bool ascii = true;
  for (char c : raw) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii && (a != QString::fromLatin1(head) || b != QString::fromLatin1(head))) abort();
  if (Wificonnect::decodeConsoleOutput(raw) != b || deviceconfig::decodeConsoleOutput(raw) != a) abort();
}

void parsers(fuzz::Input &in) {
  const QString t = text(in);
  const QString arg = text(in);
  for (const QString &n : Wificonnect::networkNames(t))
    if (n.isEmpty() || n != n.trimmed()) abort();
  Wificonnect::asksForLocation(t);
  const Wificonnect::InterfaceChoice c = Wificonnect::chooseInterface(t, text(in), arg);
  if (!c.chosen.isEmpty() && !c.interfaces.contains(c.chosen)) abort();
  deviceconfig::ipv4FromIpconfig(t, arg);
  deviceconfig::netstatShowsLinkFree(t, arg);
  const deviceconfig::ConnectedInterface on = deviceconfig::interfaceOnSsid(t, arg);
  if (!on.name.isEmpty() && on.ssid != arg) abort();
  QString why;
  deviceconfig::usableBindAddress(arg, &why);
  WlanProfile::profileNames(t);
  const QList<WlanProfile::InterfaceBlock> blocks = WlanProfile::interfaceBlocks(t);
  if (const WlanProfile::InterfaceBlock *b = WlanProfile::block(blocks, arg)) {
    if (b->name != arg) abort();
    WlanProfile::joined(*b, arg);
    if (b->connected && b->disconnected) abort();
  }
}

// The profile the program reads back: any text, and every profile it writes reads back as the
// values it was written from.
void profile(fuzz::Input &in) {
  QString ssid, key;
  WlanProfile::parse(text(in), &ssid, &key);
  const QString s = QString::fromUtf8(piece(in)), k = QString::fromUtf8(piece(in));
  WlanProfile::unescape(s);
  if (!WlanProfile::refusal(s, k).isEmpty()) return;
  QString s2, k2;
  if (WlanProfile::parse(WlanProfile::text(s, k), &s2, &k2) != WlanProfile::ReadStatus::Ok || s2 != s || k2 != k)
    abort();
}

// What the stand-in tools print: the same input for every tool run of this input.
void setToolOutput(const QByteArray &out) {
  QFile f(appfuzz::scratch() + QStringLiteral("/toolout"));
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(out) != out.size()) abort();
}

deviceconfig *config;
Wificonnect *wifi;

void toolRuns(fuzz::Input &in) {
  const int which = in.Byte() % 9;
  const QString arg = QString::fromUtf8(piece(in));
  if (which == 8) {
    // The existing-profile walk starts from the profile file left by an earlier join.
    QFile f(WlanProfile::path());
    AppPaths::makeDir(AppPaths::wifiDir(), AppPaths::kPrivateMode);
    const QByteArray p = piece(in);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(p) != p.size()) abort();
  }
  setToolOutput(piece(in));
  globals().vci_SN = arg;
  switch (which) {
    case 0: wifi->GetWifiList(arg); break;
    case 1: wifi->check_location_info(arg); break;
    case 2: wifi->checkWirelessInterfaces(); break;
    case 3: wifi->selectWirelessInterface(); break;
    case 4: config->findTargetIpv4(arg); break;
    case 5: config->sendUdpDiscoveryAndCheckResponse(); break;
    case 6: config->ipconfigHasVciAddress(); break;
    case 7: DeviceconfigTestAccess::verifyJoin(arg, QString::fromUtf8(piece(in))); break;
    default: config->connectWithExistingProfile(); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  appfuzz::init("appconsole");
  // Stand-ins for "netsh", "ipconfig", "netstat" and the NetworkManager client: each prints
  // the file the input wrote.
  const QString dir = appfuzz::scratch() + QStringLiteral("/tools");
  AppPaths::makeDir(dir, 0700);
  const QByteArray script = "#!/bin/sh\nexec cat '" + QFile::encodeName(appfuzz::scratch()) + "/toolout'\n";
  for (const char *name : {"netsh", "ipconfig", "netstat", "nmcli"}) {
    QFile f(dir + QLatin1Char('/') + QLatin1String(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(script) != script.size()) abort();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  setenv("PELKO_CONSOLE_TOOLS", QFile::encodeName(dir).constData(), 1);
  setenv("PELKO_NMCLI", QFile::encodeName(dir + QStringLiteral("/nmcli")).constData(), 1);
  setToolOutput(QByteArray());
  ConsoleTool::setTimeoutMs(5000);
  WlanProfile::setSleeper([](int) {});
  deviceconfig::setScanTimerEnabled(false);
  deviceconfig::setBindingRetry(0, 1);
  config = appfuzz::keep(new deviceconfig());
  wifi = appfuzz::keep(new Wificonnect());
  appfuzz::ready();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  appfuzz::tick();
  fuzz::Input in(data, size);
  switch (in.Byte() % 4) {
    case 0: decoding(in); break;
    case 1: parsers(in); break;
    case 2: profile(in); break;
    default: toolRuns(in); break;
  }
  appfuzz::settle();
  return 0;
}
