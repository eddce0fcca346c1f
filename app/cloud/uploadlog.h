// The problem report behind the report window (context property "Uploadlog"): the user picks
// driver logs and up to eight pictures, fills in e-mail, vehicle, diagnostic software and a
// description, and presses upload. The form is checked, the chosen logs are zipped, the zip and
// then the pictures are put into the object store through pre-signed addresses, and a record
// that names them all is posted to the service. Each end of that chain is one signal for the
// window: `uploadSuccess`, `uploadError` (refused, malformed or failed on the store) or
// `netWorkError` (the network failed or timed out).
//
// The log list and picture choice, and the zip, are in uploadlog_files.cpp.
//
// Everything runs on the GUI thread except the zip, which runs on the thread pool and reports
// back on the GUI thread.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <map>
#include <memory>

#include "cloud/cloudrequest.h"

class MyUploader;
class PrivateCopy;
struct Globals;

class uploadlog : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString Email READ Email WRITE setEmail NOTIFY EmailChanged)
  Q_PROPERTY(QString VehicleBrand READ VehicleBrand WRITE setVehicleBrand NOTIFY VehicleBrandChanged)
  Q_PROPERTY(QString VehicleAge READ VehicleAge WRITE setVehicleAge NOTIFY VehicleAgeChanged)
  Q_PROPERTY(QString VehicleModel READ VehicleModel WRITE setVehicleModel NOTIFY VehicleModelChanged)
  Q_PROPERTY(QString SoftwareName READ SoftwareName WRITE setSoftwareName NOTIFY SoftwareNameChanged)
  Q_PROPERTY(QString SoftwareVersion READ SoftwareVersion WRITE setSoftwareVersion NOTIFY SoftwareVersionChanged)
  Q_PROPERTY(QString Description READ Description WRITE setDescription NOTIFY DescriptionChanged)
  Q_PROPERTY(QVariantList Logcheck READ getLogs NOTIFY LogsChanged)
  Q_PROPERTY(QStringList loglist_choose READ getLoglistChoose WRITE setLoglist_choose NOTIFY loglist_chooseChanged)

 public:
  explicit uploadlog(QObject *parent = nullptr);
  ~uploadlog() override;

  QString Email() const { return m_Email; }
  QString VehicleBrand() const { return m_VehicleBrand; }
  QString VehicleAge() const { return m_VehicleAge; }
  QString VehicleModel() const { return m_VehicleModel; }
  QString SoftwareName() const { return m_SoftwareName; }
  QString SoftwareVersion() const { return m_SoftwareVersion; }
  QString Description() const { return m_Description; }
  Q_INVOKABLE void setEmail(const QString &v);
  Q_INVOKABLE void setVehicleBrand(const QString &v);
  Q_INVOKABLE void setVehicleAge(const QString &v);
  Q_INVOKABLE void setVehicleModel(const QString &v);
  Q_INVOKABLE void setSoftwareName(const QString &v);
  Q_INVOKABLE void setSoftwareVersion(const QString &v);
  Q_INVOKABLE void setDescription(const QString &v);

  Q_INVOKABLE void uploadlog_init();
  Q_INVOKABLE void on_upload_log_pushButton_clicked();
  Q_INVOKABLE void resetAllFields();

  // The log list and the choice of logs and pictures.
  Q_INVOKABLE QVariantList getLogs();
  Q_INVOKABLE void open_loglistwidget();
  Q_INVOKABLE void processSelectedLogs(QStringList selectedLogs);
  Q_INVOKABLE QStringList getLoglistChoose() const { return m_loglist_choose; }
  Q_INVOKABLE void setLoglist_choose(QStringList newList);
  Q_INVOKABLE void removeFromLoglist(QString filePath);
  Q_INVOKABLE void addToLoglist(QString filePath);
  // In the copy that runs as root for a user, a picture is taken only when that user may read it
  // and it decodes as an image; it is read then, once, and what is uploaded is that copy.
  Q_INVOKABLE void setImagePaths(QStringList paths);
  Q_INVOKABLE QStringList getsaveImages() const { return image_paths; }

  void buildLogPaths(const QStringList &names);
  // The path of a log name inside the logs folder; empty for a name that is not a plain file
  // name (a folder part, "..", empty).
  static QString logFilePath(const QString &name);
  static QString randomNumber8();
  QString zipFileName(const QString &extension);
  QString logSaveDir();
  // Zips the files on the thread pool; zipCompleted follows on this object's thread, always.
  void zipLogs(const QStringList &paths, const QString &zipPath);

  // A "size" text of the log list for a byte count.
  static QString sizeText(qint64 bytes);
  // The storage name of picture index of this upload: the zip's stem, the index and the file
  // name reduced to [A-Za-z0-9._-].
  QString imageObjectName(int index) const;
  // An upload chain is under way (a second press is ignored meanwhile).
  bool chainRunning() const { return m_chainRunning; }

 signals:
  void EmailChanged();
  void VehicleBrandChanged();
  void VehicleAgeChanged();
  void VehicleModelChanged();
  void SoftwareNameChanged();
  void SoftwareVersionChanged();
  void DescriptionChanged();
  void LogsChanged();
  void selectionChanged(QStringList selectedFiles);
  void loglist_chooseChanged();
  void imagePathsUpdated();
  void vciConnectStatus();
  void emailEmpty();
  void fileEmpty();
  void vehicleEmpty();
  void softwareEmpty();
  void descriptionEmpty();
  void netWorkError();
  void uploadSuccess();
  void uploadError();
  void zipCompleted();
  void urlFetched(QString url);
  void errorOccurred(int errorCode, QString errorMessage);
  void temporaryUrlReady(QString url);
  void allImagesProcessed();
  void uploadFinished(bool success, QString message);
  void uploadProgress(qlonglong bytesSent, qlonglong bytesTotal);

 public slots:
  void handleUploadFinished(bool success, QString message);
  void image_handleUploadFinished(bool success, QString message);
  void onZipCompleted();
  void upload_OSS(QString url);
  void image_upload_OSS();
  void onReplyFinished(QNetworkReply *reply);
  void image_onReplyFinished(QNetworkReply *reply);
  void onUploadFinished();
  // Kept for the window's older picture and log pickers.
  void on_choose_file_clicked();
  void on_image_choose_clicked();
  void removeImage(int index);
  void removeLogFile(int index);
  void on_close_logloader_clicked() {}
  void on_close_logloader_2_clicked() {}
  void addImagesToLabels() {}
  void deleteImage(int) {}
  void on_email_label_textChanged() {}
  void on_email_label_returnPressed() {}

 private slots:
  // One picture's PUT ended: a failure ends the chain (the list's end comes as allFilesUploaded).
  void onPictureUploaded(bool success, QString message);

 private:
  enum class End { Success, Refused, Network };

  bool setText(QString &member, const QString &value, void (uploadlog::*changed)());
  QString firstFormError();
  void requestZipUploadUrl();
  void requestStsUploadUrl(const QString &key, qint64 expireSeconds);
  void requestImageUploadUrls();
  void requestImageUploadUrl(const QString &key, qint64 expireSeconds);
  QNetworkReply *postAddressRequest(const QString &key, qint64 expireSeconds);
  // Reads an address reply: the address, or empty (with the debug line) when the reply is not
  // a code-0 envelope with a text in "data". networkError tells a transport failure apart.
  static QString readAddressReply(QNetworkReply *reply, const char *errorLabel, bool *networkError);
  void buildAndSendRecord();
  void setLogData(const CloudRequest::LogRecord &record);
  void sendLogData();
  void endChain(End how, const QString &why);
  void syncImagePaths();
  // The paths of the pictures taken, in order (see setImagePaths), with their copies.
  QStringList takePictures(const QStringList &paths);
  QString zipStem() const;

  QString m_Email, m_VehicleBrand, m_VehicleAge, m_VehicleModel, m_SoftwareName, m_SoftwareVersion, m_Description;
  QStringList image_paths;
  QStringList m_loglist_choose;
  QStringList image_urls;
  int pending_images = 0;
  QString zip_name;
  MyUploader *uploader;
  Globals *g;
  CloudRequest::LogRecord m_record;
  QNetworkAccessManager *m_addressManager;
  QNetworkAccessManager *m_recordManager;

  bool m_chainRunning = false;
  QString m_zipPath;
  QHash<QNetworkReply *, int> m_imageRequests;  // picture address request -> picture index
  QStringList m_imageUrlsByIndex;               // the address of each picture, by index
  QStringList m_imageKeys;                      // the storage key of each picture, by index
  QHash<QString, QString> m_imageNames;         // file name -> path, for the older picker
  QStringList image_filenames;
  QStringList m_selectedFilePaths;              // second copy of the chosen logs
  std::map<QString, std::shared_ptr<PrivateCopy>> m_pictureCopies;  // path -> what was read, as root for a user
};
