/*
 * Talks to the cloud for one device: it posts the dev/dll, dev/mvci and pcapp/getLatest queries,
 * and it runs the box-log upload. The box-log path is a chain. startBoxLogUpload takes one permit
 * from a process-wide counter, zips the newest log file and asks for a pre-signed address.
 * onReplyFinished hands the archive to the uploader, and once the uploader reports success the log
 * record is posted no earlier than three seconds after the start. Any failure in the chain goes
 * through endBoxLog, which removes the archive and clears m_boxLogRunning so the client can start
 * again. getDllFileVersion reads a file's version resource through the FileVersionInfo layer.
 */
#include "cloud/getresourfile.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>
#include <atomic>

#include "cloud/cloudconfig.h"
#include "cloud/cloudrequest.h"
#include "cloud/zipwriter.h"
#include "core/apppaths.h"
#include "appplatform/fileversion.h"
#include "core/globals.h"
#include "core/log.h"
#include "vci/aestoken.h"

namespace {

const char *kAppCode = "VE_ZEVI_RAV_AVUDIV2534_UVA_ZE";
// The shortest time between the start of a box-log upload and the posting of its record.
const int kRecordDelayMs = 3000;

// Box-log uploads still allowed in this run.
std::atomic<int> g_boxLogPermits{1};

}  // namespace

GetResourFile::GetResourFile(QObject *parent)
    : QObject(parent),
      queryManager(new QNetworkAccessManager(this)),
      globals(&::globals()),
      stsManager(new QNetworkAccessManager(this)),
      uploader(new MyUploader(this)) {
  connect(this, &GetResourFile::finish_zip, this, &GetResourFile::do_exe);
  // The uploader's result drives the rest of the box-log chain, through onBoxLogUploaded.
  connect(uploader, &MyUploader::uploadFinished, this, &GetResourFile::onBoxLogUploaded);
}

GetResourFile::~GetResourFile() {
  stopUnpacking();
  if (dllFile) {
    dllFile->close();
    delete dllFile;
  }
}

// ---------------------------------------------------------------------------------------------
// Requests

bool GetResourFile::canQuery(const QString &what, const QString &sno, const QString *token) {
  // When this returns false a debug line names the query and nothing is sent. A null token pointer
  // means the request carries no token, so only the serial number is checked.
  if (sno.isEmpty()) {
    qDebug() << what << "not sent: no VCI serial number";
    return false;
  }
  if (token && token->isEmpty()) {
    qDebug() << what << "not sent: no token";
    return false;
  }
  return true;
}

QString GetResourFile::tokenFor(const QString &sno) { return tryEncryptAes128Base64(sno, kTokenKey); }

void GetResourFile::requestDllInfo(const QString &sno, const QString &appv, const QString &token) {
  if (!canQuery(QStringLiteral("dev/dll"), sno, &token)) return;
  QNetworkReply *reply = CloudRequest::postForm(queryManager, QStringLiteral("dev/dll"),
                                  {{"sno", sno}, {"appv", appv}, {"token", token}}, "发送的值：");
  // Kept in dllReply. A later request replaces it, so that member holds only the newest reply.
  dllReply = reply;
  connect(reply, &QNetworkReply::finished, this, &GetResourFile::DLLhandleReply);
}

QNetworkReply *GetResourFile::postMvciQuery(const QString &sno, const QString &appv, const QString &token,
                                            const char *label) {
  if (!canQuery(QStringLiteral("dev/mvci"), sno, &token)) return nullptr;
  // Both mvci requests post through here and replace mvciReply. Each handler gets its own reply
  // pointer through its lambda, so replies that overlap still reach the right handler.
  mvciReply = CloudRequest::postForm(queryManager, QStringLiteral("dev/mvci"),
                       {{"sno", sno}, {"appv", appv}, {"token", token}, {"quantity", "5"}}, label);
  return mvciReply;
}

void GetResourFile::requestMvciInfo(const QString &sno, const QString &appv, const QString &token,
                                    const QString &ver) {
  // A null reply means canQuery refused the request. Nothing is connected, and no handler will
  // run.
  if (QNetworkReply *reply = postMvciQuery(sno, appv, token, "info发送的值："))
    connect(reply, &QNetworkReply::finished, this, [this, reply, ver] { updateinfoReply(reply, ver); });
}

void GetResourFile::requestMvciUpdate(const QString &sno, const QString &appv, const QString &token,
                                      const QString &ver) {
  if (QNetworkReply *reply = postMvciQuery(sno, appv, token, "发送的值："))
    connect(reply, &QNetworkReply::finished, this, [this, reply, ver] { mvcihandleReply(reply, ver); });
}

// Only the serial number is checked: this query sends the app code instead of a token.
void GetResourFile::requestLatestApp(const QString &sno, const QString &ver) {
  if (!canQuery(QStringLiteral("pcapp/getLatest"), sno, nullptr)) return;
  QNetworkReply *reply = CloudRequest::postForm(queryManager, QStringLiteral("pcapp/getLatest"),
                                  {{"sno", sno}, {"appCode", kAppCode}}, "exe发送的值：");
  appReply = reply;
  // ver travels in the lambda, so the handler compares against the version given with this
  // request.
  connect(reply, &QNetworkReply::finished, this, [this, reply, ver] { exehandleReply(reply, ver); });
}

void GetResourFile::requestStsUploadUrl(const QString &key, qint64 expireSeconds) {
  qDebug() << "正在上传，请稍等......5";
  // The manager is made again only when it is null; the constructor already creates one.
  if (!stsManager) stsManager = new QNetworkAccessManager(this);
  // Dropping every earlier finished connection to this object, together with UniqueConnection,
  // means each reply from stsManager reaches onReplyFinished once, however many uploads this
  // client runs.
  disconnect(stsManager, &QNetworkAccessManager::finished, this, nullptr);
  connect(stsManager, &QNetworkAccessManager::finished, this, &GetResourFile::onReplyFinished,
          Qt::UniqueConnection);
  stsReply = CloudRequest::postForm(stsManager, QStringLiteral("file/getStsUploadUrl"),
                      {{"key", key}, {"expireSeconds", QString::number(expireSeconds)}}, "-------------发送的值：");
}

void GetResourFile::sendLogData() {
  // The body is built from m_record, so setLogData must run before this.
  QByteArray body = QJsonDocument(buildLogRecordJson()).toJson(QJsonDocument::Compact);
  qDebug() << "发送参数" << body;
  QNetworkReply *reply = CloudRequest::postJson(queryManager, QStringLiteral("log/upload"), body);
  logReply = reply;
  connect(reply, &QNetworkReply::finished, this, &GetResourFile::onUploadFinished);
}

QString GetResourFile::randomNumber() {
  // Draws from the range [10000000, 100000000) of the system generator, so the text always has
  // exactly 8 digits.
  return QString::number(QRandomGenerator::system()->bounded(10000000u, 100000000u));
}

// ---------------------------------------------------------------------------------------------
// Replies of the upload address and the record

void GetResourFile::onReplyFinished(QNetworkReply *reply) {
  // deleteLater comes before any early return, so the reply is freed on every path.
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) {
    qDebug() << "22请求失败：" << reply->errorString();
    endBoxLog(QStringLiteral("no upload address: ") + reply->errorString());
    return;
  }
  qDebug() << "run onReplyFinished";
  QByteArray body = reply->readAll();
  qDebug() << "服务器响应：" << body;
  QJsonObject o;
  // readEnvelope has already logged what was wrong. Here the box log just ends.
  if (!CloudRequest::readEnvelope(body, &o)) {
    endBoxLog(QStringLiteral("no upload address"));
    return;
  }
  QJsonValue data = o.value(QStringLiteral("data"));
  // The pre-signed upload address must come as a string in data. Any other type ends the box log.
  if (!data.isString()) {
    qDebug() << "Response does not contain a valid 'data' string.";
    endBoxLog(QStringLiteral("no upload address"));
    return;
  }
  upload_OSS(data.toString());
}

void GetResourFile::onUploadFinished() {
  auto *reply = qobject_cast<QNetworkReply *>(sender());
  if (!reply) return;
  // The reply is freed on every path, as in onReplyFinished.
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) {
    qDebug() << "请求失败：" << reply->errorString();
    qDebug() << "上传用户数据失败:" << reply->errorString();
    Log::instance().writeLog(reply->errorString());
    return;
  }
  QByteArray body = reply->readAll();
  qDebug() << "服务器响应：" << body;
  QJsonObject o;
  if (!CloudRequest::readEnvelope(body, &o)) return;
  QJsonValue data = o.value(QStringLiteral("data"));
  // Here data is a boolean that says whether the server stored the record. false is logged as a
  // failure and not retried.
  if (!data.isBool()) {
    qDebug() << "Response does not contain a valid 'data' string.";
    return;
  }
  if (data.toBool()) {
    qDebug() << "上传用户数据成功";
    Log::instance().writeLog(QStringLiteral("User data uploaded successfully"));
  } else {
    qDebug() << "上传用户数据失败";
    Log::instance().writeLog(QStringLiteral("Failed to upload user data"));
  }
}

void GetResourFile::upload_OSS(QString url) {
  // The archive of this client's own sequence, never another client's.
  qDebug() << "------------box_logsavepath is :" << m_boxLogPath;
  // m_boxLogPath was set by this object's zipBoxLogs, so the uploader gets the archive this run
  // made.
  uploader->uploadFile(m_boxLogPath, QUrl(url));
}

// ---------------------------------------------------------------------------------------------
// Box log

void GetResourFile::allowBoxLogAfterDriverInstall() { ++g_boxLogPermits; }

void GetResourFile::startBoxLogUpload() {
  if (m_boxLogRunning) {
    qDebug() << "A box log upload is already running on this client";
    return;
  }
  // A compare-exchange loop takes one permit so that two clients cannot both pass on the last one.
  // A failed exchange reloads permits, which is checked again. With the counter starting at 1, one
  // upload is allowed per run, plus one for each allowBoxLogAfterDriverInstall.
  int permits = g_boxLogPermits.load();
  do {
    if (permits <= 0) {
      qDebug() << "The box log was already uploaded in this run";
      return;
    }
  } while (!g_boxLogPermits.compare_exchange_weak(permits, permits - 1));
  // The flag is set only once a permit is taken, so a refused start leaves the client as it was.
  m_boxLogRunning = true;
  // The three-second wait for the record is measured from here, not from the end of the upload.
  m_boxLogClock.start();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // The record's upload time is the start time, in milliseconds since the epoch, as text.
  m_uploadTime = QString::number(now);
  qDebug() << "-----------------------The time is" << now;
  zipBoxLogs();
  // zipBoxLogs sets zipName, which this storage address ends with. It also posts the address
  // request before returning, and the reply can only arrive later through the event loop, so
  // m_fileKeys is set before any upload result.
  m_fileKeys = CloudConfig::storageBase() + QStringLiteral("/test/qorvinkel/mvci/") + zipName;
  // The record follows the archive: it is posted once the archive is stored, and no earlier
  // than three seconds after the start.
  qDebug() << "Timer started, setLogData and sendLogData will execute in 3 seconds";
}

void GetResourFile::zipBoxLogs() {
  // One name for the archive, its storage key and the record's FileKeys.
  zipName = boxLogFileName(QStringLiteral("zip"));
  // logZipDirectory also creates the folder when it is missing.
  const QString zipPath = logZipDirectory() + QLatin1Char('/') + zipName;
  zipSources = QStringList{findLatestLogFile()};
  m_boxLogPath = zipPath;
  globals->box_logsavepath = zipPath;
  // UniqueConnection keeps repeated uploads on one client from stacking handlers, which would ask
  // for the address more than once for each archive.
  connect(this, &GetResourFile::zipCompleted, this, &GetResourFile::onZipCompleted, Qt::UniqueConnection);
  qDebug() << "box selectedFilePaths is" << zipSources << " box zipFilePath is" << zipPath;
  // zipFiles emits zipCompleted directly, so the address request is already posted when this
  // returns.
  zipFiles(zipSources, zipPath);
}

QString GetResourFile::findLatestLogFile() {
  const QString folder = AppPaths::appLogDir();
  QDir dir(folder);
  if (!dir.exists()) {
    qWarning() << "Log directory does not exist:" << folder;
    return QString();
  }
  // Sorted by modification time with the newest first, so the first entry is the latest log.
  QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Time);
  if (files.isEmpty()) {
    qWarning() << "No files found in log directory:" << folder;
    return QString();
  }
  const QFileInfo &latest = files.first();
  qDebug() << "Latest file:" << latest.fileName() << "Path:" << latest.absoluteFilePath()
           << "Modified:" << latest.lastModified().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
  return latest.absoluteFilePath();
}

QString GetResourFile::logZipDirectory() {
  // This only logs whether the parent folder differs from the application folder. The path
  // returned does not depend on it.
  if (AppPaths::appParentDir() != AppPaths::appDir())
    qDebug() << "Navigated to parent directory successfully";
  else
    qDebug() << "Failed to navigate to parent directory";
  const QString path = AppPaths::logzipDir();
  // A failure to create the folder is logged, and the path is returned anyway.
  if (AppPaths::makeDir(path, AppPaths::kPrivateMode))
    qDebug() << "Log directory created or exists:" << path;
  else
    qDebug() << "Failed to create log directory:" << path;
  return path;
}

QString GetResourFile::logSendError() {
  qDebug() << "----------------func send error is:" << globals->error_text;
  return globals->error_text;
}

QString GetResourFile::boxLogFileName(const QString &ext) {
  // An 8-digit random number names the file, so the name looks like boxlog_12345678.zip.
  return QStringLiteral("boxlog_%1.%2").arg(randomNumber8(), ext);
}

void GetResourFile::zipFiles(const QStringList &files, const QString &zipPath) {
  ZipWriter::zipFiles(files, zipPath);
  // zipCompleted is emitted after the ZipWriter call, whatever that call did.
  emit zipCompleted();
}

void GetResourFile::onZipCompleted() { requestZipUploadUrl(); }

void GetResourFile::requestZipUploadUrl() {
  // The storage key is "mvci/" plus the archive name, and the address is asked to stay valid for
  // 3600 seconds.
  requestStsUploadUrl(QStringLiteral("mvci/") + zipName, 3600);
}

void GetResourFile::onBoxLogUploaded(bool success, QString message) {
  // Results that come when no box log is running are ignored, for example after endBoxLog has
  // already ended the run.
  if (!m_boxLogRunning) return;
  // The archive has done its work either way.
  QFile::remove(m_boxLogPath);
  if (!success) {
    endBoxLog(message);
    return;
  }
  Log::instance().writeLog(QStringLiteral("Box log uploaded: %1").arg(zipName));
  // Only the rest of the three seconds is waited. If the upload took 1200 ms the record goes after
  // 1800 ms, and past 3000 ms the wait is 0.
  const int wait = qMax<qint64>(0, kRecordDelayMs - m_boxLogClock.elapsed());
  // A precise timer: a coarse one may fire up to 5 % early, before the three seconds.
  QTimer::singleShot(wait, Qt::PreciseTimer, this, [this] {
    // RepGuid is a fresh 8-digit number. Misc holds one pair of empty strings, so the JSON carries
    // one entry with an empty name and value.
    setLogData(randomNumber8(), globals->vci_SN, QStringLiteral("错误码：") + logSendError(), m_fileKeys,
               globals->current_ver, globals->dll_installed_ver, m_uploadTime, {{QString(), QString()}}, QString(),
               QStringList(), globals->ip_country, globals->windows_ver, QString(), QString(), QString(), QString(),
               QString());
    sendLogData();
    qDebug() << "setLogData and sendLogData executed after 3 seconds delay";
    // The client is free for another box log only after the record is sent, so a new start cannot
    // run during this timer.
    m_boxLogRunning = false;
  });
}

void GetResourFile::endBoxLog(const QString &why) {
  // With nothing running this does nothing, so a failure reported after the run has ended removes
  // no file.
  if (!m_boxLogRunning) return;
  Log::instance().writeLog(QStringLiteral("Box log upload failed: %1").arg(why));
  if (!m_boxLogPath.isEmpty()) QFile::remove(m_boxLogPath);
  m_boxLogRunning = false;
}

void GetResourFile::setLogData(const QString &RepGuid, const QString &SerialNo, const QString &Remarks,
                               const QString &FileKeys, const QString &VciVersion, const QString &DllVersion,
                               const QString &UploadTime, const QList<QPair<QString, QString>> &Misc,
                               const QString &Email, const QStringList &Images, const QString &IpAddr,
                               const QString &SystemVersion, const QString &Brand, const QString &Year,
                               const QString &Model, const QString &SoftName, const QString &SoftVersion) {
  // Replaces the one record this object holds, which buildLogRecordJson and sendLogData then read.
  m_record = CloudRequest::LogRecord{RepGuid, SerialNo, Remarks,       FileKeys, VciVersion, DllVersion, UploadTime, Misc, Email,
                       Images,  IpAddr,   SystemVersion, Brand,    Year,       Model,      SoftName,   SoftVersion};
}

QJsonObject GetResourFile::buildLogRecordJson() const { return CloudRequest::logRecordJson(m_record); }

// ---------------------------------------------------------------------------------------------
// File version

QString GetResourFile::getDllFileVersion(const QString &path) {
  if (!QFileInfo(path).isFile()) {
    qDebug() << "File does not exist:" << path;
    Log::instance().writeLog(QStringLiteral("DLL File does not exist"));
    return QString();
  }
  FileVersionInfo &fv = FileVersionInfo::current();
  uint32_t code = 0;
  // A size of 0 means failure, with the reason in code. Each known reason gets its own debug line.
  if (fv.infoSize(path, &code) == 0) {
    qDebug() << "GetFileVersionInfoSize failed (" << code << ") for file:" << path;
    switch (code) {
      case FileVersion::kErrorBadFormat: qDebug() << "File is not a valid executable:" << path; break;
      case FileVersion::kErrorResourceTypeNotFound: qDebug() << "Version resource type not found in file:" << path; break;
      case FileVersion::kErrorFileNotFound: qDebug() << "File not found:" << path; break;
      default: qDebug() << "Unknown error (" << code << ") for file:" << path; break;
    }
    return QString();
  }
  QByteArray data;
  if (!fv.info(path, &data, &code)) {
    qDebug() << "GetFileVersionInfo failed (" << code << ") for file:" << path;
    Log::instance().writeLog(QStringLiteral("GetFileVersionInfo failed (%1) for file: %2").arg(code).arg(path));
    return QString();
  }
  FixedFileInfo ffi{};
  if (!fv.queryRoot(data, &ffi, &code)) {
    qDebug() << "VerQueryValue failed (" << code << ") for file:" << path;
    return QString();
  }
  const QString version = QStringLiteral("%1.%2.%3.%4")
                              .arg(ffi.dwFileVersionMS >> 16)
                              .arg(ffi.dwFileVersionMS & 0xFFFF)
                              .arg(ffi.dwFileVersionLS >> 16)
                              .arg(ffi.dwFileVersionLS & 0xFFFF);
  qDebug() << "DLL Version:" << version << "for file:" << path;
  Log::instance().writeLog(QStringLiteral("DLL Version: %1 for file: %2").arg(version, path));
  return version;
}

// The downloads, the update replies and the unpacking are in getresourfile_downloads.cpp.
