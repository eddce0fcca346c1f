// The program's start: the placement, the "runas" argument, the elevation decision over a fake
// layer and the real one over stand-in pkexec programs, the single-instance handshake in
// process, the whole start without its screens, and the program itself started twice.
//
// This program links the application library but never registers the screens' resources (the
// program's main() does), so "qrc:/main.qml" is missing here as it would be from a broken build.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>

#include "apptest.h"
#include "appplatform/elevation.h"
#include "core/apppaths.h"
#include "shell/startup.h"
#include "support/otheruser.h"

using Startup::SingleInstance;

// The harness's lists for the checkers (accesses inside Qt's own uninstrumented libraries).
extern "C" const char *__tsan_default_suppressions();

namespace {

// A program file in the scratch tree.
QString script(const QString &name, const QByteArray &body) {
  const QString dir = apptest::scratchRoot() + "/bin";
  QDir().mkpath(dir);
  const QString path = dir + "/" + name;
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write("#!/bin/sh\n" + body + "\n");
  f.close();
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

}  // namespace

TEST(Startup, BottomRightPlacement) {
  struct Case {
    QRect area;
    QSize size;
    QPoint at;
  } cases[] = {
      {{0, 0, 1920, 1040}, {360, 300}, {1559, 739}},        // last pixel column 1919, row 1039
      {{1920, 24, 1280, 1000}, {360, 300}, {2839, 723}},    // a second screen below a top bar
      {{0, 0, 300, 200}, {360, 300}, {-61, -101}},          // larger than the area: not clamped
  };
  for (const Case &c : cases) EXPECT_EQ(Startup::bottomRight(c.area, c.size), c.at) << c.area.x();
}

TEST(Startup, RunasOnlyAsTheFirstArgumentAndExactly) {
  EXPECT_FALSE(Startup::restartedElevated({"prog"}));
  EXPECT_TRUE(Startup::restartedElevated({"prog", "runas"}));
  EXPECT_FALSE(Startup::restartedElevated({"prog", "RUNAS"}));
  EXPECT_FALSE(Startup::restartedElevated({"prog", "x", "runas"}));
}

TEST(Startup, ElevationDecision) {
  struct Case {
    const char *name;
    bool admin;
    QStringList args;
    bool restartResult;
    bool restartAsked;
    bool goOn;
  } cases[] = {
      {"administrator", true, {"prog"}, false, false, true},
      {"restarted copy, still a user", false, {"prog", "runas"}, false, false, true},
      {"user, restart runs", false, {"prog"}, true, true, false},
      {"user, restart refused", false, {"prog"}, false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SingleInstance instance;
    ASSERT_TRUE(instance.acquire().goOn);
    FakeElevation fake;
    fake.admin = c.admin;
    fake.restartResult = c.restartResult;
    const Startup::Verdict v = Startup::elevate(fake, c.args, instance);
    EXPECT_EQ(v.goOn, c.goOn);
    EXPECT_EQ(v.exitCode, 0);
    ASSERT_EQ(fake.restarts.size(), c.restartAsked ? 1 : 0);
    if (c.restartAsked) {
      EXPECT_EQ(fake.restarts[0], QCoreApplication::applicationFilePath() + " runas");
    }
    // The name is free for the restarted copy, and this copy's again when it goes on.
    EXPECT_EQ(instance.listening(), c.goOn);
  }
  EXPECT_EQ(apptest::fileLogLineCount("Running without administrator rights"), 1);
}

// The real layer over stand-ins for pkexec: one that runs what it is given with a clean
// environment (as pkexec does), one that refuses.
TEST(Startup, RestartThroughPkexec) {
  const QString marker = apptest::scratchRoot() + "/elevated.txt";
  const QString program =
      script("toolbox", "echo \"$@ ${PELKO_APP_DIR-none} ${LANG-none}\" > '" + marker.toUtf8() + "'; sleep 1");
  const QByteArray oldPath = qgetenv("PATH");
  const QByteArray oldLang = qgetenv("LANG");
  qputenv("PATH", (apptest::scratchRoot() + "/bin:").toUtf8() + oldPath);
  qputenv("LANG", "de_DE.UTF-8");
  SystemElevation layer;

  script("pkexec", "sleep 0.2; exec env -i \"$@\"");
  EXPECT_TRUE(layer.restartElevated(program, {"runas"}));
  ASSERT_TRUE(apptest::waitFor([&] { return QFile(marker).size() > 0; }));
  QFile f(marker);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The copy gets its argument and the user's locale, not the program's settings variables.
  EXPECT_EQ(f.readAll().trimmed(), "runas none de_DE.UTF-8");

  script("pkexec", "sleep 0.2; exit 126");
  EXPECT_FALSE(layer.restartElevated(program, {"runas"}));

  QFile::remove(apptest::scratchRoot() + "/bin/pkexec");
  qputenv("PATH", (apptest::scratchRoot() + "/bin").toUtf8());  // no pkexec and no env anywhere
  EXPECT_FALSE(layer.restartElevated(program, {"runas"}));
  qputenv("PATH", oldPath);
  qputenv("LANG", oldLang);
}

// What the root copy is given from a user's environment that tries to steer it: only the display,
// the locale and the scale factor, each in its expected shape.
TEST(Startup, TheElevatedCopyGetsOnlyTheDisplayAndLocale) {
  const QString dir = apptest::scratchRoot() + "/xauth";
  QDir().mkpath(dir);
  const QString cookie = dir + "/Xauthority";
  {
    QFile f(cookie);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("cookie");
  }
  const QString link = dir + "/link";
  ASSERT_EQ(::symlink(QFile::encodeName(cookie).constData(), QFile::encodeName(link).constData()), 0);
  const QString fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  const QString newline = dir + "/Xauthority\n";  // a file of that name, so only the newline refuses it
  {
    QFile f(newline);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("cookie");
  }
  const uid_t me = ::getuid();

  struct Case {
    const char *name;
    QString value;
    uid_t user;
    QString forwarded;  // empty: not given to the copy
  } const cases[] = {
      {"DBUS_SESSION_BUS_ADDRESS", "unixexec:path=/tmp/x", me, {}},
      {"QT_QPA_PLATFORM", "vnc:port=5947", me, {}},
      {"XDG_RUNTIME_DIR", "/run/user/1000", me, {}},
      {"PELKO_CONSOLE_TOOLS", "/home/u/bin", me, {}},
      {"PELKO_PROGRAMDATA", "/home/u/data", me, {}},
      {"PELKO_CLOUD_URL", "http://127.0.0.1:1", me, {}},
      {"LD_PRELOAD", "/home/u/x.so", me, {}},
      {"QT_PLUGIN_PATH", "/home/u/plugins", me, {}},
      {"DISPLAY", ":0", me, "DISPLAY=:0"},
      {"DISPLAY", "localhost:10.0", me, "DISPLAY=localhost:10.0"},
      {"DISPLAY", ":0 -x", me, {}},
      {"DISPLAY", ":0\n", me, {}},
      {"XAUTHORITY", cookie, me, "XAUTHORITY=" + cookie},  // the user's own file
      {"XAUTHORITY", cookie, me + 1, {}},
      {"XAUTHORITY", link, me, {}},
      {"XAUTHORITY", fifo, me, {}},
      {"XAUTHORITY", "Xauthority", me, {}},
      {"XAUTHORITY", newline, me, {}},
      {"XAUTHORITY", "/proc/self/environ", me, {}},  // this process's own, yet no cookie file
      {"WAYLAND_DISPLAY", "wayland-0", me, "WAYLAND_DISPLAY=wayland-0"},
      {"WAYLAND_DISPLAY", "../../home/u/sock", me, {}},
      {"WAYLAND_DISPLAY", "wayland-0\n", me, {}},
      {"LANG", "de_DE.UTF-8", me, "LANG=de_DE.UTF-8"},
      {"LANG", "sr_RS@latin", me, "LANG=sr_RS@latin"},
      {"LANG", "C", me, "LANG=C"},
      {"LANG", "/home/u/locale", me, {}},
      {"LANG", "de_DE.UTF-8\n", me, {}},
      {"LC_ALL", "zh_CN.UTF-8", me, "LC_ALL=zh_CN.UTF-8"},
      {"LC_ALL", "../../tmp/x", me, {}},
      {"QT_SCALE_FACTOR", "1.5", me, "QT_SCALE_FACTOR=1.5"},
      {"QT_SCALE_FACTOR", "2;x", me, {}},
      {"QT_SCALE_FACTOR", "1e400", me, {}},
      {"QT_SCALE_FACTOR", "1.5\n", me, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(QStringLiteral("%1=%2 for uid %3").arg(c.name, c.value).arg(c.user).toStdString());
    QProcessEnvironment env;
    env.insert(c.name, c.value);
    EXPECT_EQ(SystemElevation::forwardedEnvironment(env, c.user),
              c.forwarded.isEmpty() ? QStringList() : QStringList{c.forwarded});
  }
}

namespace {

// A file of the given user's with contents and mode.
void writeAs(const QString &path, const QByteArray &contents, uid_t owner, mode_t mode) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  f.write(contents);
  f.close();
  ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), owner, owner), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// The whole file, as text (a long one shortened); a FIFO reads as nothing rather than holding the
// test up.
std::string readWhole(const QByteArray &path) {
  const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "(unreadable)";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // What a failure prints: a long text by its head and length.
  return out.size() > 80 ? out.substr(0, 40) + "... (" + std::to_string(out.size()) + " bytes)" : out;
}

}  // namespace

// The root copy checks what it was given itself, since the user may change what a path names
// after the user's copy looked: the cookie file is read once, when it is a regular file of the
// asking user's reached through no link the user placed, into a private copy that the display
// is opened with; anything else leaves the display without cookies, never with root's own.
TEST(Startup, TheRootCopyReadsTheCookieFileOnceAndOnlyTheAskingUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the elevated copy runs, with nobody (65534) asking";
  const uid_t nobody = scratch::kNobody;
  QByteArray tmpl = "/tmp/pelko-xauth-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const QString base = QString::fromLocal8Bit(tmpl);
  ::chmod(tmpl.constData(), 0755);
  const QString user = base + "/user", root = base + "/root";
  ASSERT_TRUE(QDir().mkpath(user));
  ASSERT_TRUE(QDir().mkpath(root));
  ASSERT_EQ(::chown(QFile::encodeName(user).constData(), nobody, nobody), 0);
  ::chmod(QFile::encodeName(root).constData(), 0700);
  writeAs(user + "/xa", "COOKIE-OF-THE-USER", nobody, 0600);
  writeAs(root + "/secret", "ROOT-SECRET", 0, 0600);
  // The user's own file, in a folder the user cannot enter.
  writeAs(root + "/usersfile", "BEHIND-A-ROOT-FOLDER", nobody, 0600);
  writeAs(user + "/rootowned", "ROOT-OWNED", 0, 0644);
  writeAs(user + "/newline\n", "COOKIE-OF-THE-USER", nobody, 0600);
  writeAs(user + "/big", QByteArray(int(SystemElevation::kMaxXauthorityBytes) + 1, 'x'), nobody, 0600);
  ASSERT_EQ(::symlink(QFile::encodeName(root + "/secret").constData(), QFile::encodeName(user + "/link").constData()), 0);
  ASSERT_EQ(::lchown(QFile::encodeName(user + "/link").constData(), nobody, nobody), 0);
  ASSERT_EQ(::symlink(QFile::encodeName(root).constData(), QFile::encodeName(user + "/dirlink").constData()), 0);
  ASSERT_EQ(::lchown(QFile::encodeName(user + "/dirlink").constData(), nobody, nobody), 0);
  ASSERT_EQ(::mkfifo(QFile::encodeName(user + "/fifo").constData(), 0600), 0);
  ASSERT_EQ(::chown(QFile::encodeName(user + "/fifo").constData(), nobody, nobody), 0);
  // A process of the user's whose /proc files are the user's.
  scratch::OtherUserProcess other([] { return ::prctl(PR_SET_DUMPABLE, 1) == 0; });
  ASSERT_TRUE(other.ready());

  const QProcessEnvironment saved = QProcessEnvironment::systemEnvironment();
  struct Case {
    const char *what;
    QString value;  // XAUTHORITY as given; null: not set
    std::string cookies;  // what the display is opened with; empty: nothing
  } const cases[] = {
      {"the user's own file", user + "/xa", "COOKIE-OF-THE-USER"},
      {"a link to a root-only file", user + "/link", ""},
      {"a link to a folder on the way", user + "/dirlink/usersfile", ""},
      {"a FIFO", user + "/fifo", ""},
      {"a root file in the user's folder", user + "/rootowned", ""},
      {"a file past the size", user + "/big", ""},
      {"a newline in the name", user + "/newline\n", ""},
      {"this process's environment", "/proc/self/environ", ""},
      {"a process of the user's", QString("/proc/%1/environ").arg(other.pid()), ""},
      {"a relative path", "xa", ""},
      {"none", QString(), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    qputenv("PKEXEC_UID", QByteArray::number(nobody));
    if (c.value.isNull())
      qunsetenv("XAUTHORITY");
    else
      qputenv("XAUTHORITY", QFile::encodeName(c.value));
    QElapsedTimer clock;
    clock.start();
    SystemElevation::checkForwardedEnvironment();
    EXPECT_LT(clock.elapsed(), 2000);  // a FIFO holds nothing up
    const QByteArray given = qgetenv("XAUTHORITY");
    ASSERT_FALSE(given.isEmpty());  // never root's own in root's home
    EXPECT_EQ(readWhole(given), c.cookies);
    EXPECT_EQ(SystemElevation::usersXauthority(), c.cookies.empty() ? QString() : c.value);
    if (!c.cookies.empty()) {
      EXPECT_NE(given.toStdString(), QFile::encodeName(c.value).toStdString());
      // Swapped afterwards for a link to root's file: the copy taken stays what the display gets.
      ASSERT_TRUE(QFile::rename(c.value, c.value + ".old"));
      ASSERT_EQ(::symlink(QFile::encodeName(root + "/secret").constData(), QFile::encodeName(c.value).constData()), 0);
      EXPECT_EQ(readWhole(given), c.cookies);
      struct stat st {};
      ASSERT_EQ(::stat(given.constData(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u);
      QFile::remove(c.value);
      QFile::rename(c.value + ".old", c.value);
    }
  }

  // The display and the locale are checked again too: a value of the wrong shape goes.
  struct Plain {
    const char *name;
    const char *value;
    const char *after;  // nullptr: removed
  } const plains[] = {
      {"DISPLAY", ":1", ":1"}, {"DISPLAY", ":0\n", nullptr}, {"LANG", "C", "C"}, {"LANG", "C\n", nullptr},
      {"LC_ALL", "/tmp/x", nullptr}, {"WAYLAND_DISPLAY", "wayland-1\x1b", nullptr}, {"QT_SCALE_FACTOR", "2", "2"},
  };
  for (const Plain &p : plains) {
    SCOPED_TRACE(std::string(p.name) + "=" + p.value);
    qputenv("PKEXEC_UID", QByteArray::number(nobody));
    qputenv(p.name, p.value);
    SystemElevation::checkForwardedEnvironment();
    EXPECT_EQ(qEnvironmentVariableIsSet(p.name), p.after != nullptr);
    if (p.after) {
      EXPECT_EQ(qgetenv(p.name), p.after);
    }
  }

  for (const char *name : {"PKEXEC_UID", "XAUTHORITY", "DISPLAY", "LANG", "LC_ALL", "WAYLAND_DISPLAY", "QT_SCALE_FACTOR"}) {
    if (saved.contains(name))
      qputenv(name, saved.value(name).toLocal8Bit());
    else
      qunsetenv(name);
  }
  QDir(base).removeRecursively();
}

// The copy that pkexec started as root works with the built-in defaults, whatever PELKO_
// variables reach it; a root user who starts the program directly keeps them (as the tests do).
TEST(Startup, TheElevatedCopyDropsTheSettingsVariables) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the elevated copy runs";
  const QProcessEnvironment saved = QProcessEnvironment::systemEnvironment();
  qputenv("PELKO_TEST_PROBE", "1");
  qunsetenv("PKEXEC_UID");
  EXPECT_FALSE(SystemElevation::isElevatedCopy());
  SystemElevation::dropUserSettings();
  EXPECT_EQ(qgetenv("PELKO_TEST_PROBE"), "1");

  qputenv("PKEXEC_UID", "1000");
  EXPECT_TRUE(SystemElevation::isElevatedCopy());
  SystemElevation::dropUserSettings();
  for (const QString &name : QProcessEnvironment::systemEnvironment().keys())
    EXPECT_FALSE(name.startsWith("PELKO_")) << name.toStdString();
  EXPECT_EQ(qgetenv("PKEXEC_UID"), "1000");

  qunsetenv("PKEXEC_UID");
  qunsetenv("PELKO_TEST_PROBE");
  for (const QString &name : saved.keys())
    if (name.startsWith("PELKO_")) qputenv(name.toLocal8Bit().constData(), saved.value(name).toLocal8Bit());
}

TEST(Startup, SecondStartHandsOverAndEnds) {
  SingleInstance first;
  QSignalSpy activated(&first, &SingleInstance::activated);
  ASSERT_TRUE(first.acquire().goOn);
  SingleInstance second;
  const Startup::Verdict v = second.acquire();
  EXPECT_FALSE(v.goOn);
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_TRUE(apptest::waitFor([&] { return activated.count() == 1; }));

  // A connection that says something else activates nothing.
  QLocalSocket other;
  other.connectToServer(first.socketPath());
  ASSERT_TRUE(other.waitForConnected(1000));
  other.write("hello");
  other.flush();
  apptest::spin(1200);
  EXPECT_EQ(activated.count(), 1);
}

// An instance that died leaves its socket file; the next start must not take it for a live one
// and must not fall back to a shared-memory key that may be stale too.
TEST(Startup, AStaleNameFromADeadInstanceIsTakenOver) {
  const QByteArray path = QFile::encodeName(SingleInstance::folder() + "/" + Startup::kServerName);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ::close(fd);  // bound, never listening: what a killed instance leaves behind

  SingleInstance instance;
  EXPECT_TRUE(instance.acquire().goOn);
  EXPECT_TRUE(instance.listening());
}

namespace {

// A process of another user (nobody) that listens on a name, as one who wants every start of the
// program to hand itself over and end. In dir when given, which it makes as its own first.
class Squatter {
 public:
  Squatter(const QString &socketPath, const QString &dir = QString())
      : m_path(QFile::encodeName(socketPath)),
        m_folder(QFile::encodeName(dir)),
        m_process([this] { return listen(); }, [this] { serve(); }) {}
  bool listening() const { return m_process.ready(); }

 private:
  // In the child, as nobody.
  bool listen() {
    if (!m_folder.isEmpty() && ::mkdir(m_folder.constData(), 0777) != 0) return false;
    if (!m_folder.isEmpty()) ::chmod(m_folder.constData(), 0777);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_path.constData(), sizeof addr.sun_path - 1);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return false;
    ::chmod(m_path.constData(), 0777);
    return ::listen(m_fd, 8) == 0;
  }
  void serve() {
    for (;;) {
      const int c = ::accept(m_fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }

  const QByteArray m_path;
  const QByteArray m_folder;
  int m_fd = -1;
  scratch::OtherUserProcess m_process;
};

// A folder under /tmp that everyone may enter and write, as /tmp itself.
QString sharedFolder() {
  QByteArray tmpl = "/tmp/pelko-shared-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return QString();
  ::chmod(tmpl.constData(), 01777);
  return QString::fromLocal8Bit(tmpl);
}

}  // namespace

// Another user who listens first where the name used to be, or where it would go, gets no
// hand-over: the start goes on, and takes the name only in a folder of its user's own.
TEST(Startup, ANameSquattedByAnotherUserIsNotBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to listen as a second user (nobody)";
  const QByteArray oldTmp = qgetenv("TMPDIR");
  const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
  const QString me = QString::number(::geteuid());
  struct Case {
    const char *name;
    const char *squatDir;   // made by the squatter in the shared folder; "" for none
    const char *squatName;  // in the shared folder
    const char *listensAt;  // where this start then listens: "runtime" (the test's own), "own"
                            // (pelko-<uid> in the shared folder) or "" (nowhere)
  } const cases[] = {
      {"the shared temporary folder", "", "PELKOBox_SingleInstanceServer", "runtime"},
      {"the fallback folder, made first by another", "pelko-ME", "pelko-ME/PELKOBox_SingleInstanceServer", ""},
      {"a runtime folder of another user", "runtime", "runtime/PELKOBox_SingleInstanceServer", "own"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString shared = sharedFolder();
    ASSERT_FALSE(shared.isEmpty());
    qputenv("TMPDIR", QFile::encodeName(shared));
    const QString squatDir = QString::fromLatin1(c.squatDir).replace("ME", me);
    const QString squatName = QString::fromLatin1(c.squatName).replace("ME", me);
    const QString listensAt = QString::fromLatin1(c.listensAt);
    if (listensAt == "runtime")
      qputenv("XDG_RUNTIME_DIR", oldRuntime);
    else if (squatDir == "runtime")
      qputenv("XDG_RUNTIME_DIR", QFile::encodeName(shared + "/runtime"));
    else
      qunsetenv("XDG_RUNTIME_DIR");
    {
      Squatter squatter(shared + "/" + squatName, squatDir.isEmpty() ? QString() : shared + "/" + squatDir);
      ASSERT_TRUE(squatter.listening());
      if (squatDir == "runtime") ::chmod(QFile::encodeName(shared + "/runtime").constData(), 0700);
      SingleInstance instance;
      const Startup::Verdict v = instance.acquire();
      EXPECT_TRUE(v.goOn);
      EXPECT_EQ(v.exitCode, 0);
      EXPECT_EQ(instance.listening(), !listensAt.isEmpty());
      if (listensAt == "runtime") {
        EXPECT_EQ(instance.socketPath(), QString::fromLocal8Bit(oldRuntime) + "/" + Startup::kServerName);
      }
      if (listensAt == "own") {
        EXPECT_EQ(instance.socketPath(), shared + "/pelko-" + me + "/" + Startup::kServerName);
      }
      instance.release();
    }
    QDir(shared).removeRecursively();
  }
  qputenv("TMPDIR", oldTmp);
  qputenv("XDG_RUNTIME_DIR", oldRuntime);
  EXPECT_EQ(apptest::fileLogLineCount("No private folder for the single instance server; going on without it"), 1);
}

// Where the name lies in a folder of the user's in the shared temporary folder, the user may put a
// link to another folder in its place once the folder was checked: the root copy removes, binds,
// hands over and later removes the name only in the folder it checked.
TEST(Startup, TheRootCopyKeepsToTheFolderItCheckedWhenItsNameIsSwapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the elevated copy runs, with nobody (65534) asking";
  const uid_t nobody = scratch::kNobody;
  if (QFileInfo::exists(QString("/run/user/%1").arg(nobody))) GTEST_SKIP() << "nobody has a runtime folder here";
  const QByteArray oldTmp = qgetenv("TMPDIR");
  const QString shared = sharedFolder();
  ASSERT_FALSE(shared.isEmpty());
  qputenv("TMPDIR", QFile::encodeName(shared));
  qputenv("PKEXEC_UID", QByteArray::number(nobody));
  // A folder of root's alone, with a file of the name's.
  const QString rootOnly = shared + "/rootonly";
  ASSERT_TRUE(QDir().mkpath(rootOnly));
  ::chmod(QFile::encodeName(rootOnly).constData(), 0700);
  const QString rootFile = rootOnly + "/" + Startup::kServerName;
  writeAs(rootFile, "ROOT'S OWN", 0, 0600);

  const QString own = shared + QString("/pelko-%1").arg(nobody), moved = shared + "/checked";
  SingleInstance::setFolderHook([&](const QString &folder) {
    EXPECT_EQ(folder, own);
    // As the user would: the checked folder moves aside and a link to root's folder takes its name.
    EXPECT_TRUE(QFile::rename(own, moved));
    EXPECT_EQ(::symlink(QFile::encodeName(rootOnly).constData(), QFile::encodeName(own).constData()), 0);
  });
  {
    SingleInstance instance;
    EXPECT_TRUE(instance.acquire().goOn);
    SingleInstance::setFolderHook({});
    EXPECT_TRUE(instance.listening());
    EXPECT_EQ(readWhole(QFile::encodeName(rootFile)), "ROOT'S OWN");
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(moved + "/" + Startup::kServerName).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, nobody);
    // With the folder back under its name, a second start finds the first there: handed over.
    ASSERT_TRUE(QFile::remove(own));
    ASSERT_TRUE(QFile::rename(moved, own));
    QSignalSpy activated(&instance, &SingleInstance::activated);
    SingleInstance second;
    EXPECT_FALSE(second.acquire().goOn);
    EXPECT_TRUE(apptest::waitFor([&] { return activated.count() == 1; }));
    // Gone again, while the name is a link to root's folder once more.
    ASSERT_TRUE(QFile::rename(own, moved));
    ASSERT_EQ(::symlink(QFile::encodeName(rootOnly).constData(), QFile::encodeName(own).constData()), 0);
    instance.release();
    EXPECT_EQ(readWhole(QFile::encodeName(rootFile)), "ROOT'S OWN");
    EXPECT_FALSE(QFileInfo::exists(moved + "/" + Startup::kServerName));
  }
  EXPECT_EQ(QDir(rootOnly).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), QStringList{Startup::kServerName});
  qunsetenv("PKEXEC_UID");
  qputenv("TMPDIR", oldTmp);
  QDir(shared).removeRecursively();
}

// The single-instance name lives only in a folder private to its user: one of this user with no
// bit at all for its group or others. A runtime folder with any such bit is passed over for the
// program's own folder in the temporary folder, and an own folder found with such bits is not
// taken either.
TEST(Startup, OnlyAFolderWithNoBitForGroupOrOthersIsPrivate) {
  const QByteArray oldTmp = qgetenv("TMPDIR");
  const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
  const QString me = QString::number(::geteuid());
  // Where the search goes after the runtime folder of the environment; used only when private.
  const QString runUser = "/run/user/" + me;
  struct stat rs {};
  const bool runUserPrivate = ::lstat(QFile::encodeName(runUser).constData(), &rs) == 0 && S_ISDIR(rs.st_mode) &&
                              rs.st_uid == ::geteuid() && (rs.st_mode & 077) == 0;
  const QString base = apptest::scratchRoot() + "/private";
  auto modeOf = [](const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  const struct {
    mode_t mode;
    bool isPrivate;
  } cases[] = {{0700, true}, {0750, false}, {0770, false}, {0710, false}, {0705, false}, {0701, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(QString::number(c.mode, 8).toStdString());
    QDir(base).removeRecursively();
    const QString runtime = base + "/runtime", tmp = base + "/tmp";
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_TRUE(QDir().mkpath(tmp));
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), c.mode), 0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    qputenv("TMPDIR", QFile::encodeName(tmp));
    const QString own = tmp + "/pelko-" + me;

    // The runtime folder when private, else the program's own one, made private.
    EXPECT_EQ(SingleInstance::folder(), c.isPrivate ? runtime : runUserPrivate ? runUser : own);
    if (!c.isPrivate && !runUserPrivate) {
      EXPECT_EQ(modeOf(own), 0700u);
      // The own folder, found again with the same bits, is not taken.
      ASSERT_EQ(::chmod(QFile::encodeName(own).constData(), c.mode), 0);
      EXPECT_TRUE(SingleInstance::folder().isEmpty());
    }
  }
  QDir(base).removeRecursively();
  qputenv("TMPDIR", oldTmp);
  qputenv("XDG_RUNTIME_DIR", oldRuntime);
}

// A copy restarted as root through pkexec gives the socket of its name to the user who asked for
// the restart, so that the user's next start can connect and hand over "activate"; anything else
// leaves the socket as it was made.
TEST(Startup, TheElevatedCopyGivesItsSocketToTheUserWhoStartedIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the elevated copy runs";
  struct Case {
    const char *pkexecUid;  // nullptr: not started through pkexec
    uid_t owner;
  } const cases[] = {{"65534", 65534}, {nullptr, 0}, {"0", 0}, {"nobody", 0}, {"", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pkexecUid ? c.pkexecUid : "(unset)");
    if (c.pkexecUid)
      qputenv("PKEXEC_UID", c.pkexecUid);
    else
      qunsetenv("PKEXEC_UID");
    SingleInstance instance;
    ASSERT_TRUE(instance.acquire().goOn);
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(instance.socketPath()).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_TRUE(st.st_mode & S_IWUSR);  // the owner may connect
    instance.release();
  }
  qunsetenv("PKEXEC_UID");
}

// Without its main screen the start ends with -1 through the engine's load report and says it
// has no main window; the name of the instance is free again afterwards.
TEST(Startup, AMissingMainScreenEndsTheRunWithMinusOne) {
  ASSERT_FALSE(QFile::exists(QStringLiteral(":/main.qml")));
  ASSERT_TRUE(QFile::exists(QStringLiteral(":/img/new_logo.ico")));  // the images are there
  const QString sysfs = apptest::scratchRoot() + "/sysfs";
  QDir().mkpath(sysfs);
  qputenv("PELKO_SYSFS_ROOT", sysfs.toUtf8());  // no serial ports
  // The backends' network managers would load the network stack's bearer plugins, which watch
  // the system bus on a thread of their own that the thread checker cannot see into; nothing
  // here needs them (nor any other plugin: the platform's is loaded).
  QCoreApplication::setLibraryPaths({});
  FakeElevation fake;
  fake.admin = true;
  apptest::DebugCapture capture;
  EXPECT_EQ(Startup::run(fake), -1);
  EXPECT_TRUE(fake.restarts.isEmpty());
  EXPECT_EQ(capture.count(QStringLiteral("无法获取主窗口对象")), 1);
  EXPECT_TRUE(QGuiApplication::topLevelWindows().isEmpty());
  SingleInstance next;
  EXPECT_TRUE(next.acquire().goOn);
  EXPECT_TRUE(next.listening());
}

// The start removes the unpack folders of earlier updates before anything else is made.
TEST(Startup, TheStartRemovesStaleUnpackFolders) {
  const QString stale = AppPaths::updateDir() + "/pkg-abc123";
  ASSERT_TRUE(QDir().mkpath(stale + "/sub"));
  QFile f(stale + "/sub/big.bin");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(4096, 'x'));
  f.close();
  const QString sysfs = apptest::scratchRoot() + "/sysfs";
  QDir().mkpath(sysfs);
  qputenv("PELKO_SYSFS_ROOT", sysfs.toUtf8());
  QCoreApplication::setLibraryPaths({});  // as above: no bearer plugins
  FakeElevation fake;
  fake.admin = true;
  EXPECT_EQ(Startup::run(fake), -1);  // no main screen here: the start ends early
  EXPECT_FALSE(QFileInfo::exists(stale));
  EXPECT_TRUE(QFileInfo(AppPaths::updateDir()).isDir());
}

// The program itself: the second start ends at once with 0 and the first is told.
TEST(Startup, TheProgramRunsOnce) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const QString sysfs = apptest::scratchRoot() + "/sysfs";
  QDir().mkpath(sysfs);
  env.insert("PELKO_SYSFS_ROOT", sysfs);  // no serial ports
  // In the sanitizer builds the program is checked by the in-process tests; the offscreen
  // platform's screen objects, kept until exit, are not leaks of its own.
  env.insert("ASAN_OPTIONS", "detect_leaks=0");
  // In the thread-checker build the program gets the same list of Qt's own accesses as the
  // tests themselves.
  const QString tsanList = apptest::scratchRoot() + "/program.tsan";
  {
    QFile f(tsanList);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(__tsan_default_suppressions());
  }
  env.insert("TSAN_OPTIONS", "halt_on_error=1 suppressions=" + tsanList);
  QProcess first;
  first.setProcessEnvironment(env);
  first.setProcessChannelMode(QProcess::MergedChannels);
  first.start(PELKO_TOOLBOX, {"runas"});
  ASSERT_TRUE(first.waitForStarted());
  ASSERT_TRUE(apptest::waitFor(
      [&] {
        return QFile::exists(SingleInstance::folder() + "/" + Startup::kServerName) ||
               first.state() == QProcess::NotRunning;
      },
      20000));
  ASSERT_EQ(first.state(), QProcess::Running) << first.readAll().toStdString();
  QByteArray out;

  QProcess second;
  second.setProcessEnvironment(env);
  second.start(PELKO_TOOLBOX, {"runas"});
  ASSERT_TRUE(second.waitForFinished(20000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(apptest::waitFor(
      [&] {
        out += first.readAll();
        return out.contains("Activation requested by a second start");
      },
      5000));
  EXPECT_EQ(first.state(), QProcess::Running) << (out + first.readAll()).right(4000).toStdString();
  first.terminate();
  first.waitForFinished(10000);
}
