/*
 * A local HTTP or HTTPS server for tests that records each request and answers it from routes set
 * per method and path, falling back to built-in answers for the API under kPrefix, for files added
 * with addFile, and for PUT uploads under /store/. Each connection gets a Conn that moves from
 * Headers to Body to Waiting: onReadable parses and hashes the request, onRequestComplete picks a
 * Route, and answer writes it, now or after a delay. A made body instead goes through stream and
 * pump, paced by write signals or a timer. Conn records live in m_conns, and their index points
 * into m_requests, so clearRequests must remap it. For HTTPS, start first makes a throwaway CA and
 * server certificate with OpenSSL.
 */
#include "fakecloud.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QCryptographicHash>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace fakecloud {

namespace {

// A head with no blank line within 65536 buffered bytes makes onReadable abort the socket.
const qint64 kMaxHeader = 64 * 1024;

// Only the status line's wording comes from here; an unlisted code keeps its exact number with a
// generic phrase.
QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Percent-decoding of one form component, '+' standing for a space.
QString decodeComponent(QByteArray text) {
  // '+' is replaced before percent-decoding so that an encoded plus stays a plus: "a+b%2Bc" gives
  // "a b+c".
  text.replace('+', ' ');
  return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
}

}  // namespace

struct FakeCloud::Conn {
  QPointer<QTcpSocket> sock;
  QByteArray buf;
  // In Waiting, newly read bytes only pile up in buf until answer resets the state to Headers.
  enum { Headers, Body, Waiting } state = Headers;
  // Set to -1 after a kept-alive answer, or by clearRequests when the record is dropped.
  int index = -1;          // request being read or answered
  qint64 remaining = 0;    // body bytes still to come
  // Made fresh for each request, so the digest covers just that request's body.
  std::unique_ptr<QCryptographicHash> sha;
  bool keepAlive = true;
  // A made body on its way.
  bool streaming = false;
  // kEndless is never decremented, so such a stream only ends when the connection closes.
  qint64 left = 0;  // bytes still to send, or kEndless
  QByteArray fill;
  bool chunked = false;
  int trickleMs = 0;
  // Selects the next fill byte in trickle mode and shows whether this pump call has already sent
  // its byte.
  qint64 sent = 0;  // bytes of the made body sent
};

class FakeCloud::Server : public QTcpServer {
 public:
  explicit Server(FakeCloud *owner) : m_owner(owner) {}

 protected:
  // Plain mode uses the base class. In HTTPS mode the descriptor is wrapped in a QSslSocket whose
  // server handshake starts before it is queued. A descriptor that cannot be adopted is dropped.
  void incomingConnection(qintptr fd) override {
    if (!m_owner->m_https) {
      QTcpServer::incomingConnection(fd);
      return;
    }
    auto *s = new QSslSocket(this);
    if (!s->setSocketDescriptor(fd)) {
      delete s;
      return;
    }
    s->setLocalCertificate(m_owner->m_cert);
    s->setPrivateKey(m_owner->m_key);
    s->setPeerVerifyMode(QSslSocket::VerifyNone);  // clients carry no certificate
    s->startServerEncryption();
    addPendingConnection(s);
  }

 private:
  FakeCloud *m_owner;
};

FakeCloud::FakeCloud(QObject *parent) : QObject(parent) {}

// Signals are detached before abort so a disconnected signal cannot run dropConn on a Conn this
// loop is about to delete.
FakeCloud::~FakeCloud() {
  for (Conn *c : m_conns) {
    if (c->sock) {
      c->sock->disconnect(this);
      c->sock->abort();
      c->sock->deleteLater();
    }
    delete c;
  }
  m_conns.clear();
}

// Certificates are made before listening. Port 0 lets the system choose a port, which port() reads
// back. m_clock starts here, so arrivedMs and completeMs count from start. Returns false if the
// certificates or listen fail.
bool FakeCloud::start(bool https) {
  m_https = https;
  if (https && !makeTestCertificates(&m_ca, &m_cert, &m_key)) return false;
  m_server = std::make_unique<Server>(this);
  if (!m_server->listen(QHostAddress(QHostAddress::LocalHost), 0)) return false;
  // Drains every queued connection, since one signal can stand for several.
  connect(m_server.get(), &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket *s = m_server->nextPendingConnection()) onNewConnection(s);
  });
  m_clock.start();
  return true;
}

quint16 FakeCloud::port() const { return m_server ? m_server->serverPort() : 0; }

QString FakeCloud::baseUrl() const {
  return QStringLiteral("%1://127.0.0.1:%2").arg(m_https ? "https" : "http").arg(port());
}

void FakeCloud::setRoute(const QString &method, const QString &path, const Route &route) {
  // The key is "METHOD path" and a second call with the same pair replaces the route. A path
  // ending in '*' acts as a prefix in routeFor.
  m_routes.insert(method + QLatin1Char(' ') + path, route);
}

void FakeCloud::clearRoutes() { m_routes.clear(); }

QByteArray FakeCloud::envelope(int code, const QByteArray &dataJson) {
  // dataJson is spliced in raw and must already be JSON: envelope(0, "true") gives
  // {"code":0,"data":true}.
  return "{\"code\":" + QByteArray::number(code) + ",\"data\":" + dataJson + "}";
}

void FakeCloud::addFile(const QString &path, const QByteArray &content) { m_files.insert(path, content); }

QString FakeCloud::storeUrl(const QString &key) const {
  // '/' is left unencoded, so key "a b/c" becomes /store/a%20b/c. onReadable percent-decodes the
  // path back, so an upload to this URL is stored under the same key. defaultRoute only checks
  // that "Signature=" is present.
  return baseUrl() + QStringLiteral("/store/") + QString::fromUtf8(QUrl::toPercentEncoding(key, "/")) +
         QStringLiteral("?Expires=3600&Signature=c2lnbmVk");
}

// An empty prefix matches every path for the method. Records come back in arrival order.
QList<Request> FakeCloud::requests(const QString &method, const QString &pathPrefix) const {
  QList<Request> out;
  for (const Request &r : m_requests)
    if (r.method == method && r.path.startsWith(pathPrefix)) out << r;
  return out;
}

// Keeps order and duplicates. A pair with no '=' gets an empty value: "a=1&b&c=x%3Dy" gives (a,1),
// (b,""), (c,"x=y").
QList<QPair<QString, QString>> FakeCloud::decodeForm(const QByteArray &body) {
  QList<QPair<QString, QString>> out;
  if (body.isEmpty()) return out;
  for (const QByteArray &pair : body.split('&')) {
    int eq = pair.indexOf('=');
    if (eq < 0)
      out << qMakePair(decodeComponent(pair), QString());
    else
      out << qMakePair(decodeComponent(pair.left(eq)), decodeComponent(pair.mid(eq + 1)));
  }
  return out;
}

void FakeCloud::onNewConnection(QTcpSocket *sock) {
  auto *c = new Conn;
  c->sock = sock;
  m_conns << c;
  // The raw Conn captured here stays valid only while it is in m_conns; dropConn removes it before
  // freeing it.
  connect(sock, &QTcpSocket::readyRead, this, [this, c] { onReadable(c); });
  connect(sock, &QTcpSocket::disconnected, this, [this, c] { dropConn(c); });
}

// Deferred callbacks hold only a QPointer. When the socket is gone or its Conn was dropped this
// returns null, and they do nothing.
FakeCloud::Conn *FakeCloud::connOf(const QTcpSocket *sock) const {
  if (!sock) return nullptr;
  for (Conn *k : m_conns)
    if (k->sock == sock) return k;
  return nullptr;
}

void FakeCloud::dropConn(Conn *c) {
  // The removeOne guard turns a second drop of the same Conn into a no-op.
  if (!m_conns.removeOne(c)) return;
  // A made body still owing bytes counts as cut. An endless stream always counts, because its left
  // never reaches zero.
  if (c->streaming && c->left != 0) ++m_streamsCut;
  if (c->sock) {
    c->sock->disconnect(this);
    c->sock->deleteLater();
  }
  delete c;
}

void FakeCloud::onReadable(Conn *c) {
  if (!c->sock) return;
  c->buf += c->sock->readAll();
  for (;;) {
    if (c->state == Conn::Headers) {
      if (c->buf.isEmpty()) return;
      // Lines are split on '\n' and trimmed, so a trailing '\r' on each header line is removed.
      int end = c->buf.indexOf("\r\n\r\n");
      if (end < 0) {
        if (c->buf.size() > kMaxHeader) c->sock->abort();
        return;
      }
      Request r;
      r.arrivedMs = m_clock.elapsed();
      QList<QByteArray> lines = c->buf.left(end).split('\n');
      c->buf.remove(0, end + 4);
      QList<QByteArray> first = lines.value(0).trimmed().split(' ');
      r.method = QString::fromLatin1(first.value(0));
      QByteArray target = first.value(1);
      int q = target.indexOf('?');
      // Only the path is percent-decoded; the query is kept as sent.
      r.path = QString::fromUtf8(QByteArray::fromPercentEncoding(q < 0 ? target : target.left(q)));
      r.query = q < 0 ? QString() : QString::fromUtf8(target.mid(q + 1));
      for (int i = 1; i < lines.size(); ++i) {
        QByteArray l = lines[i].trimmed();
        int colon = l.indexOf(':');
        if (colon <= 0) continue;
        r.headers.insert(QString::fromLatin1(l.left(colon).trimmed()).toLower(),
                         QString::fromLatin1(l.mid(colon + 1).trimmed()));
      }
      c->keepAlive = r.headers.value("connection").compare("close", Qt::CaseInsensitive) != 0;
      // A missing or non-numeric length reads as 0, so the request completes right after its head.
      c->remaining = r.headers.value("content-length").toLongLong();
      c->sha = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
      // The record is stored before its body arrives, with complete still false, so a slow upload
      // can be seen while it is in progress.
      m_requests << r;
      c->index = m_requests.size() - 1;
      c->state = Conn::Body;
      // The refusal closes the connection. Since the state is Waiting, no bytes that follow the
      // head are ever parsed.
      if (r.headers.contains("transfer-encoding")) {
        // Chunked bodies are not part of this cloud's API.
        Route refuse;
        refuse.status = 501;
        refuse.body = "chunked bodies are not accepted";
        c->keepAlive = false;
        c->state = Conn::Waiting;
        answer(c, c->index, refuse);
        return;
      }
    }
    if (c->state == Conn::Body) {
      Request &r = m_requests[c->index];
      // A form is the API's own small request, which its answer reads: kept in any case.
      const bool form = r.headers.value("content-type").startsWith("application/x-www-form-urlencoded");
      // Bounded by remaining so that a pipelined next request stays in buf: with remaining 10 and
      // 25 buffered bytes, 10 are taken and 15 stay.
      qint64 take = qMin<qint64>(c->remaining, c->buf.size());
      if (take > 0) {
        c->sha->addData(c->buf.constData(), static_cast<int>(take));
        if (m_keepBodies || form) r.body += c->buf.left(static_cast<int>(take));
        r.bodySize += take;
        c->buf.remove(0, static_cast<int>(take));
        c->remaining -= take;
      }
      if (c->remaining > 0) return;
      r.complete = true;
      r.completeMs = m_clock.elapsed();
      r.bodySha256 = c->sha->result();
      // r.body holds every form byte, since the form flag forces it to be kept.
      if (form) r.form = decodeForm(r.body);
      c->state = Conn::Waiting;
      onRequestComplete(c);
      return;
    }
    return;  // Waiting: further bytes are read once the answer is out
  }
}

Route FakeCloud::routeFor(const Request &r) const {
  QString key = r.method + QLatin1Char(' ') + r.path;
  auto it = m_routes.find(key);
  if (it != m_routes.end()) return it.value();
  int best = -1;
  Route found;
  for (auto i = m_routes.begin(); i != m_routes.end(); ++i) {
    if (!i.key().endsWith('*')) continue;
    QString stem = i.key().left(i.key().size() - 1);
    // The strict comparison keeps the first match found among stems of equal length.
    if (key.startsWith(stem) && stem.size() > best) {
      best = stem.size();
      found = i.value();
    }
  }
  if (best >= 0) return found;
  Route none;
  none.status = -1;
  return none;
}

Route FakeCloud::defaultRoute(const Request &r) {
  Route out;
  const QString api = QString::fromLatin1(kPrefix);
  // API calls answer HTTP 200 unless the op is unknown; the code inside the envelope carries
  // errors. For the upload-URL op, the last "key" field wins.
  if (r.method == "POST" && r.path.startsWith(api)) {
    QString op = r.path.mid(api.size());
    if (op == "file/getStsUploadUrl") {
      QString key;
      for (const auto &p : r.form)
        if (p.first == "key") key = p.second;
      if (key.isEmpty())
        out.body = envelope(400, "null");
      else
        out.body = envelope(0, "\"" + storeUrl(key).toUtf8() + "\"");
    } else if (op == "log/upload") {
      out.body = envelope(0, "true");
    } else if (op == "dev/dll") {
      out.body = envelope(0, "[]");
    } else if (op == "dev/mvci" || op == "pcapp/getLatest") {
      out.body = envelope(0, "{}");
    } else {
      out.status = 404;
      out.body = envelope(404, "null");
    }
    return out;
  }
  if (r.method == "GET" && m_files.contains(r.path)) {
    out.contentType = "application/octet-stream";
    out.body = m_files.value(r.path);
    return out;
  }
  // Stored uploads succeed with an empty body unless the query has no signature.
  if (r.method == "PUT" && r.path.startsWith("/store/")) {
    out.contentType = "text/plain";
    if (!r.query.contains("Signature=")) {
      out.status = 403;
      out.body = "AccessDenied";
    }
    return out;
  }
  out.status = 404;
  out.contentType = "text/plain";
  out.body = "not found";
  return out;
}

// Only requests whose body is still arriving are kept, because pos will still write into them.
// Their Conn.index is remapped because positions shift.
void FakeCloud::clearRequests() {
  QList<Request> kept;
  for (Conn *c : m_conns) {
    if (c->state == Conn::Body && c->index >= 0 && c->index < m_requests.size()) {
      kept << m_requests[c->index];
      c->index = kept.size() - 1;
    } else {
      c->index = -1;  // an answer on its way needs no record
    }
  }
  m_requests = kept;
}

void FakeCloud::onRequestComplete(Conn *c) {
  const Request &r = m_requests[c->index];
  Route route = routeFor(r);
  // Routes set by the test take priority; defaultRoute answers only when routeFor finds no match.
  if (route.status < 0) route = defaultRoute(r);
  if (r.method == "PUT" && r.path.startsWith("/store/") && route.status >= 200 && route.status < 300 &&
      route.redirectTo.isEmpty() && !route.neverAnswer) {
    // Seven characters is the length of "/store/". r.body is empty here unless bodies are kept,
    // while the digest and size are always recorded.
    QString key = r.path.mid(7);
    m_objects.insert(key, r.body);
    m_objectSha.insert(key, r.bodySha256);
    m_objectSize.insert(key, r.bodySize);
  }
  // The connection stays in Waiting with no answer until the client gives up.
  if (route.neverAnswer) return;
  int index = c->index;
  if (route.delayMs > 0) {
    QPointer<QTcpSocket> sock = c->sock;
    // Holds the socket by QPointer, so if the connection is gone when the delay ends, nothing is
    // sent.
    QTimer::singleShot(route.delayMs, this, [this, sock, index, route] {
      if (Conn *k = connOf(sock)) answer(k, index, route);
    });
    return;
  }
  answer(c, index, route);
}

// The index argument is ignored. A streamBytes other than -1 selects a made body, and a redirect
// always sends 302.
void FakeCloud::answer(Conn *c, int, const Route &route) {
  if (!c->sock) return;
  if (route.streamBytes != -1) {
    stream(c, route);
    return;
  }
  int status = route.redirectTo.isEmpty() ? route.status : 302;
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
  if (!route.redirectTo.isEmpty()) head += "Location: " + route.redirectTo.toUtf8() + "\r\n";
  head += "Content-Type: " + route.contentType + "\r\n";
  head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
  head += c->keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  QByteArray all = head + route.body;
  // Sends only the first closeAfterBytes bytes of head plus body, then closes. A value of 10 cuts
  // the reply inside the status line.
  if (route.closeAfterBytes >= 0) {
    c->sock->write(all.left(static_cast<int>(route.closeAfterBytes)));
    c->sock->disconnectFromHost();
    return;
  }
  c->sock->write(all);
  if (!c->keepAlive) {
    c->sock->disconnectFromHost();
    return;
  }
  c->state = Conn::Headers;
  c->index = -1;
  // Bytes of a pipelined request already read into buf will not raise readyRead again, so a zero
  // timer parses them.
  if (!c->buf.isEmpty()) QTimer::singleShot(0, this, [this, sock = c->sock] {
      if (Conn *k = connOf(sock)) onReadable(k);
    });
}

// The length header follows this order: announceLength (which may differ from what is sent), then
// chunked, then a finite streamBytes. An endless, unchunked body has no length and ends when the
// connection closes. The fill defaults to "x".
void FakeCloud::stream(Conn *c, const Route &route) {
  QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + ' ' + reasonPhrase(route.status) + "\r\n";
  head += "Content-Type: " + route.contentType + "\r\n";
  if (route.announceLength >= 0)
    head += "Content-Length: " + QByteArray::number(route.announceLength) + "\r\n";
  else if (route.chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else if (route.streamBytes >= 0)
    head += "Content-Length: " + QByteArray::number(route.streamBytes) + "\r\n";
  head += "Connection: close\r\n\r\n";
  c->sock->write(head);
  c->streaming = true;
  c->left = route.streamBytes;
  c->fill = route.fill.isEmpty() ? QByteArray("x") : route.fill;
  c->chunked = route.chunked;
  c->trickleMs = route.trickleMs;
  auto more = [this, sock = c->sock] {
    if (Conn *k = connOf(sock)) pump(k);
  };
  if (c->trickleMs > 0) {
    // One byte now and one at each tick, whatever the client takes.
    auto *tick = new QTimer(c->sock.data());
    connect(tick, &QTimer::timeout, this, more);
    tick->start(c->trickleMs);
    pump(c);
    return;
  }
  // Without a trickle, each write completion calls pump again to top up the socket.
  connect(c->sock.data(), &QIODevice::bytesWritten, this, more);
  // Over TLS the bytes leave after they were encrypted.
  if (auto *ssl = qobject_cast<QSslSocket *>(c->sock.data()))
    connect(ssl, &QSslSocket::encryptedBytesWritten, this, more);
  pump(c);
}

// Keeps under 64 KiB waiting and writes pieces of up to 16 KiB, each built by repeating fill and
// cutting it: fill "abc" with n 5 gives "abcab". Pieces restart the fill pattern, while the
// trickle walks it by sent. A chunk header is the hex size, so 16384 gives "4000". m_streamed
// counts payload only, not chunk framing.
void FakeCloud::pump(Conn *c) {
  const qint64 kPiece = 16 * 1024;
  const qint64 kAhead = 64 * 1024;  // what may wait in the socket's own buffer
  // A TLS socket encrypts at once: what waits is in its encrypted buffer.
  auto waiting = [c] {
    auto *ssl = qobject_cast<QSslSocket *>(c->sock.data());
    return c->sock->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
  };
  // A trickle sends one byte a call; otherwise the socket is kept a little ahead.
  const qint64 sentBefore = c->sent;
  // In trickle mode, room is true only until this call has sent its one byte.
  auto room = [&] { return c->trickleMs > 0 ? c->sent == sentBefore : waiting() < kAhead; };
  while (c->sock && c->streaming && c->left != 0 && room()) {
    QByteArray piece;
    if (c->trickleMs > 0) {
      piece = QByteArray(1, c->fill.at(static_cast<int>(c->sent % c->fill.size())));
    } else {
      const qint64 n = c->left == kEndless ? kPiece : qMin(kPiece, c->left);
      piece.reserve(static_cast<int>(n) + c->fill.size());
      while (piece.size() < n) piece += c->fill;
      piece.truncate(static_cast<int>(n));
    }
    const qint64 n = piece.size();
    if (c->chunked) piece = QByteArray::number(n, 16) + "\r\n" + piece + "\r\n";
    c->sock->write(piece);
    m_streamed += n;
    c->sent += n;
    if (c->left != kEndless) c->left -= n;
  }
  // A finished body gets the closing zero chunk when chunked, and the connection is then closed.
  if (c->sock && c->streaming && c->left == 0) {
    c->streaming = false;
    if (c->chunked) c->sock->write("0\r\n\r\n");
    c->sock->disconnectFromHost();
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

// What write puts into a memory BIO.
template <class Write>
QByteArray pemWith(Write write) {
  // data points inside the BIO, so it is copied into the QByteArray before the BIO is freed.
  BIO *b = BIO_new(BIO_s_mem());
  write(b);
  char *data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  QByteArray out(data, static_cast<int>(n));
  BIO_free(b);
  return out;
}

QByteArray pemOf(X509 *x) {
  return pemWith([x](BIO *b) { PEM_write_bio_X509(b, x); });
}

QByteArray pemOf(EVP_PKEY *k) {
  return pemWith([k](BIO *b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

bool addExt(X509 *x, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer in the context is what the authority key identifier is taken from.
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION *ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ex) return false;
  bool ok = X509_add_ext(x, ex, -1) == 1;
  X509_EXTENSION_free(ex);
  return ok;
}

// A null issuer gives a self-signed CA certificate; otherwise a localhost server certificate
// signed with issuerKey. Version value 2 means X.509 v3. Validity runs from one hour back to seven
// days ahead. Every step is chained through ok, so the first failure skips the rest and frees x.
X509 *makeCert(EVP_PKEY *key, const char *cn, long serial, X509 *issuer, EVP_PKEY *issuerKey) {
  X509 *x = X509_new();
  if (!x) return nullptr;
  bool ok = X509_set_version(x, 2) == 1;
  ok = ok && ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600) != nullptr;
  ok = ok && X509_set_pubkey(x, key) == 1;
  X509_NAME *name = X509_get_subject_name(x);
  ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>("Pelko tests"), -1, -1, 0) == 1;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1,
                                        -1, 0) == 1;
  X509 *iss = issuer ? issuer : x;
  ok = ok && X509_set_issuer_name(x, X509_get_subject_name(iss)) == 1;
  if (!issuer) {
    ok = ok && addExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && addExt(x, x, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && addExt(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExt(x, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && addExt(x, issuer, NID_ext_key_usage, "serverAuth");
    ok = ok && addExt(x, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    ok = ok && addExt(x, issuer, NID_authority_key_identifier, "keyid:always");
  }
  ok = ok && X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

}  // namespace

// Two P-256 keys, a CA with serial 1 and a server certificate with serial 2. The outputs are
// written only when both certificates were made, and success also needs all three to parse. The CA
// is handed out so clients can trust the server.
bool makeTestCertificates(QSslCertificate *ca, QSslCertificate *cert, QSslKey *key) {
  EVP_PKEY *caKey = EVP_EC_gen("P-256");
  EVP_PKEY *srvKey = EVP_EC_gen("P-256");
  X509 *caCert = caKey ? makeCert(caKey, "Pelko Test CA", 1, nullptr, nullptr) : nullptr;
  X509 *srvCert = (caCert && srvKey) ? makeCert(srvKey, "127.0.0.1", 2, caCert, caKey) : nullptr;
  bool ok = caCert && srvCert;
  if (ok) {
    *ca = QSslCertificate(pemOf(caCert), QSsl::Pem);
    *cert = QSslCertificate(pemOf(srvCert), QSsl::Pem);
    *key = QSslKey(pemOf(srvKey), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    ok = !ca->isNull() && !cert->isNull() && !key->isNull();
  }
  // OpenSSL's free functions accept null, so these calls also cover the failure paths.
  X509_free(srvCert);
  X509_free(caCert);
  EVP_PKEY_free(srvKey);
  EVP_PKEY_free(caKey);
  return ok;
}

}  // namespace fakecloud
