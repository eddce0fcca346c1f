// Requests to the cloud's API gateway and the reply envelope {"code": 0, "data": ...}, shared
// by every client of the service.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QStringList>

namespace CloudRequest {

// POSTs a form to CloudConfig::apiUrl(path) with the API time-out. Every key and value is
// percent-encoded as a form encoder does ('+' is %2B, '/' %2F, '=' %3D); the debug line is the
// label and the encoded body.
QNetworkReply *postForm(QNetworkAccessManager *manager, const QString &path,
                        const QList<QPair<QString, QString>> &fields, const char *label);

// POSTs a JSON document (compact) to CloudConfig::apiUrl(path) with the API time-out.
QNetworkReply *postJson(QNetworkAccessManager *manager, const QString &path, const QByteArray &body);

// The record of an uploaded log (log/upload), its 17 values in the order they are written.
struct LogRecord {
  QString RepGuid, SerialNo, Remarks, FileKeys, VciVersion, DllVersion, UploadTime;
  QList<QPair<QString, QString>> Misc;
  QString Email;
  QStringList Images;
  QString IpAddr, SystemVersion, Brand, Year, Model, SoftName, SoftVersion;
};
QJsonObject logRecordJson(const LogRecord &r);

// True with the object when body is a JSON object whose "code" is the number 0; otherwise
// false with the debug line of what was wrong.
bool readEnvelope(const QByteArray &body, QJsonObject *out);

}  // namespace CloudRequest
