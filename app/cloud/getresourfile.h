// The program's client of the maker's cloud: the driver, firmware and application queries,
// pre-signed upload addresses, the box-log upload (the newest program log, zipped, put into the
// object store, then a record that points to it) and a few helpers around them.
//
// Requests go to CloudConfig::apiUrl(path). Form bodies percent-encode every key and value, so
// a token's '+', '/' and '=' reach the service as themselves. Every reply is released on every
// path; API calls time out after 30 s, transfers after 120 s without progress or past the
// whole time of their size (CloudConfig::transferDeadlineMs), and neither takes more than its
// size limit (CloudConfig::limits()).
//
// One long-lived client per owner: the owner keeps it and deletes it; the client never deletes
// itself. It has one network manager for queries, downloads and the record post and one for
// upload addresses; the uploader is its child. Everything runs on the creating thread.
#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "cloud/cloudrequest.h"
#include "cloud/myuploader.h"

struct Globals;

class GetResourFile : public QObject {
  Q_OBJECT

 public:
  explicit GetResourFile(QObject *parent = nullptr);
  ~GetResourFile() override;

  // Queries. Nothing is sent without a serial number or (where one is needed) a token.
  void requestDllInfo(const QString &sno, const QString &appv, const QString &token);
  void requestMvciInfo(const QString &sno, const QString &appv, const QString &token, const QString &ver);
  void requestMvciUpdate(const QString &sno, const QString &appv, const QString &token, const QString &ver);
  void requestLatestApp(const QString &sno, const QString &ver);
  // A pre-signed upload address for a storage key; the reply goes to onReplyFinished.
  void requestStsUploadUrl(const QString &key, qint64 expireSeconds);
  // Posts the box-log record; the reply goes to onUploadFinished.
  void sendLogData();
  // Firmware queries (dev/mvci) of this client that the cloud answered, whatever it said; a
  // query lost for want of a network does not count.
  int firmwareAnswers() const { return m_firmwareAnswers; }

  // The token of a serial number for the requests above; empty (with a file-log line) when
  // none can be made.
  static QString tokenFor(const QString &sno);

  // 8 decimal digits, 10000000 to 99999999, from the system's random source.
  QString randomNumber8() const { return randomNumber(); }
  static QString randomNumber();

  // The file version of an executable as "%1.%2.%3.%4", or empty text.
  static QString getDllFileVersion(const QString &path);

  // The box log.
  void startBoxLogUpload();
  void zipBoxLogs();
  QString findLatestLogFile();
  QString logZipDirectory();
  QString logSendError();
  QString boxLogFileName(const QString &ext);
  void zipFiles(const QStringList &files, const QString &zipPath);
  void requestZipUploadUrl();
  void setLogData(const QString &RepGuid, const QString &SerialNo, const QString &Remarks, const QString &FileKeys,
                  const QString &VciVersion, const QString &DllVersion, const QString &UploadTime,
                  const QList<QPair<QString, QString>> &Misc, const QString &Email, const QStringList &Images,
                  const QString &IpAddr, const QString &SystemVersion, const QString &Brand, const QString &Year,
                  const QString &Model, const QString &SoftName, const QString &SoftVersion);
  QJsonObject buildLogRecordJson() const;

  // A box-log upload may run once per run of the program, and once more after each driver
  // install (the firmware page calls this after installing one).
  static void allowBoxLogAfterDriverInstall();
  // A box-log sequence of this client is under way.
  bool boxLogRunning() const { return m_boxLogRunning; }
  // The archive of this client's box log (also mirrored into box_logsavepath of globals).
  QString boxLogPath() const { return m_boxLogPath; }

  MyUploader *uploaderObject() const { return uploader; }

  // Downloads. Each streams to "<target>.part" in the target's folder and renames it over the
  // target only after no error, HTTP 200 and the announced length; anything else removes the
  // part file and keeps the earlier file. Each kind has a size limit (CloudConfig::limits());
  // a download past it, or announcing more, is abandoned. Driver and application come only
  // over https.
  void downloadMvciFirmware(const QString &url, const QString &dir, const QString &ver);
  void downloadDll(const QString &url, const QString &dir, const QString &ver);
  void downloadAppZip(const QString &url, const QString &dir, const QString &ver);
  // Stops this client's update where it is: a download under way is aborted and ends as a failed
  // one (downloadFail); an unpacking under way stops and ends in Error_download. Nothing once
  // the new program has been started.
  void cancelAppUpdate();
  // Removes the unpack folders that earlier runs left in the update folder (all but the one this
  // program runs from), by descriptor and without following a link. Start-up calls it before
  // any download.
  static void removeStaleUpdateFolders();
  // Unpacks every archive of a folder flat into it on a thread of its own and returns at once; when
  // all have unpacked whole, emits finish_zip. Any other end emits Error_download, and removes the
  // folder when it is this run's unpack folder (updateFolder); so does every failure after it.
  void unzipAllInFolder(const QString &dir);
  // Unpacks one archive into its own folder, here and now. False for an entry name that is
  // absolute, holds a ".." segment, a backslash or a drive prefix, for a CRC error, for any I/O
  // failure and past an unpacking limit (CloudConfig::limits(): the total, each entry, the
  // expansion of an entry); then nothing it wrote is left.
  bool unzipFile(const QString &zipPath);
  // What unpacking one archive gave.
  struct Unpacked {
    bool ok = false;
    QString reason;          // why it failed
    QStringList written;     // the files written
    QList<QByteArray> sums;  // their SHA-256
  };
  // Removes the files (not the sub-folders) of a folder.
  static void clearFolder(const QString &dir);

  // The fresh private folder of the last application download of this run (empty before one);
  // it is gone again once that update has failed.
  static QString updateFolder();
  // The last application download of this run ended whole; a failed one has been told through
  // downloadFail already.
  static bool packageReady();
  // The firmware folder of a VCI type, or empty text for another type.
  static QString firmwareDir(const QString &vciType);
  // The firmware file of a VCI type and version, or empty text for another type or a version
  // that cannot be part of a file name.
  static QString firmwareFilePath(const QString &vciType, const QString &ver);
  // The version whose release notes the firmware page shows: notes replies for any other are
  // dropped.
  static void setNotesSelection(const QString &ver);
  // The waits of the replies and downloads, in ms. Tests shorten them.
  struct Timings {
    int reget = 10000;           // a failed firmware query to network_reget
    int firmwareRetry = 1000;    // a firmware reply waits this often while a flash owns the link
    int duplicateGuard = 60000;  // an application-download completion counts as handled
    int failureLatch = 1000;     // one downloadFail at most in this time
  };
  static void setTimings(const Timings &t);
  static Timings timings();

 signals:
  void downloadFinished();
  void finish_zip();
  // The program's update ended after its download without starting the new program; the file
  // log names why.
  void Error_download();
  void ver_log_get();
  void zipCompleted();

 public slots:
  void do_exe();
  void startAndKillExeFiles(QString dirPath);
  void exehandleReply(QNetworkReply *reply, QString ver);
  void writeDataTomvciFile(QNetworkReply *mvcifilereply, QFile *localFile);
  void DLLhandleReply();
  void writeDataToDLLFile(QNetworkReply *dllfilereply, QFile *localFile);
  void writeDateToEXE(QNetworkReply *exefilereply, QFile *localFile);
  void mvcihandleReply(QNetworkReply *reply, QString ver);
  void updateinfoReply(QNetworkReply *reply, QString ver);
  void onUploadFinished();
  void onZipCompleted();
  void onReplyFinished(QNetworkReply *reply);
  void upload_OSS(QString url);

 private slots:
  void onBoxLogUploaded(bool success, QString message);

 private:

  bool canQuery(const QString &what, const QString &sno, const QString *token);
  // The firmware query of both dev/mvci requests; null when it was not sent.
  QNetworkReply *postMvciQuery(const QString &sno, const QString &appv, const QString &token, const char *label);
  void endBoxLog(const QString &why);
  // Starts a download of url into "<target>.part", abandoned past cap bytes or past the whole
  // time of its size; finished gets the reply and the part file. Null (with a debug line) when
  // nothing was started.
  QNetworkReply *startDownload(const QString &url, const QString &target, bool httpsOnly, qint64 cap,
                               std::function<void(QNetworkReply *, QFile *)> finished);
  // Ends a download and releases its reply and part file: true when the part file was complete
  // and renamed over its target; otherwise the part file is gone and error says why.
  static bool finishDownload(QNetworkReply *reply, QFile *partFile, QString *target, QString *error);
  // Applies a usable firmware reply to the folder of the connected type.
  void applyMvciData(const QJsonObject &data, const QString &ver);
  void onFirmwareFileDone(bool ok);
  static void recordExtracted(const Unpacked &r);
  // Stops the unpacking under way, if any, and waits for its thread: it removes what it wrote
  // and reports nothing.
  void stopUnpacking();
  void onUnpackPoll();
  // Tells of an update that ends without its program; folder is the one it unpacked into, which
  // goes when it is this run's unpack folder.
  void updateFailed(const QString &reason, const QString &folder);

  QNetworkAccessManager *queryManager;
  QPointer<QNetworkReply> dllReply, mvciReply, appReply;
  QPointer<QNetworkReply> dllDownloadReply;
  // The application download of this client under way.
  QPointer<QNetworkReply> m_appDownload;
  QFile *dllFile = nullptr;
  Globals *globals;
  CloudRequest::LogRecord m_record;
  QPointer<QNetworkReply> logReply;
  QPointer<QNetworkAccessManager> stsManager;
  QPointer<QNetworkReply> stsReply;
  MyUploader *uploader;
  QString zipName;
  QStringList zipSources;

  // The box-log sequence of this client.
  bool m_boxLogRunning = false;
  QString m_boxLogPath;
  QString m_fileKeys;
  QString m_uploadTime;
  QElapsedTimer m_boxLogClock;

  // Firmware downloads of this client under way, and the files of the reply that started them
  // (kept after they have all ended; the folder's other files are removed then).
  int m_fwPending = 0;
  int m_firmwareAnswers = 0;
  QString m_fwDir;
  QStringList m_fwKeep;
  bool m_fwAllOk = true;

  // The unpacking under way: its thread, its record and the timer that looks in on it.
  struct UnpackRun {
    QString folder;
    QStringList paths;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    QList<Unpacked> results;  // read only after the join
  };
  std::thread m_unpackThread;
  std::shared_ptr<UnpackRun> m_unpackRun;
  QTimer *m_unpackPoll = nullptr;
};
