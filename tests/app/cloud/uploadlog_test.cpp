// The problem report: the log list and the choice of logs, the zip, the form checks and the
// upload chain against the fake cloud (addresses, the object store and the record).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include "cloud/uploadlog.h"
#include "cloud/zipwriter.h"
#include "cloudtest.h"
#include "core/apppaths.h"
#include "core/globals.h"
#include "support/otheruser.h"

using cloudtest::answer;
using cloudtest::CloudFixture;
using fakecloud::FakeCloud;
using fakecloud::Route;

namespace {

// Creates the logs folder with its logs mode if needed, then writes the content, replacing any
// earlier file. When mtime is non-zero, it sets both the access and modification times to it. With
// 0, the file keeps the time it was written, so only callers that pass a time control the
// newest-first order of getLogs.
QString writeLog(const QString &name, const QByteArray &content, qint64 mtime = 0) {
  AppPaths::makeDir(AppPaths::logsDir(), AppPaths::kLogsMode);
  const QString path = AppPaths::logsDir() + "/" + name;
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(content);
  f.close();
  if (mtime) {
    struct utimbuf t{mtime, mtime};
    ::utime(QFile::encodeName(path).constData(), &t);
  }
  return path;
}

// The entries of a zip held in memory: name -> content.
QMap<QString, QByteArray> unzip(const QByteArray &bytes) {
  // The bytes go through a temporary file whose name QuaZip opens. A failure at either step gives
  // an empty map, as does an archive with no entries. Entries that fail to open are skipped, so a
  // missing key can mean either one.
  QMap<QString, QByteArray> out;
  QTemporaryFile tmp;
  if (!tmp.open()) return out;
  tmp.write(bytes);
  // Flushing first lets QuaZip, which opens the file by name while tmp is still open, see every
  // byte.
  tmp.flush();
  QuaZip zip(tmp.fileName());
  if (!zip.open(QuaZip::mdUnzip)) return out;
  // goToFirstFile is false for an archive without entries, so the loop then never runs.
  for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly)) continue;
    out.insert(zip.getCurrentFileName(), entry.readAll());
  }
  return out;
}

// A small picture, encoded as PNG.
QByteArray png(QRgb colour) {
  // A 4x4 picture filled with one colour. Different colours give different bytes, so a test can
  // tell the picture it took from the secret one by content alone.
  QImage image(4, 4, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A folder under /tmp that every user may enter, for pictures another user (nobody) may read.
struct PictureFolder {
  // mkdtemp fills in the XXXXXX in place and creates the folder as 0700. The chmod to 0755 lets
  // nobody enter it. If mkdtemp fails, path stays empty, which the tests check before going on.
  PictureFolder() {
    QByteArray tmpl = "/tmp/pelko-pictures-XXXXXX";
    if (::mkdtemp(tmpl.data())) path = QString::fromLocal8Bit(tmpl);
    ::chmod(tmpl.constData(), 0755);
  }
  // Removes the folder and everything written under it, including links, FIFOs and the locked
  // subfolder.
  ~PictureFolder() { QDir(path).removeRecursively(); }
  // The chmod after writing sets the exact mode whatever the umask is: 0644 lets nobody read the
  // file, 0600 keeps it from nobody. The path is returned even if the write failed.
  QString write(const QString &name, const QByteArray &bytes, mode_t mode) const {
    const QString file = path + "/" + name;
    QFile f(file);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
    f.close();
    ::chmod(QFile::encodeName(file).constData(), mode);
    return file;
  }
  QString path;
};

// While it lives, this process (root) is the copy that pkexec started for nobody.
struct AskedByNobody {
  // The destructor unsets the variable, so tests run later in the same process see a copy that
  // nobody asked for.
  AskedByNobody() { qputenv("PKEXEC_UID", QByteArray::number(scratch::kNobody)); }
  ~AskedByNobody() { qunsetenv("PKEXEC_UID"); }
};

// The signals that end a chain, counted together.
struct Ends {
  // One spy per ending signal, so a test can wait for the first ending of any kind and then check
  // that no second one follows.
  explicit Ends(uploadlog *u)
      : success(u, &uploadlog::uploadSuccess), error(u, &uploadlog::uploadError), network(u, &uploadlog::netWorkError) {}
  // Summing the three lets a single EXPECT_EQ(total, 1) catch a chain that ends twice, even with
  // two different signals.
  int total() const { return success.count() + error.count() + network.count(); }
  QSignalSpy success, error, network;
};

// A form filled in whole, with two logs and two pictures, and a VCI seen in this run.
struct ReportFixture : CloudFixture {
  // Sets the globals that the record carries, then writes a 5000-byte log, a one-line log and two
  // pictures: one with zero bytes inside and one of 70000 bytes. It then calls uploadlog_init and
  // fills every field, so all form checks pass and each test spoils only what it needs.
  ReportFixture() {
    globals().vci_SN = "230500017";
    globals().current_ver = "2.1.7";
    globals().dll_installed_ver = "1.0.3.0";
    globals().ip_country = "DE";
    globals().windows_ver = "Debian 12";
    logA = writeLog("trace_a.tra", QByteArray(5000, 'a'));
    logB = writeLog("trace_b.tra", "second log\n");
    // The length 7 keeps the zero bytes; the constructor without a length would stop at the first
    // one.
    picA = cloudtest::writeFile("front view.png", QByteArray("PNG-A\x00\x01", 7));
    picB = cloudtest::writeFile("dash.jpg", QByteArray(70000, 'j'));
    u.uploadlog_init();
    u.setEmail("user@example.org");
    u.setVehicleBrand("Brand");
    u.setVehicleAge("2019");
    u.setVehicleModel("Model");
    u.setSoftwareName("Diag");
    u.setSoftwareVersion("5.2");
    u.setDescription("no start");
    // Plain names go in here; processSelectedLogs turns them into paths under the logs folder, as
    // UploadlogFiles.ChosenNames… shows.
    u.processSelectedLogs({"trace_a.tra", "trace_b.tra"});
    u.setImagePaths({picA, picB});
  }
  // globals() outlives the fixture, so the serial is cleared to keep a later test from seeing a
  // VCI. The other globals are set again by each new fixture.
  ~ReportFixture() { globals().vci_SN.clear(); }
  QString logA, logB, picA, picB;
  uploadlog u;
};

}  // namespace

// Below 1024 the size is shown in bytes; from 1024 it is divided with one decimal. 1048575 is
// still under 1048576, so it reads 1024.0 KB. 5*1048576+524288 = 5767168 bytes, which is 5.5 MB.
TEST(UploadlogFiles, SizeTexts) {
  const std::pair<qint64, const char *> cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {5 * 1048576 + 524288, "5.5 MB"}};
  for (const auto &c : cases) EXPECT_EQ(uploadlog::sizeText(c.first), c.second) << c.first;
}

TEST(UploadlogFiles, ListsRegularLogsNewestFirstAndNothingThroughALink) {
  uploadlog u;
  // A logs folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(u.getLogs().isEmpty());  // no folder yet
  // The times are out of order with the writes, so the expected order new, mid, old can only come
  // from the modification times: 1700000000 > 1650000000 > 1600000000.
  writeLog("old.tra", "x", 1600000000);
  writeLog("new.tra", QByteArray(2048, 'n'), 1700000000);
  writeLog("mid.tra", "yy", 1650000000);
  // A folder and a link to a file outside are added next to the logs. Only the three regular files
  // may appear.
  QDir().mkpath(AppPaths::logsDir() + "/folder");
  const QString outside = cloudtest::writeFile("secret.txt", "secret");
  QFile::link(outside, AppPaths::logsDir() + "/link.tra");

  const QVariantList logs = u.getLogs();
  ASSERT_EQ(logs.size(), 3);
  QStringList names;
  for (const QVariant &v : logs) names << v.toMap().value("fileName").toString();
  EXPECT_EQ(names, (QStringList{"new.tra", "mid.tra", "old.tra"}));
  const QVariantMap first = logs.first().toMap();
  // 2048 bytes / 1024 = 2.0 KB.
  EXPECT_EQ(first.value("size").toString(), "2.0 KB");
  // The time is shown in local time with this pattern.
  EXPECT_EQ(first.value("time").toString(), QDateTime::fromSecsSinceEpoch(1700000000).toString("yyyy-MM-dd hh:mm:ss"));
}

TEST(UploadlogFiles, ChosenNamesArePlainFileNamesChosenOnce) {
  uploadlog u;
  QSignalSpy changed(&u, &uploadlog::loglist_chooseChanged);
  // Of the eight names, only a.tra and b.tra are kept. Parent references, names with / or \, the
  // empty name and the second a.tra are dropped, and the whole call emits one change signal.
  u.processSelectedLogs({"a.tra", "../etc/passwd", "b.tra", "..", "x/y.tra", "a\\b", "a.tra", ""});
  const QString dir = AppPaths::logsDir();
  EXPECT_EQ(u.getLoglistChoose(), (QStringList{dir + "/a.tra", dir + "/b.tra"}));
  EXPECT_EQ(changed.count(), 1);
  // Setting an equal list emits nothing.
  u.setLoglist_choose(u.getLoglistChoose());  // the same list: no signal
  EXPECT_EQ(changed.count(), 1);

  // A path chosen twice goes in one removal.
  u.setLoglist_choose({dir + "/a.tra", dir + "/b.tra", dir + "/a.tra"});
  // Captures debug output, so the removal's count and its not-found message can be checked.
  apptest::DebugCapture debug;
  u.removeFromLoglist(dir + "/a.tra");
  EXPECT_EQ(u.getLoglistChoose(), (QStringList{dir + "/b.tra"}));
  // a.tra was in the list twice, so the count line says 2 and both copies go.
  EXPECT_TRUE(debug.lines().filter("找到匹配项数量:").value(0).contains("2"));
  // A path that is not in the list leaves the list unchanged and only logs the not-found message.
  u.removeFromLoglist(dir + "/zzz.tra");
  EXPECT_TRUE(debug.has("未找到匹配的文件路径，移除失败"));

  // b.tra is already chosen, so adding it again does not duplicate it.
  u.addToLoglist(dir + "/b.tra");
  EXPECT_EQ(u.getLoglistChoose().size(), 1);
}

// Five paths go in: a plain log, a log deleted after it was chosen, a file outside the logs
// folder, a link to the first log and the first log again. Only one a.tra entry with its own
// content comes out. zipLogs reports through zipCompleted, so the test waits for it.
TEST(UploadlogFiles, ZipSkipsMissingFilesAndAlwaysCompletesOnce) {
  uploadlog u;
  const QString a = writeLog("a.tra", "alpha");
  const QString b = writeLog("b.tra", "beta");
  const QString outside = cloudtest::writeFile("outside.tra", "not a log");
  QFile::link(a, AppPaths::logsDir() + "/link.tra");
  QFile::remove(b);  // chosen, then deleted before the upload
  QSignalSpy done(&u, &uploadlog::zipCompleted);
  const QString zipPath = u.logSaveDir() + "/t.zip";
  u.zipLogs({a, b, outside, AppPaths::logsDir() + "/link.tra", a}, zipPath);
  ASSERT_TRUE(apptest::waitFor([&] { return done.count() == 1; }));
  QFile f(zipPath);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const auto entries = unzip(f.readAll());
  EXPECT_EQ(entries.keys(), QStringList{"a.tra"});
  EXPECT_EQ(entries.value("a.tra"), "alpha");

  // A folder the zip cannot be written in: still exactly one zipCompleted.
  u.zipLogs({a}, apptest::scratchRoot() + "/no/such/folder/x.zip");
  // Even when the zip cannot be created, zipCompleted fires once. The 50 ms spin then catches any
  // late second signal.
  ASSERT_TRUE(apptest::waitFor([&] { return done.count() == 2; }));
  apptest::spin(50);
  EXPECT_EQ(done.count(), 2);
}

// A log name is flipped once the writer has its folder open, between the user's own file and
// something that leads elsewhere (the logs folder is writable by every user while the program
// runs as root). The archive never holds what the name leads to: the writer reads only the
// plain file it opened. The same for the box log's folder.
TEST(UploadlogFiles, ZipReadsOnlyThePlainFileItOpened) {
  // Run as root, the secret becomes 0600, so a plain user could not read it. Otherwise it keeps
  // the test user's default mode.
  const QString secret = cloudtest::writeFile("root-only.txt", "root's secret");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
  }
  // Removes the user's log and makes the case's object at the same name. make returns 0 on
  // success, like the POSIX calls it wraps.
  const auto replace = [](const QString &path, const std::function<int(const QByteArray &)> &make) {
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_EQ(make(QFile::encodeName(path)), 0);
  };
  struct Case {
    const char *what;
    bool boxLog;  // the box log's own folder, else the problem report's logs
    std::function<int(const QByteArray &)> make;
  } cases[] = {
      {"link to a root-only file", false,
       [&](const QByteArray &p) { return ::symlink(QFile::encodeName(secret).constData(), p.constData()); }},
      {"second name of a root-only file", false,
       [&](const QByteArray &p) { return ::link(QFile::encodeName(secret).constData(), p.constData()); }},
      {"FIFO nobody writes to", false, [](const QByteArray &p) { return ::mkfifo(p.constData(), 0644); }},
      {"box log: link to a root-only file", true,
       [&](const QByteArray &p) { return ::symlink(QFile::encodeName(secret).constData(), p.constData()); }},
  };
  // Numbers each case's zip, so no case reads an archive left by an earlier one.
  int n = 0;
  for (const Case &c : cases) {
    // The box-log case uses the private app log folder. The others use the logs folder with its
    // wider mode.
    const QString folder = c.boxLog ? AppPaths::appLogDir() : AppPaths::logsDir();
    AppPaths::makeDir(folder, c.boxLog ? AppPaths::kPrivateMode : AppPaths::kLogsMode);
    const QString path = folder + "/flip.tra";
    {
      // The scope closes the file before the writer opens it.
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << c.what;
      f.write("the user's log");
    }
    bool flipped = false;
    // The hook is called with each path as the writer opens it. It acts once, and only for this
    // path, so the writer already holds the plain file when the name is swapped.
    ZipWriter::setOpenHook([&](const QString &p) {
      if (p != path || flipped) return;
      flipped = true;
      replace(p, c.make);
    });
    uploadlog u;
    const QString zipPath = u.logSaveDir() + QStringLiteral("/flip-%1.zip").arg(++n);
    // The box log goes straight to ZipWriter::zipFiles. Report logs go through zipLogs and its
    // zipCompleted signal.
    if (c.boxLog) {
      ZipWriter::zipFiles({path}, zipPath);
    } else {
      QSignalSpy done(&u, &uploadlog::zipCompleted);
      u.zipLogs({path}, zipPath);
      ASSERT_TRUE(apptest::waitFor([&] { return done.count() == 1; })) << c.what;
    }
    // Clearing the hook keeps it from firing in later cases or tests.
    ZipWriter::setOpenHook(nullptr);
    // Proves the swap really happened while the writer was running, so an empty archive is not
    // just a missed race.
    EXPECT_TRUE(flipped) << c.what;
    QFile f(zipPath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << c.what;
    const auto entries = unzip(f.readAll());
    // Nothing at all is expected, neither the secret nor the user's earlier text. On failure,
    // whatever leaked is printed.
    EXPECT_TRUE(entries.isEmpty()) << c.what << ": " << entries.value("flip.tra").toStdString();
    // Removes the link, FIFO or second name, so the next case starts by writing a fresh plain
    // file.
    QFile::remove(path);
  }
}

TEST(UploadlogFiles, NamesAreRandomDigitsAndPictureNamesCarryNoFolders) {
  uploadlog u;
  // log_, then eight digits with a non-zero first digit, then .zip.
  const QRegularExpression zipName("^log_[1-9][0-9]{7}\\.zip$");
  EXPECT_TRUE(zipName.match(u.zipFileName("zip")).hasMatch());
  // Folders are dropped, and spaces and brackets become underscores: "a b(1).png" becomes
  // "a_b_1_.png", "/tmp/x" becomes "x".
  u.setImagePaths({"/home/some one/Pictures/a b(1).png", "/tmp/x"});
  // Stem of a zip not yet named is empty; the index and the cleaned file name follow.
  EXPECT_EQ(u.imageObjectName(0), "_0_a_b_1_.png");
  EXPECT_EQ(u.imageObjectName(1), "_1_x");
  QStringList nine;
  for (int i = 0; i < 9; ++i) nine << QString("/tmp/p%1.png").arg(i);
  // Of nine paths, eight are kept, matching the "0/8" counter of the feedback window.
  u.setImagePaths(nine);
  EXPECT_EQ(u.getsaveImages().size(), 8);
}

// The root copy's file dialog takes any path typed into it: a picture is taken only when the user
// who asked for the copy (nobody) may read it and it decodes as an image, and it is read then.
TEST(UploadlogFiles, TheRootCopyTakesOnlyPicturesTheAskingUserMayReadThatAreImages) {
  // Needs root so that ownership and modes really decide what nobody may read.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the elevated copy runs, with nobody (65534) asking";
  PictureFolder dir;
  ASSERT_FALSE(dir.path.isEmpty());
  const QString ok = dir.write("ok.png", png(qRgb(200, 0, 0)), 0644);
  const QString secret = dir.write("secret.png", png(qRgb(0, 0, 200)), 0600);
  const QString link = dir.path + "/link.png";
  ASSERT_EQ(::symlink(QFile::encodeName(secret).constData(), QFile::encodeName(link).constData()), 0);
  ASSERT_TRUE(QDir().mkpath(dir.path + "/locked"));
  ::chmod(QFile::encodeName(dir.path + "/locked").constData(), 0700);
  // The file itself is 0644, but it sits in a 0700 root folder, so nobody cannot reach it.
  const QString locked = dir.write("locked/open.png", png(qRgb(0, 200, 0)), 0644);
  const QString text = dir.write("text.png", "no picture at all", 0644);
  const QString fifo = dir.path + "/fifo.png";
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0666), 0);
  const QString big = dir.write("big.png", png(qRgb(1, 2, 3)), 0644);
  // resize pads the PNG with zeros to 33554433 bytes, one byte past 32 MiB.
  ASSERT_TRUE(QFile(big).resize(32 * 1024 * 1024 + 1));
  const QString folder = dir.path + "/folder.png";
  // A folder with a .png name, to be refused as not a regular file.
  ASSERT_TRUE(QDir().mkpath(folder));
  struct Refused {
    QString path;
    const char *why;
  } const refused[] = {
      {secret, "the user may not read it"}, {link, "the user may not read it"}, {locked, "the user may not read it"},
      {text, "not an image"},               {fifo, "not a regular file"},       {big, "larger than"},
      {folder, "not a regular file"},
  };

  AskedByNobody asked;
  uploadlog u;
  QStringList all{ok};
  for (const Refused &r : refused) all << r.path;
  // Marks where the file log ends, so only lines written by this call are checked.
  const int mark = apptest::fileLogLines().size();
  QElapsedTimer clock;
  clock.start();
  u.setImagePaths(all);
  // Nobody ever writes to the FIFO, so reading it would wait. The 5000 ms bound catches that.
  EXPECT_LT(clock.elapsed(), 5000);  // a FIFO holds nothing up
  EXPECT_EQ(u.getsaveImages(), QStringList{ok});
  const QStringList lines = apptest::fileLogLines().mid(mark);
  // Each refusal must be logged exactly once, with its path and the start of its reason.
  for (const Refused &r : refused)
    EXPECT_EQ(lines.filter("Picture not taken: " + r.path + " (" + r.why).size(), 1) << r.path.toStdString();

  // A picture taken stays as it was read: the list given again keeps it whatever its path names now.
  ASSERT_TRUE(QFile::remove(ok));
  // After ok was taken, its name now leads to the root-only secret.
  ASSERT_EQ(::symlink(QFile::encodeName(secret).constData(), QFile::encodeName(ok).constData()), 0);
  // Given again in the list, ok keeps its earlier read and stays, while link is still refused.
  u.setImagePaths({ok, link});
  EXPECT_EQ(u.getsaveImages(), QStringList{ok});
  // Taken away and given again, it is read again: now the user may not.
  u.setImagePaths({});
  u.setImagePaths({ok});
  EXPECT_EQ(u.getsaveImages(), QStringList());
}

// Every row: one field left out; the first failing check's signal and nothing sent.
TEST(UploadlogChain, FormChecksInOrderSendNothing) {
  // spoil breaks a fresh fixture. signal is a SIGNAL() string for QSignalSpy.
  struct Case {
    const char *name;
    std::function<void(ReportFixture &)> spoil;
    const char *signal;
  } cases[] = {
      {"no VCI, everything empty", [](ReportFixture &f) { globals().vci_SN.clear(); f.u.resetAllFields(); },
       SIGNAL(vciConnectStatus())},
      {"no e-mail", [](ReportFixture &f) { f.u.setEmail(""); }, SIGNAL(emailEmpty())},
      {"no log, no vehicle", [](ReportFixture &f) { f.u.setLoglist_choose({}); f.u.setVehicleBrand(""); },
       SIGNAL(fileEmpty())},
      {"no year", [](ReportFixture &f) { f.u.setVehicleAge(""); }, SIGNAL(vehicleEmpty())},
      {"no software version", [](ReportFixture &f) { f.u.setSoftwareVersion(""); }, SIGNAL(softwareEmpty())},
      {"no description", [](ReportFixture &f) { f.u.setDescription(""); }, SIGNAL(descriptionEmpty())},
  };
  // The rows show the order of the checks. With no log and no vehicle, fileEmpty comes first, so
  // the file check runs before the vehicle check.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per row, so earlier spoils never add up.
    ReportFixture f;
    ASSERT_TRUE(f.ok);
    c.spoil(f);
    QSignalSpy spy(&f.u, c.signal);
    // The checks run during the press itself: the spy already counts right after the call.
    f.u.on_upload_log_pushButton_clicked();
    EXPECT_EQ(spy.count(), 1);
    // After 100 ms, no request has reached the cloud and no chain is marked running.
    apptest::spin(100);
    EXPECT_EQ(f.cloud.started(), 0);
    EXPECT_FALSE(f.u.chainRunning());
  }
}

TEST(UploadlogChain, ReportWithTwoLogsAndTwoPicturesReachesTheCloud) {
  ReportFixture f;
  ASSERT_TRUE(f.ok);
  Ends ends(&f.u);
  f.u.on_upload_log_pushButton_clicked();
  // The second press comes while the chain runs and must not start a second chain or a second
  // ending.
  f.u.on_upload_log_pushButton_clicked();  // a second press while the chain runs is ignored
  ASSERT_TRUE(apptest::waitFor([&] { return ends.total() > 0; }, 15000));
  apptest::spin(100);
  ASSERT_EQ(ends.success.count(), 1);
  EXPECT_EQ(ends.total(), 1);

  const auto reqs = f.cloud.requests();
  QStringList seq;
  // section(1, 2) keeps the first two path segments after the leading slash. The order: zip
  // address, zip store, the address and store for each picture, then the record.
  for (const auto &r : reqs) seq << r.method + " " + r.path.section('/', 1, 2);
  ASSERT_EQ(seq, (QStringList{"POST qorvinkelsvc/file", "PUT store/mvci", "POST qorvinkelsvc/file",
                              "POST qorvinkelsvc/file", "PUT store/mvci", "PUT store/mvci", "POST qorvinkelsvc/log"}));

  // The first form field of the first request is the zip's object key; the second is the lifetime
  // of 3600 seconds.
  const QString zipKey = reqs[0].form.value(0).second;
  ASSERT_TRUE(QRegularExpression("^mvci/log_[0-9]{8}\\.zip$").match(zipKey).hasMatch()) << zipKey.toStdString();
  EXPECT_EQ(reqs[0].form.value(1), qMakePair(QString("expireSeconds"), QString("3600")));
  const auto entries = unzip(f.cloud.object(zipKey));
  EXPECT_EQ(entries.keys(), (QStringList{"trace_a.tra", "trace_b.tra"}));
  EXPECT_EQ(entries.value("trace_a.tra"), QByteArray(5000, 'a'));
  EXPECT_EQ(entries.value("trace_b.tra"), "second log\n");

  // Example: "mvci/log_12345678.zip" minus its 5-character prefix and 4-character suffix gives
  // "log_12345678". The picture keys add _0_front_view.png and _1_dash.jpg.
  const QString stem = zipKey.mid(5).chopped(4);
  const QString keyA = "mvci/" + stem + "_0_front_view.png", keyB = "mvci/" + stem + "_1_dash.jpg";
  EXPECT_EQ(f.cloud.object(keyA), QByteArray("PNG-A\x00\x01", 7));
  EXPECT_EQ(f.cloud.object(keyB), QByteArray(70000, 'j'));

  // The record is the JSON body of the last request and holds exactly 17 keys.
  const QJsonObject rec = QJsonDocument::fromJson(reqs.last().body).object();
  EXPECT_EQ(reqs.last().headers.value("content-type"), "application/json;charset=utf-8");
  const QStringList keys = rec.keys();
  EXPECT_EQ(keys.size(), 17);
  // The record's URLs are this base plus the key without its "mvci/" prefix.
  const QString base = CloudConfig::storageBase() + "/test/qorvinkel/mvci/";
  EXPECT_EQ(rec["SerialNo"].toString(), "230500017");
  // The description is sent after a fixed Chinese label.
  EXPECT_EQ(rec["Remarks"].toString(), "问题描述是：no start");
  EXPECT_EQ(rec["FileKeys"].toString(), base + zipKey.mid(5));
  EXPECT_EQ(rec["Images"].toArray(), QJsonArray({base + keyA.mid(5), base + keyB.mid(5)}));
  EXPECT_EQ(rec["Misc"].toArray(), QJsonArray({QJsonObject{{"name", ""}, {"value", ""}}}));
  EXPECT_EQ(rec["VciVersion"].toString(), "2.1.7");
  EXPECT_EQ(rec["DllVersion"].toString(), "1.0.3.0");
  EXPECT_EQ(rec["IpAddr"].toString(), "DE");
  EXPECT_EQ(rec["SystemVersion"].toString(), "Debian 12");
  EXPECT_EQ(rec["Email"].toString(), "user@example.org");
  EXPECT_EQ(rec["Year"].toString(), "2019");
  EXPECT_EQ(rec["SoftVersion"].toString(), "5.2");
  EXPECT_TRUE(QRegularExpression("^[1-9][0-9]{7}$").match(rec["RepGuid"].toString()).hasMatch());
  // Milliseconds since the epoch: anything above 1600000000000.
  EXPECT_GT(rec["UploadTime"].toString().toLongLong(), 1600000000000LL);
  // The picture URLs never carry local paths.
  EXPECT_FALSE(rec["Images"].toArray().at(0).toString().contains(apptest::tempDir()));
}

// What the root copy uploads is the picture as it was read for the asking user (nobody), not
// what its path names at upload time.
TEST(UploadlogChain, TheRootCopyUploadsThePictureItTook) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the elevated copy runs, with nobody (65534) asking";
  ReportFixture f;
  ASSERT_TRUE(f.ok);
  PictureFolder dir;
  const QByteArray taken = png(qRgb(200, 0, 0));
  const QString view = dir.write("view.png", taken, 0644);
  const QString secret = dir.write("secret.png", png(qRgb(0, 0, 200)), 0600);
  AskedByNobody asked;
  // The picture is taken while nobody asks. Then its name is swapped for a link to the root-only
  // secret.
  f.u.setImagePaths({view});
  ASSERT_EQ(f.u.getsaveImages(), QStringList{view});
  ASSERT_TRUE(QFile::remove(view));
  ASSERT_EQ(::symlink(QFile::encodeName(secret).constData(), QFile::encodeName(view).constData()), 0);

  Ends ends(&f.u);
  f.u.on_upload_log_pushButton_clicked();
  ASSERT_TRUE(apptest::waitFor([&] { return ends.total() > 0; }, 15000));
  ASSERT_EQ(ends.success.count(), 1);
  const QString zipKey = f.cloud.requests().value(0).form.value(0).second;
  const QString stem = zipKey.mid(5).chopped(4);
  // The stored object must be the red PNG read when it was taken.
  EXPECT_TRUE(f.cloud.object("mvci/" + stem + "_0_view.png") == taken);
}

TEST(UploadlogChain, NoPicturesGoStraightToTheRecord) {
  ReportFixture f;
  ASSERT_TRUE(f.ok);
  f.u.setImagePaths({});
  Ends ends(&f.u);
  f.u.on_upload_log_pushButton_clicked();
  ASSERT_TRUE(apptest::waitFor([&] { return ends.total() > 0; }, 15000));
  EXPECT_EQ(ends.success.count(), 1);
  // With no pictures, only the zip needs an address, so one address request is made.
  EXPECT_EQ(f.cloud.count("POST", "/qorvinkelsvc/file/getStsUploadUrl"), 1);
  const QJsonObject rec = QJsonDocument::fromJson(f.cloud.requests().last().body).object();
  EXPECT_EQ(rec["Images"].toArray(), QJsonArray());
}

// Every failure of the chain ends in exactly one message, and the form keeps what was typed.
// The next press, with the cloud answering as it should, sends the report whole.
TEST(UploadlogChain, EachFailureEndsInExactlyOneMessage) {
  // Closing the connection after 0 bytes gives no answer at all, which must end in netWorkError.
  Route cut;
  cut.closeAfterBytes = 0;
  struct Case {
    const char *name;
    const char *method;
    const char *path;
    Route route;
    int nth;  // the route is set once this many requests of any kind have arrived (0: at once)
    bool network;
  } cases[] = {
      {"zip address cut", "POST", "/qorvinkelsvc/file/getStsUploadUrl", cut, 0, true},
      {"zip address refused", "POST", "/qorvinkelsvc/file/getStsUploadUrl", answer(200, FakeCloud::envelope(401, "null")), 0, false},
      {"zip address not text", "POST", "/qorvinkelsvc/file/getStsUploadUrl", answer(200, FakeCloud::envelope(0, "12")), 0, false},
      {"zip store refuses", "PUT", "/store/*", answer(403, "AccessDenied"), 0, false},
      {"picture address refused", "POST", "/qorvinkelsvc/file/getStsUploadUrl", answer(200, FakeCloud::envelope(500, "null")), 2, false},
      {"picture store refuses", "PUT", "/store/*", answer(500, "oops"), 3, false},
      {"picture store refuses by its status alone", "PUT", "/store/*", answer(202, ""), 3, false},
      {"record false", "POST", "/qorvinkelsvc/log/upload", answer(200, FakeCloud::envelope(0, "false")), 0, false},
      {"record string true", "POST", "/qorvinkelsvc/log/upload", answer(200, FakeCloud::envelope(0, "\"true\"")), 0, false},
      {"record not JSON", "POST", "/qorvinkelsvc/log/upload", answer(200, "<html>"), 0, false},
      {"record cut", "POST", "/qorvinkelsvc/log/upload", cut, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ReportFixture f;
    ASSERT_TRUE(f.ok);
    // With nth 0, the failing route is in place before the press.
    if (c.nth == 0) f.cloud.setRoute(c.method, c.path, c.route);
    Ends ends(&f.u);
    f.u.on_upload_log_pushButton_clicked();
    if (c.nth > 0) {
      // Waits until nth requests have arrived and only then sets the route. With nth 2, the zip's
      // address and store have passed; with nth 3, the next PUT is a picture's.
      ASSERT_TRUE(apptest::waitFor([&] { return f.cloud.started() >= c.nth; }, 10000));
      f.cloud.setRoute(c.method, c.path, c.route);
    }
    ASSERT_TRUE(apptest::waitFor([&] { return ends.total() > 0; }, 15000));
    // 300 ms gives a second ending time to show up.
    apptest::spin(300);
    EXPECT_EQ(ends.total(), 1);
    EXPECT_EQ(ends.network.count(), c.network ? 1 : 0);
    EXPECT_EQ(ends.error.count(), c.network ? 0 : 1);
    // A failure keeps the e-mail and both chosen logs.
    EXPECT_EQ(f.u.Email(), "user@example.org");
    EXPECT_EQ(f.u.getLoglistChoose().size(), 2);
    EXPECT_FALSE(f.u.chainRunning());

    // With normal answers again, the same form is sent once more.
    f.cloud.clearRoutes();
    f.cloud.clearRequests();
    f.u.on_upload_log_pushButton_clicked();
    ASSERT_TRUE(apptest::waitFor([&] { return ends.total() > 1; }, 15000));
    apptest::spin(100);
    EXPECT_EQ(ends.success.count(), 1);
    EXPECT_EQ(ends.total(), 2);
    // Three stores, one zip and two pictures, plus one record show the retry sent the whole
    // report, not just what was missing.
    EXPECT_EQ(f.cloud.count("PUT", "/store/"), 3);
    EXPECT_EQ(f.cloud.count("POST", "/qorvinkelsvc/log/upload"), 1);
  }
}
