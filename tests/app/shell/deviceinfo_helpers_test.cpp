// The device controller's helpers: version order, the driver installed from the cache, the
// drivers' trace switch, the language file, the drivers' logs folder and the geo-IP lookup
// against the fake cloud's HTTP server standing in for the three services.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <memory>

#include "apptest.h"
#include "deviceinfo_fakes.h"
#include "fakecloud.h"
#include "j2534/j2534ini.h"
#include "core/apppaths.h"
#include "scratch.h"
#include "shell/deviceinfo.h"
#include "shell/geoiplookup.h"
#include "core/globals.h"

using apptest::DebugCapture;
using apptest::fileLogLineCount;
using apptest::waitFor;

namespace {

// Sets a variable for the life of the object and puts back what was there (the harness keeps
// the geo-IP addresses on dead loopback ports; they must stay so after a test).
class SetEnv {
 public:
  // Records whether the variable was set and its old value before overwriting it, because qgetenv
  // returns an empty array both for an unset variable and for one set to empty.
  SetEnv(const char *name, const QByteArray &value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name)) {
    qputenv(name, value);
  }
  ~SetEnv() {
    // m_had, not the emptiness of m_old, picks between restoring and unsetting, so a variable that
    // was set to empty comes back set.
    if (m_had)
      qputenv(m_name, m_old);
    else
      qunsetenv(m_name);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char *m_name;
  bool m_had;
  QByteArray m_old;
};

// Makes the parent folders first. The ASSERT_TRUE returns only from this helper, so a failed open
// skips the write and the calling test goes on to fail on the file's content.
void writeFile(const QString &path, const QByteArray &bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// A missing or unreadable file reads as an empty array, so a comparison with the expected bytes
// fails instead of stopping the test.
QByteArray readFile(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString cachePath() { return AppPaths::dllCacheDir() + QStringLiteral("/Pelko J2534.so"); }

// Each row is checked in both orders, so the results must be antisymmetric. The rows expect parts
// compared as numbers ("1.10" > "1.9"), missing trailing parts equal to zero ("1.2" == "1.2.0"), a
// non-numeric part equal to zero ("a.1" == "0.1"), an empty part dropped ("1..2" == "1.2") and
// blank input equal to empty.
TEST(CompareVersion, DottedNumericOrder) {
  struct Row {
    const char *a, *b;
    int r;
  } rows[] = {
      {"", "", 0},         {"1.0", "", 1},     {"   ", "2", -1},     {"1.2", "1.2.0", 0}, {"1.10", "1.9", 1},
      {"2.0.1", "2.1", -1}, {"1..2", "1.2", 0}, {"a.1", "0.1", 0},   {"1.2.3.4", "1.2.3.5", -1},
      {"3", "2.99.99", 1},  {" 1.2", "1.2", 0},  {"1.2.0.0.1", "1.2", 1},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(Deviceinfo::compareVersion(QString::fromLatin1(r.a), QString::fromLatin1(r.b)), r.r) << r.a << " vs " << r.b;
    EXPECT_EQ(Deviceinfo::compareVersion(QString::fromLatin1(r.b), QString::fromLatin1(r.a)), -r.r) << r.b << " vs " << r.a;
  }
}

// The controller's construction runs the install from the cache; the versions come from the
// scripted cloud client.
class DriverInstall : public ::testing::Test {
 protected:
  // The table test below calls SetUp itself for each row, so every row starts with no Apps folder
  // and no cache folder.
  void SetUp() override {
    QDir(AppPaths::appsDir()).removeRecursively();
    QDir(AppPaths::dllCacheDir()).removeRecursively();
  }
  // An empty version adds no entry to the scripted cloud client. The constructor itself runs the
  // install, so the returned controller has already replaced the driver or left it alone.
  std::unique_ptr<Deviceinfo> make(const QString &installedVer, const QString &cacheVer) {
    fakes::Rig rig;
    if (!installedVer.isEmpty()) rig.cloud->versions.insert(AppPaths::installedDriver(), installedVer);
    if (!cacheVer.isEmpty()) rig.cloud->versions.insert(cachePath(), cacheVer);
    return std::make_unique<Deviceinfo>(rig.seams(), Deviceinfo::Timings());
  }
};

TEST_F(DriverInstall, ANewerCacheDriverReplacesTheInstalledOneWithMode0644) {
  struct Row {
    const char *name;
    bool installed;
    const char *installedVer, *cacheVer;
    bool cached, replaced;
  } rows[] = {
      {"cache newer", true, "1.0.0.5", "1.0.0.12", true, true},
      {"nothing installed", false, "", "1.0.0.1", true, true},
      {"equal", true, "1.0.0.5", "1.0.0.5", true, false},
      {"installed newer", true, "1.1", "1.0.9", true, false},
      {"no cache driver", true, "1.0", "", false, false},
  };
  // Under umask 077 a plain new file would get 0600, so the 0644 expected below can only come from
  // the code setting the mode itself.
  const mode_t oldMask = ::umask(077);  // the mode must not depend on the umask
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    // The new driver is 300000 bytes plus a marker, so a copy that stopped early or a file left
    // unchanged would not compare equal.
    const QByteArray oldBytes("old driver"), newBytes = QByteArray(300000, '\x5a') + "new driver";
    if (r.installed) writeFile(AppPaths::installedDriver(), oldBytes);
    if (r.cached) writeFile(cachePath(), newBytes);
    const QString want = r.replaced ? QStringLiteral("DLL file replaced successfully")
                                    : QStringLiteral("The current DLL is already the latest version and does not need to be updated.");
    const QString versions = QStringLiteral("cur_dllversion： %1 , package_dllversion :%2").arg(r.installedVer, r.cacheVer);
    // The file log accumulates over the rows, so the counts are taken before construction and each
    // row must add exactly one line of each.
    const int wantBefore = fileLogLineCount(want), versionsBefore = fileLogLineCount(versions);
    auto dev = make(QString::fromLatin1(r.installedVer), QString::fromLatin1(r.cacheVer));
    EXPECT_EQ(fileLogLineCount(want), wantBefore + 1);
    EXPECT_EQ(fileLogLineCount(versions), versionsBefore + 1);
    // The installed driver's version is recorded: the cache's after a replacement.
    EXPECT_EQ(globals().dll_installed_ver, QString::fromLatin1(r.replaced ? r.cacheVer : r.installedVer));
    if (r.replaced) {
      EXPECT_EQ(readFile(AppPaths::installedDriver()), newBytes);
      struct stat st {};
      ASSERT_EQ(::stat(QFile::encodeName(AppPaths::installedDriver()).constData(), &st), 0);
      // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the
      // file-type bits.
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    } else if (r.installed) {
      EXPECT_EQ(readFile(AppPaths::installedDriver()), oldBytes);
    }
    // Nothing but the driver is left in Apps.
    EXPECT_LE(QDir(AppPaths::appsDir()).entryList(QDir::Files).size(), 1);
    apptest::spin(0);
  }
  ::umask(oldMask);
}

TEST_F(DriverInstall, ACopyFailingMidwayKeepsTheOldDriverAndLeavesNoTemporaryFile) {
  writeFile(AppPaths::installedDriver(), "old driver");
  writeFile(cachePath(), QByteArray(1 << 20, 'n'));
  fakes::Rig rig;
  // The controller is built before the limit is set, so its own install at construction is not cut
  // short.
  std::unique_ptr<Deviceinfo> dev(new Deviceinfo(rig.seams(), Deviceinfo::Timings()));
  // A file-size limit makes the write fail part way, as a full disk does.
  struct rlimit old {};
  // The old limit and the old SIGXFSZ handler are saved first. With the signal ignored, a write
  // past the limit fails with an error instead of ending the process.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ign {}, prev {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &prev);
  struct rlimit lim = old;
  lim.rlim_cur = 200000;
  // The cap is 200000 bytes, well under the 1 MiB source, so the copy fails part way.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  DebugCapture dbg;
  // Both the limit and the handler are put back straight after this call, before any assertion,
  // since a failed ASSERT would return and leave them in force.
  const bool ok = dev->copyDllFile(AppPaths::installedDriver(), cachePath());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &prev, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(dbg.has(QStringLiteral("DLL文件复制失败，错误:")));
  EXPECT_EQ(readFile(AppPaths::installedDriver()), QByteArray("old driver"));
  // Only the driver is left in Apps, so the partial copy left no second file behind.
  EXPECT_EQ(QDir(AppPaths::appsDir()).entryList(QDir::Files), QStringList{QStringLiteral("Pelko J2534.so")});

  // A missing source, and a target folder that has to be made.
  EXPECT_FALSE(dev->copyDllFile(AppPaths::installedDriver(), cachePath() + QStringLiteral(".none")));
  // With Apps gone, the copy has to create the target folder, and it logs that exactly once.
  QDir(AppPaths::appsDir()).removeRecursively();
  EXPECT_TRUE(dev->copyDllFile(AppPaths::installedDriver(), cachePath()));
  EXPECT_EQ(fileLogLineCount(QStringLiteral("Target directory created successfully")), 1);
  EXPECT_EQ(readFile(AppPaths::installedDriver()).size(), 1 << 20);
}

// driversSee parses the file with the drivers' own ini reader. It takes log_enable from the
// api_j2534 section, and a later matching key wins. It counts as off unless the value is exactly
// "1", including when the key or the section is missing.
TEST(DriverTraceSwitch, TheSwitchWritesTheValueTheDriversRead) {
  fakes::Rig rig;
  Deviceinfo dev(rig.seams(), Deviceinfo::Timings());
  const QByteArray ini = QFile::encodeName(AppPaths::driverIni());
  // The ini is removed so that the first click has to create it.
  QFile::remove(AppPaths::driverIni());
  auto driversSee = [&] {
    J2534IniFile f{};
    EXPECT_TRUE(J2534Ini_Parse(&f, ini.constData()));
    bool on = false;
    for (size_t s = 0; s < f.count; ++s)
      if (std::string(f.sections[s].name) == "api_j2534")
        for (size_t k = 0; k < f.sections[s].count; ++k)
          if (std::string(f.sections[s].pairs[k].key) == "log_enable") on = std::string(f.sections[s].pairs[k].value) == "1";
    J2534Ini_Free(&f);
    return on;
  };
  // The flag starts false, so the first click must turn it on and the second off.
  globals().log_enable = false;
  dev.on_log_pushButton_clicked();
  EXPECT_TRUE(globals().log_enable);
  EXPECT_TRUE(driversSee());
  dev.on_log_pushButton_clicked();
  EXPECT_FALSE(globals().log_enable);
  EXPECT_FALSE(driversSee());
  // The reader maps the file back; a value that is not 0 or 1 leaves the flag.
  dev.saveLogEnable(1);
  dev.readLogEnable();
  EXPECT_TRUE(globals().log_enable);
  dev.saveLogEnable(7);
  dev.readLogEnable();
  EXPECT_TRUE(globals().log_enable);
}

// The rows cover a missing file, LF and CRLF line ends with spaces around "=", a non-numeric
// value, the key in the wrong group and a binary row. The binary row is built with an explicit
// length of 30 so that its embedded NUL bytes stay in the content.
TEST(LanguageSetting, FileCases) {
  struct Row {
    const char *name;
    bool exists;
    QByteArray content;
    int expect;
  } rows[] = {
      {"missing file", false, {}, 0},
      {"Chinese", true, "[language]\nlanguage_set=1\n", 1},
      {"English", true, "[language]\r\nlanguage_set = 0\r\n", 0},
      {"not a number", true, "[language]\nlanguage_set=zh\n", 0},
      {"other group", true, "[general]\nlanguage_set=1\n", 0},
      {"binary junk", true, QByteArray("\x01\xff\xfe[[[=\n\0\0===\n[language\nlanguage_set", 30), 0},
  };
  fakes::Rig rig;
  Deviceinfo dev(rig.seams(), Deviceinfo::Timings());
  const QString file = AppPaths::languageIni();
  // (The rows differ in size: the settings reader keeps a file it read by size and time.)
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // The whole folder is removed, not just the file; every row then expects the reader to have
    // made the folder again.
    QDir(QFileInfo(file).absolutePath()).removeRecursively();
    if (r.exists) writeFile(file, r.content);
    // 5 is not among any row's expected values, so each row shows that the reader wrote the flag,
    // including the default 0.
    globals().language_set = 5;
    dev.readLanguageSetting();
    EXPECT_EQ(globals().language_set, r.expect);
    EXPECT_TRUE(QDir(QFileInfo(file).absolutePath()).exists());
  }
  EXPECT_GE(apptest::fileLogLines().filter(QStringLiteral("No language setting in")).size(), 3);
}

TEST(LogFolder, TheDriversLogsFolderIsWorldWritableWithTheStickyBit) {
  QDir(AppPaths::logsDir()).removeRecursively();
  // A umask of 022 would clear the group and other write bits, so 01777 shows the mode is set
  // explicitly. The umask is put back right after construction.
  const mode_t oldMask = ::umask(022);
  fakes::Rig rig;
  Deviceinfo dev(rig.seams(), Deviceinfo::Timings());
  ::umask(oldMask);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(AppPaths::logsDir()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(globals().log_dir, AppPaths::logsDir());
}

// ---- geo-IP --------------------------------------------------------------------------------

class GeoIp : public ::testing::Test {
 protected:
  // Points the lookup at three paths on the fake cloud, the second written with a trailing slash.
  // The 300 ms limit keeps the time-limit tests short. The SetEnv member keeps the variable set
  // until the fixture is destroyed.
  void SetUp() override {
    ASSERT_TRUE(cloud.start());
    const QString b = cloud.baseUrl();
    env = std::make_unique<SetEnv>("PELKO_GEOIP_URLS", QStringLiteral("%1/a %1/b/ %1/c").arg(b).toUtf8());
    GeoIpLookup::setTimeoutMs(300);
  }
  // Zero is put back after each test; the config test then expects timeoutMs() to report the
  // default.
  void TearDown() override { GeoIpLookup::setTimeoutMs(0); }

  void route(const char *path, int status, const QByteArray &body, bool hang = false) {
    fakecloud::Route r;
    r.status = status;
    r.body = body;
    r.neverAnswer = hang;
    cloud.setRoute(QStringLiteral("GET"), QString::fromLatin1(path), r);
  }
  // Waits up to 5 s for finished, then spins 20 ms more and requires exactly one emission, so a
  // second emission is caught. It returns the first argument of the first emission, or an empty
  // string if none came.
  QString lookup(qint64 *ms = nullptr) {
    GeoIpLookup l;
    QSignalSpy done(&l, &GeoIpLookup::finished);
    QElapsedTimer clock;
    clock.start();
    l.start();
    EXPECT_TRUE(waitFor([&] { return done.count() > 0; }, 5000));
    if (ms) *ms = clock.elapsed();
    apptest::spin(20);
    EXPECT_EQ(done.count(), 1);
    return done.isEmpty() ? QString() : done.first().first().toString();
  }
  // Each request is recorded as its path plus any query, which gives the form
  // "/a/json/?fields=country".
  QStringList asked() const {
    QStringList paths;
    for (const auto &r : cloud.requests()) paths << r.path + (r.query.isEmpty() ? QString() : QStringLiteral("?") + r.query);
    return paths;
  }

  fakecloud::FakeCloud cloud;
  std::unique_ptr<SetEnv> env;
};

// Services are asked in order and the lookup stops at the first usable nation; "asked" is how many
// requests were sent. For example, in "error, junk, text" the 500 is rejected despite its body,
// the HTML is rejected, and "  Japan \n" is trimmed to "Japan". In "all fail", the 502 from the
// third service makes its "Japan" body be ignored, which leaves "Unknown".
TEST_F(GeoIp, ServicesAreAskedInOrderUntilOneNamesTheNation) {
  struct Row {
    const char *name;
    int s1;
    QByteArray b1;
    int s2;
    QByteArray b2;
    int s3;
    QByteArray b3;
    const char *nation;
    int asked;
  } rows[] = {
      {"first answers", 200, R"({"status":"success","country":"Germany"})", 200, R"({"country":"FR"})", 200, "JP", "Germany", 1},
      {"first says fail", 200, R"({"status":"fail","country":"Germany"})", 200, R"({"country":"FR"})", 200, "JP", "FR", 2},
      {"error, junk, text", 500, R"({"status":"success","country":"Germany"})", 200, "<html>nope", 200, "  Japan \n", "Japan", 3},
      {"empty nations", 200, R"({"status":"success","country":""})", 200, R"([1,2])", 200, "\n", "Unknown", 3},
      {"all fail", 503, "", 404, "", 502, "Japan", "Unknown", 3},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // Requests are cleared for each row, so only that row's requests are compared.
    cloud.clearRequests();
    route("/a/json/", r.s1, r.b1);
    route("/b/", r.s2, r.b2);
    route("/c/country/", r.s3, r.b3);
    EXPECT_EQ(lookup(), QString::fromLatin1(r.nation));
    // The expected list is cut to the first "asked" entries. It shows the request paths: the first
    // gets json/ with the fields=country query, the second keeps its own path, and the third gets
    // country/ appended.
    const QStringList want = QStringList{QStringLiteral("/a/json/?fields=country"), QStringLiteral("/b/"),
                                         QStringLiteral("/c/country/")}.mid(0, r.asked);
    EXPECT_EQ(asked(), want);
  }
}

// A service that hangs, or that trickles its answer a byte at a time, is aborted at its time
// limit, however it progresses.
TEST_F(GeoIp, AServiceThatHangsIsAbortedAtItsTimeLimit) {
  // The first service never answers, and the second sends 1000 bytes 20 ms apart, about 20 s in
  // all. Both must therefore be cut at the 300 ms limit: two limits, about 600 ms, explain the
  // lower bound of 550.
  route("/a/json/", 200, "", true);
  fakecloud::Route trickle;
  trickle.streamBytes = 1000;
  trickle.trickleMs = 20;
  trickle.fill = R"({"status":"success","country":"Chile"})";
  cloud.setRoute(QStringLiteral("GET"), QStringLiteral("/b/"), trickle);
  route("/c/country/", 200, "Peru");
  qint64 ms = 0;
  EXPECT_EQ(lookup(&ms), QStringLiteral("Peru"));
  EXPECT_GE(ms, 550);
  EXPECT_LT(ms, 3000);
  EXPECT_TRUE(waitFor([&] { return cloud.openConnections() <= 1; }, 2000));  // the two held ones are closed

  cloud.clearRequests();
  // With the third service also hanging, all three run to their limits, about 900 ms, and the
  // result is "Unknown".
  route("/c/country/", 200, "", true);
  EXPECT_EQ(lookup(&ms), QStringLiteral("Unknown"));
  EXPECT_GE(ms, 850);
}

// A service that never stops sending, or states a huge length, is abandoned after a few
// kilobytes, long before its time limit, and the next one is asked.
TEST_F(GeoIp, AnEndlessAnswerIsAbandonedAtItsLimit) {
  // A 5 s limit means a cut under 2.5 s can only come from the size check.
  GeoIpLookup::setTimeoutMs(5000);
  fakecloud::Route endless;
  endless.streamBytes = fakecloud::kEndless;
  endless.fill = R"({"status":"success","country":")";
  fakecloud::Route stated = endless;
  // One stream states a 2 GiB length without chunking, and the other is chunked with no length;
  // both send the same endless fill.
  stated.announceLength = qint64(2) << 30;
  stated.chunked = false;
  endless.chunked = true;
  cloud.setRoute(QStringLiteral("GET"), QStringLiteral("/a/json/"), endless);
  cloud.setRoute(QStringLiteral("GET"), QStringLiteral("/b/"), stated);
  route("/c/country/", 200, "Peru");
  qint64 ms = 0;
  EXPECT_EQ(lookup(&ms), QStringLiteral("Peru"));
  EXPECT_LT(ms, 2500);
  EXPECT_TRUE(waitFor([&] { return cloud.streamsCut() == 2; }, 2000));
  // Both cut streams together must stay under 32 MiB.
  EXPECT_LT(cloud.streamedBytes(), 2 * (qint64(16) << 20));
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Reply abandoned: ") + cloud.baseUrl() + "/a/json/"), 1);
}

TEST_F(GeoIp, TheControllerStartsWithUnknownAndTakesTheAnswerWhenItComes) {
  fakecloud::Route slow;
  slow.body = R"({"status":"success","country":"Chile"})";
  // The first service answers after 150 ms, so the controller is seen with "Unknown" before the
  // answer lands, and each value is logged once.
  slow.delayMs = 150;
  cloud.setRoute(QStringLiteral("GET"), QStringLiteral("/a/json/"), slow);
  fakes::Rig rig;
  QElapsedTimer clock;
  clock.start();
  Deviceinfo dev(rig.seams(), Deviceinfo::Timings());
  EXPECT_LT(clock.elapsed(), 1000);  // construction does not wait for the services
  EXPECT_EQ(globals().ip_country, QStringLiteral("Unknown"));
  ASSERT_TRUE(waitFor([&] { return globals().ip_country == QLatin1String("Chile"); }, 3000));
  EXPECT_EQ(fileLogLineCount(QStringLiteral("THE ip country is: Unknown")), 1);
  EXPECT_EQ(fileLogLineCount(QStringLiteral("THE ip country is: Chile")), 1);
}

TEST(GeoIpConfig, ThreeAddressesOrTheBuiltInServices) {
  {
    // Addresses are split on spaces and tabs, trimmed, and stripped of a trailing slash.
    SetEnv e("PELKO_GEOIP_URLS", " http://127.0.0.1:1/x\thttp://127.0.0.1:2/y/  http://127.0.0.1:3 ");
    EXPECT_EQ(GeoIpLookup::endpoints(), (QStringList{QStringLiteral("http://127.0.0.1:1/x"), QStringLiteral("http://127.0.0.1:2/y"),
                                                     QStringLiteral("http://127.0.0.1:3")}));
  }
  // A list of two addresses instead of three is not used; the built-in three are returned, the
  // first over http and the others over https.
  SetEnv two("PELKO_GEOIP_URLS", "http://127.0.0.1:1 http://127.0.0.1:2");
  const QStringList builtIn = GeoIpLookup::endpoints();
  ASSERT_EQ(builtIn.size(), 3);
  EXPECT_TRUE(builtIn.at(0).startsWith(QLatin1String("http://")));
  EXPECT_TRUE(builtIn.at(1).startsWith(QLatin1String("https://")));
  EXPECT_TRUE(builtIn.at(2).startsWith(QLatin1String("https://")));
  EXPECT_EQ(GeoIpLookup::timeoutMs(), GeoIpLookup::kDefaultTimeoutMs);
}

}  // namespace
