// The fake cloud on its own, spoken to with raw sockets: what it records and decodes, its
// default answers for the API's paths and the store, its scripts and HTTPS.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <functional>

#include "fakecloud.h"

using fakecloud::FakeCloud;
using fakecloud::Route;

namespace {

// Polls pred until it holds or ms pass, and reports the result. Between checks it processes events
// for up to 10 ms and sleeps 1 ms. A condition that comes true during the last round still counts,
// because pred is asked once more before giving up.
bool waitUntil(const std::function<bool()> &pred, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return pred();
    // The fake cloud lives on this thread, so its sockets accept, read and write only while events
    // are processed here.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// One raw exchange: sends bytes, returns what came back once the peer closed, the answer is
// whole (Content-Length reached) or ms passed.
struct Exchange {
  // Every byte read from the socket, headers included.
  QByteArray received;
  // Whether the socket had reached the unconnected state at the last poll.
  bool closed = false;
  // Milliseconds from just before the write to the first poll that found data; -1 when nothing
  // came.
  qint64 firstByteMs = -1;
};

// True once the blank line after the headers is in, and the body holds at least the stated
// Content-Length. An answer whose headers state no length counts as whole as soon as the headers
// are in. Example: "Content-Length: 5" with "hello" after the blank line gives 5 >= 5, true.
bool answerComplete(const QByteArray &in) {
  int end = in.indexOf("\r\n\r\n");
  if (end < 0) return false;
  int cl = in.toLower().indexOf("content-length:");
  // A match past the end of the headers lies in the body, so it is treated as no stated length.
  if (cl < 0 || cl > end) return true;
  int eol = in.indexOf("\r\n", cl);
  // 15 is the length of "content-length:". The lower-cased copy has the same offsets, so they
  // apply to the original bytes too.
  qint64 len = in.mid(cl + 15, eol - cl - 15).trimmed().toLongLong();
  return in.size() - (end + 4) >= len;
}

// Writes out, then keeps reading until the peer closes, the answer is whole, or ms pass. A timeout
// is not an error: the caller looks at what came.
Exchange exchange(QTcpSocket &s, const QByteArray &out, int ms = 3000) {
  Exchange ex;
  QElapsedTimer t;
  t.start();
  s.write(out);
  waitUntil(
      [&] {
        // Data is read on every poll, so bytes that arrive just before a close are kept.
        QByteArray more = s.readAll();
        if (!more.isEmpty() && ex.firstByteMs < 0) ex.firstByteMs = t.elapsed();
        ex.received += more;
        ex.closed = s.state() == QAbstractSocket::UnconnectedState;
        return ex.closed || answerComplete(ex.received);
      },
      ms);
  return ex;
}

QByteArray bodyOf(const QByteArray &answer) { return answer.mid(answer.indexOf("\r\n\r\n") + 4); }

// Builds a raw HTTP/1.1 POST whose Content-Length is the body's size. It sends no Connection
// header, so the connection stays open for further requests.
QByteArray post(const QString &path, const QByteArray &type, const QByteArray &body) {
  return "POST " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Each test gets a fresh cloud on a free port and one plain socket already connected to it.
class FakeCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.start());
    sock.connectToHost(QHostAddress::LocalHost, cloud.port());
    ASSERT_TRUE(sock.waitForConnected(3000));
  }
  // The cloud is declared first, so it outlives the socket when the fixture is destroyed.
  FakeCloud cloud;
  QTcpSocket sock;
};

}  // namespace

TEST_F(FakeCloudTest, FormsAreDecodedTheStandardWayAndTheStoreTakesSignedPuts) {
  // '+' is a space; %2B, %2F and %3D are the characters themselves.
  QByteArray form = "key=mvci%2Fboxlog_12345678.zip&expireSeconds=3600&token=a+b%2Bc%2Fd%3D%3D";
  Exchange ex = exchange(sock, post("/qorvinkelsvc/file/getStsUploadUrl",
                                    "application/x-www-form-urlencoded;charset=utf-8", form));
  ASSERT_TRUE(ex.received.startsWith("HTTP/1.1 200")) << ex.received.constData();
  ASSERT_EQ(cloud.requests().size(), 1);
  fakecloud::Request r = cloud.requests().first();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/qorvinkelsvc/file/getStsUploadUrl");
  EXPECT_EQ(r.body, form);
  EXPECT_EQ(r.headers.value("content-type"), "application/x-www-form-urlencoded;charset=utf-8");
  QList<QPair<QString, QString>> want{{"key", "mvci/boxlog_12345678.zip"}, {"expireSeconds", "3600"},
                                      {"token", "a b+c/d=="}};
  EXPECT_EQ(r.form, want);

  QJsonObject reply = QJsonDocument::fromJson(bodyOf(ex.received)).object();
  EXPECT_EQ(reply.value("code").toInt(-1), 0);
  QString url = reply.value("data").toString();
  // The default answer of getStsUploadUrl carries the signed store address of the decoded key.
  EXPECT_EQ(url, cloud.storeUrl("mvci/boxlog_12345678.zip"));

  // A PUT to the signed address is kept (same connection, keep-alive); one without the
  // signature is refused.
  QUrl u(url);
  // The path and query are rebuilt in encoded form so that the signature parameters reach the
  // server as it issued them.
  QByteArray put = "PUT " + u.path(QUrl::FullyEncoded).toUtf8() + "?" + u.query(QUrl::FullyEncoded).toUtf8() +
                   " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  ex = exchange(sock, put);
  EXPECT_TRUE(ex.received.startsWith("HTTP/1.1 200")) << ex.received.constData();
  EXPECT_EQ(cloud.object("mvci/boxlog_12345678.zip"), "hello");
  // Without a query there is no signature, so the store refuses the PUT and keeps nothing.
  ex = exchange(sock, "PUT /store/other.zip HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_TRUE(ex.received.startsWith("HTTP/1.1 403"));
  EXPECT_FALSE(cloud.hasObject("other.zip"));
  // The refused PUT is recorded as well; only the store's contents depend on the answer.
  EXPECT_EQ(cloud.count("PUT", "/store/"), 2);
}

TEST_F(FakeCloudTest, WithoutBodiesKeptFormsAreStillDecodedAndTheStoreKeepsSizeAndHash) {
  // Bodies are dropped from now on, but the form request is still decoded, because its answer
  // depends on the key.
  cloud.setKeepBodies(false);
  const QByteArray form = "key=mvci%2Fboxlog_1.zip&expireSeconds=3600";
  Exchange ex = exchange(sock, post("/qorvinkelsvc/file/getStsUploadUrl", "application/x-www-form-urlencoded", form));
  ASSERT_TRUE(ex.received.startsWith("HTTP/1.1 200")) << ex.received.constData();
  QJsonObject reply = QJsonDocument::fromJson(bodyOf(ex.received)).object();
  EXPECT_EQ(reply.value("code").toInt(-1), 0);
  const QString url = reply.value("data").toString();
  EXPECT_EQ(url, cloud.storeUrl("mvci/boxlog_1.zip"));
  QList<QPair<QString, QString>> want{{"key", "mvci/boxlog_1.zip"}, {"expireSeconds", "3600"}};
  EXPECT_EQ(cloud.requests().value(0).form, want);

  const QUrl u(url);
  ex = exchange(sock, "PUT " + u.path(QUrl::FullyEncoded).toUtf8() + "?" + u.query(QUrl::FullyEncoded).toUtf8() +
                          " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(ex.received.startsWith("HTTP/1.1 200")) << ex.received.constData();
  ASSERT_EQ(cloud.requests().size(), 2);
  // The PUT's body is dropped, while its size and the object's size and hash are kept.
  EXPECT_TRUE(cloud.requests().value(1).body.isEmpty());
  EXPECT_EQ(cloud.requests().value(1).bodySize, 5);
  EXPECT_TRUE(cloud.hasObject("mvci/boxlog_1.zip"));
  EXPECT_EQ(cloud.objectSize("mvci/boxlog_1.zip"), 5);
  EXPECT_EQ(cloud.objectSha256("mvci/boxlog_1.zip"), QCryptographicHash::hash("hello", QCryptographicHash::Sha256));
}

TEST_F(FakeCloudTest, DefaultEnvelopesOfTheApiPaths) {
  struct Case {
    const char *path;
    const char *data;
  } cases[] = {{"dev/dll", "[]"}, {"dev/mvci", "{}"}, {"pcapp/getLatest", "{}"}, {"log/upload", "true"}};
  for (const Case &c : cases) {
    // Each API path answers the envelope with code 0 and its own default data, whatever JSON was
    // posted.
    Exchange ex = exchange(sock, post(QString("/qorvinkelsvc/") + c.path, "application/json", "{}"));
    EXPECT_EQ(bodyOf(ex.received), FakeCloud::envelope(0, c.data)) << c.path;
  }
  cloud.addFile("/files/a.bin", "ABC");
  Exchange ex = exchange(sock, "GET /files/a.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(ex.received), "ABC");
  ex = exchange(sock, "GET /files/none HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ex.received.startsWith("HTTP/1.1 404"));
}

TEST_F(FakeCloudTest, ScriptsDelayCutSilenceAndRedirect) {
  Route delayed;
  delayed.body = "late";
  delayed.delayMs = 300;
  cloud.setRoute("GET", "/delay", delayed);
  // A request without a Host header is still answered.
  Exchange ex = exchange(sock, "GET /delay HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bodyOf(ex.received), "late");
  // 250 leaves 50 ms of slack under the 300 ms delay.
  EXPECT_GE(ex.firstByteMs, 250);

  Route redirect;
  redirect.redirectTo = "http://127.0.0.1:1/elsewhere";
  cloud.setRoute("GET", "/moved", redirect);
  ex = exchange(sock, "GET /moved HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(ex.received.startsWith("HTTP/1.1 302"));
  EXPECT_TRUE(ex.received.contains("Location: http://127.0.0.1:1/elsewhere\r\n"));

  // A prefix route: every PUT to the store answers 201.
  Route created;
  created.status = 201;
  cloud.setRoute("PUT", "/store/*", created);
  // The scripted status replaces 200, but a 2xx PUT still stores the body under the key that
  // follows "/store/".
  ex = exchange(sock, "PUT /store/k?Signature=1 HTTP/1.1\r\nContent-Length: 1\r\n\r\nz");
  EXPECT_TRUE(ex.received.startsWith("HTTP/1.1 201"));
  EXPECT_EQ(cloud.object("k"), "z");

  Route cut;
  cut.body = QByteArray(1000, 'x');
  // The cut counts bytes of the whole answer, headers included, so exactly 100 bytes arrive before
  // the close.
  cut.closeAfterBytes = 100;
  cloud.setRoute("GET", "/cut", cut);
  ex = exchange(sock, "GET /cut HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(ex.closed);
  EXPECT_EQ(ex.received.size(), 100);

  // The cut closed the first socket, so a second connection is needed.
  QTcpSocket s2;
  s2.connectToHost(QHostAddress::LocalHost, cloud.port());
  ASSERT_TRUE(s2.waitForConnected(3000));
  Route silent;
  silent.neverAnswer = true;
  cloud.setRoute("POST", "/qorvinkelsvc/log/upload", silent);
  // With a 300 ms limit, silence means the wait runs out with nothing read and the socket still
  // open.
  ex = exchange(s2, post("/qorvinkelsvc/log/upload", "application/json", "{}"), 300);
  EXPECT_TRUE(ex.received.isEmpty());
  EXPECT_FALSE(ex.closed);
  EXPECT_EQ(cloud.count("POST", "/qorvinkelsvc/log/upload"), 1);
  // The request counts as complete once its body is in, even though it is never answered.
  EXPECT_TRUE(cloud.requests().last().complete);
}

// A long run clears the records while requests are on the way: a body that comes after the
// clear still fills in its own request, which is then answered and kept.
TEST_F(FakeCloudTest, RequestsClearedWhileABodyIsOnTheWayKeepThatRequest) {
  const QByteArray whole = post(QString::fromLatin1(fakecloud::kPrefix) + "log/upload",
                                "application/x-www-form-urlencoded", "sno=PK1&x=" + QByteArray(4000, 'a'));
  // The cut falls 10 bytes into the body, which is exactly "sno=PK1&x=", so the request has
  // started but its body is unfinished.
  const int cut = whole.indexOf("\r\n\r\n") + 4 + 10;
  // One finished request comes first, so started() == 2 shows that the second request's headers
  // have arrived.
  exchange(sock, "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  sock.write(whole.left(cut));
  ASSERT_TRUE(waitUntil([&] { return cloud.started() == 2; }));
  cloud.clearRequests();
  const Exchange ex = exchange(sock, whole.mid(cut));
  EXPECT_TRUE(ex.received.startsWith("HTTP/1.1 200")) << ex.received.constData();
  ASSERT_EQ(cloud.requests().size(), 1);
  EXPECT_TRUE(cloud.requests()[0].complete);
  // cut - 10 is the length of the headers with their blank line, so the right side is the body
  // size: 10 + 4000 = 4010.
  EXPECT_EQ(cloud.requests()[0].bodySize, whole.size() - (cut - 10));
  EXPECT_EQ(cloud.requests()[0].form.value(0), (QPair<QString, QString>{"sno", "PK1"}));
}

TEST(FakeCloudHttps, ServesWithACertificateMadeAtStart) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.start(true));
  ASSERT_FALSE(cloud.caCertificate().isNull());
  cloud.addFile("/f", "secure");
  QSslSocket s;
  QSslConfiguration conf = s.sslConfiguration();
  // The client trusts only the CA made at start, so the handshake succeeds only with the
  // certificate signed by it.
  conf.setCaCertificates({cloud.caCertificate()});
  s.setSslConfiguration(conf);
  s.connectToHostEncrypted("127.0.0.1", cloud.port());
  // An unconnected state also ends the wait, so a failed handshake is reported with its error
  // instead of waiting out the full 5 s.
  ASSERT_TRUE(waitUntil([&] { return s.isEncrypted() || s.state() == QAbstractSocket::UnconnectedState; }))
      << s.errorString().toStdString();
  ASSERT_TRUE(s.isEncrypted()) << s.errorString().toStdString();
  Exchange ex = exchange(s, "GET /f HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bodyOf(ex.received), "secure");
  EXPECT_TRUE(cloud.baseUrl().startsWith("https://127.0.0.1:"));
}

// Made bodies: a given size with its length stated, chunked framing, a stated length that is
// never sent, and a stream without end that the client cuts off.
TEST_F(FakeCloudTest, MadeBodiesSizedChunkedMisstatedAndEndless) {
  Route sized;
  sized.streamBytes = 100000;
  sized.fill = "ab";
  cloud.setRoute("GET", "/sized", sized);
  Exchange ex = exchange(sock, "GET /sized HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(ex.received.contains("Content-Length: 100000\r\n"));
  // 100000 bytes of the two-byte fill are "ab" 50000 times, and the stated length matches.
  EXPECT_EQ(bodyOf(ex.received), QByteArray("ab").repeated(50000));

  // Made bodies end by closing their connection, so each later case opens its own socket.
  QTcpSocket s2;
  s2.connectToHost(QHostAddress::LocalHost, cloud.port());
  ASSERT_TRUE(s2.waitForConnected(3000));
  Route chunked;
  chunked.streamBytes = 20000;
  chunked.chunked = true;
  cloud.setRoute("GET", "/chunked", chunked);
  ex = exchange(s2, "GET /chunked HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(ex.closed);
  EXPECT_TRUE(ex.received.contains("Transfer-Encoding: chunked\r\n"));
  EXPECT_FALSE(ex.received.contains("Content-Length"));
  QByteArray body = bodyOf(ex.received), decoded;
  // Decodes the chunked framing: a hex size line, that many bytes, then CRLF. A size of 0 ends the
  // body.
  for (;;) {
    const int eol = body.indexOf("\r\n");
    ASSERT_GT(eol, 0);
    bool ok = false;
    const int n = body.left(eol).toInt(&ok, 16);
    ASSERT_TRUE(ok);
    if (n == 0) break;
    decoded += body.mid(eol + 2, n);
    body = body.mid(eol + 2 + n + 2);
  }
  // The fill was left at its default "x".
  EXPECT_EQ(decoded, QByteArray(20000, 'x'));

  QTcpSocket s3;
  s3.connectToHost(QHostAddress::LocalHost, cloud.port());
  ASSERT_TRUE(s3.waitForConnected(3000));
  Route endless;
  endless.streamBytes = fakecloud::kEndless;
  // 2 << 30 is 2147483648, stated although the stream never ends.
  endless.announceLength = qint64(2) << 30;
  cloud.setRoute("GET", "/endless", endless);
  ex = exchange(s3, "GET /endless HTTP/1.1\r\n\r\n", 300);
  EXPECT_FALSE(ex.closed);
  EXPECT_TRUE(ex.received.contains("Content-Length: 2147483648\r\n"));
  // More than 100000 bytes in 300 ms shows that the server keeps writing as fast as the client
  // reads.
  EXPECT_GT(ex.received.size(), 100000);
  EXPECT_EQ(cloud.streamsCut(), 0);
  // Aborting before the end is what the server counts as a cut stream.
  s3.abort();
  ASSERT_TRUE(waitUntil([&] { return cloud.streamsCut() == 1; }));
  // These bytes are counted on the server side, as body bytes handed to the socket, not as bytes
  // read by this client.
  EXPECT_GT(cloud.streamedBytes(), 120000);
}

// A trickled body goes out one byte a tick, the fill in order, and the connection closes after
// the last: five bytes take at least four ticks.
TEST_F(FakeCloudTest, ATrickledBodyComesAByteATick) {
  Route trickle;
  trickle.streamBytes = 5;
  trickle.fill = "abc";
  trickle.trickleMs = 100;
  cloud.setRoute("GET", "/trickle", trickle);
  QElapsedTimer clock;
  clock.start();
  const Exchange ex = exchange(sock, "GET /trickle HTTP/1.1\r\n\r\n", 5000);
  EXPECT_TRUE(ex.received.contains("Content-Length: 5\r\n"));
  // Five bytes of the repeated fill "abc" give "abcab".
  EXPECT_EQ(bodyOf(ex.received), "abcab");
  // 350 leaves 50 ms of slack under the four 100 ms ticks.
  EXPECT_GE(clock.elapsed(), 350);
  // After the last byte the server closes the connection.
  EXPECT_TRUE(waitUntil([&] { return sock.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_EQ(cloud.streamedBytes(), 5);
  EXPECT_EQ(cloud.streamsCut(), 0);
}

int main(int argc, char **argv) {
  // The application object must exist before any test runs, because the sockets and waitUntil's
  // event processing need it.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
