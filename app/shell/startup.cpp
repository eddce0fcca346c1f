#include "shell/startup.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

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


// A folder that user owns and no one else may enter.
bool privateTo(const struct stat &st, uid_t user) {
  return S_ISDIR(st.st_mode) && st.st_uid == user && (st.st_mode & 077) == 0;
}

// Opens path when it is user's private folder, not through a link: the descriptor, else -1.
int openPrivateFolder(const QString &path, uid_t user) {
  if (!path.startsWith(QLatin1Char('/'))) return -1;
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && privateTo(st, user)) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Makes path as user's private folder, or finds it so, and opens it. One that someone else
// made first, or a link, is refused (-1).
int makePrivateFolder(const QString &path, uid_t user) {
  const QByteArray name = QFile::encodeName(path);
  const bool made = ::mkdir(name.constData(), 0700) == 0;
  if (!made && errno != EEXIST) return -1;
  const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && made && st.st_uid != user) ok = ::fchown(fd, user, static_cast<gid_t>(-1)) == 0;
  if (ok && made) ok = ::fchmod(fd, 0700) == 0;
  ok = ok && ::fstat(fd, &st) == 0 && privateTo(st, user);
  if (ok) return fd;
  ::close(fd);
  return -1;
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
// just made in the folder dirFd is changed, never through a link.
void giveSocketToStarter(int dirFd) {
  const uid_t uid = SystemElevation::askingUser();
  if (uid == 0) return;
  struct stat st {};
  if (::fstatat(dirFd, kServerName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0) return;
  if (::fchownat(dirFd, kServerName, uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
    qWarning() << "Cannot give the single instance server to user" << uid << ":" << std::strerror(errno);
}

std::function<void(const QString &)> g_folderHook;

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

SingleInstance::~SingleInstance() {
  // The server removes its socket by the path through the folder's descriptor: it goes first.
  m_server.close();
  if (m_dirFd >= 0) ::close(m_dirFd);
}

uid_t SingleInstance::sessionUser() {
  const uid_t starter = SystemElevation::askingUser();
  return starter ? starter : ::geteuid();
}

int SingleInstance::openFolder(QString *path) {
  const uid_t user = sessionUser();
  QStringList runtime;
  // The copy pkexec started has none of the user's environment to go by.
  if (!SystemElevation::askingUser()) runtime << qEnvironmentVariable("XDG_RUNTIME_DIR");
  runtime << QStringLiteral("/run/user/%1").arg(user);
  for (const QString &dir : runtime) {
    const int fd = openPrivateFolder(dir, user);
    if (fd < 0) continue;
    *path = QDir::cleanPath(dir);
    return fd;
  }
  const QString own = QDir::cleanPath(QDir::tempPath() + QStringLiteral("/pelko-%1").arg(user));
  const int fd = makePrivateFolder(own, user);
  if (fd >= 0) *path = own;
  return fd;
}

QString SingleInstance::folder() {
  QString path;
  const int fd = openFolder(&path);
  if (fd < 0) return QString();
  ::close(fd);
  return path;
}

void SingleInstance::setFolderHook(std::function<void(const QString &folder)> hook) { g_folderHook = std::move(hook); }

QString SingleInstance::throughFolder() const {
  return QStringLiteral("/proc/self/fd/%1/%2").arg(m_dirFd).arg(QLatin1String(kServerName));
}

Verdict SingleInstance::acquire() {
  QString dir;
  const int fd = openFolder(&dir);
  if (fd < 0) {
    // Another user holds the place of the name: no hand-over, and this start goes on alone.
    qWarning() << "No private folder for the single instance server; going on without it";
    Log::instance().writeLog(QStringLiteral("No private folder for the single instance server; going on without it"));
    return {};
  }
  if (m_dirFd >= 0) ::close(m_dirFd);
  m_dirFd = fd;
  m_path = dir + QLatin1Char('/') + QLatin1String(kServerName);
  if (g_folderHook) g_folderHook(dir);
  // From here on the folder is the one checked, reached through its descriptor: the user owns
  // the entry in the temporary folder and could put a link to another folder in its place.
  struct stat st {};
  if (::fstatat(m_dirFd, kServerName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == sessionUser()) {
    QLocalSocket socket;
    socket.connectToServer(throughFolder(), QIODevice::ReadWrite);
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
  if (m_server.isListening() || m_memory || m_dirFd < 0) return;
  if (!listen()) qWarning() << "Cannot create single instance server:" << m_server.errorString();
}

bool SingleInstance::listen() {
  // Bound, and removed again when the server closes, by a path through the folder's descriptor.
  ::unlinkat(m_dirFd, kServerName, 0);
  if (!m_server.listen(throughFolder())) return false;
  giveSocketToStarter(m_dirFd);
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
