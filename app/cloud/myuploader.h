// Puts local files into the object store through pre-signed addresses: one HTTP PUT of the
// whole file per address, with no headers of its own, so the address alone authorises it.
// Two modes: single files (zipped logs) and a list of pictures sent strictly one after another.
// Files are streamed from disk. Results are signals; everything runs on the creating thread.
#pragma once

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

struct Globals;

class MyUploader : public QObject {
  Q_OBJECT

 public:
  explicit MyUploader(QObject *parent = nullptr);

  void uploadFile(const QString &filePath, const QUrl &url);
  void image_uploadFile(const QString &filePath, const QUrl &url);

  // A picture list is being sent.
  bool chainRunning() const { return m_chainRunning; }

 signals:
  void uploadFinished(bool success, QString message);
  void uploadProgress(qlonglong bytesSent, qlonglong bytesTotal);
  void image_uploadFinished(bool success, QString message);
  void image_uploadProgress(qlonglong bytesSent, qlonglong bytesTotal);
  void allFilesUploaded(bool success, QString message);

 public slots:
  void image_uploadFiles(QStringList filePaths, QStringList uploadUrls);

 private slots:
  void onUploadFinished();
  void onUploadProgress(qlonglong bytesSent, qlonglong bytesTotal);
  void image_onUploadFinished();
  void image_onUploadProgress(qlonglong bytesSent, qlonglong bytesTotal);
  void startNextUpload();

 private:
  // Opens the file and sends it; on a failure before sending returns false with the message.
  QNetworkReply *startPut(const QString &filePath, const QUrl &url, QString *message);
  // The store's answer to a PUT, logged: true on success, with the message the finished
  // signal carries either way. The reply is let go.
  static bool takeAnswer(QNetworkReply *reply, QString *message);

  Globals *g;
  QStringList file_paths;
  QStringList upload_urls;
  int total = 0;
  int current = 0;
  bool m_chainRunning = false;
  QNetworkAccessManager *manager;
  QPointer<QNetworkReply> file_reply;
};
