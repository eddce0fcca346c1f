// A stand-in for the maker's cloud on 127.0.0.1, for the desktop program's tests: one HTTP/1.1
// server (optionally HTTPS with a certificate made at start) that plays three roles at once:
//   - the API gateway: POST <prefix>dev/dll, dev/mvci, pcapp/getLatest, file/getStsUploadUrl
//     (form bodies) and log/upload (JSON body), each answered in the code/data envelope;
//   - the file host: GET of whatever the test put there with addFile();
//   - the object store: PUT to the pre-signed addresses that file/getStsUploadUrl hands out
//     ("<base>/store/<key>?Expires=...&Signature=...").
// Every request is recorded (method, path, query, headers, raw body, form pairs decoded the
// standard way, arrival time). Every route can be scripted: status, body, delay, close after
// N bytes of the answer, never answer, redirect, a made body of any size or without end, chunked
// framing, a stated length other than the body's, a made body trickled a byte at a time.
//
// The server runs on the thread that made it; the test's event loop (waitFor, spin) drives it.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <memory>

class QTcpSocket;

namespace fakecloud {

// The gateway's path prefix.
inline const char *kPrefix = "/qorvinkelsvc/";

struct Request {
  QString method;
  QString path;      // decoded path, without the query
  QString query;     // the raw query text, without '?'
  QMap<QString, QString> headers;  // names in lower case
  QByteArray body;   // empty when bodies are not kept (see setKeepBodies), a form's kept still
  qint64 bodySize = 0;
  QByteArray bodySha256;  // of the whole body, kept or not
  QList<QPair<QString, QString>> form;  // the body decoded as a form ('+' is a space)
  qint64 arrivedMs = 0;   // first byte of the request, ms since start()
  qint64 completeMs = 0;  // last byte of the body, ms since start()
  bool complete = false;  // the whole body arrived
};

struct Route {
  int status = 200;
  QByteArray body;
  QByteArray contentType = "application/json;charset=utf-8";
  int delayMs = 0;                // wait this long after the request before answering
  qint64 closeAfterBytes = -1;    // send only this many bytes of the answer, then close
  bool neverAnswer = false;       // read the request, then stay silent
  QString redirectTo;             // answer 302 with this Location
  // A body made as it goes out, in place of `body`: streamBytes bytes of `fill` repeated, or
  // without end for kEndless; written as the client takes it (never more than a little ahead),
  // then the connection is closed.
  qint64 streamBytes = -1;
  QByteArray fill = "x";
  bool chunked = false;           // the body in chunked framing, without a Content-Length
  int trickleMs = 0;              // the made body one byte at a time, one every trickleMs
  qint64 announceLength = -1;     // the Content-Length to state instead of the body's own
};
inline constexpr qint64 kEndless = -2;

class FakeCloud : public QObject {
  Q_OBJECT

 public:
  explicit FakeCloud(QObject *parent = nullptr);
  ~FakeCloud() override;

  // Listens on 127.0.0.1 at a free port. With https, a CA and a server certificate for
  // 127.0.0.1 are made first; caCertificate() is the one to trust.
  bool start(bool https = false);
  quint16 port() const;
  // "http://127.0.0.1:<port>" or "https://...".
  QString baseUrl() const;
  QSslCertificate caCertificate() const { return m_ca; }

  // Scripts the answer to method + path. A path ending in '*' matches every path that starts
  // with the text before it; the exact match wins, then the longest prefix.
  void setRoute(const QString &method, const QString &path, const Route &route);
  void clearRoutes();
  // A JSON envelope {"code": code, "data": data} as a body.
  static QByteArray envelope(int code, const QByteArray &dataJson);

  // The file host.
  void addFile(const QString &path, const QByteArray &content);
  // The pre-signed address of a storage key, as file/getStsUploadUrl hands it out.
  QString storeUrl(const QString &key) const;
  // What the store holds under a key (the body of the last PUT that was answered 2xx).
  bool hasObject(const QString &key) const { return m_objects.contains(key); }
  QByteArray object(const QString &key) const { return m_objects.value(key); }
  QByteArray objectSha256(const QString &key) const { return m_objectSha.value(key); }
  qint64 objectSize(const QString &key) const { return m_objectSize.value(key, -1); }

  // Keep request bodies in memory (default true). Off for large uploads: only size and hash, and
  // the bodies of forms (the API's small requests, whose answers read them).
  void setKeepBodies(bool keep) { m_keepBodies = keep; }

  QList<Request> requests() const { return m_requests; }
  QList<Request> requests(const QString &method, const QString &pathPrefix) const;
  int count(const QString &method, const QString &pathPrefix) const { return requests(method, pathPrefix).size(); }
  // Requests whose headers arrived, whole body or not.
  int started() const { return m_requests.size(); }
  // Connections open now.
  int openConnections() const { return m_conns.size(); }
  // Forgets the requests so far; one whose body is still coming stays, and goes on filling in.
  void clearRequests();

  // Body bytes of made bodies handed to the sockets so far, and how many such answers the
  // client cut off before their end.
  qint64 streamedBytes() const { return m_streamed; }
  int streamsCut() const { return m_streamsCut; }

  // Decodes an application/x-www-form-urlencoded body.
  static QList<QPair<QString, QString>> decodeForm(const QByteArray &body);

 private:
  struct Conn;
  class Server;
  void onNewConnection(QTcpSocket *sock);
  void onReadable(Conn *c);
  void onRequestComplete(Conn *c);
  void answer(Conn *c, int index, const Route &route);
  Route routeFor(const Request &r) const;
  Route defaultRoute(const Request &r);
  void dropConn(Conn *c);
  // The connection of sock while it lasts, else null.
  Conn *connOf(const QTcpSocket *sock) const;
  void stream(Conn *c, const Route &route);
  void pump(Conn *c);

  std::unique_ptr<Server> m_server;
  bool m_https = false;
  QSslCertificate m_ca, m_cert;
  QSslKey m_key;
  QElapsedTimer m_clock;
  bool m_keepBodies = true;
  QHash<QString, Route> m_routes;
  QHash<QString, QByteArray> m_files;
  QHash<QString, QByteArray> m_objects;
  QHash<QString, QByteArray> m_objectSha;
  QHash<QString, qint64> m_objectSize;
  QList<Request> m_requests;
  QList<Conn *> m_conns;
  qint64 m_streamed = 0;
  int m_streamsCut = 0;
};

// Makes a CA and a server certificate for 127.0.0.1 and "localhost", signed by that CA, with
// OpenSSL in-process. False on failure.
bool makeTestCertificates(QSslCertificate *ca, QSslCertificate *cert, QSslKey *key);

}  // namespace fakecloud
