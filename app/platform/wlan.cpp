/*
 * Lists the wireless network interfaces found under sysfs and asks nmcli to rescan one, behind a
 * process-wide Wlan layer. Wlan::current creates a LinuxWlan on first use under a mutex, and
 * setCurrent replaces it, so another layer can be put in place before or between calls. LinuxWlan
 * takes its interface list from interfacesUnder on the sysfs root. Its scan finds nmcli through
 * nmcliPath and runs it through runQuiet with all output discarded, and any failed or nonzero run
 * is reported as kNotSupported.
 */
#include "platform/wlan.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <mutex>
#include <vector>

extern char **environ;

namespace {

constexpr int kNotSupported = 50;  // the system's "not supported" error number

// A nonempty $PELKO_SYSFS_ROOT takes the place of /sys, so interfaces can be listed from a
// prepared tree.
QString sysfsRoot() {
  QString root = qEnvironmentVariable("PELKO_SYSFS_ROOT");
  return root.isEmpty() ? QStringLiteral("/sys") : root;
}

// Runs program with args, output discarded; its exit status, or -1.
int runQuiet(const QString &program, const QStringList &args) {
  // The QByteArrays own the bytes that argv points into, so they must stay alive and unchanged
  // until the spawn returns.
  std::vector<QByteArray> bytes{QFile::encodeName(program)};
  for (const QString &a : args) bytes.push_back(a.toUtf8());
  std::vector<char *> argv;
  for (QByteArray &b : bytes) argv.push_back(b.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdin, stdout and stderr all go to /dev/null.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so program must be a full path, as nmcliPath returns.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // waitpid is called again when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1, the same as a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LinuxWlan : public Wlan {
 public:
  int open() override { return 0; }
  int enumInterfaces(QList<WlanInterface> *out) override {
    *out = interfacesUnder(sysfsRoot());
    return 0;
  }
  int scan(const WlanInterface &iface) override {
    const QString nmcli = nmcliPath();
    // Without an executable nmcli the scan is not supported; otherwise only exit status 0 counts
    // as success.
    if (nmcli.isEmpty()) return kNotSupported;
    return runQuiet(nmcli, {QStringLiteral("device"), QStringLiteral("wifi"), QStringLiteral("rescan"),
                            QStringLiteral("ifname"), iface.id}) == 0
               ? 0
               : kNotSupported;
  }
};

std::mutex g_lock;
std::shared_ptr<Wlan> g_layer;

}  // namespace

QList<WlanInterface> Wlan::interfacesUnder(const QString &root) {
  QList<WlanInterface> out;
  QDir net(root + QStringLiteral("/class/net"));
  // Each entry with a wireless or phy80211 child counts as a WLAN interface, and its name fills
  // both fields of WlanInterface.
  for (const QString &name : net.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
    const QString dir = net.filePath(name);
    if (!QFileInfo::exists(dir + QStringLiteral("/wireless")) && !QFileInfo::exists(dir + QStringLiteral("/phy80211")))
      continue;
    out << WlanInterface{name, name};
  }
  return out;
}

QString Wlan::nmcliPath() {
  // The same rule as the netsh stand-in: $PELKO_NMCLI, else the system's own folders; the
  // search path of an elevated program is never trusted.
  QStringList candidates;
  const QString env = qEnvironmentVariable("PELKO_NMCLI");
  if (!env.isEmpty()) candidates << env;
  candidates << QStringLiteral("/usr/bin/nmcli") << QStringLiteral("/bin/nmcli");
  // The first candidate that is an executable regular file wins; an empty result means none was
  // found.
  for (const QString &path : candidates) {
    QFileInfo f(path);
    if (f.isFile() && f.isExecutable()) return f.absoluteFilePath();
  }
  return {};
}

std::shared_ptr<Wlan> Wlan::current() {
  std::lock_guard<std::mutex> g(g_lock);
  // The default layer is made only on first use, so a layer set earlier by setCurrent is kept.
  if (!g_layer) g_layer = std::make_shared<LinuxWlan>();
  return g_layer;
}

void Wlan::setCurrent(std::shared_ptr<Wlan> layer) {
  std::lock_guard<std::mutex> g(g_lock);
  g_layer = std::move(layer);
}
