/*
 * Keeps the process-wide Globals and the deploy settings as function-local statics built on first
 * use, and moves the setters' writes onto the GUI thread.
 */
#include "shell/globals.h"

#include <QCoreApplication>
#include <QThread>

#include "platform/apppaths.h"

Globals &globals() {
  static Globals g;
  return g;
}

QSettings &deploySettings() {
  static QSettings s(AppPaths::deployIni(), QSettings::IniFormat);
  return s;
}

// With no application yet, or on the GUI thread, the change runs at once. Otherwise it is queued
// to the application object, so a caller on another thread does not see the new value when the
// setter returns.
void Globals::onGuiThread(std::function<void()> change) {
  QCoreApplication *app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) {
    change();
    return;
  }
  QMetaObject::invokeMethod(app, std::move(change), Qt::QueuedConnection);
}

void Globals::setIsconnectedinterfaces(const QString &v) {
  onGuiThread([this, v] { isconnectedinterfaces = v; });
}

void Globals::setAllInterfaces(const QStringList &v) {
  onGuiThread([this, v] { allInterfaces = v; });
}

void Globals::setSelectedInterface(const QString &v) {
  onGuiThread([this, v] { selected_interface = v; });
}

void Globals::setWifiSsids(const QStringList &v) {
  onGuiThread([this, v] { wifi_ssids = v; });
}

void Globals::setWindowsVer(const QString &v) {
  onGuiThread([this, v] { windows_ver = v; });
}
