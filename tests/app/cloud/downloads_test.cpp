// The cloud client's replies and downloads against the fake cloud: firmware offers and their
// files, the driver, the application package, the verification of every download, the unpacking
// of archives and the hand-over of the package's program to the (fake) launcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include "cloud/getresourfile.h"
#include "cloudtest.h"
#include "core/apppaths.h"
#include "appplatform/launcher.h"
#include "shell/deviceinfo.h"
#include "core/globals.h"
#include "core/signalmediator.h"

using cloudtest::CloudFixture;
using cloudtest::answer;
using cloudtest::authorize;
using cloudtest::filesIn;
using cloudtest::makeZip;
using cloudtest::readAll;
using cloudtest::writeAll;
using fakecloud::Route;

namespace {

QByteArray entryJson(const QString &ver, const QString &url, const QString &type = "V301") {
  return QString(R"({"ver":"%1","VciType":"%3","url":"%2","time":"2024-05-06 07:08:09","notes":"notes %1"})")
      .arg(ver, url, type)
      .toUtf8();
}

GetResourFile::Timings shortTimings() {
  GetResourFile::Timings t;
  t.reget = 50;
  t.firmwareRetry = 20;
  t.duplicateGuard = 300;
  t.failureLatch = 300;
  return t;
}

struct Reset {
  Reset() {
    GetResourFile::setTimings(shortTimings());
    Globals &g = globals();
    g.vci_type = "VCI-R5";
    g.update_flag_ver.clear();
    g.new_ver.clear();
    g.update_point = false;
    g.net_fail_count = 0;
    read_allinfo_enabled = true;
  }
  ~Reset() { GetResourFile::setTimings({}); }
};

}  // namespace

// The VCI reads its type as "VCI-" and the type byte in hex; the model names are taken too.
TEST(FirmwareReply, TypeTextsOfTheThreeModels) {
  const struct {
    const char *type;
    const char *file;
  } cases[] = {
      {"VCI-R5", "mvci/mvcir5-v2.0.bin"}, {"VCI-5", "mvci/mvcir5-v2.0.bin"},
      {"VCI-R6", "mvci_r6/mvcir6-v2.0.bin"}, {"VCI-6", "mvci_r6/mvcir6-v2.0.bin"},
      {"VCI-R7", "mvci_r7/mvcir7-v2.0.bin"}, {"VCI-7", "mvci_r7/mvcir7-v2.0.bin"},
      {"VCI-35", ""}, {"VCI-r6", ""}, {"", ""},
  };
  for (const auto &c : cases) {
    const QString want = *c.file ? AppPaths::appParentDir() + "/" + c.file : QString();
    EXPECT_EQ(GetResourFile::firmwareFilePath(c.type, "2.0"), want) << c.type;
  }
}

// The offer of a firmware reply and the files it brings: the "V301" filter, five files at most,
// entries that could escape the folder or use another scheme skipped and not counted, a
// duplicate fetched once, and the files the new list no longer names removed after it arrived.
TEST(FirmwareReply, OfferFilesAndFolder) {
  Reset reset;
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  const QString base = f.cloud.baseUrl();
  const QString dir = AppPaths::firmwareDir("mvci");
  writeAll(dir + "/mvcir5-v0.9.bin", "old firmware");
  writeAll(dir + "/mvcir5-v2.0.bin", "earlier 2.0");
  QStringList entries;
  entries << entryJson("9.9", base + "/fw/other.bin", "V302");  // not for this type
  entries << entryJson("../../x", base + "/fw/x.bin");          // escapes the folder
  entries << entryJson("3.0", "file:///etc/passwd");            // another scheme
  for (const char *v : {"2.0", "2.0", "1.9", "1.8", "1.7", "1.6", "1.5"}) {
    entries << entryJson(v, base + "/fw/" + v + ".bin");
    f.cloud.addFile(QString("/fw/%1.bin").arg(v), QByteArray("image ") + v);
  }
  f.cloud.setRoute("POST", "/qorvinkelsvc/dev/mvci",
                   answer(200, fakecloud::FakeCloud::envelope(0, "{\"MVCIR5_VCI\":[" + entries.join(",").toUtf8() + "]}")));
  GetResourFile client;
  client.requestMvciUpdate("SN1", "55306", "tok", "1.0");
  ASSERT_TRUE(apptest::waitFor([&] { return filesIn(dir).size() == 5 && !filesIn(dir).contains("mvcir5-v0.9.bin"); }))
      << filesIn(dir).join(",").toStdString();
  EXPECT_EQ(filesIn(dir), QStringList({"mvcir5-v1.6.bin", "mvcir5-v1.7.bin", "mvcir5-v1.8.bin", "mvcir5-v1.9.bin",
                                       "mvcir5-v2.0.bin"}));
  EXPECT_EQ(readAll(dir + "/mvcir5-v2.0.bin"), "image 2.0");
  EXPECT_EQ(f.cloud.count("GET", "/fw/"), 5);  // the duplicate 2.0 once; 1.5 is the sixth
  EXPECT_EQ(f.cloud.count("GET", "/fw/x.bin"), 0);
  EXPECT_FALSE(QFileInfo::exists(AppPaths::appParentDir() + "/x.bin"));
  Globals &g = globals();
  EXPECT_EQ(g.update_flag_ver, "2.0");
  EXPECT_EQ(g.new_ver, "2.0");
  EXPECT_TRUE(g.update_point);
  EXPECT_EQ(g.fw_update_text, "2024-05-06");
  EXPECT_EQ(g.fw_info_notes, "notes 2.0");
  EXPECT_EQ(g.update_net_error, 0);
}

// Replies that must not touch the folder or the offer, and the exact version comparison.
TEST(FirmwareReply, RefusalsAndVersionComparison) {
  struct Case {
    const char *name;
    QByteArray data;  // the whole envelope
    const char *vciVersion;
    bool filesChange;
    bool updatePoint;
  } cases[] = {
      {"refused", "{\"code\":401,\"data\":null}", "1.0", false, false},
      {"no array for the type", fakecloud::FakeCloud::envelope(0, "{\"MVCIR6_VCI\":[]}"), "1.0", false, false},
      {"no V301 entry", fakecloud::FakeCloud::envelope(0, "{\"MVCIR5_VCI\":[" + entryJson("2.0", "URL", "V300") + "]}"),
       "1.0", false, false},
      {"not JSON", "<html>", "1.0", false, false},
      {"same version", fakecloud::FakeCloud::envelope(0, "{\"MVCIR5_VCI\":[" + entryJson("1.10", "URL") + "]}"),
       "1.10", true, false},
      {"1.9 and 1.10 differ", fakecloud::FakeCloud::envelope(0, "{\"MVCIR5_VCI\":[" + entryJson("1.9", "URL") + "]}"),
       "1.10", true, true},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset reset;
    CloudFixture f;
    ASSERT_TRUE(f.ok);
    const QString dir = AppPaths::firmwareDir("mvci");
    QDir(dir).removeRecursively();
    writeAll(dir + "/mvcir5-v0.9.bin", "old firmware");
    f.cloud.addFile("/fw/a.bin", "new image");
    c.data.replace("URL", (f.cloud.baseUrl() + "/fw/a.bin").toUtf8());
    f.cloud.setRoute("POST", "/qorvinkelsvc/dev/mvci", answer(200, c.data));
    globals().update_point = true;
    apptest::DebugCapture debug;
    GetResourFile client;
    client.requestMvciUpdate("SN1", "55306", "tok", c.vciVersion);
    ASSERT_TRUE(apptest::waitFor([&] { return debug.has("mvci服务器响应："); }));
    if (c.filesChange) {
      ASSERT_TRUE(apptest::waitFor([&] { return filesIn(dir).size() == 1 && !filesIn(dir).contains("mvcir5-v0.9.bin"); }));
      EXPECT_EQ(globals().update_point, c.updatePoint);
    } else {
      apptest::spin(100);
      EXPECT_EQ(filesIn(dir), QStringList{"mvcir5-v0.9.bin"});
      EXPECT_TRUE(globals().update_point);  // untouched
      EXPECT_EQ(f.cloud.count("GET", "/fw/"), 0);
    }
  }
}

// The files of one firmware reply are a whole: when any of them fails (not only the one that
// ends last) the folder keeps its earlier files; the next reply whose files all arrive removes
// those its list no longer names.
TEST(FirmwareReply, OneFailedFileKeepsTheEarlierFilesUntilARunArrivesWhole) {
  Reset reset;
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  const QString base = f.cloud.baseUrl();
  const QString dir = AppPaths::firmwareDir("mvci");
  QDir(dir).removeRecursively();
  writeAll(dir + "/mvcir5-v0.9.bin", "old firmware");
  const QByteArray offer = fakecloud::FakeCloud::envelope(
      0, "{\"MVCIR5_VCI\":[" + entryJson("2.0", base + "/fw/2.0.bin") + "," + entryJson("1.9", base + "/fw/1.9.bin") + "]}");
  f.cloud.setRoute("POST", "/qorvinkelsvc/dev/mvci", answer(200, offer));
  // 2.0 fails at once; 1.9 arrives after it.
  f.cloud.setRoute("GET", "/fw/2.0.bin", answer(404, "not here"));
  Route late = answer(200, "image 1.9");
  late.delayMs = 300;
  f.cloud.setRoute("GET", "/fw/1.9.bin", late);
  apptest::DebugCapture debug;
  GetResourFile client;
  client.requestMvciUpdate("SN1", "55306", "tok", "1.0");
  ASSERT_TRUE(apptest::waitFor([&] { return debug.has("文件下载失败：") && debug.has("文件下载成功："); }));
  apptest::spin(100);
  EXPECT_EQ(filesIn(dir), QStringList({"mvcir5-v0.9.bin", "mvcir5-v1.9.bin"}));

  // The same offer again, and now every file arrives.
  f.cloud.setRoute("GET", "/fw/2.0.bin", answer(200, "image 2.0"));
  client.requestMvciUpdate("SN1", "55306", "tok", "1.0");
  ASSERT_TRUE(apptest::waitFor([&] { return !filesIn(dir).contains("mvcir5-v0.9.bin"); }))
      << filesIn(dir).join(",").toStdString();
  EXPECT_EQ(filesIn(dir), QStringList({"mvcir5-v1.9.bin", "mvcir5-v2.0.bin"}));
  EXPECT_EQ(readAll(dir + "/mvcir5-v2.0.bin"), "image 2.0");
}

// A network error: no offer, the user told once per run, and the controller asked to query again.
TEST(FirmwareReply, NetworkErrorLatchAndRequery) {
  Reset reset;
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  f.cloud.setRoute("POST", "/qorvinkelsvc/dev/mvci", answer(500, "oops"));
  QSignalSpy fail(&SignalMediator::instance(), &SignalMediator::getsourcefail);
  QSignalSpy reget(&SignalMediator::instance(), &SignalMediator::network_reget);
  globals().update_point = true;
  GetResourFile client;
  client.requestMvciUpdate("SN1", "55306", "tok", "1.0");
  client.requestMvciUpdate("SN1", "55306", "tok", "1.0");
  ASSERT_TRUE(apptest::waitFor([&] { return reget.size() == 2; }));
  EXPECT_EQ(fail.size(), 1);
  EXPECT_FALSE(globals().update_point);
  EXPECT_EQ(globals().update_net_error, 1);
  EXPECT_EQ(globals().net_fail_count, 1);
  int lines = 0;
  for (const QString &l : apptest::fileLogLines())
    lines += l.endsWith("Version update failed. Network connection error, please try again.");
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(client.firmwareAnswers(), 0);  // the controller's re-queries go on backing off

  // The network is back: an answer counts, whatever it says, and asks for no re-query.
  f.cloud.setRoute("POST", "/qorvinkelsvc/dev/mvci", answer(200, fakecloud::FakeCloud::envelope(1, "null")));
  client.requestMvciUpdate("SN1", "55306", "tok", "1.0");
  ASSERT_TRUE(apptest::waitFor([&] { return client.firmwareAnswers() == 1; }));
  EXPECT_EQ(globals().update_net_error, 0);
  apptest::spin(100);
  EXPECT_EQ(reget.size(), 2);
}

// A flash reads its file while it runs: a reply that comes meanwhile waits for its end.
TEST(FirmwareReply, WaitsWhileAFlashOwnsTheLink) {
  Reset reset;
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  const QString dir = AppPaths::firmwareDir("mvci");
  writeAll(dir + "/mvcir5-v0.9.bin", "being flashed");
  f.cloud.addFile("/fw/a.bin", "new image");
  f.cloud.setRoute("POST", "/qorvinkelsvc/dev/mvci",
                   answer(200, fakecloud::FakeCloud::envelope(
                                  0, "{\"MVCIR5_VCI\":[" + entryJson("2.0", f.cloud.baseUrl() + "/fw/a.bin") + "]}")));
  read_allinfo_enabled = false;
  apptest::DebugCapture debug;
  GetResourFile client;
  client.requestMvciUpdate("SN1", "55306", "tok", "1.0");
  ASSERT_TRUE(apptest::waitFor([&] { return debug.has("mvci服务器响应："); }));
  apptest::spin(200);
  EXPECT_EQ(filesIn(dir), QStringList{"mvcir5-v0.9.bin"});
  EXPECT_EQ(f.cloud.count("GET", "/fw/"), 0);
  read_allinfo_enabled = true;
  EXPECT_TRUE(apptest::waitFor([&] { return filesIn(dir) == QStringList{"mvcir5-v2.0.bin"}; }));
}

// Every way a download can go wrong keeps the earlier file and leaves no part file; a redirect
// to another file of the same scheme is followed.
TEST(Downloads, OnlyWholeAnswersReplaceTheFile) {
  struct Case {
    const char *name;
    Route route;
    bool ok;
  } cases[] = {
      {"whole", answer(200, "the new image"), true},
      {"half a body", [] { Route r = answer(200, "the new image"); r.closeAfterBytes = 120; return r; }(), false},
      {"404", answer(404, "not here"), false},
      {"500", answer(500, "the new image"), false},
      {"redirect followed", [] { Route r; r.redirectTo = "/files/real.bin"; return r; }(), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset reset;
    globals().vci_type = "VCI-R6";
    CloudFixture f;
    ASSERT_TRUE(f.ok);
    f.cloud.setRoute("GET", "/fw/a.bin", c.route);
    f.cloud.addFile("/files/real.bin", "the new image");
    const QString dir = AppPaths::firmwareDir("mvci_r6");
    writeAll(dir + "/mvcir6-v2.0.bin", "earlier");
    apptest::DebugCapture debug;
    GetResourFile client;
    client.downloadMvciFirmware(f.cloud.baseUrl() + "/fw/a.bin", dir, "2.0");
    ASSERT_TRUE(apptest::waitFor([&] { return debug.has("文件下载成功：") || debug.has("文件下载失败："); }));
    EXPECT_EQ(readAll(dir + "/mvcir6-v2.0.bin"), c.ok ? "the new image" : "earlier");
    EXPECT_EQ(filesIn(dir), QStringList{"mvcir6-v2.0.bin"});
  }
}

// The driver and the package come only over https, and a redirect from https to http is refused.
TEST(Downloads, HttpsOnlyForTheDriverAndNoRedirectToHttp) {
  Reset reset;
  CloudFixture tls(true);
  ASSERT_TRUE(tls.ok);
  authorize(tls.cloud);
  fakecloud::FakeCloud plain;
  ASSERT_TRUE(plain.start(false));
  plain.addFile("/driver.so", "plain driver");
  tls.cloud.addFile("/driver.so", "tls driver");
  Route toHttp;
  toHttp.redirectTo = plain.baseUrl() + "/driver.so";
  tls.cloud.setRoute("GET", "/moved.so", toHttp);
  const QString target = AppPaths::dllDir() + "/Pelko J2534.so";
  writeAll(target, "earlier driver");

  apptest::DebugCapture debug;
  GetResourFile client;
  client.downloadDll(plain.baseUrl() + "/driver.so", AppPaths::dllDir(), "1.0");
  EXPECT_TRUE(debug.has("Download address refused:"));
  client.downloadDll(tls.cloud.baseUrl() + "/moved.so", AppPaths::dllDir(), "1.0");
  ASSERT_TRUE(apptest::waitFor([&] { return debug.has("文件下载失败："); }));
  EXPECT_EQ(plain.count("GET", "/"), 0);
  EXPECT_EQ(readAll(target), "earlier driver");
  client.downloadDll(tls.cloud.baseUrl() + "/driver.so", AppPaths::dllDir(), "1.0");
  ASSERT_TRUE(apptest::waitFor([&] { return debug.has("文件下载成功："); }));
  EXPECT_EQ(readAll(target), "tls driver");
  EXPECT_EQ(filesIn(AppPaths::dllDir()), QStringList{"Pelko J2534.so"});
}

// The driver reply: the offer, the notes text and the fetched file; an empty list keeps the
// offer and rebuilds the notes from it.
TEST(DriverReply, OfferNotesAndFile) {
  Reset reset;
  CloudFixture f(true);
  ASSERT_TRUE(f.ok);
  authorize(f.cloud);
  f.cloud.addFile("/d/new.so", "driver bytes");
  const QByteArray entry = QString(R"([{"ver":"2.1.0.0","url":"%1/d/new.so","time":"2024-01-02T03:04","notes":"fixes"}])")
                               .arg(f.cloud.baseUrl())
                               .toUtf8();
  f.cloud.setRoute("POST", "/qorvinkelsvc/dev/dll", answer(200, fakecloud::FakeCloud::envelope(0, entry)));
  apptest::DebugCapture debug;
  GetResourFile client;
  client.requestDllInfo("SN1", "55306", "tok");
  ASSERT_TRUE(apptest::waitFor([&] { return debug.has("文件下载成功："); }));
  const QString notes = "Update Log:\nVersion:    2.1.0.0\nUpdate time:     2024-01-02\nUpdated content:\nfixes";
  EXPECT_EQ(globals().dll_latest_ver, "2.1.0.0");
  EXPECT_EQ(globals().dll_notes, notes);
  EXPECT_EQ(readAll(AppPaths::dllDir() + "/Pelko J2534.so"), "driver bytes");

  f.cloud.setRoute("POST", "/qorvinkelsvc/dev/dll", answer(200, fakecloud::FakeCloud::envelope(0, "[]")));
  globals().dll_notes.clear();
  client.requestDllInfo("SN1", "55306", "tok");
  ASSERT_TRUE(apptest::waitFor([&] { return !globals().dll_notes.isEmpty(); }));
  EXPECT_EQ(globals().dll_notes, notes);
}

// The archive entries that are refused, skipped or spoiled.
TEST(Unzip, EntryNamesAndCrc) {
  struct Case {
    const char *name;
    QList<QPair<QString, QByteArray>> entries;
    bool ok;
    QStringList files;  // what the folder holds afterwards, besides the archive
  } cases[] = {
      {"flat", {{"a.txt", "A"}, {"b.txt", "B"}}, true, {"a.txt", "b.txt"}},
      {"directory entry skipped", {{"sub/", ""}, {"a.txt", "A"}}, true, {"a.txt"}},
      {"dot-dot", {{"a.txt", "A"}, {"../x", "X"}}, false, {}},
      {"dot-dot inside", {{"sub/../../x", "X"}}, false, {}},
      {"absolute", {{"/tmp/x", "X"}}, false, {}},
      {"backslash", {{"..\\x", "X"}}, false, {}},
      {"drive prefix", {{"C:x", "X"}}, false, {}},
      {"control character", {{"a\x01.txt", "X"}}, false, {}},
      // The zero goes in afterwards (the archive writer stops at it): "a.txt<NUL>.bin" must not
      // become "a.txt".
      {"zero byte", {{"a.txt?.bin", "X"}}, false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString dir = apptest::tempDir() + "/unzip/" + QString(c.name).replace(' ', '_');
    QDir().mkpath(dir);
    makeZip(dir + "/p.zip", c.entries);
    if (QByteArray(c.name) == "zero byte") writeAll(dir + "/p.zip", readAll(dir + "/p.zip").replace("a.txt?.bin", QByteArray("a.txt\0.bin", 10)));
    GetResourFile client;
    EXPECT_EQ(client.unzipFile(dir + "/p.zip"), c.ok);
    QStringList files = filesIn(dir);
    files.removeAll("p.zip");
    EXPECT_EQ(files, c.files);
    EXPECT_FALSE(QFileInfo::exists(apptest::tempDir() + "/unzip/x"));
    EXPECT_FALSE(QFileInfo::exists("/tmp/x") && readAll("/tmp/x") == "X");
  }
  // A spoiled byte of stored content fails the CRC check.
  const QString dir = apptest::tempDir() + "/unzip/crc";
  QDir().mkpath(dir);
  makeZip(dir + "/p.zip", {{"a.txt", "AAAAAAAAAAAAAAAA"}});
  QByteArray zip = readAll(dir + "/p.zip");
  const int at = zip.indexOf("AAAAAAAAAAAAAAAA");
  ASSERT_GT(at, 0);
  zip[at + 3] = 'B';
  writeAll(dir + "/p.zip", zip);
  GetResourFile client;
  apptest::DebugCapture debug;
  EXPECT_FALSE(client.unzipFile(dir + "/p.zip"));
  EXPECT_TRUE(debug.has("Bad archive entry"));
  EXPECT_EQ(filesIn(dir), QStringList{"p.zip"});
}

// The application: the address of the reply, the package over https into a fresh private
// folder, unpacked, and only its own program handed to the launcher.
TEST(AppUpdate, PackageFetchedUnpackedAndStarted) {
  Reset reset;
  CloudFixture f(true);
  ASSERT_TRUE(f.ok);
  authorize(f.cloud);
  RecordingLauncher launcher;
  launcher.name = "PK-J2534_ToolBox";
  Launcher::setCurrent(&launcher);
  const QString zipPath = apptest::tempDir() + "/pkg.zip";
  makeZip(zipPath, {{"PK-J2534_ToolBox", "#!/bin/sh\n"}, {"readme.txt", "r"}});
  f.cloud.addFile("/apps/pkg.zip", readAll(zipPath));
  f.cloud.setRoute("POST", "/qorvinkelsvc/pcapp/getLatest",
                   answer(200, fakecloud::FakeCloud::envelope(
                                  0, QString(R"({"Version":"1.2.0","Name":"pkg.zip","Url":"%1/apps/"})")
                                         .arg(f.cloud.baseUrl())
                                         .toUtf8())));
  apptest::DebugCapture debug;
  GetResourFile client;
  client.requestLatestApp("SN1", "1.1.8");
  ASSERT_TRUE(apptest::waitFor([&] { return !globals().app_url.isEmpty(); }));
  EXPECT_EQ(globals().app_latest_ver, "1.2.0");
  EXPECT_EQ(globals().app_url, f.cloud.baseUrl() + "/apps/pkg.zip");

  // Something the user keeps in the update folder is never touched.
  writeAll(AppPaths::updateDir() + "/keep.txt", "mine");
  QSignalSpy finished(&client, &GetResourFile::downloadFinished);
  client.downloadAppZip(globals().app_url, AppPaths::updateDir(), "1.2.0");
  ASSERT_TRUE(apptest::waitFor([&] { return finished.size() == 1; }));
  const QString folder = GetResourFile::updateFolder();
  ASSERT_TRUE(folder.startsWith(AppPaths::updateDir() + "/"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(filesIn(folder), QStringList{"d2534uzev.zip"});

  client.unzipAllInFolder(folder);  // on a worker; then finish_zip, which runs do_exe
  ASSERT_TRUE(apptest::waitFor([&] { return launcher.quits > 0; }));
  EXPECT_EQ(launcher.started, QStringList{folder + "/PK-J2534_ToolBox"});
  EXPECT_EQ(launcher.quits, 1);
  EXPECT_EQ(readAll(AppPaths::updateDir() + "/keep.txt"), "mine");

  // A program changed after the unpacking, or one that no unpacking wrote, is not started.
  launcher.started.clear();
  writeAll(folder + "/PK-J2534_ToolBox", "planted");
  client.startAndKillExeFiles(folder);
  const QString elsewhere = apptest::tempDir() + "/other";
  writeAll(elsewhere + "/PK-J2534_ToolBox", "#!/bin/sh\n");
  client.startAndKillExeFiles(elsewhere);
  EXPECT_TRUE(launcher.started.isEmpty());
  // The next download replaces the folder the updater made, and only that.
  const QString first = folder;
  client.downloadAppZip(globals().app_url, AppPaths::updateDir(), "1.2.0");
  ASSERT_TRUE(apptest::waitFor([&] { return finished.size() == 2; }));
  EXPECT_FALSE(QFileInfo::exists(first));
  EXPECT_NE(GetResourFile::updateFolder(), first);
  EXPECT_EQ(readAll(AppPaths::updateDir() + "/keep.txt"), "mine");
  Launcher::setCurrent(nullptr);
}

// Failed application downloads: an http address is refused, and downloadFail comes at most
// once per latch time however many fail.
TEST(AppUpdate, FailuresAndTheirLatch) {
  Reset reset;
  CloudFixture f(true);
  ASSERT_TRUE(f.ok);
  authorize(f.cloud);
  // A latch long enough to hold over a TLS download on a loaded (sanitized) build.
  GetResourFile::Timings t = GetResourFile::timings();
  t.failureLatch = 2000;
  GetResourFile::setTimings(t);
  QSignalSpy fail(&SignalMediator::instance(), &SignalMediator::downloadFail);
  GetResourFile client;
  client.downloadAppZip("http://127.0.0.1:1/x.zip", AppPaths::updateDir(), "1");
  EXPECT_EQ(fail.size(), 1);
  QSignalSpy finished(&client, &GetResourFile::downloadFinished);
  client.downloadAppZip(f.cloud.baseUrl() + "/none.zip", AppPaths::updateDir(), "1");
  ASSERT_TRUE(apptest::waitFor([&] { return finished.size() == 1; }));
  EXPECT_EQ(fail.size(), 1);  // within the latch
  apptest::spin(t.failureLatch + 100);
  client.downloadAppZip(f.cloud.baseUrl() + "/none.zip", AppPaths::updateDir(), "1");
  ASSERT_TRUE(apptest::waitFor([&] { return finished.size() == 2; }));
  EXPECT_EQ(fail.size(), 2);
  EXPECT_TRUE(filesIn(GetResourFile::updateFolder()).isEmpty());
}

// Unpack folders that earlier runs left go at the next start, with everything in them, and only
// they: a link inside one goes as a link (what it points to stays), a link named like one is
// left, and so are the folder the program runs from and whatever else the update folder holds.
TEST(AppUpdate, StaleUnpackFoldersAreRemovedWithoutFollowingLinks) {
  const QString update = AppPaths::updateDir();
  const QString outside = apptest::tempDir() + "/outside";
  writeAll(outside + "/precious.txt", "keep");
  writeAll(update + "/pkg-old111/d2534uzev.zip", "zip");
  writeAll(update + "/pkg-old111/big.bin", QByteArray(64 * 1024, 'b'));
  writeAll(update + "/pkg-old111/sub/deeper/file", "f");
  ASSERT_TRUE(QFile::link(outside, update + "/pkg-old111/folderlink"));
  ASSERT_TRUE(QFile::link(outside + "/precious.txt", update + "/pkg-old111/sub/filelink"));
  ASSERT_TRUE(QDir().mkpath(update + "/pkg-old222"));
  ASSERT_TRUE(QFile::link(outside, update + "/pkg-link33"));
  writeAll(update + "/pkg-mine44/PK-J2534_ToolBox", "#!/bin/sh\n");
  writeAll(update + "/keep.txt", "mine");
  writeAll(update + "/other/file", "o");
  // The program runs from the folder of the update that started it.
  const QByteArray appDir = qgetenv("PELKO_APP_DIR");
  qputenv("PELKO_APP_DIR", QFile::encodeName(update + "/pkg-mine44"));
  GetResourFile::removeStaleUpdateFolders();
  qputenv("PELKO_APP_DIR", appDir);

  EXPECT_FALSE(QFileInfo::exists(update + "/pkg-old111"));
  EXPECT_FALSE(QFileInfo::exists(update + "/pkg-old222"));
  EXPECT_EQ(readAll(outside + "/precious.txt"), "keep");
  EXPECT_TRUE(QFileInfo(update + "/pkg-link33").isSymLink());
  EXPECT_EQ(readAll(update + "/pkg-mine44/PK-J2534_ToolBox"), "#!/bin/sh\n");
  EXPECT_EQ(readAll(update + "/keep.txt"), "mine");
  EXPECT_EQ(readAll(update + "/other/file"), "o");
}
