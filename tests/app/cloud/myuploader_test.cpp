// The pre-signed uploader against the fake store: the answers that count as done, the checks
// made before anything is sent, a stalled or cut PUT, and the picture chain.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "cloud/myuploader.h"
#include "cloudtest.h"

using cloudtest::CloudFixture;
using cloudtest::writeFile;
using fakecloud::Route;

namespace {

struct Result {
  bool success;
  QString message;
};

Result waitResult(QSignalSpy &spy, int ms = 8000) {
  if (!apptest::waitFor([&] { return spy.count() > 0; }, ms)) return {false, QStringLiteral("<no signal>")};
  return {spy.first().at(0).toBool(), spy.first().at(1).toString()};
}

}  // namespace

TEST(MyUploaderSingle, AnswersOfTheStore) {
  struct Case {
    int status;
    bool success;
    const char *message;
  } cases[] = {
      {200, true, "Upload succeeded"},
      {201, true, "Upload succeeded"},  // Created is a stored object too
      {204, true, "Upload succeeded"},
      {202, false, "Upload failed: Server returned status code 202"},  // accepted is not stored
      // The network stack reports error statuses as errors: the error text is the message.
      {403, false, "Upload failed: Error transferring %1 - server replied: Forbidden"},
      {500, false, "Upload failed: Error transferring %1 - server replied: Internal Server Error"},
  };
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  QByteArray content("zip bytes \x00\x01\xff", 14);
  QString path = writeFile("a.zip", content);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    Route r;
    r.status = c.status;
    f.cloud.setRoute("PUT", "/store/*", r);
    f.cloud.clearRequests();
    MyUploader up;
    QSignalSpy spy(&up, &MyUploader::uploadFinished);
    QString url = f.cloud.storeUrl("mvci/a.zip");
    up.uploadFile(path, QUrl(url));
    Result res = waitResult(spy);
    EXPECT_EQ(res.success, c.success);
    EXPECT_EQ(res.message, QString(c.message).replace("%1", url));
    apptest::spin(30);
    EXPECT_EQ(spy.count(), 1);
    ASSERT_EQ(f.cloud.count("PUT", "/store/"), 1);
    fakecloud::Request put = f.cloud.requests().first();
    EXPECT_EQ(put.body, content);
    EXPECT_EQ(put.headers.value("content-length"), QString::number(content.size()));
  }

  // A redirect is not followed: the body would have to be sent again elsewhere.
  Route moved;
  moved.redirectTo = f.cloud.baseUrl() + "/store/elsewhere?Signature=x";
  f.cloud.setRoute("PUT", "/store/*", moved);
  f.cloud.clearRequests();
  MyUploader up;
  QSignalSpy spy(&up, &MyUploader::uploadFinished);
  up.uploadFile(path, QUrl(f.cloud.storeUrl("mvci/a.zip")));
  EXPECT_EQ(waitResult(spy).message, "Upload failed: Server returned status code 302");
  EXPECT_EQ(f.cloud.count("PUT", "/store/"), 1);
}

TEST(MyUploaderSingle, NothingIsSentForABadAddressOrFile) {
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  QString good = writeFile("good.zip", "abc");
  QString empty = writeFile("empty.zip", "");
  QUrl store(f.cloud.storeUrl("k"));
  struct Case {
    QString path;
    QUrl url;
    const char *message;
  } cases[] = {
      {good, QUrl(), "Invalid URL: Protocol is missing or empty."},
      {good, QUrl("127.0.0.1/store/k"), "Invalid URL: Protocol is missing or empty."},
      {good, QUrl("ftp://127.0.0.1/store/k"), "Invalid URL: Protocol is missing or empty."},
      {good, QUrl("file:///tmp/x"), "Invalid URL: Protocol is missing or empty."},
      {apptest::tempDir() + "/missing.zip", store, "Failed to open file"},
      {apptest::tempDir(), store, "Failed to open file"},
      {empty, store, "File content is empty"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url.toString().toStdString() + " " + c.path.toStdString());
    MyUploader up;
    QSignalSpy spy(&up, &MyUploader::uploadFinished);
    up.uploadFile(c.path, c.url);
    ASSERT_EQ(spy.count(), 1);  // at once
    EXPECT_FALSE(spy.first().at(0).toBool());
    EXPECT_EQ(spy.first().at(1).toString(), c.message);
  }
  apptest::spin(50);
  EXPECT_EQ(f.cloud.started(), 0);
}

TEST(MyUploaderSingle, AStalledOrCutPutIsAFailureNeverDone) {
  CloudFixture f;
  ASSERT_TRUE(f.ok);
  CloudConfig::setTransferTimeoutMs(400);
  QString path = writeFile("s.zip", QByteArray(4096, 's'));

  Route silent;
  silent.neverAnswer = true;
  f.cloud.setRoute("PUT", "/store/stall", silent);
  Route cut;
  cut.closeAfterBytes = 12;  // "HTTP/1.1 200" and no more
  f.cloud.setRoute("PUT", "/store/cut", cut);
  // An answer that arrives just as the inactivity limit runs out: one outcome, reported once.
  Route late;
  late.delayMs = 400;
  f.cloud.setRoute("PUT", "/store/late", late);
  // An answer that never ends, always making progress.
  Route endless;
  endless.streamBytes = fakecloud::kEndless;
  f.cloud.setRoute("PUT", "/store/endless", endless);

  for (const char *key : {"stall", "cut", "late", "endless"}) {
    SCOPED_TRACE(key);
    MyUploader up;
    QSignalSpy spy(&up, &MyUploader::uploadFinished);
    up.uploadFile(path, QUrl(f.cloud.storeUrl(key)));
    Result res = waitResult(spy, 5000);
    if (QString(key) != "late") {
      EXPECT_FALSE(res.success);
      EXPECT_TRUE(res.message.startsWith("Upload failed: ")) << res.message.toStdString();
      EXPECT_NE(res.message, "Upload failed: Server returned status code 200");
    } else {
      EXPECT_TRUE(res.message == "Upload succeeded" || res.message.startsWith("Upload failed: "));
    }
    apptest::spin(600);
    EXPECT_EQ(spy.count(), 1);
  }
}

class PictureChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.ok);
    Route slow;
    slow.delayMs = 80;  // the store takes its time with each picture
    f.cloud.setRoute("PUT", "/store/*", slow);
    for (int i = 0; i < 3; ++i) {
      files << writeFile(QString("p%1.png").arg(i), QByteArray(100 + i, char('a' + i)));
      urls << f.cloud.storeUrl(QString("mvci/p%1.png").arg(i));
    }
  }
  CloudFixture f;
  QStringList files, urls;
};

TEST_F(PictureChain, StrictlyOneAfterAnother) {
  MyUploader up;
  QSignalSpy each(&up, &MyUploader::image_uploadFinished);
  QSignalSpy all(&up, &MyUploader::allFilesUploaded);
  up.image_uploadFiles(files, urls);
  EXPECT_TRUE(up.chainRunning());
  ASSERT_TRUE(apptest::waitFor([&] { return all.count() == 1 && each.count() == 3; }, 8000));
  EXPECT_EQ(all.first().at(0).toBool(), true);
  EXPECT_EQ(all.first().at(1).toString(), "upload success!");
  for (const auto &args : each) EXPECT_EQ(args.at(1).toString(), "Upload succeeded");
  EXPECT_FALSE(up.chainRunning());

  QList<fakecloud::Request> puts = f.cloud.requests("PUT", "/store/");
  ASSERT_EQ(puts.size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(puts[i].path, QString("/store/mvci/p%1.png").arg(i));
    EXPECT_EQ(puts[i].body, QByteArray(100 + i, char('a' + i)));
    // The next picture leaves only after the store answered the one before (80 ms later).
    if (i > 0) {
      EXPECT_GE(puts[i].arrivedMs, puts[i - 1].completeMs + 70);
    }
  }
}

TEST_F(PictureChain, StopsAtTheFirstFailure) {
  Route refused;
  refused.status = 403;
  f.cloud.setRoute("PUT", "/store/mvci/p1.png", refused);
  MyUploader up;
  QSignalSpy each(&up, &MyUploader::image_uploadFinished);
  QSignalSpy all(&up, &MyUploader::allFilesUploaded);
  up.image_uploadFiles(files, urls);
  ASSERT_TRUE(apptest::waitFor([&] { return each.count() == 2; }, 8000));
  apptest::spin(300);
  EXPECT_EQ(each.count(), 2);
  EXPECT_TRUE(each[0].at(0).toBool());
  EXPECT_FALSE(each[1].at(0).toBool());
  EXPECT_TRUE(each[1].at(1).toString().startsWith("Upload failed: "));
  EXPECT_TRUE(each[1].at(1).toString().endsWith("server replied: Forbidden"));
  EXPECT_EQ(all.count(), 0);
  EXPECT_EQ(f.cloud.count("PUT", "/store/"), 2);
  EXPECT_FALSE(up.chainRunning());

  // A new list starts again from its first picture.
  f.cloud.clearRoutes();
  up.image_uploadFiles({files[2]}, {urls[2]});
  ASSERT_TRUE(apptest::waitFor([&] { return all.count() == 1; }));
}

TEST_F(PictureChain, ListsThatCannotStartAndASecondListWhileOneRuns) {
  MyUploader up;
  QSignalSpy each(&up, &MyUploader::image_uploadFinished);
  QSignalSpy all(&up, &MyUploader::allFilesUploaded);

  up.image_uploadFiles({}, {});
  ASSERT_EQ(all.count(), 1);  // at once
  EXPECT_EQ(all.first().at(1).toString(), "upload success!");

  up.image_uploadFiles(files.mid(0, 2), urls);
  ASSERT_EQ(each.count(), 1);
  EXPECT_EQ(each.first().at(1).toString(), "Mismatched file and URL lists.");

  // A missing picture in the middle ends the chain with the file's message.
  each.clear();
  all.clear();
  up.image_uploadFiles({files[0], apptest::tempDir() + "/gone.png", files[2]}, urls);
  ASSERT_TRUE(apptest::waitFor([&] { return each.count() == 2; }));
  // The next picture is tried before the first one's success is signalled.
  QStringList messages{each[0].at(1).toString(), each[1].at(1).toString()};
  EXPECT_TRUE(messages.contains("Failed to open file"));
  EXPECT_TRUE(messages.contains("Upload succeeded"));
  apptest::spin(200);
  EXPECT_EQ(all.count(), 0);
  EXPECT_EQ(f.cloud.count("PUT", "/store/"), 1);

  // A second list while the first runs is refused; the first goes on with its own pictures.
  f.cloud.clearRequests();
  each.clear();
  up.image_uploadFiles(files, urls);
  up.image_uploadFiles({files[0]}, {f.cloud.storeUrl("mvci/intruder.png")});
  ASSERT_GE(each.count(), 1);
  EXPECT_FALSE(each.first().at(0).toBool());
  EXPECT_EQ(each.first().at(1).toString(), "Upload already in progress.");
  ASSERT_TRUE(apptest::waitFor([&] { return all.count() == 1; }, 8000));
  QList<fakecloud::Request> puts = f.cloud.requests("PUT", "/store/");
  ASSERT_EQ(puts.size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(puts[i].path, QString("/store/mvci/p%1.png").arg(i));
}

// A list that a refused or cut picture ended lets the next list start from its first picture,
// whichever way the store said no.
TEST_F(PictureChain, AListThatEndedInAFailureLetsTheNextOneRun) {
  Route cut;
  cut.closeAfterBytes = 0;
  const struct {
    const char *name;
    Route route;
  } cases[] = {
      {"refused by its status alone (202)", cloudtest::answer(202, "")},
      {"refused with an error status (403)", cloudtest::answer(403, "AccessDenied")},
      {"connection cut", cut},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    f.cloud.clearRoutes();
    f.cloud.clearRequests();
    f.cloud.setRoute("PUT", "/store/mvci/p0.png", c.route);
    MyUploader up;
    QSignalSpy each(&up, &MyUploader::image_uploadFinished);
    QSignalSpy all(&up, &MyUploader::allFilesUploaded);
    up.image_uploadFiles(files, urls);
    ASSERT_TRUE(apptest::waitFor([&] { return each.count() == 1; }, 8000));
    EXPECT_FALSE(each[0].at(0).toBool());
    EXPECT_FALSE(up.chainRunning());

    f.cloud.clearRoutes();
    f.cloud.clearRequests();
    each.clear();
    up.image_uploadFiles(files, urls);
    ASSERT_TRUE(apptest::waitFor([&] { return all.count() == 1; }, 8000));
    EXPECT_TRUE(all[0].at(0).toBool());
    EXPECT_EQ(each.count(), 3);
    for (const auto &args : each) EXPECT_EQ(args.at(1).toString(), "Upload succeeded");
    EXPECT_EQ(f.cloud.count("PUT", "/store/"), 3);
  }
}
