/*
 * Runs work for a looked-up user in forked children that take that user's ids before touching
 * anything. lookup fills an Ids from the user database. readFile forks a child that opens the file
 * as the user and streams it through a pipe, while the parent enforces the deadline and size and
 * maps the child's exit code to a Read value. start forks twice so the program is detached, and a
 * close-on-exec pipe tells the parent whether the exec succeeded. openFolder combines these with
 * environment(); the folder opener is the only state shared between threads.
 */
#include "appplatform/asuser.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <algorithm>
#include <chrono>

#include "appplatform/elevation.h"

namespace AsUser {

namespace {

// How a reading child ends.
enum ChildExit { kOk = 0, kNoUser = 1, kRefused = 2, kNotRegular = 3, kTooLarge = 4, kReadError = 5 };

// Guards g_opener, which setFolderOpener writes and openFolder copies out.
QMutex g_openerLock;
QString g_opener;

// Between fork and exec: system calls only.
bool becomeUser(const Ids &user) {
  // The order is required: groups and gid can only be changed while still root, before setresuid
  // gives up root. The final geteuid check confirms the switch, and any failing call stops the
  // chain.
  return ::setgroups(user.groups.size(), user.groups.data()) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
         ::setresuid(user.uid, user.uid, user.uid) == 0 && ::geteuid() == user.uid;
}

// Retries on EINTR and continues after short writes; false on an error or a zero-byte write.
bool writeAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The reading child: the file's bytes into out, then its exit code.
int readAsChild(const Ids &user, const char *path, qint64 maxBytes, int out) {
  // The return value becomes the child's exit status, one of ChildExit, which readFile maps to a
  // Read value.
  if (!becomeUser(user)) return kNoUser;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer; any open
  // failure counts as refused.
  if (fd < 0) return kRefused;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kReadError;
  if (!S_ISREG(st.st_mode)) return kNotRegular;
  // The stat size is checked here and the running total again below, because the file can grow
  // while it is read.
  if (st.st_size > maxBytes) return kTooLarge;
  char buf[65536];
  qint64 total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kReadError;
    if (n == 0) return kOk;
    total += n;
    if (total > maxBytes) return kTooLarge;
    if (!writeAll(out, buf, static_cast<size_t>(n))) return kReadError;
  }
}

// Retries waitpid when a signal interrupts it, so the child is always reaped.
void reap(pid_t pid, int *status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// The pointers point into the buffers of strings, which must outlive them unchanged; the trailing
// null ends the list as exec expects.
std::vector<char *> pointers(std::vector<QByteArray> &strings) {
  std::vector<char *> p;
  for (QByteArray &s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Every descriptor from 3 on closes at exec.
void closeOnExec() {
  // The fallback marks each descriptor below the soft limit, capped at 65536, or below 1024 when
  // the limit cannot be read.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit limit {};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min<rlim_t>(limit.rlim_cur, 65536) : 1024;
  for (int fd = 3; fd < static_cast<int>(last); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// A folder of user's own that no one else may enter, not a link.
bool isPrivateFolder(const QByteArray &path, uid_t user) {
  struct stat st {};
  // lstat judges a link itself, so a link fails S_ISDIR; the 077 mask admits no group or other
  // permission bits.
  return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user && (st.st_mode & 077) == 0;
}

}  // namespace

bool lookup(uid_t uid, Ids *out) {
  struct passwd pw {};
  struct passwd *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  Ids ids;
  ids.uid = uid;
  ids.gid = pw.pw_gid;
  ids.name = pw.pw_name;
  ids.home = pw.pw_dir;
  // getgrouplist treats n as the capacity and sets it to the real count; when 64 is too few it
  // fails and leaves the needed count in n, so the call is repeated once with that size.
  int n = 64;
  ids.groups.resize(static_cast<size_t>(n));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, ids.groups.data(), &n) < 0) {
    ids.groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, ids.groups.data(), &n) < 0) return false;
  }
  ids.groups.resize(static_cast<size_t>(std::max(n, 0)));
  *out = ids;
  return true;
}

Read readFile(const Ids &user, const QString &path, qint64 maxBytes, QByteArray *out, int timeoutMs) {
  const QByteArray name = QFile::encodeName(path);
  // An empty path, or one with an embedded NUL, cannot be passed to open as given and is refused
  // without forking.
  if (name.isEmpty() || name.contains('\0')) return Read::Refused;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Read::Failed;
  const pid_t pid = ::fork();
  // The child closes its copy of the read end and writes to the other; its exit status carries the
  // outcome.
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::_exit(readAsChild(user, name.constData(), maxBytes, pipeFds[1]));
  }
  ::close(pipeFds[1]);
  // The write end was closed above in the parent, so read returns 0 only once the child has
  // exited.
  if (pid < 0) {
    ::close(pipeFds[0]);
    return Read::Failed;
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  QByteArray data;
  bool late = false, over = false;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    pollfd p = {pipeFds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout loops back, where the expired deadline sets late.
    if (r <= 0) continue;
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the child's write end closed at its exit; the exit status then decides the result.
    if (n <= 0) break;
    data.append(buf, static_cast<int>(n));
    // The parent bounds its own buffer as well, whatever the child reports.
    if (data.size() > maxBytes) {
      over = true;
      break;
    }
  }
  ::close(pipeFds[0]);
  // A late or oversized child may still be running or blocked on the pipe, so it is killed before
  // it is reaped.
  if (late || over) ::kill(pid, SIGKILL);
  int status = 0;
  reap(pid, &status);
  if (late) return Read::Failed;
  if (over) return Read::TooLarge;
  // A child ended by a signal gives -1 and falls to Failed, as do kNoUser and kReadError; a child
  // exit of 3 yields NotRegular. The data reaches out only on kOk.
  switch (WIFEXITED(status) ? WEXITSTATUS(status) : -1) {
    case kOk:
      *out = data;
      return Read::Ok;
    case kRefused:
      return Read::Refused;
    case kNotRegular:
      return Read::NotRegular;
    case kTooLarge:
      return Read::TooLarge;
    default:
      return Read::Failed;
  }
}

QStringList environment(const Ids &user) {
  QStringList env{QStringLiteral("HOME=") + QFile::decodeName(user.home), QStringLiteral("USER=") + QFile::decodeName(user.name),
                  QStringLiteral("LOGNAME=") + QFile::decodeName(user.name),
                  QStringLiteral("PATH=/usr/local/bin:/usr/bin:/bin")};
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "LANG", "LC_ALL"})
    if (qEnvironmentVariableIsSet(name)) env << QLatin1String(name) + QLatin1Char('=') + qEnvironmentVariable(name);
  const QString cookies = SystemElevation::usersXauthority();
  if (!cookies.isEmpty()) env << QStringLiteral("XAUTHORITY=") + cookies;
  // For uid 1000 this is /run/user/1000.
  const QByteArray runtime = "/run/user/" + QByteArray::number(static_cast<qulonglong>(user.uid));
  if (isPrivateFolder(runtime, user.uid)) {
    env << QStringLiteral("XDG_RUNTIME_DIR=") + QFile::decodeName(runtime);
    struct stat st {};
    const QByteArray bus = runtime + "/bus";
    // The bus is given only when it is a socket the user owns, checked with lstat so that a link
    // does not count.
    if (::lstat(bus.constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == user.uid)
      env << QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=") + QFile::decodeName(bus);
  }
  return env;
}

bool start(const Ids &user, const QStringList &argv, const QStringList &env) {
  // execve does no PATH lookup, so only an absolute program path is accepted.
  if (argv.isEmpty() || !argv.first().startsWith(QLatin1Char('/'))) return false;
  std::vector<QByteArray> argStore, envStore;
  for (const QString &a : argv) argStore.push_back(QFile::encodeName(a));
  for (const QString &e : env) envStore.push_back(e.toLocal8Bit());
  // Everything is built before fork, so the children make only system calls.
  std::vector<char *> args = pointers(argStore), envp = pointers(envStore);
  const QByteArray home = user.home.isEmpty() ? QByteArray("/") : user.home;

  // The program's exec closes this pipe; a failure before writes its errno into it.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return false;
  const pid_t middle = ::fork();
  if (middle == 0) {
    // The middle child ends at once, so that the program belongs to no process of this one.
    ::close(gate[0]);
    const pid_t program = ::fork();
    // The middle child exits 0 after a successful fork, or 1 when it fails; the program child goes
    // on in its own session.
    if (program != 0) ::_exit(program < 0 ? 1 : 0);
    ::setsid();
    sigset_t none;
    // The signal mask and any SIG_IGN disposition survive exec, so they are reset for the program.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    // EPERM is reported when becomeUser fails.
    int err = EPERM;
    if (becomeUser(user)) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) ::close(null);
      }
      if (::chdir(home.constData()) != 0 && ::chdir("/") != 0) ::_exit(127);
      // The standard streams stay open, and the gate already closes on exec.
      closeOnExec();
      ::execve(args[0], args.data(), envp.data());
      // execve returns only on failure.
      err = errno;
    }
    writeAll(gate[1], reinterpret_cast<const char *>(&err), sizeof err);
    ::_exit(127);
  }
  ::close(gate[1]);
  if (middle < 0) {
    ::close(gate[0]);
    return false;
  }
  int status = 0;
  // Waits only for the middle child, which exits right after its fork.
  reap(middle, &status);
  int err = 0;
  ssize_t n = -1;
  // Blocks until the program's exec closes the gate (n is 0) or the program child writes its errno
  // (n is sizeof err).
  do n = ::read(gate[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  ::close(gate[0]);
  // True only when the middle child exited 0 and the gate closed with no errno written.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

bool openFolder(uid_t uid, const QString &folder) {
  Ids user;
  if (!lookup(uid, &user)) return false;
  QString program;
  {
    QMutexLocker lock(&g_openerLock);
    // The program is copied out so that the lock is not held while it starts.
    program = g_opener;
  }
  if (program.isEmpty()) {
    for (const char *candidate : {"/usr/bin/xdg-open", "/bin/xdg-open"})
      if (::access(candidate, X_OK) == 0) {
        program = QLatin1String(candidate);
        break;
      }
  }
  if (program.isEmpty()) return false;
  return start(user, {program, folder}, environment(user));
}

void setFolderOpener(const QString &program) {
  QMutexLocker lock(&g_openerLock);
  g_opener = program;
}

}  // namespace AsUser
