#include "cloud/cloudrequest.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkRequest>
#include <QUrl>

#include "cloud/cloudconfig.h"

namespace {

const char *kFormType = "application/x-www-form-urlencoded;charset=utf-8";
const char *kJsonType = "application/json;charset=utf-8";

QNetworkRequest apiRequest(const QString &path, const char *type) {
  QNetworkRequest request(CloudConfig::apiUrl(path));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(type));
  request.setTransferTimeout(CloudConfig::apiTimeoutMs());
  return request;
}

}  // namespace

namespace CloudRequest {

QNetworkReply *postForm(QNetworkAccessManager *manager, const QString &path,
                        const QList<QPair<QString, QString>> &fields, const char *label) {
  QByteArray body;
  for (const auto &f : fields) {
    if (!body.isEmpty()) body += '&';
    body += QUrl::toPercentEncoding(f.first) + '=' + QUrl::toPercentEncoding(f.second);
  }
  qDebug() << label << body;
  return manager->post(apiRequest(path, kFormType), body);
}

QNetworkReply *postJson(QNetworkAccessManager *manager, const QString &path, const QByteArray &body) {
  return manager->post(apiRequest(path, kJsonType), body);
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
  if (!code.isDouble() || code.toDouble() != 0) {
    qDebug() << "Request failed according to server response code.";
    return false;
  }
  *out = o;
  return true;
}

QJsonObject logRecordJson(const LogRecord &r) {
  QJsonArray misc;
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
