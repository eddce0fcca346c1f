#include "platform/elevation.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <atomic>
#include <vector>

namespace {

std::atomic<Elevation *> g_current{nullptr};

// What a program needs to reach the user's desktop, and the program's own settings.
const char *const kForwarded[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                  "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM", "QT_SCALE_FACTOR", "LANG",
                                  "LC_ALL"};

// A running process's command line, its words separated by NUL; empty when it is gone.
QByteArray commandLineOf(pid_t pid) {
  QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.readAll();
}

}  // namespace

Elevation &Elevation::current() {
  static SystemElevation system;
  Elevation *e = g_current.load();
  return e ? *e : system;
}

void Elevation::setCurrent(Elevation *elevation) { g_current.store(elevation); }

bool SystemElevation::isAdmin() const { return ::geteuid() == 0; }

QStringList SystemElevation::forwardedEnvironment() {
  QStringList out;
  for (const char *name : kForwarded)
    if (qEnvironmentVariableIsSet(name)) out << QStringLiteral("%1=%2").arg(QLatin1String(name), qEnvironmentVariable(name));
  for (const QString &entry : QProcessEnvironment::systemEnvironment().toStringList())
    if (entry.startsWith(QLatin1String("PELKO_"))) out << entry;
  return out;
}

bool SystemElevation::restartElevated(const QString &program, const QStringList &arguments) {
  const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
  const QString env = QStandardPaths::findExecutable(QStringLiteral("env"));
  if (pkexec.isEmpty() || env.isEmpty()) {
    qWarning() << "No pkexec on this system: the program cannot restart with administrator rights";
    return false;
  }
  // pkexec runs env as root, which sets the forwarded variables and runs the program.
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
