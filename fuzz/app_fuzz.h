// What the desktop program's fuzz targets share: a scratch tree that every folder of the
// program points into (data root, application folder, TMPDIR, HOME and the XDG folders), an
// application object, silenced debug output and a file log that cannot grow without bound.
// Addresses of the VCI, the cloud and the geo-IP lookup go to a loopback port where nothing
// listens, and every network request goes through a proxy there, so no input reaches a network.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrl>
#include <QString>
#include <QtGlobal>
#include <filesystem>
#include <functional>
#include <vector>
#include <string>

#include "core/log.h"
#include "vci/comchannel.h"

// Qt's libraries (GLib and D-Bus under them) are not built for the thread checker: their own
// threads' reference counts and event queues look like races to it. Only accesses made from
// inside those libraries are let through; the program's own are checked.
extern "C" const char *__tsan_default_suppressions() {
  return "called_from_lib:libQt5Core.so.5\n"
         "called_from_lib:libQt5Network.so.5\n"
         "called_from_lib:libQt5DBus.so.5\n"
         "called_from_lib:libQt5SerialPort.so.5\n"
         "called_from_lib:libglib-2.0.so.0\n";
}

namespace appfuzz {

inline std::string &scratchPath() {
  static std::string path;
  return path;
}

// The scratch root ("" before init).
inline QString scratch() { return QString::fromStdString(scratchPath()); }

inline QCoreApplication *&application() {
  static QCoreApplication *app = nullptr;
  return app;
}

inline void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

inline void removeScratch() {
  if (scratchPath().empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(scratchPath(), ec);
}

// Makes the scratch tree and the application object; call from LLVMFuzzerInitialize.
inline void init(const char *name) {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/pelko-fuzz-" + name + "-XXXXXX";
  if (!mkdtemp(templ.data())) abort();
  scratchPath() = templ;
  const std::string root = templ;
  for (const char *sub : {"/data", "/install/bin", "/tmp", "/home", "/config", "/cache", "/share", "/run"})
    std::filesystem::create_directories(root + sub);
  setenv("PELKO_PROGRAMDATA", (root + "/data").c_str(), 1);
  setenv("PELKO_APP_DIR", (root + "/install/bin").c_str(), 1);
  setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (root + "/share").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  setenv("PELKO_PIPE_DIR", (root + "/run").c_str(), 1);
  setenv("PELKO_SYSFS_ROOT", (root + "/sys").c_str(), 1);
  setenv("PELKO_VCI_HOST", "127.0.0.1", 1);
  setenv("PELKO_CLOUD_URL", "http://127.0.0.1:9", 1);
  setenv("PELKO_GEOIP_URLS", "http://127.0.0.1:9/", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  chmod((root + "/run").c_str(), 0700);
  atexit(removeScratch);

  static int argc = 1;
  static char arg0[] = "pelko-fuzz";
  static char *argv[] = {arg0, nullptr};
  application() = new QCoreApplication(argc, argv);
  qInstallMessageHandler(dropMessage);
  QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
  // The program's singletons are made now, before the end handler of ready(), so that they
  // outlive the application object at exit as they do in main().
  Log::instance();
  ComChannel::instance();
  {
    // The network stack's own globals (its bearer thread among them) are made now as well.
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:9/"))));
    reply->abort();
    delete reply;
  }
  // And OpenSSL's, whose exit handler would otherwise end it under a connection in flight, with
  // the TLS globals of Qt's network stack: made later, by a reply's first https request, they
  // would end before the end handler of ready() while a manager's thread still sets up a socket.
  QSslSocket::supportsSsl();
  {
    QSslSocket socket;
    (void)QSslConfiguration::defaultConfiguration();
  }
}

// Runs the posted events (deferred deletes, queued calls) of the input just handled.
inline void settle() {
  QCoreApplication::sendPostedEvents(nullptr, 0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Objects of the target, deleted at exit (newest first) before the application object.
inline std::vector<std::function<void()>> &cleanups() {
  static std::vector<std::function<void()>> list;
  return list;
}
template <class T>
T *keep(T *object) {
  cleanups().push_back([object] { delete object; });
  return object;
}

// Call at the end of LLVMFuzzerInitialize: at exit the target's objects end, then the
// application object, while the program's singletons and Qt's globals still stand.
inline void ready() {
  cleanups();
  atexit([] {
    while (!cleanups().empty()) {
      std::function<void()> f = std::move(cleanups().back());
      cleanups().pop_back();
      f();
    }
    settle();
    delete application();
    application() = nullptr;
  });
}

// Call once per input: every few thousand inputs the run's file log is emptied again.
inline void tick() {
  static unsigned n = 0;
  if (++n % 4096 != 0) return;
  const QByteArray path = QFile::encodeName(Log::instance().filePath());
  if (!path.isEmpty() && truncate(path.constData(), 0) != 0) {
  }
}

}  // namespace appfuzz
