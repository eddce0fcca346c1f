#include "appplatform/elevation.h"
#include "appplatform/swappable.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
#include <string>
#include <vector>

namespace {

const char kTestPrefix[] = "PELKO_";

// ":0", "host:10.0", "unix:1": an X display, and nothing that could hide another option.
bool isDisplayName(const QString &v) {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9._-]{0,253}:[0-9]{1,5}(\\.[0-9]{1,3})?$"));
  return re.match(v).hasMatch();
}

// "wayland-0": a socket name in the user's runtime folder.
bool isWaylandName(const QString &v) {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9._-]{1,100}$"));
  return re.match(v).hasMatch() && v != QLatin1String(".") && v != QLatin1String("..");
}

// "C", "POSIX", "de_DE.UTF-8", "sr_RS@latin", "zh_CN.GB18030": a locale name, never a path.
bool isLocaleName(const QString &v) {
  static const QRegularExpression re(
      QStringLiteral("^(C|POSIX|C\\.[A-Za-z0-9-]{1,20}|[a-z]{2,3}(_[A-Z]{2})?(\\.[A-Za-z0-9-]{1,20})?(@[A-Za-z0-9]{1,20})?)$"));
  return re.match(v).hasMatch();
}

// An absolute path to a regular file of user's, looked at without following a link.
bool isUsersFile(const QString &path, uid_t user) {
  if (!path.startsWith(QLatin1Char('/'))) return false;
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user;
  ::close(fd);
  return ok;
}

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
  const QString display = env.value(QStringLiteral("DISPLAY"));
  if (isDisplayName(display)) add("DISPLAY", display);
  const QString xauthority = env.value(QStringLiteral("XAUTHORITY"));
  if (isUsersFile(xauthority, user)) add("XAUTHORITY", xauthority);
  const QString wayland = env.value(QStringLiteral("WAYLAND_DISPLAY"));
  if (isWaylandName(wayland)) add("WAYLAND_DISPLAY", wayland);
  for (const char *name : {"LANG", "LC_ALL"}) {
    const QString locale = env.value(QLatin1String(name));
    if (isLocaleName(locale)) add(name, locale);
  }
  bool ok = false;
  const double scale = env.value(QStringLiteral("QT_SCALE_FACTOR")).toDouble(&ok);
  if (ok && scale >= 0.1 && scale <= 10.0) add("QT_SCALE_FACTOR", QString::number(scale));
  return out;
}

QStringList SystemElevation::forwardedEnvironment() {
  return forwardedEnvironment(QProcessEnvironment::systemEnvironment(), ::getuid());
}

bool SystemElevation::isElevatedCopy() { return ::geteuid() == 0 && !qEnvironmentVariableIsEmpty("PKEXEC_UID"); }

void SystemElevation::dropUserSettings() {
  if (!isElevatedCopy()) return;
  std::vector<std::string> names;
  for (char **e = environ; e && *e; ++e) {
    const char *eq = std::strchr(*e, '=');
    if (std::strncmp(*e, kTestPrefix, sizeof kTestPrefix - 1) == 0 && eq) names.emplace_back(*e, static_cast<size_t>(eq - *e));
  }
  for (const std::string &name : names) ::unsetenv(name.c_str());
}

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
