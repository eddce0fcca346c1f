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

// POSTs a form to CloudConfig::apiUrl(path) with the API time-out, both for a pause and for the
// whole call, and the API reply limit. Every key and value is percent-encoded as a form encoder
// does ('+' is %2B, '/' %2F, '=' %3D); the debug line is the label and the encoded body.
QNetworkReply *postForm(QNetworkAccessManager *manager, const QString &path,
                        const QList<QPair<QString, QString>> &fields, const char *label);

// POSTs a JSON document (compact) to CloudConfig::apiUrl(path), limited as postForm.
QNetworkReply *postJson(QNetworkAccessManager *manager, const QString &path, const QByteArray &body);

// Ends a reply that has not finished ms from now, however it progresses meanwhile (the network
// stack's own time-out waits only for a pause): it is aborted, so its owner sees it end with
// OperationCanceledError on its usual failure path, and the file log names the address. A
// later call replaces the deadline.
void limitTime(QNetworkReply *reply, qint64 ms);

// Abandons a reply whose body passes cap bytes, or whose announced length does: it is aborted,
// so its owner sees it end with OperationCanceledError on its usual failure path, and the file
// log names the address and the limit. readBuffer 0 is for replies read whole at their end: Qt
// holds the cap and a little more, and the reply is abandoned once more is waiting. A reply
// read as it comes gets a small readBuffer, and its reader counts what it took and calls
// abandonReply.
void limitReply(QNetworkReply *reply, qint64 cap, qint64 readBuffer = 0);
void abandonReply(QNetworkReply *reply, qint64 cap, const QString &why);
// The reply was abandoned over its limit.
bool overLimit(const QNetworkReply *reply);

// A reply body as the file log takes it: whole up to kLogCut bytes, else its head and its
// length.
constexpr int kLogCut = 4096;
QString logText(const QByteArray &body);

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
