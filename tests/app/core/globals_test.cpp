// The shared record: its starting values and the writes that pool tasks hand to the GUI thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QThread>

#include "apptest.h"
#include "core/apppaths.h"
#include "core/globals.h"
#include "core/inifile.h"
#include "core/pooljobs.h"

TEST(Globals, StartingValues) {
  const Globals &g = globals();
  EXPECT_EQ(&g, &globals());
  EXPECT_TRUE(g.vci_SN.isEmpty());
  EXPECT_EQ(g.connect_flag, 0);
  EXPECT_FALSE(g.link_awake);
  EXPECT_EQ(g.wifi_connect_flag, 0);
  EXPECT_EQ(g.port_connect_flag, 0);
  EXPECT_EQ(g.app_ver, QStringLiteral("1.1.8"));
  EXPECT_EQ(g.error_text, QStringLiteral("NULL"));
  EXPECT_EQ(g.doip_mode, 1);
  EXPECT_TRUE(g.serial_was_up);
  EXPECT_TRUE(g.rBuffer.isEmpty());
  EXPECT_TRUE(g.allInterfaces.isEmpty());
}

TEST(Globals, PoolTasksWriteTextsThroughTheGuiThread) {
  Globals &g = globals();
  // Many threads write flags, counters and texts at once while the GUI thread reads them.
  // (Plain threads: Qt's own pool hands its tasks over inside Qt, where the thread checker
  // cannot see the hand-off, and would report the task's captures as a race.)
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&g, &done, t] {
      for (int i = 0; i < 200; ++i) {
        ++g.wifi_run_count;
        g.isconnectwifi = (i & 1) != 0;
        g.setIsconnectedinterfaces(QStringLiteral("wlan%1").arg(t));
        g.setAllInterfaces({QStringLiteral("wlan%1").arg(t), QStringLiteral("x")});
      }
      ++done;
    });
  }
  int reads = 0;
  apptest::waitFor([&] {
    reads += g.isconnectedinterfaces.size() + g.allInterfaces.size();
    return done == 8;
  });
  for (auto &th : threads) th.join();
  apptest::spin(20);  // the queued writes land
  EXPECT_EQ(g.wifi_run_count, 1600);
  EXPECT_TRUE(g.isconnectedinterfaces.startsWith("wlan"));
  EXPECT_EQ(g.allInterfaces.size(), 2);
  (void)reads;  // the reads ran beside the writes; the thread checker judges them

  // A write from another thread is not done on that thread: it lands when the GUI thread runs.
  QString seenInTask;
  std::thread([&g, &seenInTask] {
    g.setWindowsVer(QStringLiteral("Linux 6.1"));
    seenInTask = g.windows_ver;
  }).join();
  EXPECT_TRUE(seenInTask.isEmpty());
  EXPECT_TRUE(g.windows_ver.isEmpty());
  EXPECT_TRUE(apptest::waitFor([&g] { return g.windows_ver == QLatin1String("Linux 6.1"); }));

  // On the GUI thread a setter writes at once.
  g.setSelectedInterface(QStringLiteral("wlp2s0"));
  EXPECT_EQ(g.selected_interface, QStringLiteral("wlp2s0"));
}

// A pool job's follow-up runs on the GUI thread after the job, and not at all when the object
// it was started for is gone by the time the job ends.
TEST(Globals, PoolJobsComeBackOnTheGuiThreadOnlyWhileTheirObjectLives) {
  QObject kept;
  auto gone = std::make_unique<QObject>();
  std::atomic<bool> keptJobDone{false}, goneJobDone{false};
  bool keptThen = false, goneThen = false, jobBeforeThen = false;
  Qt::HANDLE thenThread = nullptr;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  PoolJobs::startThen(
      &kept, [&] { keptJobDone = true; },
      [&] {
        jobBeforeThen = keptJobDone;
        thenThread = QThread::currentThreadId();
        keptThen = true;
      });
  PoolJobs::startThen(
      gone.get(),
      [&, gate] {
        gate.wait();
        goneJobDone = true;
      },
      [&] { goneThen = true; });
  EXPECT_TRUE(apptest::waitFor([&] { return keptThen; }));
  EXPECT_TRUE(jobBeforeThen);
  EXPECT_EQ(thenThread, QThread::currentThreadId());
  gone.reset();
  release.set_value();
  EXPECT_TRUE(apptest::waitFor([&] { return goneJobDone.load(); }));
  apptest::spin(50);  // the follow-up, had it been queued, lands
  EXPECT_FALSE(goneThen);
}

TEST(Globals, DeploySettingsLieInTheApplicationFolder) {
  deploySettings().setValue(QStringLiteral("serialport.name"), QStringLiteral("/dev/ttyUSB0"));
  deploySettings().setValue(QStringLiteral("serialport.baudrate"), 115200);
  deploySettings().sync();
  QFile f(apptest::appDir() + "/deploy.ini");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray text = f.readAll();
  EXPECT_TRUE(text.contains("[General]"));
  EXPECT_TRUE(text.contains("serialport.name=/dev/ttyUSB0"));
  EXPECT_TRUE(text.contains("serialport.baudrate=115200"));
}

namespace {

// Runs work on a thread of its own; the test goes on after at most 5 s, and a reader or writer
// stuck in opening a FIFO at path is let go by opening it for both.
bool finishesWithin5s(const QString &path, const std::function<void()> &work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  const bool inTime = apptest::waitFor([&] { return done.load(); }, 5000);
  while (!done) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  worker.join();
  return inTime;
}

// Makes an IniFile of path on a thread of its own, then reads it again.
bool readsWithin5s(const QString &path, std::function<void(IniFile &)> then) {
  return finishesWithin5s(path, [&] {
    IniFile file(path);
    then(file);
  });
}

void putFile(const QString &path, const QByteArray &text) {
  QFile::remove(path);
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text);
}

}  // namespace

// A FIFO, a huge file or a folder in place of the program's own ini files never holds up their
// readers: the values read before stay (or none), with a line in the file log; a regular file
// put back is read again.
TEST(Globals, IniFilesThatAreNoRegularFilesAreNotRead) {
  struct Case {
    const char *name;
    QString path;
    const char *key;
    std::function<void(const QString &)> plant;
  } const cases[] = {
      {"deploy.ini, a FIFO", AppPaths::deployIni(), "serialport.name",
       [](const QString &p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0666), 0); }},
      {"language.ini, a FIFO", AppPaths::languageIni(), "language/language_set",
       [](const QString &p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0666), 0); }},
      {"deploy.ini, over the size cap", AppPaths::deployIni(), "serialport.name",
       [](const QString &p) { putFile(p, "[General]\nserialport.name=/dev/big\n" + QByteArray(IniFile::kMaxSize, ';')); }},
      {"language.ini, a folder", AppPaths::languageIni(), "language/language_set",
       [](const QString &p) { ASSERT_TRUE(QDir().mkpath(p)); }},
  };
  int refusals = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QDir(QFileInfo(c.path).absolutePath()).mkpath(".");
    QDir(c.path).removeRecursively();
    QFile::remove(c.path);
    // Nothing to go by at the start.
    c.plant(c.path);
    const bool firstInTime = readsWithin5s(c.path, [&](IniFile &f) {
      EXPECT_FALSE(f.value(c.key).isValid());
      EXPECT_EQ(f.status(), QSettings::AccessError);
    });
    EXPECT_TRUE(firstInTime) << "the first read waited";
    ++refusals;
    QDir(c.path).removeRecursively();
    QFile::remove(c.path);

    // Read before: kept through a read again.
    putFile(c.path, QByteArray("[General]\nserialport.name=/dev/ttyUSB7\n[language]\nlanguage_set=1\n"));
    const QString before = IniFile(c.path).value(c.key).toString();
    EXPECT_FALSE(before.isEmpty());
    const bool againInTime = readsWithin5s(c.path, [&](IniFile &f) {
      QFile::remove(c.path);
      c.plant(c.path);
      f.sync();
      EXPECT_EQ(f.value(c.key).toString(), before);
      EXPECT_EQ(f.status(), QSettings::AccessError);
      // A regular file in its place again is read.
      QDir(c.path).removeRecursively();
      putFile(c.path, QByteArray("[General]\nserialport.name=/dev/ttyUSB8\n[language]\nlanguage_set=0\n"));
      f.sync();
      EXPECT_NE(f.value(c.key).toString(), before);
      EXPECT_EQ(f.status(), QSettings::NoError);
    });
    EXPECT_TRUE(againInTime) << "the read again waited";
    ++refusals;
    QFile::remove(c.path);
  }
  EXPECT_EQ(apptest::fileLogLines().filter(QStringLiteral("the settings read before stay")).size(), refusals);
}

// Changes are written by a file that takes the old one's place: a FIFO there is replaced, never
// opened, and what was in the file besides the change stays.
TEST(Globals, IniFilesAreWrittenByReplacement) {
  const QString path = AppPaths::deployIni();
  QFile::remove(path);
  putFile(path, "[General]\nserialport.baudrate=9600\nota.filepath=/x/fw.bin\n");
  IniFile file(path);
  QFile::remove(path);
  ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
  EXPECT_TRUE(readsWithin5s(path, [](IniFile &) {})) << "the read waited";
  file.setValue("serialport.name", "/dev/ttyUSB3");
  EXPECT_TRUE(finishesWithin5s(path, [&] { file.sync(); })) << "the write waited";
  EXPECT_EQ(file.status(), QSettings::NoError);
  QSettings check(path, QSettings::IniFormat);
  EXPECT_EQ(check.value("serialport.name").toString(), "/dev/ttyUSB3");
  EXPECT_EQ(check.value("serialport.baudrate").toInt(), 9600);
  EXPECT_EQ(check.value("ota.filepath").toString(), "/x/fw.bin");
  QFile::remove(path);
}

// Without room for the private copy the text is parsed in (a full or unusable temporary
// folder), the file is neither taken as empty nor written empty: what was read stays, on disk
// and in the object, and the status says the access failed.
TEST(Globals, IniFilesKeepTheirValuesWhenTheyCannotBeParsed) {
  const QString path = AppPaths::deployIni();
  QFile::remove(path);
  const QByteArray text("[General]\nserialport.baudrate=9600\nota.filepath=/x/fw.bin\n");
  putFile(path, text);
  IniFile file(path);
  ASSERT_EQ(file.value("serialport.baudrate").toInt(), 9600);

  const QByteArray tmp = qgetenv("TMPDIR");
  // A folder no one can make a folder in, root included.
  qputenv("TMPDIR", "/proc/self/fdinfo");
  IniFile fresh(path);
  file.setValue("serialport.name", "/dev/ttyUSB3");
  file.sync();
  tmp.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", tmp);

  EXPECT_FALSE(fresh.value("serialport.baudrate").isValid());
  EXPECT_EQ(fresh.status(), QSettings::AccessError);
  EXPECT_EQ(file.status(), QSettings::AccessError);
  EXPECT_EQ(file.value("serialport.baudrate").toInt(), 9600);
  EXPECT_EQ(file.value("ota.filepath").toString(), "/x/fw.bin");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), text);
  f.close();

  // With the temporary folder back, the change kept meanwhile is written beside the rest.
  file.sync();
  EXPECT_EQ(file.status(), QSettings::NoError);
  QSettings check(path, QSettings::IniFormat);
  EXPECT_EQ(check.value("serialport.name").toString(), "/dev/ttyUSB3");
  EXPECT_EQ(check.value("serialport.baudrate").toInt(), 9600);
  QFile::remove(path);
}
