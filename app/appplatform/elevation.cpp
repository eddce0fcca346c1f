#include "appplatform/elevation.h"
#include "appplatform/privatecopy.h"
#include "appplatform/swappable.h"
#include "platform/folderfd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <QRegularExpression>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kTestPrefix[] = "PELKO_";

// A control character anywhere (a newline included): no value the copy is given has one.
bool hasControl(const QString &v) {
  for (const QChar c : v)
    if (c.category() == QChar::Other_Control) return true;
  return false;
}

// The whole value has the shape of the pattern, and no control character.
bool shaped(const QString &v, const QString &pattern) {
  const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
  return !hasControl(v) && re.match(v).hasMatch();
}

// ":0", "host:10.0", "unix:1": an X display, and nothing that could hide another option.
bool isDisplayName(const QString &v) {
  return shaped(v, QStringLiteral("[A-Za-z0-9._-]{0,253}:[0-9]{1,5}(\\.[0-9]{1,3})?"));
}

// "wayland-0": a socket name in the user's runtime folder.
bool isWaylandName(const QString &v) {
  return shaped(v, QStringLiteral("[A-Za-z0-9._-]{1,100}")) && v != QLatin1String(".") && v != QLatin1String("..");
}

// "C", "POSIX", "de_DE.UTF-8", "sr_RS@latin", "zh_CN.GB18030": a locale name, never a path.
bool isLocaleName(const QString &v) {
  return shaped(v, QStringLiteral(
      "C|POSIX|C\\.[A-Za-z0-9-]{1,20}|[a-z]{2,3}(_[A-Z]{2})?(\\.[A-Za-z0-9-]{1,20})?(@[A-Za-z0-9]{1,20})?"));
}

// The value to give for a forwarded variable other than the cookie file, or a null text when
// its value has not the expected shape.
QString checkedValue(const QString &name, const QString &value) {
  if (name == QLatin1String("DISPLAY")) return isDisplayName(value) ? value : QString();
  if (name == QLatin1String("WAYLAND_DISPLAY")) return isWaylandName(value) ? value : QString();
  if (name == QLatin1String("LANG") || name == QLatin1String("LC_ALL")) return isLocaleName(value) ? value : QString();
  if (name == QLatin1String("QT_SCALE_FACTOR")) {
    bool ok = false;
    const double scale = value.toDouble(&ok);
    return !hasControl(value) && ok && scale >= 0.1 && scale <= 10.0 ? QString::number(scale) : QString();
  }
  return QString();
}

const char *const kPlainVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "LANG", "LC_ALL", "QT_SCALE_FACTOR"};

// Opens path for reading when it is an absolute path to a regular file that user owns: each
// folder on the way opened by descriptor from the one before, a link followed only where the
// folder holding it can be changed by nobody but root and this process's user, the file itself
// never through a link and never waiting (a FIFO), and nothing of /proc or /sys. -1 otherwise.
int openUsersFile(const QString &path, uid_t user, struct stat *st) {
  if (!path.startsWith(QLatin1Char('/')) || hasControl(path)) return -1;
  const QByteArray name = QFile::encodeName(path);
  const int slash = name.lastIndexOf('/');
  const QByteArray folder = slash == 0 ? QByteArray("/") : name.left(slash);
  const QByteArray base = name.mid(slash + 1);
  if (base.isEmpty() || base == "." || base == "..") return -1;
  const FolderFdOptions options{FOLDERFD_FOLLOW_TRUSTED, false, 0, 0, false};
  const int dir = FolderFd_Open(folder.constData(), &options, nullptr);
  if (dir < 0) return -1;
  const int fd = ::openat(dir, base.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  ::close(dir);
  if (fd < 0) return -1;
  struct statfs fs {};
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != user || ::fstatfs(fd, &fs) != 0 ||
      fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// openUsersFile, looked at only.
bool isUsersFile(const QString &path, uid_t user) {
  struct stat st {};
  const int fd = openUsersFile(path, user, &st);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The whole file of openUsersFile, read once, when it holds at most maxBytes.
bool readUsersFile(const QString &path, uid_t user, qint64 maxBytes, QByteArray *out) {
  struct stat st {};
  const int fd = openUsersFile(path, user, &st);
  if (fd < 0) return false;
  QByteArray data;
  bool ok = st.st_size <= maxBytes;
  char buf[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.append(buf, static_cast<int>(n));
    ok = data.size() <= maxBytes;
  }
  ::close(fd);
  if (ok) *out = data;
  return ok;
}

QString g_usersXauthority;

// A running process's command line, its words separated by NUL; empty when it is gone.
QByteArray commandLineOf(pid_t pid) {
  QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.readAll();
}

Swappable<Elevation, SystemElevation> g_current;

}  // namespace

Elevation &Elevation::current() { return g_current.current(); }

void Elevation::setCurrent(Elevation *elevation) { g_current.setCurrent(elevation); }

bool SystemElevation::isAdmin() const { return ::geteuid() == 0; }

QStringList SystemElevation::forwardedEnvironment(const QProcessEnvironment &env, uid_t user) {
  QStringList out;
  auto add = [&](const char *name, const QString &value) { out << QLatin1String(name) + QLatin1Char('=') + value; };
  const QString xauthority = env.value(QStringLiteral("XAUTHORITY"));
  if (isUsersFile(xauthority, user)) add("XAUTHORITY", xauthority);
  for (const char *name : kPlainVariables) {
    const QString value = checkedValue(QLatin1String(name), env.value(QLatin1String(name)));
    if (!value.isNull()) add(name, value);
  }
  return out;
}

QStringList SystemElevation::forwardedEnvironment() {
  return forwardedEnvironment(QProcessEnvironment::systemEnvironment(), ::getuid());
}

bool SystemElevation::isElevatedCopy() { return ::geteuid() == 0 && !qEnvironmentVariableIsEmpty("PKEXEC_UID"); }

uid_t SystemElevation::askingUser() {
  if (::geteuid() != 0) return 0;
  bool ok = false;
  const uint uid = qEnvironmentVariable("PKEXEC_UID").toUInt(&ok);
  return ok ? uid : 0;
}

void SystemElevation::dropUserSettings() {
  if (!isElevatedCopy()) return;
  std::vector<std::string> names;
  for (char **e = environ; e && *e; ++e) {
    const char *eq = std::strchr(*e, '=');
    if (std::strncmp(*e, kTestPrefix, sizeof kTestPrefix - 1) == 0 && eq) names.emplace_back(*e, static_cast<size_t>(eq - *e));
  }
  for (const std::string &name : names) ::unsetenv(name.c_str());
}

void SystemElevation::checkForwardedEnvironment() {
  if (!isElevatedCopy()) return;
  g_usersXauthority.clear();
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char *name : kPlainVariables) {
    if (!env.contains(QLatin1String(name))) continue;
    const QString value = checkedValue(QLatin1String(name), env.value(QLatin1String(name)));
    if (value.isNull()) {
      qWarning() << "The elevated copy drops" << name << "of the wrong shape:" << env.value(QLatin1String(name));
      ::unsetenv(name);
    } else {
      ::setenv(name, value.toLocal8Bit().constData(), 1);
    }
  }

  // The X library opens the cookie file by the path in XAUTHORITY, and without one, root's own
  // in root's home: the display the user named gets the user's cookies or none.
  const QString given = env.value(QStringLiteral("XAUTHORITY"));
  QByteArray cookies;
  const bool taken = !given.isEmpty() && readUsersFile(given, askingUser(), kMaxXauthorityBytes, &cookies);
  if (!given.isEmpty() && !taken)
    qWarning() << "The elevated copy drops XAUTHORITY, not a regular file of the asking user's:" << given;
  QByteArray value = "/dev/null";
  if (taken) {
    // Inherited, so that a program this copy starts on the display reads the same cookies.
    if (std::unique_ptr<PrivateCopy> copy = PrivateCopy::make("xauthority", cookies, true)) {
      value = QFile::encodeName(copy->path());
      copy->keep();
      g_usersXauthority = given;
    }
  }
  ::setenv("XAUTHORITY", value.constData(), 1);
}

QString SystemElevation::usersXauthority() { return g_usersXauthority; }

bool SystemElevation::restartElevated(const QString &program, const QStringList &arguments) {
  const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
  const QString env = QStandardPaths::findExecutable(QStringLiteral("env"));
  if (pkexec.isEmpty() || env.isEmpty()) {
    qWarning() << "No pkexec on this system: the program cannot restart with administrator rights";
    return false;
  }
  // pkexec runs env as root, which sets the forwarded variables and runs the program; pkexec
  // itself starts it with a clean environment.
  QStringList args{env};
  args << forwardedEnvironment() << program << arguments;
  std::vector<QByteArray> bytes;
  bytes.push_back(QFile::encodeName(pkexec));
  for (const QString &a : args) bytes.push_back(a.toLocal8Bit());
  std::vector<char *> argv;
  for (QByteArray &b : bytes) argv.push_back(b.data());
  argv.push_back(nullptr);

  // A pipe that closes on exec tells the parent when pkexec has replaced the forked copy.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) {
    qWarning() << "Cannot start pkexec";
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(gate[0]);
    ::close(gate[1]);
    qWarning() << "Cannot start pkexec";
    return false;
  }
  if (pid == 0) {
    // A session of its own: the elevated copy outlives this process.
    ::setsid();
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(gate[1]);
  char byte;
  while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(gate[0]);

  // pkexec asks for the password, then replaces itself by env and env by the program: once the
  // process's command line no longer names pkexec, the elevated copy has started. pkexec
  // ending first means a refusal or a failure.
  const QByteArray pkexecName = QFile::encodeName(pkexec);
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < kPromptTimeoutMs) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      qWarning() << "The restart with administrator rights was refused or failed, status"
                 << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      return false;
    }
    const QByteArray command = commandLineOf(pid);
    if (!command.isEmpty() && !command.split('\0').contains(pkexecName)) return true;
    QThread::msleep(50);
  }
  qWarning() << "No answer to the administrator prompt; the program goes on without administrator rights";
  ::kill(pid, SIGTERM);
  return false;
}
