/*
 * Sends local files by HTTP PUT to http or https addresses, either one file at a time through
 * uploadFile or as a list of pictures sent one after another through image_uploadFiles. Both paths
 * go through startPut, which checks the address, opens the file and hands it to the shared network
 * manager. They also both use takeAnswer, which turns the finished reply into a success flag and a
 * message. The list mode keeps file_paths, upload_urls, current and total between replies: each
 * successful answer advances current and starts the next file, and m_chainRunning refuses a second
 * list until the chain ends or fails.
 */
#include "cloud/myuploader.h"

#include <QDebug>
#include <QFile>
#include <QNetworkRequest>

#include "cloud/cloudconfig.h"
#include "cloud/cloudrequest.h"
#include "core/globals.h"

// The manager is owned through Qt parenting and is reused for every PUT this object sends.
MyUploader::MyUploader(QObject *parent)
    : QObject(parent), g(&globals()), manager(new QNetworkAccessManager(this)) {}

QNetworkReply *MyUploader::startPut(const QString &filePath, const QUrl &url, QString *message) {
  const QString scheme = url.scheme().toLower();
  if (url.isEmpty() || !url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      url.host().isEmpty()) {
    *message = QStringLiteral("Invalid URL: Protocol is missing or empty.");
    return nullptr;
  }
  // The file goes out from disk as it is read; the reply owns it.
  auto *file = new QFile(filePath);
  // Until the PUT starts, the file belongs to this method, so each early return must delete it.
  if (!file->open(QIODevice::ReadOnly)) {
    delete file;
    *message = QStringLiteral("Failed to open file");
    return nullptr;
  }
  const qint64 size = file->size();
  // An empty file is refused, so every PUT carries at least one byte and the deadline below is
  // computed from a positive size.
  if (size <= 0) {
    delete file;
    *message = QStringLiteral("File content is empty");
    return nullptr;
  }
  qDebug() << "Buffer size:" << size;
  QNetworkRequest request(url);
  // The transfer timeout aborts the reply when no bytes move for that long; the whole-transfer
  // deadline is set separately below.
  request.setTransferTimeout(CloudConfig::transferTimeoutMs());
  QNetworkReply *reply = manager->put(request, file);
  // The store's answer is a few words; one that never ends is no answer, and neither is one
  // that keeps the file or the answer going a byte now and then.
  CloudRequest::limitReply(reply, CloudConfig::limits().apiReply);
  // The overall deadline is computed from the file's byte count.
  CloudRequest::limitTime(reply, CloudConfig::transferDeadlineMs(size));
  // Parenting the file to the reply keeps it open while the PUT streams from it, and takeAnswer's
  // deleteLater frees both together.
  file->setParent(reply);
  qDebug() << "File path:" << filePath;
  qDebug() << "File size:" << size;
  qDebug() << "Upload data size:" << size;
  return reply;
}

bool MyUploader::takeAnswer(QNetworkReply *reply, QString *message) {
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  qDebug() << "HTTP Status Code:" << status;
  const QNetworkReply::NetworkError error = reply->error();
  const QString errorText = reply->errorString();
  // Success needs a clean transport and a status of 200, 201 or 204; e.g. a 202 with NoError still
  // fails, with "Server returned status code 202".
  const bool ok = error == QNetworkReply::NoError && (status == 200 || status == 201 || status == 204);
  // Everything needed from the reply has been read above, so it can be scheduled for deletion
  // before the message is built.
  reply->deleteLater();
  if (ok) {
    qDebug() << "Upload succeeded";
    *message = QStringLiteral("Upload succeeded");
  } else if (error == QNetworkReply::NoError) {
    *message = QStringLiteral("Upload failed: Server returned status code %1").arg(status);
  } else {
    qDebug() << "Upload failed with error:" << errorText;
    *message = QStringLiteral("Upload failed: %1").arg(errorText);
  }
  return ok;
}

void MyUploader::uploadFile(const QString &filePath, const QUrl &url) {
  qDebug() << "正在上传，请稍等......7";
  QString message;
  QNetworkReply *reply = startPut(filePath, url, &message);
  if (!reply) {
    emit uploadFinished(false, message);
    return;
  }
  // file_reply is a QPointer, so it turns null by itself once the reply is deleted.
  file_reply = reply;
  connect(reply, &QNetworkReply::uploadProgress, this, &MyUploader::onUploadProgress);
  connect(reply, &QNetworkReply::finished, this, &MyUploader::onUploadFinished);
}

void MyUploader::onUploadFinished() {
  // sender() is the reply whose finished signal fired; a direct call leaves it null and does
  // nothing.
  auto *reply = qobject_cast<QNetworkReply *>(sender());
  if (!reply) return;
  qDebug() << "正在上传，请稍等......8";
  QString message;
  const bool ok = takeAnswer(reply, &message);
  // The tracked reply is cleared only when it is this one, so the reply of a later uploadFile
  // stays tracked.
  if (file_reply == reply) file_reply = nullptr;
  emit uploadFinished(ok, message);
}

void MyUploader::onUploadProgress(qlonglong bytesSent, qlonglong bytesTotal) {
  emit uploadProgress(bytesSent, bytesTotal);
}

void MyUploader::image_onUploadProgress(qlonglong bytesSent, qlonglong bytesTotal) {
  emit image_uploadProgress(bytesSent, bytesTotal);
}

void MyUploader::image_uploadFiles(QStringList filePaths, QStringList uploadUrls) {
  // The refusal goes out on image_uploadFinished, the same signal that carries per-file results,
  // and the running chain's state is left as it was.
  if (m_chainRunning) {
    // Mixing two lists would pair pictures with the other list's addresses.
    qDebug() << "A picture upload is already running; the new list is refused";
    emit image_uploadFinished(false, QStringLiteral("Upload already in progress."));
    return;
  }
  // Files and addresses are paired by index, so lists of unequal length are refused before any
  // state changes; two empty lists pass and end at once with allFilesUploaded.
  if (filePaths.size() != uploadUrls.size()) {
    emit image_uploadFinished(false, QStringLiteral("Mismatched file and URL lists."));
    return;
  }
  file_paths = filePaths;
  upload_urls = uploadUrls;
  current = 0;
  total = filePaths.size();
  m_chainRunning = true;
  startNextUpload();
}

void MyUploader::startNextUpload() {
  // With total 3, files 0, 1 and 2 are sent; once current reaches 3 the chain ends and
  // allFilesUploaded reports success.
  if (current < total) {
    // TolerantMode parses the address text leniently; startPut then decides whether it is usable.
    image_uploadFile(file_paths[current], QUrl(upload_urls[current], QUrl::TolerantMode));
  } else {
    m_chainRunning = false;
    emit allFilesUploaded(true, QStringLiteral("upload success!"));
  }
}

void MyUploader::image_uploadFile(const QString &filePath, const QUrl &url) {
  qDebug() << "正在上传，请稍等......7";
  QString message;
  QNetworkReply *reply = startPut(filePath, url, &message);
  if (!reply) {
    // A file that can't be started ends the chain: current stays at that index and the rest are
    // not sent.
    m_chainRunning = false;
    emit image_uploadFinished(false, message);
    return;
  }
  connect(reply, &QNetworkReply::uploadProgress, this, &MyUploader::image_onUploadProgress);
  connect(reply, &QNetworkReply::finished, this, &MyUploader::image_onUploadFinished);
}

void MyUploader::image_onUploadFinished() {
  auto *reply = qobject_cast<QNetworkReply *>(sender());
  if (!reply) return;
  QString message;
  const bool ok = takeAnswer(reply, &message);
  // The next file starts before this file's result is emitted, so image_uploadFinished arrives
  // while the next PUT is already under way; after the last file, allFilesUploaded comes before
  // the last image_uploadFinished.
  if (ok) {
    current += 1;
    startNextUpload();
  } else {
    // A failed answer stops the chain; the remaining files stay unsent and allFilesUploaded never
    // fires for this list.
    m_chainRunning = false;
  }
  emit image_uploadFinished(ok, message);
}
