/*
 * Runs the problem report's upload as one chain of asynchronous steps, each started by the one
 * before. A press checks the form and zips the chosen logs. `zipCompleted` leads to an address
 * request for the zip, then its PUT through MyUploader, then one address request per picture, then
 * all the picture PUTs, and last the record post. `m_chainRunning` is the shared state: the press
 * sets it, `endChain` clears it, and every later step returns at once when it is false, so a late
 * reply does nothing. `uploadlog_init` must run before the first press, because the uploader's
 * results reach this object only through the connections it makes.
 */
#include "cloud/uploadlog.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include "appplatform/privatecopy.h"
#include "cloud/cloudconfig.h"
#include "cloud/cloudrequest.h"
#include "cloud/myuploader.h"
#include "core/globals.h"

namespace {

// How long, in seconds, each pre-signed address is requested to stay valid: one hour, for the zip
// and for every picture.
const qint64 kAddressLifetimeS = 3600;

// The prefix that the record's file key and picture entries start with. It ends in "mvci/", the
// same folder as the storage keys requested below.
QString storeFolder() { return CloudConfig::storageBase() + QStringLiteral("/test/qorvinkel/mvci/"); }

}  // namespace

// Address requests and the record post each go through their own network manager. `g` points at
// the program-wide globals, which the checks and the record read.
uploadlog::uploadlog(QObject *parent)
    : QObject(parent),
      uploader(new MyUploader(this)),
      g(&::globals()),
      m_addressManager(new QNetworkAccessManager(this)),
      m_recordManager(new QNetworkAccessManager(this)) {}

uploadlog::~uploadlog() = default;

// ---------------------------------------------------------------------------------------------
// Form

bool uploadlog::setText(QString &member, const QString &value, void (uploadlog::*changed)()) {
  // An unchanged value emits nothing, so resetting a field that is already empty stays silent.
  if (member == value) return false;
  member = value;
  emit(this->*changed)();
  return true;
}

void uploadlog::setEmail(const QString &v) { setText(m_Email, v, &uploadlog::EmailChanged); }
void uploadlog::setVehicleBrand(const QString &v) { setText(m_VehicleBrand, v, &uploadlog::VehicleBrandChanged); }
void uploadlog::setVehicleAge(const QString &v) { setText(m_VehicleAge, v, &uploadlog::VehicleAgeChanged); }
void uploadlog::setVehicleModel(const QString &v) { setText(m_VehicleModel, v, &uploadlog::VehicleModelChanged); }
void uploadlog::setSoftwareName(const QString &v) { setText(m_SoftwareName, v, &uploadlog::SoftwareNameChanged); }
void uploadlog::setSoftwareVersion(const QString &v) {
  setText(m_SoftwareVersion, v, &uploadlog::SoftwareVersionChanged);
}
void uploadlog::setDescription(const QString &v) { setText(m_Description, v, &uploadlog::DescriptionChanged); }

// `Qt::UniqueConnection` makes repeated calls harmless: each step stays connected once, so no step
// runs twice.
void uploadlog::uploadlog_init() {
  connect(uploader, &MyUploader::uploadFinished, this, &uploadlog::handleUploadFinished, Qt::UniqueConnection);
  connect(this, &uploadlog::allImagesProcessed, this, &uploadlog::image_upload_OSS, Qt::UniqueConnection);
  connect(uploader, &MyUploader::allFilesUploaded, this, &uploadlog::image_handleUploadFinished,
          Qt::UniqueConnection);
  connect(uploader, &MyUploader::image_uploadFinished, this, &uploadlog::onPictureUploaded, Qt::UniqueConnection);
}

// This does not touch `m_chainRunning`, so a chain already under way keeps going with the paths it
// holds.
void uploadlog::resetAllFields() {
  setEmail(QString());
  setVehicleBrand(QString());
  setVehicleAge(QString());
  setVehicleModel(QString());
  setSoftwareName(QString());
  setSoftwareVersion(QString());
  setDescription(QString());
  setLoglist_choose({});
  m_selectedFilePaths.clear();
  setImagePaths({});
  image_urls.clear();
  m_imageNames.clear();
  image_filenames.clear();
  m_record = CloudRequest::LogRecord();
  emit loglist_chooseChanged();
  emit imagePathsUpdated();
}

// ---------------------------------------------------------------------------------------------
// The upload chain: checks, zip, zip address, zip PUT, picture addresses, picture PUTs, record.

void uploadlog::on_upload_log_pushButton_clicked() {
  // The checks run in this order and only the first failing one signals. For example, with both
  // the e-mail and the description empty, only `emailEmpty` is emitted.
  if (m_chainRunning) {
    qDebug() << "An upload is already running; the press is ignored";
    return;
  }
  if (g->vci_SN.isEmpty()) {
    emit vciConnectStatus();
    return;
  }
  if (m_Email.isEmpty()) {
    emit emailEmpty();
    return;
  }
  if (m_loglist_choose.isEmpty()) {
    emit fileEmpty();
    return;
  }
  if (m_VehicleBrand.isEmpty() || m_VehicleAge.isEmpty() || m_VehicleModel.isEmpty()) {
    emit vehicleEmpty();
    return;
  }
  if (m_SoftwareName.isEmpty() || m_SoftwareVersion.isEmpty()) {
    emit softwareEmpty();
    return;
  }
  if (m_Description.isEmpty()) {
    emit descriptionEmpty();
    return;
  }

  // Set before the zip starts, so a press while zipping is already ignored. The zip path is also
  // published in the globals as `log_savepath`.
  m_chainRunning = true;
  zip_name = zipFileName(QStringLiteral("zip"));
  m_zipPath = logSaveDir() + QLatin1Char('/') + zip_name;
  g->log_savepath = m_zipPath;
  connect(this, &uploadlog::zipCompleted, this, &uploadlog::onZipCompleted, Qt::UniqueConnection);
  qDebug() << "selectedFilePaths is" << m_loglist_choose << " zipFilePath is" << m_zipPath;
  zipLogs(m_loglist_choose, m_zipPath);
}

void uploadlog::endChain(End how, const QString &why) {
  // Only the first end of a chain takes effect. Replies that arrive later find the flag cleared
  // and stop at their own guard.
  if (!m_chainRunning) return;
  m_chainRunning = false;
  // Address requests of pictures still out are of no use now.
  const auto pending = m_imageRequests.keys();
  m_imageRequests.clear();
  for (QNetworkReply *reply : pending) reply->abort();
  switch (how) {
    case End::Success:
      emit uploadSuccess();
      break;
    case End::Refused:
      qDebug() << "Upload failed:" << why;
      emit uploadError();
      break;
    case End::Network:
      qDebug() << "Upload failed:" << why;
      emit netWorkError();
      break;
  }
}

void uploadlog::onZipCompleted() {
  // A zip that finishes after the chain has ended starts nothing.
  if (!m_chainRunning) return;
  requestZipUploadUrl();
}

void uploadlog::requestZipUploadUrl() { requestStsUploadUrl(QStringLiteral("mvci/") + zip_name, kAddressLifetimeS); }

QNetworkReply *uploadlog::postAddressRequest(const QString &key, qint64 expireSeconds) {
  // Recreates the manager if it has been cleared, so every request has one to go through.
  if (!m_addressManager) m_addressManager = new QNetworkAccessManager(this);
  return CloudRequest::postForm(m_addressManager, QStringLiteral("file/getStsUploadUrl"),
                                {{QStringLiteral("key"), key}, {QStringLiteral("expireSeconds"), QString::number(expireSeconds)}},
                                "-------------发送的值：");
}

void uploadlog::requestStsUploadUrl(const QString &key, qint64 expireSeconds) {
  QNetworkReply *reply = postAddressRequest(key, expireSeconds);
  connect(reply, &QNetworkReply::finished, this, [this, reply] { onReplyFinished(reply); });
}

// `networkError` is true only for a transport failure. An empty result with `networkError` false
// means the service answered but gave no usable address.
QString uploadlog::readAddressReply(QNetworkReply *reply, const char *errorLabel, bool *networkError) {
  *networkError = reply->error() != QNetworkReply::NoError;
  if (*networkError) {
    qDebug() << errorLabel << reply->errorString();
    return QString();
  }
  const QByteArray body = reply->readAll();
  qDebug() << "服务器响应：" << body;
  QJsonObject o;
  if (!CloudRequest::readEnvelope(body, &o)) return QString();
  const QJsonValue data = o.value(QStringLiteral("data"));
  if (!data.isString() || data.toString().isEmpty()) {
    qDebug() << "Response does not contain a valid 'data' string.";
    return QString();
  }
  return data.toString();
}

void uploadlog::onReplyFinished(QNetworkReply *reply) {
  // Deletion is scheduled first so that every return path below frees the reply.
  reply->deleteLater();
  qDebug() << "run onReplyFinished";
  bool networkError = false;
  const QString url = readAddressReply(reply, "22请求失败：", &networkError);
  // The reply is read and logged first, then dropped if the chain has already ended.
  if (!m_chainRunning) return;
  if (url.isEmpty()) {
    endChain(networkError ? End::Network : End::Refused, QStringLiteral("no address for the log archive"));
    return;
  }
  upload_OSS(url);
}

void uploadlog::upload_OSS(QString url) {
  qDebug() << "------------log_savepath is :" << m_zipPath;
  uploader->uploadFile(m_zipPath, QUrl(url));
}

void uploadlog::handleUploadFinished(bool success, QString message) {
  // A PUT result that arrives after the chain has ended is ignored.
  if (!m_chainRunning) return;
  if (!success) {
    qDebug() << "not Readysend oss url :" << message;
    endChain(End::Refused, message);
    return;
  }
  requestImageUploadUrls();
}

// Resets all per-chain picture state. `pending_images` counts the address replies still awaited.
void uploadlog::requestImageUploadUrls() {
  image_urls.clear();
  m_imageKeys.clear();
  m_imageUrlsByIndex.clear();
  m_imageRequests.clear();
  pending_images = image_paths.size();
  qDebug() << "image_filepaths is" << image_paths;
  // With no pictures, the next step runs at once and `image_upload_OSS` passes empty lists.
  if (image_paths.isEmpty()) {
    emit allImagesProcessed();
    return;
  }
  // Every key is built before any request is sent, because `requestImageUploadUrl` finds a
  // picture's index by `indexOf(key)` in `m_imageKeys`. The index inside `imageObjectName` keeps
  // the keys distinct.
  for (int i = 0; i < image_paths.size(); ++i) {
    m_imageKeys << QStringLiteral("mvci/") + imageObjectName(i);
    m_imageUrlsByIndex << QString();
  }
  for (int i = 0; i < m_imageKeys.size(); ++i) requestImageUploadUrl(m_imageKeys[i], kAddressLifetimeS);
}

void uploadlog::requestImageUploadUrl(const QString &key, qint64 expireSeconds) {
  QNetworkReply *reply = postAddressRequest(key, expireSeconds);
  m_imageRequests.insert(reply, m_imageKeys.indexOf(key));
  connect(reply, &QNetworkReply::finished, this, [this, reply] { image_onReplyFinished(reply); });
}

void uploadlog::image_onReplyFinished(QNetworkReply *reply) {
  reply->deleteLater();
  if (!m_imageRequests.contains(reply)) return;  // the chain ended before this reply came
  // `take` removes the entry, so each reply is counted once.
  const int index = m_imageRequests.take(reply);
  bool networkError = false;
  const QString url = readAddressReply(reply, "33请求失败：", &networkError);
  if (url.isEmpty()) {
    endChain(networkError ? End::Network : End::Refused, QStringLiteral("no address for a picture"));
    return;
  }
  // Each picture goes to the address of its own key, whatever order the replies come in.
  m_imageUrlsByIndex[index] = url;
  // For three pictures the count starts at 3. Replies for index 2, then 0, then 1 bring it to 0 on
  // the last one, and only then is the ordered list copied and the PUTs started.
  if (--pending_images == 0) {
    image_urls = m_imageUrlsByIndex;
    emit allImagesProcessed();
  }
}

void uploadlog::image_upload_OSS() {
  if (!m_chainRunning) return;
  // A picture taken for another user goes out as it was read when it was taken.
  QStringList files;
  // Takes the copy that was read when the picture was chosen, where one exists, and the chosen
  // path otherwise. The order stays that of `image_paths`, so files and addresses pair by index.
  for (const QString &path : image_paths) {
    const auto copy = m_pictureCopies.find(path);
    files << (copy != m_pictureCopies.end() ? copy->second->path() : path);
  }
  uploader->image_uploadFiles(files, image_urls);
}

void uploadlog::image_handleUploadFinished(bool success, QString message) {
  if (!m_chainRunning) return;
  if (!success) {
    qDebug() << "not Readysend oss url :" << message;
    endChain(End::Refused, message);
    return;
  }
  buildAndSendRecord();
}

void uploadlog::onPictureUploaded(bool success, QString message) {
  // Only a failure is passed on, and it ends the chain; the later `allFilesUploaded` then finds
  // the chain stopped. The list's successful end arrives only as `allFilesUploaded`.
  if (!success) image_handleUploadFinished(false, message);
}

void uploadlog::buildAndSendRecord() {
  const QDateTime now = QDateTime::currentDateTime();
  qDebug() << "-----------------------The time is" << now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  CloudRequest::LogRecord r;
  for (int i = 0; i < image_paths.size(); ++i) {
    // Each picture entry is the storage folder plus the percent-encoded object name. That matches
    // the key "mvci/" + name that the picture was put under, because `storeFolder` ends in
    // "mvci/".
    const QString url = storeFolder() + QString::fromLatin1(QUrl::toPercentEncoding(imageObjectName(i)));
    qDebug() << "Generated URL:" << url;
    r.Images << url;
  }
  r.RepGuid = randomNumber8();
  r.SerialNo = g->vci_SN;
  r.Remarks = QStringLiteral("问题描述是：") + m_Description;
  // The zip name is appended as it stands, with no percent-encoding.
  r.FileKeys = storeFolder() + zip_name;
  r.VciVersion = g->current_ver;
  r.DllVersion = g->dll_installed_ver;
  // The upload time is sent as milliseconds since the epoch, written as decimal text.
  r.UploadTime = QString::number(now.toMSecsSinceEpoch());
  r.Misc = {{QString(), QString()}};
  r.Email = m_Email;
  r.IpAddr = g->ip_country;
  r.SystemVersion = g->windows_ver;
  r.Brand = m_VehicleBrand;
  r.Year = m_VehicleAge;
  r.Model = m_VehicleModel;
  r.SoftName = m_SoftwareName;
  r.SoftVersion = m_SoftwareVersion;
  setLogData(r);
  sendLogData();
}

void uploadlog::setLogData(const CloudRequest::LogRecord &record) { m_record = record; }


void uploadlog::sendLogData() {
  // The stored record is serialized as compact JSON and posted to "log/upload".
  const QByteArray body = QJsonDocument(CloudRequest::logRecordJson(m_record)).toJson(QJsonDocument::Compact);
  qDebug() << "发送参数" << body;
  QNetworkReply *reply = CloudRequest::postJson(m_recordManager, QStringLiteral("log/upload"), body);
  // Connected without a lambda, so `onUploadFinished` recovers the reply through `sender()`.
  connect(reply, &QNetworkReply::finished, this, &uploadlog::onUploadFinished);
}

void uploadlog::onUploadFinished() {
  auto *reply = qobject_cast<QNetworkReply *>(sender());
  if (!reply) return;
  reply->deleteLater();
  // A transport failure on the record post ends the chain with `netWorkError`.
  if (reply->error() != QNetworkReply::NoError) {
    qDebug() << "请求失败：" << reply->errorString();
    endChain(End::Network, reply->errorString());
    return;
  }
  const QByteArray body = reply->readAll();
  qDebug() << "服务器响应：" << body;
  QJsonObject o;
  if (!CloudRequest::readEnvelope(body, &o)) {
    endChain(End::Refused, QStringLiteral("record refused"));
    return;
  }
  const QJsonValue data = o.value(QStringLiteral("data"));
  // The service must answer with a boolean: true ends the chain as a success, and false or any
  // other type ends it as refused.
  if (!data.isBool()) {
    qDebug() << "Response does not contain a valid 'data' string.";
    endChain(End::Refused, QStringLiteral("record answer is not a boolean"));
    return;
  }
  endChain(data.toBool() ? End::Success : End::Refused, QStringLiteral("record not stored"));
}
