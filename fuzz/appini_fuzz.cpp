// Version texts and the ini files the program reads, on any bytes: compareVersion and
// isNewerVersion must order versions as a total order does (never both ways, the same both
// ways round, passed on from one pair to the next); the drivers' ini (the trace switch and the
// WiFi binding), the language file and deploy.ini (the serial port) are read by the program's
// own readers from whatever the file holds.
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "app_fuzz.h"
#include "fuzz_common.h"
#include "network/deviceconfig.h"
#include "core/apppaths.h"
#include "shell/deviceinfo.h"
#include "core/globals.h"
#include "shell/mainwindow.h"
#include "shell/settings.h"
#include "vci/serialportmanager.h"

namespace {

QByteArray piece(fuzz::Input &in) {
  const std::vector<uint8_t> p = in.Take(in.U16() % 8192);
  return QByteArray(reinterpret_cast<const char *>(p.data()), static_cast<int>(p.size()));
}

int sign(int v) { return (v > 0) - (v < 0); }

void versions(fuzz::Input &in) {
  const QString a = QString::fromUtf8(piece(in)), b = QString::fromUtf8(piece(in)), c = QString::fromUtf8(piece(in));
  const int ab = sign(Deviceinfo::compareVersion(a, b)), ba = sign(Deviceinfo::compareVersion(b, a));
  const int bc = sign(Deviceinfo::compareVersion(b, c)), ac = sign(Deviceinfo::compareVersion(a, c));
  if (Deviceinfo::compareVersion(a, a) != 0 || ab != -ba) abort();
  if (ab == bc && ab != 0 && ac != ab) abort();
  const bool nab = Settings::isNewerVersion(a, b), nba = Settings::isNewerVersion(b, a);
  const bool nbc = Settings::isNewerVersion(b, c), nac = Settings::isNewerVersion(a, c);
  if (Settings::isNewerVersion(a, a) || (nab && nba)) abort();
  if (nab && nbc && !nac) abort();
}

// Writes a file the program reads; each write gets a new time stamp so that a settings object
// that keeps the file open sees the change whatever the size.
void writeIni(const QString &path, const QByteArray &bytes) {
  static long stamp = 1000000000;
  AppPaths::makeDir(QFileInfo(path).absolutePath(), 0700);
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) abort();
  f.close();
  const struct timeval tv[2] = {{++stamp, 0}, {stamp, 0}};
  utimes(QFile::encodeName(path).constData(), tv);
}

mainwindow *g_window;
Deviceinfo *g_device;
deviceconfig *g_config;

void iniFiles(fuzz::Input &in) {
  writeIni(AppPaths::driverIni(), piece(in));
  writeIni(AppPaths::languageIni(), piece(in));
  writeIni(AppPaths::deployIni(), piece(in));
  g_window->log_init();
  g_device->readLogEnable();
  g_device->readLanguageSetting();
  deploySettings().sync();
  { SerialPortManager port(std::unique_ptr<SerialPortLister>(), nullptr); }
  const QString ip = QStringLiteral("%1.%2.%3.%4").arg(in.Byte()).arg(in.Byte()).arg(in.Byte()).arg(in.Byte());
  g_config->saveWifiBinding(ip);
  g_window->log_init();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  appfuzz::init("appini");
  deviceconfig::setScanTimerEnabled(false);
  g_window = appfuzz::keep(new mainwindow(nullptr, nullptr));
  g_device = appfuzz::keep(new Deviceinfo(DeviceinfoSeams()));
  g_config = appfuzz::keep(new deviceconfig());
  appfuzz::ready();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 32768) return 0;
  appfuzz::tick();
  fuzz::Input in(data, size);
  if (in.Byte() & 1)
    versions(in);
  else
    iniFiles(in);
  // No posted event is run: the controller's own start (its network lookups) stays queued.
  return 0;
}
