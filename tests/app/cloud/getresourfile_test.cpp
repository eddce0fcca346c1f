// The cloud client against the fake cloud: what each request sends, the upload-address and
// record replies, the record itself, the random numbers and the box log end to end.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include "cloud/getresourfile.h"
#include "cloudtest.h"
#include "core/globals.h"
#include "core/apppaths.h"
#include "core/log.h"
#include "vci/aestoken.h"

using cloudtest::CloudFixture;
using cloudtest::writeFile;
using fakecloud::Route;
using Pairs = QList<QPair<QString, QString>>;

namespace {

// Counts file-log lines containing the text; the bool adds as 0 or 1, so a line holding the text
// twice counts once. Tests take a count before an action and compare after, because the file log
// keeps lines from earlier cases and tests.
int logLinesWith(const QString &text) {
  int n = 0;
  for (const QString &l : apptest::fileLogLines()) n += l.contains(text);
  return n;
}

}  // namespace

// All five requests are fired before any wait, so they may arrive on separate connections in any
// order; the test waits until exactly five have reached the fake cloud.
TEST(CloudRequests, PathsFieldsHeadersAndEncoding) {
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  // A token with every character a form decoder would mangle if left bare.
  const QString token = "ab+c/d==";
  GetResourFile client;
  // "SN 1" holds a space, which must reach the server as %20 in the raw body and decode back to
  // the same text in the parsed form.
  client.requestDllInfo("SN 1", "55306", token);
  // Both MVCI calls post to dev/mvci with quantity=5 added, and the version argument does not
  // appear in either body; the two raw bodies differ only in appv, which is what lets the match by
  // body tell them apart.
  client.requestMvciInfo("SN1", "99999", token, "1.2.3");
  client.requestMvciUpdate("SN1", "55306", token, "1.2.3");
  client.requestLatestApp("SN1", "1.1.8");
  client.requestStsUploadUrl("mvci/boxlog_12345678.zip", 3600);
  ASSERT_TRUE(apptest::waitFor([&] { return f.cloud.requests().size() == 5; }));
  apptest::spin(50);

  struct Want {
    QString path;
    QByteArray raw;
    Pairs form;
  } want[] = {
      {"dev/dll", "sno=SN%201&appv=55306&token=ab%2Bc%2Fd%3D%3D",
       {{"sno", "SN 1"}, {"appv", "55306"}, {"token", token}}},
      {"dev/mvci", "sno=SN1&appv=99999&token=ab%2Bc%2Fd%3D%3D&quantity=5",
       {{"sno", "SN1"}, {"appv", "99999"}, {"token", token}, {"quantity", "5"}}},
      {"dev/mvci", "sno=SN1&appv=55306&token=ab%2Bc%2Fd%3D%3D&quantity=5",
       {{"sno", "SN1"}, {"appv", "55306"}, {"token", token}, {"quantity", "5"}}},
      {"pcapp/getLatest", "sno=SN1&appCode=VE_ZEVI_RAV_AVUDIV2534_UVA_ZE",
       {{"sno", "SN1"}, {"appCode", "VE_ZEVI_RAV_AVUDIV2534_UVA_ZE"}}},
      {"file/getStsUploadUrl", "key=mvci%2Fboxlog_12345678.zip&expireSeconds=3600",
       {{"key", "mvci/boxlog_12345678.zip"}, {"expireSeconds", "3600"}}},
  };
  // Requests on different connections may arrive in any order: match them by body.
  QList<fakecloud::Request> got = f.cloud.requests();
  for (const Want &w : want) {
    SCOPED_TRACE(w.raw.toStdString());
    // Matching on the exact raw bytes checks percent-encoding and field order together; a body
    // with no match stops the test at that Want, and SCOPED_TRACE names which one.
    auto it = std::find_if(got.begin(), got.end(), [&](const fakecloud::Request &r) { return r.body == w.raw; });
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->method, "POST");
    EXPECT_EQ(it->path, "/qorvinkelsvc/" + w.path);
    EXPECT_EQ(it->headers.value("content-type"), "application/x-www-form-urlencoded;charset=utf-8");
    // form holds the pairs as the fake cloud decoded them, so this checks the token round-trips:
    // "ab+c/d==" sent as ab%2Bc%2Fd%3D%3D decodes back unchanged, while a bare + would have
    // decoded as a space.
    EXPECT_EQ(it->form, w.form);
  }
}

// Each of the four calls lacks either a serial number or a token. Each must be dropped before any
// connection starts and leave one "not sent" debug line, which is why the count is exactly 4.
TEST(CloudRequests, NothingIsSentWithoutASerialNumberOrToken) {
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  apptest::DebugCapture debug;
  GetResourFile client;
  client.requestDllInfo("", "55306", "tok");
  client.requestMvciInfo("", "99999", "tok", "1");
  client.requestMvciUpdate("SN1", "55306", "", "1");
  client.requestLatestApp("", "1");
  // The token of an empty serial number is empty, without an exception.
  EXPECT_TRUE(GetResourFile::tokenFor("").isEmpty());
  EXPECT_EQ(GetResourFile::tokenFor("SN1"), encryptAes128Base64("SN1", kTokenKey));
  // The spin gives any request that was wrongly queued time to reach the fake cloud before
  // started() is read as zero.
  apptest::spin(200);
  EXPECT_EQ(f.cloud.started(), 0);
  EXPECT_EQ(debug.count("not sent"), 4);
}

// The 200 draws alternate between the instance method and the static one. Each must be eight
// digits with no leading zero, which gives the range 10000000 to 99999999.
TEST(CloudRequests, RandomNumbersAreEightDigitsAndDiffer) {
  QRegularExpression re("^[1-9][0-9]{7}$");
  QSet<QString> seen;
  GetResourFile client;
  for (int i = 0; i < 200; ++i) {
    QString n = i % 2 ? client.randomNumber8() : GetResourFile::randomNumber();
    ASSERT_TRUE(re.match(n).hasMatch()) << n.toStdString();
    seen << n;
  }
  // With 90,000,000 possible values, 200 independent draws almost never repeat; the bound of 195
  // still allows a few repeats.
  EXPECT_GE(seen.size(), 195);  // drawn in the same second, yet not the same
  // The box-log archive name uses the same eight-digit form followed by the given extension.
  EXPECT_TRUE(QRegularExpression("^boxlog_[1-9][0-9]{7}\\.zip$").match(client.boxLogFileName("zip")).hasMatch());
}

// Each case sets the reply to the upload-address request. Every case with a debugLine must stop
// the box log before any PUT and delete its archive. The valid case must store exactly one archive
// under its mvci/ key.
TEST(CloudReplies, UploadAddress) {
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  QByteArray content = "archive bytes";
  struct Case {
    const char *name;
    int status;
    QByteArray body;
    const char *debugLine;  // empty: the address is used
  } cases[] = {
      {"valid", 200, "", ""},
      {"numeric data", 200, fakecloud::FakeCloud::envelope(0, "12"),
       "Response does not contain a valid 'data' string."},
      {"refused by code", 200, fakecloud::FakeCloud::envelope(7, "\"http://127.0.0.1:1/x\""),
       "Request failed according to server response code."},
      {"no code", 200, "{\"data\":\"http://127.0.0.1:1/x\"}", "Request failed according to server response code."},
      {"not JSON", 200, "<html>gateway error</html>", "JSON parse error:"},
      {"not an object", 200, "[1,2]", "Invalid JSON object"},
      {"server error", 503, "busy", "22请求失败："},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    f.cloud.clearRoutes();
    f.cloud.clearRequests();
    // Only a case with a body or a non-200 status needs a route; the valid case keeps the fake
    // cloud's default reply once the routes are cleared.
    if (c.body.size() || c.status != 200) {
      Route r;
      r.status = c.status;
      r.body = c.body;
      f.cloud.setRoute("POST", "/qorvinkelsvc/file/getStsUploadUrl", r);
    }
    apptest::DebugCapture debug;
    GetResourFile client;
    // The archive of a box log in progress; the client uploads its own.
    client.startBoxLogUpload();
    GetResourFile::allowBoxLogAfterDriverInstall();
    ASSERT_TRUE(apptest::waitFor([&] { return f.cloud.count("POST", "/qorvinkelsvc/file/getStsUploadUrl") == 1; }));
    // This second wait ends at whichever comes first: the client giving up the box log after a bad
    // reply, or the archive's PUT reaching the store.
    ASSERT_TRUE(apptest::waitFor([&] { return !client.boxLogRunning() || f.cloud.count("PUT", "/store/") > 0; }));
    apptest::spin(100);
    if (*c.debugLine) {
      EXPECT_TRUE(debug.has(c.debugLine));
      EXPECT_EQ(f.cloud.count("PUT", "/store/"), 0);
      EXPECT_FALSE(client.boxLogRunning());
      EXPECT_FALSE(QFileInfo::exists(client.boxLogPath()));  // nothing left in logzip
    } else {
      // On success the archive is deleted only after its upload, so the test waits for the file to
      // go before it inspects the PUT.
      ASSERT_TRUE(apptest::waitFor([&] { return !QFileInfo::exists(client.boxLogPath()); }));
      QList<fakecloud::Request> puts = f.cloud.requests("PUT", "/store/");
      ASSERT_EQ(puts.size(), 1);
      // The store key is mvci/ plus the archive's file name; for example, boxlog_12345678.zip is
      // stored as mvci/boxlog_12345678.zip.
      QString key = "mvci/" + QFileInfo(client.boxLogPath()).fileName();
      EXPECT_EQ(puts[0].path, "/store/" + key);
      // The stored size equals the PUT body's size, which shows the whole archive was kept and not
      // just a part.
      EXPECT_EQ(f.cloud.objectSize(key), puts[0].bodySize);
      EXPECT_GT(puts[0].bodySize, 0);
    }
  }
}

// Each case gives the record endpoint a different reply. Only "stored" and "not stored" write a
// line to the file log; the other cases are checked through debug lines alone.
TEST(CloudReplies, RecordPost) {
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  struct Case {
    const char *name;
    Route route;
    const char *fileLine;  // expected in the file log, or empty
    const char *debugLine;
  };
  // cut defaults to -1, which sends the whole body; a cut of 80 closes the connection after 80
  // bytes of the answer.
  auto route = [](int status, QByteArray body, qint64 cut = -1) {
    Route r;
    r.status = status;
    r.body = body;
    r.closeAfterBytes = cut;
    return r;
  };
  // The data field must be a JSON boolean. The string "true" is refused as an invalid data string,
  // and code 1 is refused even when data is true.
  Case cases[] = {
      {"stored", route(200, fakecloud::FakeCloud::envelope(0, "true")), "User data uploaded successfully", "上传用户数据成功"},
      {"not stored", route(200, fakecloud::FakeCloud::envelope(0, "false")), "Failed to upload user data", "上传用户数据失败"},
      {"text true", route(200, fakecloud::FakeCloud::envelope(0, "\"true\"")), "",
       "Response does not contain a valid 'data' string."},
      {"refused by code", route(200, fakecloud::FakeCloud::envelope(1, "true")), "",
       "Request failed according to server response code."},
      {"not JSON", route(200, "oops"), "", "JSON parse error:"},
      {"cut body", route(200, fakecloud::FakeCloud::envelope(0, "true"), 80), "", "上传用户数据失败:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    f.cloud.setRoute("POST", "/qorvinkelsvc/log/upload", c.route);
    f.cloud.clearRequests();
    apptest::DebugCapture debug;
    // The count is taken before the request because the file log keeps matching lines from earlier
    // cases.
    int before = *c.fileLine ? logLinesWith(c.fileLine) : 0;
    GetResourFile client;
    // setLogData takes the record's seventeen values in order; the test
    // TheRecordHasItsSeventeenKeys shows how they map to keys.
    client.setLogData("1", "SN", "r", "k", "v", "d", "0", {{"", ""}}, "", {}, "ip", "sys", "", "", "", "", "");
    client.sendLogData();
    // If the wait fails, the captured debug lines are printed to show which path the client took.
    ASSERT_TRUE(apptest::waitFor([&] { return debug.has(c.debugLine); })) << debug.lines().join("\n").toStdString();
    if (*c.fileLine) {
      EXPECT_EQ(logLinesWith(c.fileLine), before + 1);
    }
    // The network stack sends a POST again when its answer was cut on a reused connection.
    ASSERT_GE(f.cloud.count("POST", "/qorvinkelsvc/log/upload"), 1);
    // The record is sent as JSON, unlike the form-encoded API requests checked above.
    EXPECT_EQ(f.cloud.requests().first().headers.value("content-type"), "application/json;charset=utf-8");
  }

  // Nobody listening: a refused connection ends in the error lines, the text in the file log.
  qputenv("PELKO_CLOUD_URL", "http://127.0.0.1:9");
  apptest::DebugCapture debug;
  GetResourFile client;
  client.sendLogData();
  ASSERT_TRUE(apptest::waitFor([&] { return debug.has("上传用户数据失败:"); }));
  EXPECT_TRUE(debug.has("请求失败："));
  EXPECT_GE(logLinesWith("Connection refused"), 1);
}

// The API time-out is cut to 300 ms and the route never answers. The failure line must therefore
// come from the client's own time-out, well within the 3-second wait.
TEST(CloudReplies, ARecordPostThatNeverAnswersTimesOut) {
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  CloudConfig::setApiTimeoutMs(300);
  Route silent;
  silent.neverAnswer = true;
  f.cloud.setRoute("POST", "/qorvinkelsvc/log/upload", silent);
  apptest::DebugCapture debug;
  GetResourFile client;
  client.sendLogData();
  ASSERT_TRUE(apptest::waitFor([&] { return debug.has("上传用户数据失败:"); }, 3000));
  EXPECT_EQ(debug.count("上传用户数据成功"), 0);
}

// The record is serialised and parsed back, so the checks see what would actually be sent. Remarks
// joins the literal prefix with logSendError(), which here yields the error_text "E42".
TEST(BoxLog, TheRecordHasItsSeventeenKeys) {
  Globals &g = globals();
  g.vci_SN = "VCI0001";
  g.error_text = "E42";
  g.current_ver = "2.0.1";
  g.dll_installed_ver = "1.0.0.0";
  g.ip_country = "Nowhere";
  g.windows_ver = "Linux";
  GetResourFile client;
  client.setLogData("12345678", g.vci_SN, "错误码：" + client.logSendError(), "http://store/x.zip", g.current_ver,
                    g.dll_installed_ver, "1700000000000", {{"", ""}}, "", {}, g.ip_country, g.windows_ver, "", "",
                    "", "", "");
  QJsonObject o = QJsonDocument::fromJson(QJsonDocument(client.buildLogRecordJson()).toJson(QJsonDocument::Compact))
                      .object();
  QStringList keys{"RepGuid", "SerialNo", "Remarks",   "FileKeys",      "VciVersion", "DllVersion",
                   "UploadTime", "Misc", "Email",      "Images",        "IpAddr",     "SystemVersion",
                   "Brand",   "Year",     "Model",     "SoftName",      "SoftVersion"};
  // Exactly 17 entries, so no extra field slips into the record.
  EXPECT_EQ(o.size(), 17);
  for (const QString &k : keys) EXPECT_TRUE(o.contains(k)) << k.toStdString();
  EXPECT_EQ(o.value("Remarks").toString(), "错误码：E42");
  // Misc is a one-element array of name/value objects built from the {{"", ""}} pair, and Images
  // an empty array from the empty list. Every other value, times and versions included, must be a
  // string.
  EXPECT_EQ(o.value("Misc").toArray(), QJsonArray({QJsonObject{{"name", ""}, {"value", ""}}}));
  EXPECT_TRUE(o.value("Images").isArray());
  EXPECT_TRUE(o.value("Images").toArray().isEmpty());
  for (const QString &k : keys)
    if (k != "Misc" && k != "Images") {
      EXPECT_TRUE(o.value(k).isString()) << k.toStdString();
    }
}

// Runs the whole box-log path: archive the newest log, ask for an upload address, PUT the archive,
// and about three seconds later post the record that names it.
TEST(BoxLog, EndToEnd) {
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  Globals &g = globals();
  g.vci_SN = "VCI0001";
  g.current_ver = "2.0.1";
  // An older log beside this run's: the newest one goes into the archive.
  QString logDir = AppPaths::appLogDir();
  Log::instance().writeLog("box log end to end");
  // The old log is backdated by a day, so the newest file by modification time is this run's log,
  // which holds "newest line".
  QString old = logDir + "/log_20000101_000000.txt";
  {
    QFile o(old);
    ASSERT_TRUE(o.open(QIODevice::WriteOnly));
    o.write("old");
    o.flush();
    ASSERT_TRUE(o.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
  }
  Log::instance().writeLog("newest line");

  apptest::DebugCapture debug;
  GetResourFile client;
  const qint64 start = QDateTime::currentMSecsSinceEpoch();
  QElapsedTimer t;
  t.start();
  client.startBoxLogUpload();
  EXPECT_TRUE(client.boxLogRunning());
  QString zipName = QFileInfo(client.boxLogPath()).fileName();
  // The archive is written into logzip, beside the application folder, and its path is also
  // published in the globals as box_logsavepath.
  EXPECT_EQ(QFileInfo(client.boxLogPath()).absolutePath(), QDir(apptest::appDir() + "/../logzip").absolutePath());
  EXPECT_EQ(g.box_logsavepath, client.boxLogPath());

  // A second start on this client, and a start on another, change nothing.
  client.startBoxLogUpload();
  GetResourFile other;
  other.startBoxLogUpload();
  EXPECT_FALSE(other.boxLogRunning());

  auto recordIn = [&] {
    QList<fakecloud::Request> r = f.cloud.requests("POST", "/qorvinkelsvc/log/upload");
    return r.size() == 1 && r[0].complete;
  };
  // recordIn needs exactly one complete record post; 8 seconds covers the delay of about three
  // seconds before it is sent.
  ASSERT_TRUE(apptest::waitFor(recordIn, 8000));
  const qint64 recordAt = t.elapsed();
  // 2900 ms rather than 3000 leaves room for timer slack.
  EXPECT_GE(recordAt, 2900);

  QList<fakecloud::Request> sts = f.cloud.requests("POST", "/qorvinkelsvc/file/getStsUploadUrl");
  ASSERT_EQ(sts.size(), 1);
  Pairs want{{"key", "mvci/" + zipName}, {"expireSeconds", "3600"}};
  EXPECT_EQ(sts[0].form, want);
  QList<fakecloud::Request> puts = f.cloud.requests("PUT", "/store/");
  ASSERT_EQ(puts.size(), 1);
  fakecloud::Request record = f.cloud.requests("POST", "/qorvinkelsvc/log/upload").first();
  // Comparing the record's arrival with the PUT's completion shows the order: the record is posted
  // only after the archive is stored.
  EXPECT_GE(record.arrivedMs, puts[0].completeMs);  // the record follows the stored archive

  QJsonObject o = QJsonDocument::fromJson(record.body).object();
  EXPECT_EQ(o.size(), 17);
  // FileKeys joins the storage base, the fixed /test/qorvinkel/ segment and the store key.
  EXPECT_EQ(o.value("FileKeys").toString(), CloudConfig::storageBase() + "/test/qorvinkel/mvci/" + zipName);
  EXPECT_EQ(o.value("SerialNo").toString(), "VCI0001");
  EXPECT_EQ(o.value("VciVersion").toString(), "2.0.1");
  QString upTime = o.value("UploadTime").toString();
  EXPECT_TRUE(QRegularExpression("^[0-9]{13}$").match(upTime).hasMatch());
  // UploadTime is milliseconds since the epoch, 13 digits, taken within one second of the start.
  EXPECT_LE(qAbs(upTime.toLongLong() - start), 1000);

  // The archive holds the newest log, under its own name, and is gone from disk.
  QString copy = apptest::tempDir() + "/stored.zip";
  {
    QFile out(copy);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // The fake cloud keeps the stored bytes; writing them to a file lets QuaZip open the archive.
    out.write(f.cloud.object("mvci/" + zipName));
  }
  QuaZip zip(copy);
  ASSERT_TRUE(zip.open(QuaZip::mdUnzip));
  QStringList names = zip.getFileNameList();
  // A single entry named like the current log file shows that the backdated old log was left out.
  EXPECT_EQ(names, QStringList{QFileInfo(Log::instance().filePath()).fileName()});
  ASSERT_TRUE(zip.goToFirstFile());
  QuaZipFile entry(&zip);
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  EXPECT_TRUE(entry.readAll().contains("newest line"));
  entry.close();
  zip.close();
  ASSERT_TRUE(apptest::waitFor([&] { return !client.boxLogRunning(); }));
  EXPECT_FALSE(QFileInfo::exists(client.boxLogPath()));
  EXPECT_TRUE(debug.has("setLogData and sendLogData executed after 3 seconds delay"));
  // No token or form body in the file log.
  for (const QString &l : apptest::fileLogLines()) EXPECT_FALSE(l.contains("expireSeconds")) << l.toStdString();
}

// A 403 on the PUT must end the box log with exactly one file-log line. The 3.5-second spin runs
// past the record's delay, yet no record may be posted, and logzip must end up empty.
TEST(BoxLog, AFailedPutLeavesALogLineAndNoRecord) {
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  Route refused;
  refused.status = 403;
  f.cloud.setRoute("PUT", "/store/*", refused);
  GetResourFile client;
  client.startBoxLogUpload();
  ASSERT_TRUE(apptest::waitFor([&] { return !client.boxLogRunning(); }, 8000));
  apptest::spin(3500);
  EXPECT_EQ(f.cloud.count("PUT", "/store/"), 1);
  EXPECT_EQ(f.cloud.count("POST", "/qorvinkelsvc/log/upload"), 0);
  EXPECT_EQ(logLinesWith("Box log upload failed: Upload failed: "), 1);
  EXPECT_FALSE(QFileInfo::exists(client.boxLogPath()));
  EXPECT_EQ(QDir(AppPaths::logzipDir()).entryList(QDir::Files).size(), 0);
}

// CloudFixture(true) serves https with a test CA. The client must fail until that CA is added to
// Qt's default SSL configuration, which clients built afterwards pick up.
TEST(CloudHttps, TheClientTrustsTheTestCaOnlyThroughConfiguration) {
  CloudFixture f(true);
  ASSERT_TRUE(f.ok);
  ASSERT_TRUE(f.cloud.baseUrl().startsWith("https://"));
  {
    // Not trusted yet: the request fails the certificate check and nothing reaches the service.
    apptest::DebugCapture debug;
    GetResourFile client;
    client.requestStsUploadUrl("mvci/x.zip", 3600);
    ASSERT_TRUE(apptest::waitFor([&] { return debug.has("22请求失败："); }));
    // A count of zero under the /qorvinkelsvc/ prefix shows the certificate check failed before
    // any request reached the service.
    EXPECT_EQ(f.cloud.count("POST", "/qorvinkelsvc/"), 0);
  }
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.addCaCertificate(f.cloud.caCertificate());
  // The default SSL configuration is process-wide, so the client built below trusts the test CA
  // without any setting of its own.
  QSslConfiguration::setDefaultConfiguration(conf);
  apptest::DebugCapture debug;
  GetResourFile client;
  client.setLogData("1", "SN", "r", "k", "v", "d", "0", {{"", ""}}, "", {}, "ip", "sys", "", "", "", "", "");
  client.sendLogData();
  ASSERT_TRUE(apptest::waitFor([&] { return debug.has("上传用户数据成功"); }));
  EXPECT_EQ(f.cloud.count("POST", "/qorvinkelsvc/log/upload"), 1);
}
