#include "shell/startup.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QLocalSocket>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QScreen>
#include <QTimer>
#include <QtQml>

#include "cloud/getresourfile.h"
#include "cloud/updatefirmware.h"
#include "cloud/uploadlog.h"
#include "core/apppaths.h"
#include "appplatform/elevation.h"
#include "core/globals.h"
#include "core/log.h"
#include "shell/mainwindow.h"
#include "shell/settings.h"
#include "shell/systemtray.h"

namespace Startup {

namespace {

const int kConnectWaitMs = 500;
const int kWriteWaitMs = 30000;
const int kReadWaitMs = 1000;
const int kShowDelayMs = 100;


// The user who asked pkexec for this root copy, or 0 for any other process.
uid_t pkexecUser() {
  if (::geteuid() != 0) return 0;
  bool ok = false;
  const uint uid = qEnvironmentVariable("PKEXEC_UID").toUInt(&ok);
  return ok ? uid : 0;
}

// A folder that user owns and no one else may enter.
bool privateTo(const struct stat &st, uid_t user) {
  return S_ISDIR(st.st_mode) && st.st_uid == user && (st.st_mode & 077) == 0;
}

// privateTo, looked at without following a link.
bool isPrivateFolder(const QString &path, uid_t user) {
  if (!path.startsWith(QLatin1Char('/'))) return false;
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && privateTo(st, user);
}

// Makes path as user's private folder, or finds it so. One that someone else made first, or a
// link, is refused.
bool makePrivateFolder(const QString &path, uid_t user) {
  const QByteArray name = QFile::encodeName(path);
  const bool made = ::mkdir(name.constData(), 0700) == 0;
  if (!made && errno != EEXIST) return false;
  const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && made && st.st_uid != user) ok = ::fchown(fd, user, static_cast<gid_t>(-1)) == 0;
  if (ok && made) ok = ::fchmod(fd, 0700) == 0;
  ok = ok && ::fstat(fd, &st) == 0 && privateTo(st, user);
  ::close(fd);
  return ok;
}

// The server at the other end of socket runs as user, or as root.
bool peerIs(const QLocalSocket &socket, uid_t user) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == user || cred.uid == 0;
}

// A copy restarted with administrator rights owns the socket of the name, and the user's next
// start could not connect to it (connecting needs write access to the socket): the socket is
// given to the user who asked for the restart, whom pkexec names. Only the root-owned socket
// just made is changed, never through a link.
void giveSocketToStarter(const QString &path) {
  const uid_t uid = pkexecUser();
  if (uid == 0) return;
  const QByteArray name = QFile::encodeName(path);
  struct stat st {};
  if (::lstat(name.constData(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0) return;
  if (::lchown(name.constData(), uid, static_cast<gid_t>(-1)) != 0)
    qWarning() << "Cannot give the single instance server to user" << uid << ":" << std::strerror(errno);
}

void bringToFront(QWindow *window) {
  window->show();
  window->raise();
  window->requestActivate();
}

}  // namespace

void loadFont() {
  const QString path = AppPaths::appDir() + QStringLiteral("/fonts/SourceHanSansCN-Normal.ttf");
  const int id = QFontDatabase::addApplicationFont(path);
  if (id < 0) {
    qWarning() << "Failed to load font from:" << path;
    // The screens name this family; without the file, the system's copy of the same design in
    // its simplified-Chinese cut stands in, rather than whatever face the locale would pick.
    for (const char *family : {"Source Han Sans SC", "Noto Sans CJK SC"}) {
      if (QFontDatabase().families().contains(QLatin1String(family))) {
        QFont::insertSubstitution(QStringLiteral("Source Han Sans CN"), QLatin1String(family));
        break;
      }
    }
    return;
  }
  const QStringList families = QFontDatabase::applicationFontFamilies(id);
  if (families.isEmpty()) return;
  qDebug() << "Loaded font family:" << families.first();
  QGuiApplication::setFont(QFont(families.first(), 12));
}

namespace {

// The screens' backends, from the start until the process ends (a program-wide object, so that
// what they hold stays in reach to the end).
struct Backends {
  mainwindow *main = nullptr;
  Updatefirmware *update = nullptr;
  Settings *settings = nullptr;
  uploadlog *report = nullptr;
};
Backends g_backends;

}  // namespace

SingleInstance::SingleInstance() {
  connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
}

SingleInstance::~SingleInstance() = default;

uid_t SingleInstance::sessionUser() {
  const uid_t starter = pkexecUser();
  return starter ? starter : ::geteuid();
}

QString SingleInstance::folder() {
  const uid_t user = sessionUser();
  QStringList runtime;
  // The copy pkexec started has none of the user's environment to go by.
  if (!pkexecUser()) runtime << qEnvironmentVariable("XDG_RUNTIME_DIR");
  runtime << QStringLiteral("/run/user/%1").arg(user);
  for (const QString &dir : runtime)
    if (isPrivateFolder(dir, user)) return QDir::cleanPath(dir);
  const QString own = QDir::cleanPath(QDir::tempPath() + QStringLiteral("/pelko-%1").arg(user));
  return makePrivateFolder(own, user) ? own : QString();
}

Verdict SingleInstance::acquire() {
  const QString dir = folder();
  if (dir.isEmpty()) {
    // Another user holds the place of the name: no hand-over, and this start goes on alone.
    qWarning() << "No private folder for the single instance server; going on without it";
    Log::instance().writeLog(QStringLiteral("No private folder for the single instance server; going on without it"));
    return {};
  }
  m_path = dir + QLatin1Char('/') + QLatin1String(kServerName);
  struct stat st {};
  const QByteArray name = QFile::encodeName(m_path);
  if (::lstat(name.constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == sessionUser()) {
    QLocalSocket socket;
    socket.connectToServer(m_path, QIODevice::ReadWrite);
    if (socket.waitForConnected(kConnectWaitMs) && peerIs(socket, sessionUser())) {
      socket.write(kActivate);
      socket.waitForBytesWritten(kWriteWaitMs);
      socket.disconnectFromServer();
      return {false, 0};
    }
  }
  // Nobody answers on the name: a file left by an instance that ended without closing it is
  // in the way of listening; it is removed first.
  if (listen()) return {};
  qWarning() << "Cannot create single instance server:" << m_server.errorString();
  m_memory = std::make_unique<QSharedMemory>(QLatin1String(kSharedMemoryKey));
  if (m_memory->attach(QSharedMemory::ReadWrite)) return {false, 0};
  if (!m_memory->create(1, QSharedMemory::ReadWrite)) return {false, -1};
  return {};
}

void SingleInstance::release() { m_server.close(); }

void SingleInstance::reacquire() {
  if (m_server.isListening() || m_memory || m_path.isEmpty()) return;
  if (!listen()) qWarning() << "Cannot create single instance server:" << m_server.errorString();
}

bool SingleInstance::listen() {
  QLocalServer::removeServer(m_path);
  if (!m_server.listen(m_path)) return false;
  giveSocketToStarter(m_server.fullServerName());
  return true;
}

void SingleInstance::onNewConnection() {
  QLocalSocket *socket = m_server.nextPendingConnection();
  if (!socket) return;
  if (socket->bytesAvailable() == 0) socket->waitForReadyRead(kReadWaitMs);
  const QByteArray request = socket->readAll();
  if (request == kActivate) {
    qDebug() << "Activation requested by a second start";
    if (m_window) bringToFront(m_window);
    emit activated();
  }
  socket->deleteLater();
}

bool restartedElevated(const QStringList &arguments) { return arguments.value(1) == QLatin1String(kRunas); }

Verdict elevate(Elevation &elevation, const QStringList &arguments, SingleInstance &instance) {
  if (elevation.isAdmin() || restartedElevated(arguments)) {
    if (!elevation.isAdmin()) qWarning() << "Running without administrator rights";
    return {};
  }
  // The restarted copy must find the name free, or it would hand itself to this one and end.
  instance.release();
  if (elevation.restartElevated(QCoreApplication::applicationFilePath(), {QLatin1String(kRunas)})) return {false, 0};
  instance.reacquire();
  qWarning() << "Running without administrator rights";
  Log::instance().writeLog(QStringLiteral("Running without administrator rights"));
  return {};
}

QPoint bottomRight(const QRect &available, const QSize &size) {
  return {available.right() - size.width(), available.bottom() - size.height()};
}

void placeBottomRight(QWindow *window) {
  QScreen *screen = QGuiApplication::primaryScreen();
  if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
  if (!screen) return;
  window->setScreen(screen);
  const QRect area = screen->availableGeometry();
  const QPoint at = bottomRight(area, window->size());
  window->setPosition(at);
  bringToFront(window);
  qDebug() << "窗口已强制显示在右下角:" << screen->name();
  qDebug() << "窗口位置:" << at.x() << at.y();
  qDebug() << "屏幕可用区域:" << area;
}

int run(Elevation &elevation) {
  SingleInstance instance;
  Verdict v = instance.acquire();
  if (!v.goOn) return v.exitCode;
  v = elevate(elevation, QCoreApplication::arguments(), instance);
  if (!v.goOn) return v.exitCode;

  QCoreApplication::setOrganizationName(QLatin1String(kOrganisation));
  QCoreApplication::setOrganizationDomain(QLatin1String(kOrganisationDomain));
  QCoreApplication::setApplicationName(QLatin1String(kApplication));
  QGuiApplication::setQuitOnLastWindowClosed(false);
  loadFont();
  // Packages of earlier runs whose update failed or was cut short, before any new download.
  GetResourFile::removeStaleUpdateFolders();

  // The backends live until the process ends: held here, never deleted.
  g_backends.main = new mainwindow();
  Log &log = Log::instance();
  g_backends.update = new Updatefirmware();
  g_backends.settings = new Settings();
  g_backends.report = new uploadlog();
  globals();

  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/img/new_logo.ico")));
  qmlRegisterType<SystemTray>("SystemTray", 1, 0, "SystemTray");

  int result = 0;
  {
    QQmlApplicationEngine engine;
    QQmlContext *context = engine.rootContext();
    context->setContextProperty(QStringLiteral("Log"), &log);
    context->setContextProperty(QStringLiteral("mainwindow"), g_backends.main);
    context->setContextProperty(QStringLiteral("updatefirmware"), g_backends.update);
    context->setContextProperty(QStringLiteral("settings"), g_backends.settings);
    context->setContextProperty(QStringLiteral("Uploadlog"), g_backends.report);

    const QUrl url{QString::fromLatin1(kMainUrl)};
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreated, QCoreApplication::instance(),
        [url](QObject *object, const QUrl &objectUrl) {
          if (!object && objectUrl == url) QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);
    engine.load(url);

    QWindow *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QWindow *>(engine.rootObjects().first());
    instance.setWindow(window);
    if (window) {
      placeBottomRight(window);
      QTimer::singleShot(kShowDelayMs, window, [window] {
        bringToFront(window);
        if (window->windowState() & Qt::WindowMinimized) window->showNormal();
      });
    } else {
      qWarning() << "无法获取主窗口对象";
    }
    result = QCoreApplication::exec();
  }
  return result;
}

}  // namespace Startup
