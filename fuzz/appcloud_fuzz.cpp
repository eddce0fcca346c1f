// The program's handlers of the cloud's replies on any bytes: the envelope, the firmware,
// release-notes, driver and application replies, the upload addresses of the box log and of the
// problem report, and the record answers. Replies are doubles that hand over the input; any
// download or upload a reply starts is aborted before it leaves the process (a proxy on a
// loopback port where nothing listens stands behind every request anyway), which runs the
// handlers' failure paths too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>

#include "app_fuzz.h"
#include "cloud/cloudrequest.h"
#include "cloud/getresourfile.h"
#include "cloud/uploadlog.h"
#include "fuzz_common.h"
#include "core/globals.h"

// Qt 5.15's JSON parser leaks the earlier value of a key that an object repeats when that value
// is an array or an object ({"k":[1],"k":2}): a fault of the library, not of the handlers, and
// one that any reply can trigger. Its suppression names the parser's entry point, so allocation
// stacks are taken whole (the fast unwinder stops inside Qt's libraries).
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char *__lsan_default_suppressions() { return "leak:QJsonDocument::fromJson\n"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }

namespace {

// A finished reply that carries the input as its body.
class InputReply : public QNetworkReply {
 public:
  InputReply(const QByteArray &body, NetworkError error, int status, QObject *parent)
      : QNetworkReply(parent), m_body(body) {
    setOpenMode(QIODevice::ReadOnly);
    setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/api")));
    setError(error, error == NoError ? QString() : QStringLiteral("input error"));
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setFinished(true);
  }
  void abort() override {}
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override { return m_body.size() - m_pos + QIODevice::bytesAvailable(); }
  void finish() { emit finished(); }

 protected:
  qint64 readData(char *data, qint64 max) override {
    const qint64 n = qMin<qint64>(max, m_body.size() - m_pos);
    if (n <= 0) return -1;
    memcpy(data, m_body.constData() + m_pos, static_cast<size_t>(n));
    m_pos += static_cast<int>(n);
    return n;
  }

 private:
  QByteArray m_body;
  int m_pos = 0;
};

QByteArray piece(fuzz::Input &in) {
  const std::vector<uint8_t> p = in.Take(in.U16() % 16384);
  return QByteArray(reinterpret_cast<const char *>(p.data()), static_cast<int>(p.size()));
}

GetResourFile *g_cloud;
uploadlog *g_report;

// Ends every request the handlers started (downloads, uploads, further queries).
void abortRequests() {
  for (int round = 0; round < 4; ++round) {
    bool any = false;
    for (QObject *owner : {static_cast<QObject *>(g_cloud), static_cast<QObject *>(g_report)})
      for (QNetworkReply *r : owner->findChildren<QNetworkReply *>()) {
        if (r->isFinished()) continue;
        any = true;
        r->abort();
      }
    appfuzz::settle();
    if (!any) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  appfuzz::init("appcloud");
  GetResourFile::Timings t;
  t.reget = t.firmwareRetry = t.duplicateGuard = t.failureLatch = 0;
  GetResourFile::setTimings(t);
  g_cloud = appfuzz::keep(new GetResourFile());
  g_report = appfuzz::keep(new uploadlog());
  appfuzz::ready();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  appfuzz::tick();
  fuzz::Input in(data, size);
  const int which = in.Byte() % 10;
  const uint8_t flags = in.Byte();
  static const char *const kTypes[] = {"VCI-5", "VCI-6", "VCI-7", "VCI-9"};
  globals().vci_type = QLatin1String(kTypes[flags & 3]);
  const auto error = (flags & 4) ? QNetworkReply::ConnectionRefusedError : QNetworkReply::NoError;
  const QString ver = QString::fromUtf8(piece(in));
  const QByteArray body = piece(in);
  QObject holder;
  auto *reply = new InputReply(body, error, (flags & 8) ? 500 : 200, &holder);
  switch (which) {
    case 0: {
      QJsonObject o;
      CloudRequest::readEnvelope(body, &o);
      break;
    }
    case 1: g_cloud->mvcihandleReply(reply, ver); break;
    case 2:
      GetResourFile::setNotesSelection(ver);
      g_cloud->updateinfoReply(reply, ver);
      break;
    case 3:
      QObject::connect(reply, &QNetworkReply::finished, g_cloud, &GetResourFile::DLLhandleReply);
      reply->finish();
      break;
    case 4: g_cloud->exehandleReply(reply, ver); break;
    case 5: g_cloud->onReplyFinished(reply); break;
    case 6:
      QObject::connect(reply, &QNetworkReply::finished, g_cloud, &GetResourFile::onUploadFinished);
      reply->finish();
      break;
    case 7: g_report->onReplyFinished(reply); break;
    case 8: g_report->image_onReplyFinished(reply); break;
    default:
      QObject::connect(reply, &QNetworkReply::finished, g_report, &uploadlog::onUploadFinished);
      reply->finish();
      break;
  }
  abortRequests();
  return 0;
}
