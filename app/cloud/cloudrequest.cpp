/*
 * Builds the API POST requests and puts each reply under two guards: a deadline timer that aborts
 * it, and a byte cap checked against the announced length and the buffered body. Both guards end a
 * reply by aborting it. abandonReply also tags the reply with a property, so overLimit can tell an
 * abort for size from any other failure. readEnvelope checks the {"code":0} wrapper, and
 * logRecordJson turns a LogRecord into the upload's JSON object.
 */
#include "cloud/cloudrequest.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <limits>

#include "cloud/cloudconfig.h"
#include "core/log.h"

namespace {

const char *kFormType = "application/x-www-form-urlencoded;charset=utf-8";
const char *kJsonType = "application/json;charset=utf-8";
const char *kOverLimit = "pelkoOverLimit";
const char *kDeadline = "pelkoDeadline";
// Read buffer room past the cap. It lets a reply that is just over its limit be buffered far
// enough for readyRead to see more than cap bytes waiting.
const qint64 kReadSlack = 64 * 1024;

QNetworkRequest apiRequest(const QString &path, const char *type) {
  QNetworkRequest request(CloudConfig::apiUrl(path));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(type));
  // This is Qt's transfer time-out, which fires only after that long with no data. limitedApiReply
  // adds the deadline for the whole call.
  request.setTransferTimeout(CloudConfig::apiTimeoutMs());
  return request;
}

QNetworkReply *limitedApiReply(QNetworkReply *reply) {
  CloudRequest::limitReply(reply, CloudConfig::limits().apiReply);
  CloudRequest::limitTime(reply, CloudConfig::apiTimeoutMs());
  return reply;
}

}  // namespace

namespace CloudRequest {

QNetworkReply *postForm(QNetworkAccessManager *manager, const QString &path,
                        const QList<QPair<QString, QString>> &fields, const char *label) {
  QByteArray body;
  for (const auto &f : fields) {
    // Fields are joined as key=value pairs separated by '&', in list order. An empty field list
    // sends an empty body.
    if (!body.isEmpty()) body += '&';
    body += QUrl::toPercentEncoding(f.first) + '=' + QUrl::toPercentEncoding(f.second);
  }
  qDebug() << label << body;
  return limitedApiReply(manager->post(apiRequest(path, kFormType), body));
}

QNetworkReply *postJson(QNetworkAccessManager *manager, const QString &path, const QByteArray &body) {
  return limitedApiReply(manager->post(apiRequest(path, kJsonType), body));
}

void limitTime(QNetworkReply *reply, qint64 ms) {
  // The timer is found by its object name among direct children only, so a second call restarts
  // the same timer instead of adding another.
  auto *timer = reply->findChild<QTimer *>(QLatin1String(kDeadline), Qt::FindDirectChildrenOnly);
  if (!timer) {
    timer = new QTimer(reply);
    timer->setObjectName(QLatin1String(kDeadline));
    timer->setSingleShot(true);
    // Stopping on finished keeps the timer from firing for a reply that has already ended.
    QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    // The clock starts when the timer is first made and is copied into the lambda, so the logged
    // time counts from the first call, even after a later call sets a new deadline.
    QElapsedTimer clock;
    clock.start();
    QObject::connect(timer, &QTimer::timeout, reply, [reply, clock] {
      // A timeout that was already queued when the reply finished is ignored.
      if (reply->isFinished()) return;
      // Query and user info are dropped from the address before it is written to either log.
      const QString address = reply->url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
      qDebug() << "Reply timed out:" << address << "after" << clock.elapsed() << "ms";
      Log::instance().writeLog(
          QStringLiteral("Reply timed out: %1, not ended after %2 ms").arg(address).arg(clock.elapsed()));
      reply->abort();
    });
  }
  if (reply->isFinished()) return;
  // ms is clamped into int range for QTimer. A negative value becomes 0 and fires on the next pass
  // of the event loop.
  timer->start(static_cast<int>(qBound<qint64>(0, ms, std::numeric_limits<int>::max())));
}

void abandonReply(QNetworkReply *reply, qint64 cap, const QString &why) {
  // The property makes repeat calls do nothing. readyRead can fire many times past the cap, but
  // only the first call logs and aborts.
  if (reply->property(kOverLimit).toBool() || reply->isFinished()) return;
  reply->setProperty(kOverLimit, true);
  const QString address = reply->url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
  qDebug() << "Reply abandoned:" << address << why;
  Log::instance().writeLog(
      QStringLiteral("Reply abandoned: %1 %2, over the limit of %3 bytes").arg(address, why).arg(cap));
  reply->abort();
}

void limitReply(QNetworkReply *reply, qint64 cap, qint64 readBuffer) {
  // Without a read buffer limit Qt keeps taking bytes however slowly they are read.
  const bool readWhole = readBuffer <= 0;
  // For a whole read with cap 1 MiB, Qt buffers up to 1 MiB + 64 KiB, so the readyRead check below
  // sees more than 1 MiB waiting before the buffer fills and the transfer stalls.
  reply->setReadBufferSize(readWhole ? cap + kReadSlack : readBuffer);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap] {
    bool ok = false;
    // A missing or unparsable Content-Length leaves ok false, and only the body check applies.
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (ok && announced > cap) abandonReply(reply, cap, QStringLiteral("announces %1 bytes").arg(announced));
  });
  if (readWhole) {
    // Only whole-read replies are checked here. A reader that drains as it goes keeps
    // bytesAvailable low, so its own count must call abandonReply.
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply, cap] {
      if (reply->bytesAvailable() > cap)
        abandonReply(reply, cap, QStringLiteral("passed %1 bytes").arg(reply->bytesAvailable()));
    });
  }
}

bool overLimit(const QNetworkReply *reply) { return reply && reply->property(kOverLimit).toBool(); }

QString logText(const QByteArray &body) {
  if (body.size() <= kLogCut) return QString::fromUtf8(body);
  // Cut before a character, not inside one.
  int cut = kLogCut;
  while (cut > 0 && (static_cast<unsigned char>(body.at(cut)) & 0xC0) == 0x80) --cut;
  return QString::fromUtf8(body.constData(), cut) + QStringLiteral("... (%1 bytes)").arg(body.size());
}

bool readEnvelope(const QByteArray &body, QJsonObject *out) {
  QJsonParseError err;
  const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
  if (err.error != QJsonParseError::NoError) {
    qDebug() << "JSON parse error:" << err.errorString();
    return false;
  }
  if (!doc.isObject()) {
    qDebug() << "Invalid JSON object";
    return false;
  }
  const QJsonObject o = doc.object();
  const QJsonValue code = o.value(QStringLiteral("code"));
  // The code must be a JSON number equal to 0. A string "0", a missing code or any other number
  // makes the reply a failure.
  if (!code.isDouble() || code.toDouble() != 0) {
    qDebug() << "Request failed according to server response code.";
    return false;
  }
  *out = o;
  return true;
}

QJsonObject logRecordJson(const LogRecord &r) {
  QJsonArray misc;
  // Each Misc pair becomes {"name": first, "value": second}, in list order.
  for (const auto &p : r.Misc)
    misc.append(QJsonObject{{QStringLiteral("name"), p.first}, {QStringLiteral("value"), p.second}});
  return QJsonObject{
      {QStringLiteral("RepGuid"), r.RepGuid},
      {QStringLiteral("SerialNo"), r.SerialNo},
      {QStringLiteral("Remarks"), r.Remarks},
      {QStringLiteral("FileKeys"), r.FileKeys},
      {QStringLiteral("VciVersion"), r.VciVersion},
      {QStringLiteral("DllVersion"), r.DllVersion},
      {QStringLiteral("UploadTime"), r.UploadTime},
      {QStringLiteral("Misc"), misc},
      {QStringLiteral("Email"), r.Email},
      {QStringLiteral("Images"), QJsonArray::fromStringList(r.Images)},
      {QStringLiteral("IpAddr"), r.IpAddr},
      {QStringLiteral("SystemVersion"), r.SystemVersion},
      {QStringLiteral("Brand"), r.Brand},
      {QStringLiteral("Year"), r.Year},
      {QStringLiteral("Model"), r.Model},
      {QStringLiteral("SoftName"), r.SoftName},
      {QStringLiteral("SoftVersion"), r.SoftVersion},
  };
}

}  // namespace CloudRequest
