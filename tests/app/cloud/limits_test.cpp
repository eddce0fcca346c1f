// What the cloud client takes from the cloud is bounded: API replies, the downloads of each kind,
// the file log's copy of a reply and the unpacking of the program's package, against a fake
// cloud that never stops sending, sends chunks, states a length it never sends, or serves an
// archive made to explode. And every end of the program's update after its download ends the
// page's wait with a message.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include "cloud/cloudconfig.h"
#include "cloud/cloudrequest.h"
#include "cloud/getresourfile.h"
#include "cloud/myuploader.h"
#include "cloudtest.h"
#include "core/apppaths.h"
#include "appplatform/launcher.h"
#include "core/globals.h"
#include "shell/settings.h"
#include "core/signalmediator.h"

using cloudtest::CloudFixture;
using cloudtest::Entry;
using cloudtest::answer;
using cloudtest::authorize;
using cloudtest::filesIn;
using cloudtest::readAll;
using cloudtest::writeAll;
using cloudtest::zipOf;
using fakecloud::Route;

namespace {

const qint64 KiB = 1024;
const qint64 MiB = 1024 * KiB;
// What the socket buffers of both ends and Qt's own may hold beyond a limit when it is found.
const qint64 kSlack = 16 * MiB;

struct Limited {
  explicit Limited(const CloudConfig::Limits &l) { CloudConfig::setLimits(l); }
  ~Limited() { CloudConfig::setLimits({}); }
};

Route made(qint64 bytes, bool chunked = false, qint64 announce = -1) {
  Route r;
  r.streamBytes = bytes;
  r.chunked = chunked;
  r.announceLength = announce;
  r.contentType = "application/octet-stream";
  return r;
}

QByteArray noise(qint64 n) {
  QByteArray b(static_cast<int>(n), Qt::Uninitialized);
  QRandomGenerator gen(42);
  for (char &c : b) c = static_cast<char>(gen.generate());
  return b;
}

// The archive with the packed size of an entry stated as packed, in its local header and in the
// central directory alike, as a crafted archive states it.
QByteArray statePackedSize(QByteArray zip, const QByteArray &entry, quint32 packed) {
  auto put32 = [&zip](int at, quint32 v) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto at16 = [&zip](int at) { return int(quint8(zip[at])) | int(quint8(zip[at + 1])) << 8; };
  int changed = 0;
  for (int i = 0; i + 46 < zip.size(); ++i) {
    if (zip.mid(i, 4) == QByteArray("PK\x03\x04", 4) && zip.mid(i + 30, at16(i + 26)) == entry) {
      put32(i + 18, packed);
      ++changed;
    } else if (zip.mid(i, 4) == QByteArray("PK\x01\x02", 4) && zip.mid(i + 46, at16(i + 28)) == entry) {
      put32(i + 20, packed);
      ++changed;
    }
  }
  EXPECT_EQ(changed, 2);
  return zip;
}

// Small unpacking limits that a generated bomb passes at once.
CloudConfig::Limits smallUnpack() {
  CloudConfig::Limits l;
  l.unpackEntry = 2 * MiB;
  l.unpackTotal = 3 * MiB;
  l.unpackRatio = 50;
  l.ratioFloor = 256 * KiB;
  return l;
}

}  // namespace

// The production limits: API replies about a megabyte, firmware and driver in the tens of
// megabytes, the package in the hundreds, and unpacking bounded beyond the package's size.
TEST(Limits, DefaultsAreSane) {
  const CloudConfig::Limits l = CloudConfig::limits();
  EXPECT_EQ(l.apiReply, 1 * MiB);
  for (qint64 v : {l.firmware, l.driver}) {
    EXPECT_GE(v, 16 * MiB);
    EXPECT_LE(v, 128 * MiB);
  }
  EXPECT_GE(l.package, 256 * MiB);
  EXPECT_LE(l.package, 1024 * MiB);
  EXPECT_GE(l.unpackTotal, l.package);
  EXPECT_LE(l.unpackTotal, 4096 * MiB);
  EXPECT_LE(l.unpackEntry, l.unpackTotal);
  EXPECT_GE(l.unpackEntry, l.package / 2);
  EXPECT_GE(l.unpackRatio, 20);
  EXPECT_LE(l.unpackRatio, 1000);
}

// A firmware query whose answer passes the API limit, however it comes, is abandoned early and
// ends on the query's failure path; an answer within the limit is taken.
TEST(ReplyLimits, AnApiReplyPastItsLimitFailsTheQuery) {
  const qint64 cap = 64 * KiB;
  CloudConfig::Limits l;
  l.apiReply = cap;
  Limited limited(l);
  const QByteArray fits = fakecloud::FakeCloud::envelope(0, "{\"pad\":\"" + QByteArray(cap - 40, 'p') + "\"}");
  ASSERT_LE(fits.size(), cap);
  struct Case {
    const char *name;
    Route route;
    bool abandoned;
  } cases[] = {
      {"endless", made(fakecloud::kEndless), true},
      {"endless, chunked", made(fakecloud::kEndless, true), true},
      {"states 2 GiB", made(fakecloud::kEndless, false, qint64(2) << 30), true},
      {"one byte over", made(cap + 1), true},
      {"at the limit, chunked", made(cap, true), false},
      {"one byte over, chunked", made(cap + 1, true), true},
      {"within the limit", answer(200, fits), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CloudFixture f;
    ASSERT_TRUE(f.ok);
    f.cloud.setRoute("POST", "/qorvinkelsvc/dev/mvci", c.route);
    Globals &g = globals();
    g.vci_type = "VCI-R5";
    g.update_net_error = -1;
    g.net_fail_count = 0;
    const int abandonedBefore = apptest::fileLogCount("Reply abandoned:");
    QSignalSpy sourceFail(&SignalMediator::instance(), &SignalMediator::getsourcefail);
    GetResourFile client;
    client.requestMvciUpdate("SN1", "55306", "tok", "1.0");
    ASSERT_TRUE(apptest::waitFor([&] { return g.update_net_error != -1; }, 10000));
    EXPECT_EQ(g.update_net_error, c.abandoned ? 1 : 0);
    EXPECT_EQ(sourceFail.size(), c.abandoned ? 1 : 0);
    EXPECT_EQ(apptest::fileLogCount("Reply abandoned:") - abandonedBefore, c.abandoned ? 1 : 0);
    if (c.route.streamBytes == fakecloud::kEndless) {
      EXPECT_TRUE(apptest::waitFor([&] { return f.cloud.streamsCut() == 1; }));
      EXPECT_LT(f.cloud.streamedBytes(), cap + kSlack);
    }
  }
}

// The file log keeps a few kilobytes of a reply and names its length.
TEST(ReplyLimits, TheFileLogKeepsTheHeadOfALongReply) {
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  const QByteArray longBody = fakecloud::FakeCloud::envelope(0, "{\"pad\":\"" + QByteArray(300 * KiB, 'q') + "\"}");
  f.cloud.setRoute("POST", "/qorvinkelsvc/dev/mvci", answer(200, longBody));
  f.cloud.setRoute("POST", "/qorvinkelsvc/dev/dll", answer(200, fakecloud::FakeCloud::envelope(0, "[]")));
  globals().vci_type = "VCI-R5";
  globals().update_net_error = -1;
  GetResourFile client;
  client.requestMvciUpdate("SN1", "55306", "tok", "1.0");
  client.requestDllInfo("SN1", "55306", "tok");
  ASSERT_TRUE(apptest::waitFor([] { return globals().update_net_error == 0; }));
  ASSERT_TRUE(apptest::waitFor([] { return apptest::fileLogCount("DLL server response：") > 0; }));
  QString mvci, dll;
  for (const QString &line : apptest::fileLogLines()) {
    if (line.contains("MVCI server response：")) mvci = line;
    if (line.contains("DLL server response：")) dll = line;
  }
  EXPECT_LT(mvci.size(), CloudRequest::kLogCut + 200);
  EXPECT_TRUE(mvci.contains(QStringLiteral("(%1 bytes)").arg(longBody.size()))) << mvci.left(200).toStdString();
  EXPECT_TRUE(mvci.contains("{\"code\":0,\"data\":{\"pad\":\"qqq"));
  EXPECT_TRUE(dll.contains("DLL server response： {\"code\":0,\"data\":[]}")) << dll.toStdString();
}

// Each kind of download stops at its own limit whatever the answer states: the part file never
// grows past the limit and goes, the earlier file stays, and the stream is cut off early.
TEST(DownloadLimits, EachKindStopsAtItsLimit) {
  CloudConfig::Limits l;
  l.firmware = 256 * KiB;
  l.driver = 384 * KiB;
  l.package = 512 * KiB;
  Limited limited(l);
  GetResourFile::Timings t;
  t.failureLatch = 1;  // each package row tells of its failure
  GetResourFile::setTimings(t);
  enum Kind { Firmware, Driver, Package };
  struct Case {
    const char *name;
    Kind kind;
    Route route;
    bool ok;
  } cases[] = {
      {"firmware endless", Firmware, made(fakecloud::kEndless), false},
      {"firmware endless, chunked", Firmware, made(fakecloud::kEndless, true), false},
      {"firmware states 2 GiB", Firmware, made(fakecloud::kEndless, false, qint64(2) << 30), false},
      {"firmware one byte over, chunked", Firmware, made(256 * KiB + 1, true), false},
      {"firmware at its limit", Firmware, made(256 * KiB), true},
      {"driver endless, chunked", Driver, made(fakecloud::kEndless, true), false},
      {"driver at its limit", Driver, made(384 * KiB, true), true},
      {"package endless", Package, made(fakecloud::kEndless), false},
      {"package states 2 GiB", Package, made(fakecloud::kEndless, false, qint64(2) << 30), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The driver and the package come only over https.
    CloudFixture f(c.kind != Firmware);
    ASSERT_TRUE(f.ok);
    authorize(f.cloud);
    f.cloud.setRoute("GET", "/files/x", c.route);
    const QString url = f.cloud.baseUrl() + "/files/x";
    globals().vci_type = "VCI-R6";
    QString target;
    qint64 cap = 0;
    if (c.kind == Firmware) {
      target = AppPaths::firmwareDir("mvci_r6") + "/mvcir6-v2.0.bin";
      cap = l.firmware;
    } else if (c.kind == Driver) {
      target = AppPaths::dllDir() + "/Pelko J2534.so";
      cap = l.driver;
    }
    if (!target.isEmpty()) writeAll(target, "earlier");
    // The part file's size, watched from this thread as it is written.
    qint64 largestPart = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      const QString part = c.kind == Package ? GetResourFile::updateFolder() + "/d2534uzev.zip.part" : target + ".part";
      largestPart = qMax(largestPart, QFileInfo(part).size());
    });
    watch.start(0);
    apptest::DebugCapture debug;
    QSignalSpy downloadFail(&SignalMediator::instance(), &SignalMediator::downloadFail);
    GetResourFile client;
    QSignalSpy finished(&client, &GetResourFile::downloadFinished);
    if (c.kind == Firmware)
      client.downloadMvciFirmware(url, AppPaths::firmwareDir("mvci_r6"), "2.0");
    else if (c.kind == Driver)
      client.downloadDll(url, AppPaths::dllDir(), "2.0");
    else
      client.downloadAppZip(url, AppPaths::updateDir(), "2.0");
    ASSERT_TRUE(apptest::waitFor([&] { return debug.has("文件下载成功：") || debug.has("文件下载失败："); }, 10000));
    watch.stop();
    if (c.kind == Package) {
      cap = l.package;
      EXPECT_EQ(finished.size(), 1);
      EXPECT_EQ(downloadFail.size(), 1);
      EXPECT_TRUE(filesIn(GetResourFile::updateFolder()).isEmpty());
    } else {
      EXPECT_EQ(QFileInfo(target).size(), c.ok ? cap : 7);
      EXPECT_EQ(filesIn(QFileInfo(target).absolutePath()), QStringList{QFileInfo(target).fileName()});
    }
    EXPECT_EQ(debug.has("文件下载成功："), c.ok);
    EXPECT_LE(largestPart, cap);
    if (!c.ok) {
      EXPECT_TRUE(debug.has("over the limit of")) << debug.lines().join('\n').right(600).toStdString();
    }
    if (c.route.streamBytes == fakecloud::kEndless) {
      EXPECT_TRUE(apptest::waitFor([&] { return f.cloud.streamsCut() == 1; }));
      EXPECT_LT(f.cloud.streamedBytes(), cap + kSlack);
    }
    apptest::spin(5);
  }
  GetResourFile::setTimings({});
}

// A cloud that answers a byte now and then never pauses long enough for the network stack's own
// time-out: every kind of request still ends at its whole time, on its usual failure path. An
// API call has the API time-out in all; a transfer the transfer time-out plus its size at the
// floor rate, the size being the length it announces or else its kind's limit.
TEST(TimeLimits, ATrickledAnswerEndsAtItsWholeTime) {
  CloudConfig::Limits l;
  l.driver = 256 * KiB;  // a chunked answer states no length: the kind's limit sets the time
  Limited limited(l);
  GetResourFile::Timings t;
  t.failureLatch = 1;
  GetResourFile::setTimings(t);
  enum Kind { Api, Firmware, Driver, Package, Upload };
  struct Case {
    const char *name;
    Kind kind;
    bool chunked;
  } cases[] = {
      {"firmware query", Api, false},
      {"firmware, its length announced", Firmware, false},
      {"driver, chunked", Driver, true},
      {"package", Package, false},
      {"object store answer", Upload, false},
  };
  const int pauseMs = 1000;  // the network stack's time-out, never reached between two bytes
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CloudFixture f(c.kind == Driver || c.kind == Package);
    ASSERT_TRUE(f.ok);
    authorize(f.cloud);
    CloudConfig::setApiTimeoutMs(pauseMs);
    CloudConfig::setTransferTimeoutMs(pauseMs);
    // 1 MiB/s: the firmware's own limit (64 MiB) would give a minute, its announced 100 kB
    // a tenth of a second; the driver's limit a quarter of a second.
    CloudConfig::setFloorRate(1 * MiB);
    Route trickle = made(100 * 1000, c.chunked);
    trickle.trickleMs = 100;
    f.cloud.setRoute(c.kind == Api ? "POST" : c.kind == Upload ? "PUT" : "GET", "*", trickle);
    const QString url = f.cloud.baseUrl() + "/files/x";
    globals().vci_type = "VCI-R6";
    globals().update_net_error = -1;
    const int timedOut = apptest::fileLogCount("Reply timed out: ");
    apptest::DebugCapture debug;
    QSignalSpy downloadFail(&SignalMediator::instance(), &SignalMediator::downloadFail);
    GetResourFile client;
    MyUploader uploader;
    QSignalSpy uploaded(&uploader, &MyUploader::uploadFinished);
    QElapsedTimer clock;
    clock.start();
    std::function<bool()> ended;
    switch (c.kind) {
      case Api:
        client.requestMvciUpdate("SN1", "55306", "tok", "1.0");
        ended = [] { return globals().update_net_error == 1; };
        break;
      case Firmware:
        client.downloadMvciFirmware(url, AppPaths::firmwareDir("mvci_r6"), "2.0");
        ended = [&] { return debug.has("文件下载失败："); };
        break;
      case Driver:
        client.downloadDll(url, AppPaths::dllDir(), "2.0");
        ended = [&] { return debug.has("文件下载失败："); };
        break;
      case Package:
        client.downloadAppZip(url, AppPaths::updateDir(), "2.0");
        ended = [&] { return downloadFail.size() == 1; };
        break;
      case Upload:
        uploader.uploadFile(cloudtest::writeFile("up.zip", QByteArray(4096, 'u')), QUrl(f.cloud.storeUrl("mvci/up.zip")));
        ended = [&] { return uploaded.size() == 1; };
        break;
    }
    if (!apptest::waitFor(ended, 10000)) {
      ADD_FAILURE() << "still going after " << clock.elapsed() << " ms";
      continue;
    }
    EXPECT_GE(clock.elapsed(), pauseMs - 50);  // not before its time
    EXPECT_EQ(apptest::fileLogCount("Reply timed out: ") - timedOut, 1);
    EXPECT_TRUE(apptest::waitFor([&] { return f.cloud.streamsCut() == 1; }));
    if (c.kind == Upload) {
      EXPECT_FALSE(uploaded[0][0].toBool());
      EXPECT_TRUE(uploaded[0][1].toString().startsWith("Upload failed: ")) << uploaded[0][1].toString().toStdString();
    }
    if (c.kind == Firmware) {
      EXPECT_TRUE(filesIn(AppPaths::firmwareDir("mvci_r6")).isEmpty());
    }
    if (c.kind == Package) {
      EXPECT_TRUE(filesIn(GetResourFile::updateFolder()).isEmpty());
    }
  }
  CloudConfig::setFloorRate(0);
  GetResourFile::setTimings({});
}

// Archives past a limit fail whole and leave nothing of themselves; one within the limits
// unpacks.
TEST(UnpackLimits, AnArchivePastALimitFailsWhole) {
  Limited limited(smallUnpack());
  struct Case {
    const char *name;
    QList<Entry> entries;
    bool ok;
    const char *why;
  } cases[] = {
      {"within the limits", {{"a.bin", noise(600 * KiB)}, {"b.txt", QByteArray(200 * KiB, 't')}}, true, ""},
      {"at the limits", {{"a.bin", noise(2 * MiB)}, {"b.bin", noise(1 * MiB)}}, true, ""},
      {"one entry past its limit", {{"a.bin", noise(10 * KiB)}, {"big.bin", noise(2 * MiB + 1)}}, false, "(entry)"},
      {"entries past the total", {{"a.bin", noise(1500 * KiB)}, {"b.bin", noise(1500 * KiB)}, {"c.bin", noise(100 * KiB)}}, false, "(total)"},
      {"an entry that expands too far", {{"a.bin", noise(10 * KiB)}, {"bomb.bin", {}, 1 * MiB + 512 * KiB}}, false, "(ratio)"},
      {"a bomb", {{"bomb.bin", {}, 16 * MiB}}, false, "(entry)"},
      {"an entry whose header overstates its packed size", {}, false, "(ratio)"},
  };
  // An entry that expands too far, whose header states it packed in 64 KiB rather than the few
  // it takes: noise behind it gives the reads their bytes.
  const QList<Entry> overstated{{"bomb.bin", {}, 1 * MiB + 512 * KiB}, {"noise.bin", noise(100 * KiB)}};
  const QByteArray overstatedZip = statePackedSize(zipOf(overstated), "bomb.bin", 64 * KiB);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString dir = apptest::tempDir() + "/limits/" + QString(c.name).replace(' ', '_');
    QDir().mkpath(dir);
    const QByteArray zip = c.entries.isEmpty() ? overstatedZip : zipOf(c.entries);
    ASSERT_FALSE(zip.isEmpty());
    writeAll(dir + "/p.zip", zip);
    apptest::DebugCapture debug;
    GetResourFile client;
    EXPECT_EQ(client.unzipFile(dir + "/p.zip"), c.ok);
    QStringList files = filesIn(dir);
    files.removeAll("p.zip");
    if (c.ok) {
      EXPECT_EQ(files.size(), c.entries.size());
    } else {
      EXPECT_TRUE(files.isEmpty()) << files.join(' ').toStdString();
      EXPECT_TRUE(debug.has(QStringLiteral("Archive over the unpacking limit: ")));
      EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Archive over the unpacking limit %1").arg(c.why)) > 0, true);
    }
  }
}

// Unpacking a folder returns at once and reports back on this thread. A client that goes away while its package unpacks hears nothing more.
TEST(UnpackLimits, UnpackingRunsOffTheCallersThread) {
  RecordingLauncher launcher;
  Launcher::setCurrent(&launcher);
  const QString dir = apptest::tempDir() + "/async";
  QDir(dir).removeRecursively();
  writeAll(dir + "/p.zip", zipOf({{"PK-J2534_ToolBox", "#!/bin/sh\n"}, {"data.bin", noise(4 * MiB)}}));
  {
    GetResourFile client;
    QSignalSpy done(&client, &GetResourFile::finish_zip);
    QSignalSpy failed(&client, &GetResourFile::Error_download);
    // Only the unpacking here, not the start of the update folder's program.
    QObject::disconnect(&client, &GetResourFile::finish_zip, &client, &GetResourFile::do_exe);
    client.unzipAllInFolder(dir);
    EXPECT_EQ(done.size(), 0);
    EXPECT_TRUE(launcher.started.isEmpty());
    ASSERT_TRUE(apptest::waitFor([&] { return done.size() == 1; }));
    EXPECT_EQ(failed.size(), 0);
    EXPECT_EQ(QFileInfo(dir + "/data.bin").size(), 4 * MiB);
  }
  // Gone while unpacking: the unpacking stops (or has ended) and nothing is reported.
  for (int i = 0; i < 3; ++i) {
    launcher.started.clear();
    auto *client = new GetResourFile;
    QSignalSpy failed(client, &GetResourFile::Error_download);
    client->unzipAllInFolder(dir);
    QThread::usleep(500 * i);
    delete client;
    apptest::spin(20);
    EXPECT_TRUE(launcher.started.isEmpty());
  }
  Launcher::setCurrent(nullptr);
}

// Every end of the program's update after its download ends the page's wait with the update
// failure, once, and the file log names why; a failed download ends it with the network failure
// alone. Either way the package's folder goes with everything in it.
TEST(UpdateEnds, EveryEndAfterTheDownloadEndsTheWait) {
  CloudFixture f(true);
  ASSERT_TRUE(f.ok);
  authorize(f.cloud);
  Limited limited(smallUnpack());
  QByteArray spoiled;
  {
    // A stored entry whose byte is changed after its CRC was taken.
    const QString path = apptest::tempDir() + "/stored.zip";
    QFile::remove(path);
    ASSERT_NO_FATAL_FAILURE(cloudtest::makeZip(path, {{"PK-J2534_ToolBox", "#!/bin/sh\necho AAAAAAAA\n"}}));
    spoiled = readAll(path);
    spoiled[spoiled.indexOf("AAAAAAAA") + 2] = 'B';
  }
  struct Case {
    const char *name;
    QByteArray package;  // empty: none to fetch
    bool startFails;
    const char *why;  // in the file log's "Update not started: " line
  } cases[] = {
      {"no program of this name", zipOf({{"PK-J2534_ToolBox-9.9.9.exe", "MZ"}}), false, "No executable files found in directory"},
      {"an entry refused", zipOf({{"PK-J2534_ToolBox", "#!/bin/sh\n"}, {"../x", "x"}}), false, "Refused archive entry: ../x"},
      {"a CRC error", spoiled, false, "Bad archive entry: PK-J2534_ToolBox"},
      {"a bomb", zipOf({{"PK-J2534_ToolBox", "#!/bin/sh\n"}, {"bomb.bin", {}, 16 * MiB}}), false, "Archive over the unpacking limit (entry): bomb.bin"},
      {"the start fails", zipOf({{"PK-J2534_ToolBox", "#!/bin/sh\n"}}), true, "Failed to start executable:"},
      {"the download fails", QByteArray(), false, nullptr},
  };
  globals().vci_SN = "PK2305000017";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLauncher launcher;
    launcher.startResult = !c.startFails;
    Launcher::setCurrent(&launcher);
    f.cloud.clearRoutes();
    if (c.package.isEmpty())
      f.cloud.setRoute("GET", "/apps/pk.zip", answer(404, "gone"));
    else
      f.cloud.addFile("/apps/pk.zip", c.package);
    globals().app_url = f.cloud.baseUrl() + "/apps/pk.zip";
    globals().app_latest_ver = "9.9.9";
    const int before = apptest::fileLogCount("Update not started: ");
    Settings s;
    QSignalSpy waiting(&s, &Settings::updateWaiting);
    QSignalSpy updateFail(&s, &Settings::updateFail);
    QSignalSpy netFail(&s, &Settings::netWorkFail);
    s.get_exefile();
    EXPECT_EQ(waiting.size(), 1);
    const QString folder = GetResourFile::updateFolder();
    ASSERT_TRUE(folder.startsWith(AppPaths::updateDir() + "/pkg-")) << folder.toStdString();
    ASSERT_TRUE(apptest::waitFor([&] { return updateFail.size() + netFail.size() > 0; }, 10000));
    apptest::spin(200);
    EXPECT_EQ(launcher.quits, 0);
    EXPECT_FALSE(QFileInfo::exists(folder));
    if (!c.why) {
      EXPECT_EQ(netFail.size(), 1);
      EXPECT_EQ(updateFail.size(), 0);
      EXPECT_EQ(apptest::fileLogCount("Update not started: "), before);
      continue;
    }
    EXPECT_EQ(updateFail.size(), 1);
    EXPECT_EQ(netFail.size(), 0);
    EXPECT_EQ(apptest::fileLogCount("Update not started: ") - before, 1);
    EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Update not started: %1").arg(c.why)), 1);
  }
  Launcher::setCurrent(nullptr);
}

// Leaving the update's wait once the package has come and is being unpacked: the unpacking stops,
// nothing is started, the folder goes, and the page hears of a failed update.
TEST(UpdateEnds, ACancelDuringTheUnpackingStartsNothing) {
  CloudFixture f(true);
  ASSERT_TRUE(f.ok);
  authorize(f.cloud);
  RecordingLauncher launcher;
  Launcher::setCurrent(&launcher);
  f.cloud.addFile("/apps/pk.zip", zipOf({{"PK-J2534_ToolBox", "#!/bin/sh\n"}, {"data.bin", noise(4 * MiB)}}));
  globals().vci_SN = "PK2305000017";
  globals().app_url = f.cloud.baseUrl() + "/apps/pk.zip";
  globals().app_latest_ver = "9.9.9";
  Settings s;
  QSignalSpy updateFail(&s, &Settings::updateFail);
  QSignalSpy netFail(&s, &Settings::netWorkFail);
  // After the page's own follow-up, which has begun the unpacking; its result is taken only on a
  // later turn of the event loop.
  QObject::connect(s.cloudClient(), &GetResourFile::downloadFinished, &s, [&s] { s.cancel_update(); });
  s.get_exefile();
  const QString folder = GetResourFile::updateFolder();
  ASSERT_TRUE(apptest::waitFor([&] { return updateFail.size() + netFail.size() > 0; }, 10000));
  apptest::spin(200);
  EXPECT_EQ(updateFail.size(), 1);
  EXPECT_EQ(netFail.size(), 0);
  EXPECT_TRUE(launcher.started.isEmpty());
  EXPECT_EQ(launcher.quits, 0);
  EXPECT_FALSE(QFileInfo::exists(folder));
  EXPECT_EQ(apptest::fileLogCount("Update not started: the update was cancelled"), 1);
  Launcher::setCurrent(nullptr);
}
