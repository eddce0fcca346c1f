// What the cloud client does with the replies of its three queries: the offered versions into
// globals(), the offered files onto disk, and, for the application, the package unpacked and its
// program started.
//
// Nothing fetched is kept unverified: a download streams into "<target>.part" beside its target
// and is renamed over the target only with no network error, HTTP 200 and the announced length,
// within the size limit of its kind. The package is unpacked off the GUI thread, within limits.
// Redirects are followed only where they are no less safe (never https to http). The cloud
// gives no checksum, so integrity rests on TLS and these checks.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QHash>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <memory>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/unzip.h>

#include "cloud/cloudconfig.h"
#include "cloud/cloudrequest.h"
#include "cloud/getresourfile.h"
#include "core/apppaths.h"
#include "appplatform/launcher.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/signalmediator.h"

namespace {

const char *kAppZipName = "d2534uzev.zip";
const char *kDriverName = "Pelko J2534.so";
const char *kDownloadId = "pelkoDownloadId";
const char *kDownloadCap = "pelkoDownloadCap";
const int kMaxFirmwareFiles = 5;
// What Qt holds of a download before it is written to disk.
const qint64 kDownloadBuffer = 256 * 1024;

GetResourFile::Timings g_timings;

// The application download: completions already handled (by download id, never by address: a
// new reply may reuse a freed one's) and the failure latch.
QSet<quint64> g_handledDownloads;
quint64 g_nextDownloadId = 1;
bool g_downloadFailLatched = false;

// The fresh private folder of the last application download, and the files that the last
// unpacking of it wrote, with the SHA-256 of what was written.
QString g_updateFolder;
QHash<QString, QByteArray> g_extracted;
// The last application download ended whole (its failure has been told already).
bool g_packageReady = false;

QByteArray sha256Of(const QString &path) {
  QFile f(path);
  QCryptographicHash h(QCryptographicHash::Sha256);
  if (!f.open(QIODevice::ReadOnly) || !h.addData(&f)) return QByteArray();
  return h.result();
}

QString g_notesSelection;
bool g_notesSelectionSet = false;

// The VCI reads its type as "VCI-" and the type byte in hex, so models R5, R6 and R7 read as
// "VCI-5", "VCI-6" and "VCI-7"; the model names themselves are taken too.
struct FirmwareType {
  const char *vciType;
  const char *byteType;
  const char *key;
  const char *folder;
  const char *prefix;
};
const FirmwareType kTypes[] = {
    {"VCI-R5", "VCI-5", "MVCIR5_VCI", "mvci", "mvcir5-v"},
    {"VCI-R6", "VCI-6", "MVCIR6_VCI", "mvci_r6", "mvcir6-v"},
    {"VCI-R7", "VCI-7", "MVCIR7_VCI", "mvci_r7", "mvcir7-v"},
};
const FirmwareType *const kR5 = &kTypes[0];

const FirmwareType *typeOf(const QString &vciType) {
  for (const FirmwareType &t : kTypes)
    if (vciType == QLatin1String(t.vciType) || vciType == QLatin1String(t.byteType)) return &t;
  return nullptr;
}

// A cloud version may name a file only when it is short, plain and not a path.
bool usableVersion(const QString &ver) {
  static const QRegularExpression re(QStringLiteral("^[0-9A-Za-z._-]{1,64}$"));
  return re.match(ver).hasMatch() && !ver.contains(QLatin1String(".."));
}

bool fetchableUrl(const QString &text, bool httpsOnly) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("https") || (!httpsOnly && scheme == QLatin1String("http"));
}

QString composeNotes(const QString &ver, const QString &time, const QString &notes) {
  return QStringLiteral("Update Log:\nVersion:    ") + ver + QStringLiteral("\nUpdate time:     ") + time +
         QStringLiteral("\nUpdated content:\n") + notes;
}

// Renames over an existing file in one step.
bool replaceFile(const QString &from, const QString &to) {
  return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

QString partTarget(const QFile *part) {
  QString name = part->fileName();
  return name.endsWith(QLatin1String(".part")) ? name.left(name.size() - 5) : QString();
}

// An archive entry name that stays inside the folder and names the file it is written to: a
// zero character would cut the file's name short at the system call (an entry "x.txt<NUL>"
// would overwrite "x"), and no control character can be part of a file name on Windows.
bool safeEntryName(const QString &name) {
  if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) return false;
  for (QChar c : name)
    if (c.unicode() < 0x20) return false;
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
  if (drive.match(name).hasMatch()) return false;
  for (const QString &seg : name.split(QLatin1Char('/')))
    if (seg == QLatin1String("..") || seg == QLatin1String(".")) return false;
  return true;
}

void writeLog(const QString &line) { Log::instance().writeLog(line); }

// Tells of a failed application download, once at most in the failure-latch time.
void signalDownloadFail() {
  if (g_downloadFailLatched) return;
  g_downloadFailLatched = true;
  emit SignalMediator::instance().downloadFail();
  QTimer::singleShot(g_timings.failureLatch, [] { g_downloadFailLatched = false; });
}

// The archive file as QuaZip reads it, counting the bytes it reads: an entry's expansion is
// measured against what it took from the file, which a header cannot overstate.
class CountingFile : public QIODevice {
 public:
  explicit CountingFile(const QString &path) : m_file(path) {}
  bool open(OpenMode mode) override {
    if ((mode & ~(QIODevice::ReadOnly | QIODevice::Unbuffered)) != 0) return false;
    if (!m_file.open(QIODevice::ReadOnly)) return false;
    // Unbuffered: each read of QuaZip's is one read of the file, counted as it is made.
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }
  void close() override {
    m_file.close();
    QIODevice::close();
  }
  bool isSequential() const override { return false; }
  qint64 size() const override { return m_file.size(); }
  bool seek(qint64 pos) override { return QIODevice::seek(pos) && m_file.seek(pos); }
  qint64 bytesRead() const { return m_read; }

 protected:
  qint64 readData(char *data, qint64 maxSize) override {
    const qint64 n = m_file.read(data, maxSize);
    if (n > 0) m_read += n;
    return n;
  }
  qint64 writeData(const char *, qint64) override { return -1; }

 private:
  QFile m_file;
  qint64 m_read = 0;
};

bool sameFolder(const QString &a, const QString &b) {
  auto clean = [](const QString &p) { return QDir::cleanPath(QFileInfo(p).absoluteFilePath()); };
  return !a.isEmpty() && !b.isEmpty() && clean(a) == clean(b);
}

// Removes the unpack folder of this run's application download, when folder is that one: a
// package that failed leaves nothing on disk. Its name stays known (updateFolder).
void dropUpdateFolder(const QString &folder) {
  if (!sameFolder(folder, g_updateFolder)) return;
  g_extracted.clear();
  if (!QFileInfo::exists(g_updateFolder)) return;
  if (AppPaths::removeDir(g_updateFolder)) {
    qDebug() << "Removed the update folder:" << g_updateFolder;
  } else {
    qDebug() << "Failed to remove the update folder:" << g_updateFolder;
    writeLog(QStringLiteral("Failed to remove the update folder: %1").arg(g_updateFolder));
  }
}

// Unpacks one archive flat into its own folder, within the limits. Runs on any thread: it
// touches nothing shared but the file log. On failure what it wrote is removed and reason says
// why.
GetResourFile::Unpacked unpackArchive(const QString &zipPath, const CloudConfig::Limits &lim,
                                      const std::atomic<bool> *stop) {
  GetResourFile::Unpacked r;
  auto failed = [&r](const QString &why) {
    for (const QString &p : r.written) QFile::remove(p);
    r.written.clear();
    r.sums.clear();
    r.reason = why;
    return r;
  };
  QFileInfo info(zipPath);
  if (!info.isFile()) {
    qDebug() << "Invalid or non-existent ZIP file:" << zipPath;
    return failed(QStringLiteral("Invalid or non-existent ZIP file: %1").arg(zipPath));
  }
  CountingFile file(zipPath);
  QuaZip zip(&file);
  if (!zip.open(QuaZip::mdUnzip)) {
    qDebug() << "Failed to open zip file:" << zipPath;
    return failed(QStringLiteral("Failed to open zip file: %1").arg(zipPath));
  }
  const QString dir = info.absolutePath();
  qint64 total = 0;
  for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
    const QString name = zip.getCurrentFileName();
    if (name.endsWith(QLatin1Char('/'))) continue;  // a directory entry; entries stay flat
    if (!safeEntryName(name)) {
      qDebug() << "Refused archive entry:" << name << "in" << zipPath;
      const QString line = QStringLiteral("Refused archive entry: %1 in %2").arg(name, zipPath);
      writeLog(line);
      return failed(line);
    }
    QuaZipFileInfo64 fi;
    zip.getCurrentFileInfo(&fi);
    // The sizes the archive states are only a first check; the bytes are counted as they come.
    auto overLimit = [&](qint64 entryBytes, const char *what) {
      qDebug() << "Archive over the unpacking limit:" << what << name << "in" << zipPath;
      const QString line = QStringLiteral("Archive over the unpacking limit (%1): %2 in %3 at %4 bytes")
                               .arg(QLatin1String(what), name, zipPath)
                               .arg(entryBytes);
      writeLog(line);
      return failed(line);
    };
    if (static_cast<qint64>(fi.uncompressedSize) > lim.unpackEntry) return overLimit(fi.uncompressedSize, "entry");
    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly)) {
      qDebug() << "Failed to open file in zip:" << name;
      return failed(QStringLiteral("Failed to open file in zip: %1").arg(name));
    }
    const QString outPath = dir + QLatin1Char('/') + name;
    QFile out(outPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      qDebug() << "Failed to create output file:" << outPath;
      return failed(QStringLiteral("Failed to create output file: %1").arg(outPath));
    }
    r.written << outPath;
    const qint64 readBefore = file.bytesRead();
    qint64 bytes = 0;
    bool ioOk = true;
    QCryptographicHash sum(QCryptographicHash::Sha256);
    char buf[65536];
    for (qint64 n; (n = entry.read(buf, sizeof buf)) != 0;) {
      if (n < 0) {
        ioOk = false;
        break;
      }
      if (stop && stop->load()) return failed(QStringLiteral("unpacking stopped"));
      bytes += n;
      total += n;
      if (bytes > lim.unpackEntry) return overLimit(bytes, "entry");
      if (total > lim.unpackTotal) return overLimit(bytes, "total");
      const qint64 packed = qMax<qint64>(1, file.bytesRead() - readBefore);
      if (bytes > lim.ratioFloor && bytes / packed >= lim.unpackRatio) return overLimit(bytes, "ratio");
      if (out.write(buf, n) != n) {
        ioOk = false;
        break;
      }
      sum.addData(buf, static_cast<int>(n));
    }
    r.sums << sum.result();
    out.close();
    entry.close();
    if (!ioOk || entry.getZipError() != UNZ_OK || out.error() != QFileDevice::NoError) {
      qDebug() << "Bad archive entry (CRC or read error):" << name << "in" << zipPath;
      const QString line = QStringLiteral("Bad archive entry: %1 in %2").arg(name, zipPath);
      writeLog(line);
      return failed(line);
    }
  }
  zip.close();
  qDebug() << "Successfully unzipped file:" << zipPath;
  r.ok = true;
  return r;
}

// The body of a finished query reply, which is released later: false on a network error, with
// failLine. bodyLine (if any) shows the body.
bool replyBody(QNetworkReply *reply, const char *failLine, const char *bodyLine, QByteArray *body) {
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) {
    qDebug() << failLine << reply->errorString();
    return false;
  }
  *body = reply->readAll();
  if (bodyLine) qDebug() << bodyLine << *body;
  return true;
}

}  // namespace

void GetResourFile::setTimings(const Timings &t) { g_timings = t; }
GetResourFile::Timings GetResourFile::timings() { return g_timings; }
QString GetResourFile::updateFolder() { return g_updateFolder; }
bool GetResourFile::packageReady() { return g_packageReady; }

void GetResourFile::setNotesSelection(const QString &ver) {
  g_notesSelection = ver;
  g_notesSelectionSet = true;
}

QString GetResourFile::firmwareDir(const QString &vciType) {
  const FirmwareType *t = typeOf(vciType);
  return t ? AppPaths::firmwareDir(QLatin1String(t->folder)) : QString();
}

QString GetResourFile::firmwareFilePath(const QString &vciType, const QString &ver) {
  const FirmwareType *t = typeOf(vciType);
  if (!t || !usableVersion(ver)) return QString();
  return firmwareDir(vciType) + QLatin1Char('/') + QLatin1String(t->prefix) + ver + QStringLiteral(".bin");
}

// ---------------------------------------------------------------------------------------------
// The download itself

QNetworkReply *GetResourFile::startDownload(const QString &url, const QString &target, bool httpsOnly, qint64 cap,
                                            std::function<void(QNetworkReply *, QFile *)> finished) {
  if (!fetchableUrl(url, httpsOnly)) {
    qDebug() << "Download address refused:" << url;
    writeLog(QStringLiteral("Download address refused: %1").arg(url));
    return nullptr;
  }
  const QString dir = QFileInfo(target).absolutePath();
  if (!QDir(dir).exists() && !QDir().mkpath(dir)) {
    qDebug() << "无法创建目录：" << dir;
    return nullptr;
  }
  auto *part = new QFile(target + QStringLiteral(".part"));
  if (!part->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    qDebug() << "无法打开文件：" << part->fileName();
    delete part;
    return nullptr;
  }
  QNetworkRequest request{QUrl(url)};
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setTransferTimeout(CloudConfig::transferTimeoutMs());
  QNetworkReply *reply = queryManager->get(request);
  reply->setProperty(kDownloadId, g_nextDownloadId++);
  reply->setProperty(kDownloadCap, cap);
  CloudRequest::limitReply(reply, cap, kDownloadBuffer);
  // A download that keeps sending a byte now and then never pauses long enough for the network
  // stack's time-out: it must end within the time of its size at the floor rate, its limit's
  // size at first, the length it announces once its head has come (counted from then: a
  // redirect's head comes first).
  const qint64 whole = CloudConfig::transferDeadlineMs(cap);
  QElapsedTimer started;
  started.start();
  CloudRequest::limitTime(reply, whole);
  connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap, whole, started] {
    bool ok = false;
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (ok && announced >= 0 && announced <= cap)
      CloudRequest::limitTime(reply, qMin(whole - started.elapsed(), CloudConfig::transferDeadlineMs(announced)));
  });
  // Stream to disk; a file that cannot take the bytes ends the transfer, and so does a body
  // past the limit, before any of it beyond the limit is written.
  connect(reply, &QIODevice::readyRead, this, [reply, part, cap] {
    if (!part->isOpen()) return;
    const qint64 total = part->size() + reply->bytesAvailable();
    if (total > cap) {
      CloudRequest::abandonReply(reply, cap, QStringLiteral("passed %1 bytes").arg(total));
      return;
    }
    const QByteArray chunk = reply->readAll();
    if (part->write(chunk) != chunk.size()) {
      part->close();
      reply->abort();
    }
  });
  connect(reply, &QNetworkReply::finished, this, [reply, part, finished] { finished(reply, part); });
  return reply;
}

bool GetResourFile::finishDownload(QNetworkReply *reply, QFile *part, QString *target, QString *error) {
  if (!reply || !part) {
    if (reply) reply->deleteLater();
    delete part;
    *error = QStringLiteral("no file");
    return false;
  }
  *target = partTarget(part);
  bool ok = false;
  const qint64 cap = reply->property(kDownloadCap).toLongLong();
  if (CloudRequest::overLimit(reply)) {
    *error = QStringLiteral("over the limit of %1 bytes").arg(cap);
  } else if (reply->error() != QNetworkReply::NoError) {
    *error = reply->errorString();
  } else if (!part->isOpen()) {
    *error = QStringLiteral("the file could not be written");
  } else {
    const QByteArray rest = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (part->size() + rest.size() > cap) {
      *error = QStringLiteral("over the limit of %1 bytes").arg(cap);
    } else if (part->write(rest) != rest.size() || !part->flush()) {
      *error = QStringLiteral("the file could not be written");
    } else if (status != 200) {
      *error = QStringLiteral("HTTP status %1").arg(status);
    } else if (length.isValid() && length.toLongLong() != part->size()) {
      *error = QStringLiteral("%1 of %2 bytes").arg(part->size()).arg(length.toLongLong());
    } else if (target->isEmpty()) {
      *error = QStringLiteral("no target");
    } else {
      ok = true;
    }
  }
  if (part->isOpen()) part->close();
  if (ok && !replaceFile(part->fileName(), *target)) {
    *error = QStringLiteral("cannot rename over %1: %2").arg(*target, QString::fromLocal8Bit(strerror(errno)));
    ok = false;
  }
  if (!ok) QFile::remove(part->fileName());
  reply->deleteLater();
  delete part;
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Firmware

void GetResourFile::mvcihandleReply(QNetworkReply *reply, QString ver) {
  if (!reply) return;
  QByteArray body;
  if (!replyBody(reply, "请求失败：", "mvci服务器响应：", &body)) {
    globals->update_point = false;
    writeLog(QStringLiteral("Network request failed： %1").arg(reply->errorString()));
    if (globals->net_fail_count == 0) {
      emit SignalMediator::instance().getsourcefail();
      writeLog(QStringLiteral("Version update failed. Network connection error, please try again."));
      globals->net_fail_count = 1;
    }
    globals->update_net_error = 1;
    QTimer::singleShot(g_timings.reget, this, [] { emit SignalMediator::instance().network_reget(); });
    return;
  }
  writeLog(QStringLiteral("MVCI server response： %1").arg(CloudRequest::logText(body)));
  ++m_firmwareAnswers;
  globals->update_net_error = 0;
  // Only an accepted reply may change the firmware folder.
  QJsonObject envelope;
  const bool accepted = CloudRequest::readEnvelope(body, &envelope);
  const QJsonValue data = envelope.value(QStringLiteral("data"));
  if (!accepted || !data.isObject()) {
    qDebug() << "Firmware reply refused or malformed; the firmware folder is left as it is";
    writeLog(QStringLiteral("Firmware reply refused or malformed; the firmware folder is left as it is"));
    return;
  }
  applyMvciData(data.toObject(), ver);
}

void GetResourFile::applyMvciData(const QJsonObject &data, const QString &ver) {
  // A flash reads its file while it runs: the folder changes only after it has ended.
  if (!read_allinfo_enabled) {
    qDebug() << "A flash owns the link; the firmware folder is refreshed after it";
    QTimer::singleShot(g_timings.firmwareRetry, this, [this, data, ver] { applyMvciData(data, ver); });
    return;
  }
  const FirmwareType *type = typeOf(globals->vci_type);
  if (!type) return;
  const bool r5 = typeOf(globals->vci_type) == kR5;
  const QString dir = firmwareDir(globals->vci_type);

  struct Take {
    QString url, ver, path;
  };
  QList<Take> takes;
  QSet<QString> targets;
  bool first = true;
  for (const QJsonValue &v : data.value(QLatin1String(type->key)).toArray()) {
    const QJsonObject e = v.toObject();
    if (r5 && e.value(QStringLiteral("VciType")).toString() != QLatin1String("V301")) continue;
    const QString ever = e.value(QStringLiteral("ver")).toString();
    const QString url = e.value(QStringLiteral("url")).toString();
    if (!usableVersion(ever) || !fetchableUrl(url, false)) {
      qDebug() << "Firmware entry skipped: version" << ever << "address" << url;
      continue;
    }
    const QString path = firmwareFilePath(globals->vci_type, ever);
    if (targets.contains(path)) {
      qDebug() << "Firmware entry skipped: version" << ever << "is already in this reply";
      continue;
    }
    if (first) {
      first = false;
      globals->fw_info_notes = e.value(QStringLiteral("notes")).toString();
      globals->fw_info_type = e.value(QStringLiteral("VciType")).toString();
      globals->fw_update_text = e.value(QStringLiteral("time")).toString().left(10);
      globals->update_flag_ver = ever;
      if (ever != ver) {
        globals->new_ver = ever;
        globals->update_point = true;
      } else {
        globals->update_point = false;
      }
      qDebug() << "VCI version:" << ver << "cloud version:" << ever;
      if (r5) writeLog(QStringLiteral("VCI version： %1,Currently the latest ver：%2").arg(ver, ever));
    }
    if (takes.size() >= kMaxFirmwareFiles) continue;
    targets.insert(path);
    takes.append({url, ever, path});
  }
  if (takes.isEmpty()) {
    qDebug() << "No usable firmware entry for" << globals->vci_type << "; the firmware folder is left as it is";
    return;
  }
  // Files of this reply are kept; once all have arrived, the folder's other files go.
  m_fwDir = dir;
  m_fwKeep.clear();
  for (const Take &t : takes) m_fwKeep << t.path;
  m_fwAllOk = true;
  for (const Take &t : takes) downloadMvciFirmware(t.url, dir, t.ver);
}

void GetResourFile::downloadMvciFirmware(const QString &url, const QString &dir, const QString &ver) {
  const FirmwareType *type = typeOf(globals->vci_type);
  if (!type || !usableVersion(ver)) {
    qDebug() << "Firmware download refused: type" << globals->vci_type << "version" << ver;
    return;
  }
  if (!QDir(dir).exists() && !QDir().mkpath(dir)) {
    qDebug() << "无法创建目录：" << dir;
    return;
  }
  const QString target = dir + QLatin1Char('/') + QLatin1String(type->prefix) + ver + QStringLiteral(".bin");
  const bool started = startDownload(url, target, false, CloudConfig::limits().firmware, [this](QNetworkReply *reply, QFile *part) {
    writeDataTomvciFile(reply, part);
  });
  if (started) ++m_fwPending;
}

void GetResourFile::writeDataTomvciFile(QNetworkReply *mvcifilereply, QFile *localFile) {
  QString name, error;
  const bool ok = finishDownload(mvcifilereply, localFile, &name, &error);
  if (ok) {
    qDebug() << "文件下载成功：" << name;
    writeLog(QStringLiteral("File downloaded successfully： %1\r\n").arg(name));
  } else {
    qDebug() << "文件下载失败：" << error;
    writeLog(QStringLiteral("File downloaded fail： %1\r\n").arg(error));
  }
  onFirmwareFileDone(ok);
}

void GetResourFile::onFirmwareFileDone(bool ok) {
  if (m_fwPending > 0) --m_fwPending;
  m_fwAllOk = m_fwAllOk && ok;
  if (m_fwPending > 0 || m_fwDir.isEmpty()) return;
  // A failed file may mean the list is not what the cloud meant: keep the earlier files then.
  if (m_fwAllOk) {
    QDir dir(m_fwDir);
    for (const QFileInfo &fi : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
      if (m_fwKeep.contains(fi.absoluteFilePath()) || fi.fileName().endsWith(QLatin1String(".part"))) continue;
      if (QFile::remove(fi.absoluteFilePath()))
        qDebug() << "Removed file:" << fi.fileName();
      else
        qDebug() << "Failed to remove file:" << fi.fileName();
    }
  }
  m_fwDir.clear();
}

// ---------------------------------------------------------------------------------------------
// Release notes of the firmware page

void GetResourFile::updateinfoReply(QNetworkReply *reply, QString ver) {
  if (!reply) return;
  QByteArray body;
  if (!replyBody(reply, "请求失败：", "mvci服务器响应：", &body)) return;
  // A reply for a version no longer selected would show another version's notes.
  if (g_notesSelectionSet && ver != g_notesSelection) {
    qDebug() << "Notes of version" << ver << "dropped: the selection is now" << g_notesSelection;
    return;
  }
  const FirmwareType *type = typeOf(globals->vci_type);
  const bool r5 = typeOf(globals->vci_type) == kR5;
  bool found = false;
  if (type) {
    const QJsonObject data = QJsonDocument::fromJson(body).object().value(QStringLiteral("data")).toObject();
    for (const QJsonValue &v : data.value(QLatin1String(type->key)).toArray()) {
      const QJsonObject e = v.toObject();
      const bool match = e.value(QStringLiteral("ver")).toString() == ver &&
                         (!r5 || e.value(QStringLiteral("VciType")).toString() == QLatin1String("V301"));
      if (!match) {
        globals->fw_info_notes = QStringLiteral("无");
        continue;
      }
      found = true;
      globals->fw_info_notes = e.value(QStringLiteral("notes")).toString();
      globals->fw_info_type = e.value(QStringLiteral("VciType")).toString();
      globals->new_ver = e.value(QStringLiteral("ver")).toString();
      globals->fw_update_text = e.value(QStringLiteral("time")).toString();
      break;
    }
  }
  if (found)
    globals->fw_notes = composeNotes(globals->new_ver, globals->fw_update_text, globals->fw_info_notes);
  else
    globals->fw_notes = composeNotes(ver, QString(), QStringLiteral("无"));
}

// ---------------------------------------------------------------------------------------------
// Driver

void GetResourFile::DLLhandleReply() {
  auto *reply = qobject_cast<QNetworkReply *>(sender());
  if (!reply) reply = dllReply.data();
  if (!reply) return;
  QByteArray body;
  if (!replyBody(reply, "请求失败：", nullptr, &body)) return;
  writeLog(QStringLiteral("DLL server response： %1").arg(CloudRequest::logText(body)));
  const QJsonArray data = QJsonDocument::fromJson(body).object().value(QStringLiteral("data")).toArray();
  if (!data.isEmpty()) {
    const QJsonObject e = data.at(0).toObject();
    globals->dll_update_log = e.value(QStringLiteral("notes")).toString();
    globals->dll_update_text = e.value(QStringLiteral("time")).toString().left(10);
    globals->dll_latest_ver = e.value(QStringLiteral("ver")).toString();
    downloadDll(e.value(QStringLiteral("url")).toString(), AppPaths::dllDir(), globals->dll_latest_ver);
  }
  globals->dll_notes = composeNotes(globals->dll_latest_ver, globals->dll_update_text, globals->dll_update_log);
}

void GetResourFile::downloadDll(const QString &url, const QString &dir, const QString &ver) {
  Q_UNUSED(ver);
  startDownload(url, dir + QLatin1Char('/') + QLatin1String(kDriverName), true, CloudConfig::limits().driver,
                [this](QNetworkReply *reply, QFile *part) { writeDataToDLLFile(reply, part); });
}

void GetResourFile::writeDataToDLLFile(QNetworkReply *dllfilereply, QFile *localFile) {
  QString name, error;
  if (finishDownload(dllfilereply, localFile, &name, &error))
    qDebug() << "文件下载成功：" << name;
  else
    qDebug() << "文件下载失败：" << error;
}

// ---------------------------------------------------------------------------------------------
// Application

void GetResourFile::exehandleReply(QNetworkReply *reply, QString ver) {
  Q_UNUSED(ver);
  if (!reply) return;
  QByteArray body;
  if (!replyBody(reply, "55请求失败：", "exe服务器响应：", &body)) return;
  const QJsonObject data = QJsonDocument::fromJson(body).object().value(QStringLiteral("data")).toObject();
  globals->app_latest_ver = data.value(QStringLiteral("Version")).toString();
  globals->app_url = data.value(QStringLiteral("Url")).toString() + data.value(QStringLiteral("Name")).toString();
}

void GetResourFile::downloadAppZip(const QString &url, const QString &dir, const QString &ver) {
  Q_UNUSED(ver);
  if (!fetchableUrl(url, true)) {
    qDebug() << "Download address refused:" << url;
    writeLog(QStringLiteral("Download address refused: %1").arg(url));
    signalDownloadFail();
    return;
  }
  // Each package goes into a fresh folder that only this user can reach; the one of the
  // previous download of this run (which the updater made) goes first.
  if (!AppPaths::makeDir(dir, AppPaths::kPrivateMode)) {
    qDebug() << "无法创建目录：" << dir;
    signalDownloadFail();
    return;
  }
  stopUnpacking();
  g_packageReady = false;
  dropUpdateFolder(g_updateFolder);
  g_updateFolder.clear();
  QByteArray templ = QFile::encodeName(dir + QStringLiteral("/pkg-XXXXXX"));
  if (!::mkdtemp(templ.data())) {
    qDebug() << "无法创建目录：" << QFile::decodeName(templ);
    signalDownloadFail();
    return;
  }
  g_updateFolder = QFile::decodeName(templ);
  m_appDownload = startDownload(url, g_updateFolder + QLatin1Char('/') + QLatin1String(kAppZipName), true,
                                CloudConfig::limits().package, [this](QNetworkReply *reply, QFile *part) { writeDateToEXE(reply, part); });
  if (!m_appDownload) {
    dropUpdateFolder(g_updateFolder);
    signalDownloadFail();
  }
}

void GetResourFile::removeStaleUpdateFolders() {
  const int dir = AppPaths::openDir(AppPaths::updateDir(), 0, false);
  if (dir < 0) return;  // none yet, or refused
  // A program that an update started runs from its unpack folder.
  QList<QPair<dev_t, ino_t>> running;
  QStringList own{AppPaths::appDir()};
  if (QCoreApplication::instance()) own << QCoreApplication::applicationDirPath();
  for (const QString &path : own) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) running << qMakePair(st.st_dev, st.st_ino);
  }
  for (const std::string &name : AppPaths::namesIn(dir)) {
    if (name.rfind("pkg-", 0) != 0) continue;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (running.contains(qMakePair(st.st_dev, st.st_ino))) continue;
    const QString path = AppPaths::updateDir() + QLatin1Char('/') + QFile::decodeName(name.c_str());
    if (AppPaths::removeDirAt(dir, name.c_str())) {
      qDebug() << "Removed a stale update folder:" << path;
    } else {
      qDebug() << "Failed to remove a stale update folder:" << path;
      writeLog(QStringLiteral("Failed to remove a stale update folder: %1").arg(path));
    }
  }
  ::close(dir);
}

void GetResourFile::cancelAppUpdate() {
  if (m_appDownload && m_appDownload->isRunning()) {
    // Its end is that of a failed download: the part file and its folder go, and the page
    // hears of the failure.
    qDebug() << "The update's download is cancelled:" << m_appDownload->url();
    writeLog(QStringLiteral("Update cancelled during the download"));
    m_appDownload->abort();
    return;
  }
  if (m_unpackRun) {
    const QString folder = m_unpackRun->folder;
    stopUnpacking();
    updateFailed(QStringLiteral("the update was cancelled"), folder);
  }
}

void GetResourFile::writeDateToEXE(QNetworkReply *exefilereply, QFile *localFile) {
  if (!exefilereply) {
    delete localFile;
    return;
  }
  const quint64 id = exefilereply->property(kDownloadId).toULongLong();
  if (g_handledDownloads.contains(id)) {
    qDebug() << "重复的处理请求，已忽略:" << exefilereply->url();
    exefilereply->deleteLater();
    return;
  }
  g_handledDownloads.insert(id);
  const QString folder = localFile ? QFileInfo(localFile->fileName()).absolutePath() : QString();
  QString name, error;
  g_packageReady = finishDownload(exefilereply, localFile, &name, &error);
  if (g_packageReady) {
    qDebug() << "文件下载成功：" << name;
    writeLog(QStringLiteral("EXE file downloaded successfully： %1\r\n").arg(name));
  } else {
    qDebug() << "文件下载失败：" << error;
    writeLog(QStringLiteral("EXE file downloaded fail： %1").arg(error));
    dropUpdateFolder(folder);
    signalDownloadFail();
  }
  emit downloadFinished();
  QTimer::singleShot(g_timings.duplicateGuard, [id] { g_handledDownloads.remove(id); });
}

// ---------------------------------------------------------------------------------------------
// Unpacking and starting

void GetResourFile::unzipAllInFolder(const QString &dir) {
  QDir d(dir);
  if (dir.isEmpty() || !d.exists()) {
    qDebug() << "Directory does not exist:" << dir;
    updateFailed(QStringLiteral("Directory does not exist: %1").arg(dir), dir);
    return;
  }
  const QFileInfoList zips = d.entryInfoList({QStringLiteral("*.zip")}, QDir::Files, QDir::Name);
  if (zips.isEmpty()) {
    qDebug() << "No ZIP files found in directory:" << dir;
    updateFailed(QStringLiteral("No ZIP files found in directory: %1").arg(dir), dir);
    return;
  }
  g_extracted.clear();
  stopUnpacking();
  // A package may be large, or made to be: it is unpacked on a thread of its own, which this
  // thread looks in on until it has ended. Only the run's record passes between the two, handed
  // over by the thread's start and its join.
  auto run = std::make_shared<UnpackRun>();
  run->folder = dir;
  for (const QFileInfo &zip : zips) run->paths << zip.absoluteFilePath();
  const CloudConfig::Limits limits = CloudConfig::limits();
  m_unpackRun = run;
  m_unpackThread = std::thread([run, limits] {
    for (const QString &path : run->paths) run->results << unpackArchive(path, limits, &run->stop);
    run->done = true;
  });
  if (!m_unpackPoll) {
    m_unpackPoll = new QTimer(this);
    m_unpackPoll->setInterval(10);
    connect(m_unpackPoll, &QTimer::timeout, this, &GetResourFile::onUnpackPoll);
  }
  m_unpackPoll->start();
}

void GetResourFile::onUnpackPoll() {
  if (!m_unpackRun || !m_unpackRun->done) return;
  m_unpackPoll->stop();
  m_unpackThread.join();
  const std::shared_ptr<UnpackRun> run = std::move(m_unpackRun);
  QString failure;
  for (int i = 0; i < run->results.size(); ++i) {
    if (run->results[i].ok) {
      recordExtracted(run->results[i]);
      qDebug() << "Successfully unzipped and processed:" << run->paths[i];
    } else {
      qDebug() << "Failed to process:" << run->paths[i];
      if (failure.isEmpty()) failure = run->results[i].reason;
    }
  }
  // Nothing of a package that did not unpack whole is started.
  if (!failure.isEmpty()) {
    updateFailed(failure, run->folder);
    return;
  }
  emit finish_zip();
}

bool GetResourFile::unzipFile(const QString &zipPath) {
  const Unpacked r = unpackArchive(zipPath, CloudConfig::limits(), nullptr);
  if (r.ok) recordExtracted(r);
  return r.ok;
}

void GetResourFile::recordExtracted(const Unpacked &r) {
  for (int i = 0; i < r.written.size(); ++i) g_extracted.insert(QFileInfo(r.written[i]).absoluteFilePath(), r.sums[i]);
}

void GetResourFile::stopUnpacking() {
  if (m_unpackRun) m_unpackRun->stop = true;
  if (m_unpackThread.joinable()) m_unpackThread.join();
  m_unpackRun.reset();
  if (m_unpackPoll) m_unpackPoll->stop();
}

void GetResourFile::updateFailed(const QString &reason, const QString &folder) {
  qDebug() << "The update ends without starting the new program:" << reason;
  writeLog(QStringLiteral("Update not started: %1").arg(reason));
  dropUpdateFolder(folder);
  emit Error_download();
}

void GetResourFile::do_exe() { startAndKillExeFiles(g_updateFolder); }

void GetResourFile::startAndKillExeFiles(QString dirPath) {
  QDir d(dirPath);
  if (dirPath.isEmpty() || !d.exists()) {
    qDebug() << "Directory does not exist:" << dirPath;
    updateFailed(QStringLiteral("Directory does not exist: %1").arg(dirPath), dirPath);
    return;
  }
  // The program of a package is this program's own file name; only one that the last
  // unpacking wrote is started.
  Launcher &launcher = Launcher::current();
  const QString program = d.absoluteFilePath(launcher.programName());
  if (!QFileInfo(program).isFile()) {
    qDebug() << "No executable files found in directory:" << dirPath;
    updateFailed(QStringLiteral("No executable files found in directory: %1 (no %2)").arg(dirPath, launcher.programName()), dirPath);
    return;
  }
  const QString key = QFileInfo(program).absoluteFilePath();
  if (!g_extracted.contains(key) || g_extracted.value(key) != sha256Of(program)) {
    qDebug() << "Not started: the program did not come out of the package:" << program;
    updateFailed(QStringLiteral("the program did not come out of the package: %1").arg(program), dirPath);
    return;
  }
  qDebug() << "Attempting to start executable:" << program;
  if (!launcher.startDetached(program)) {
    qDebug() << "Failed to start executable:" << program;
    updateFailed(QStringLiteral("Failed to start executable: %1").arg(program), dirPath);
    return;
  }
  qDebug() << "Executable started successfully as a detached process:" << program;
  qDebug() << "Exiting Qt application...";
  launcher.quitApplication();
}

void GetResourFile::clearFolder(const QString &dir) {
  QDir d(dir);
  if (dir.isEmpty() || !d.exists()) {
    qDebug() << "Directory does not exist:" << dir;
    return;
  }
  for (const QFileInfo &fi : d.entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden)) {
    if (QFile::remove(fi.absoluteFilePath()))
      qDebug() << "Removed file:" << fi.fileName();
    else
      qDebug() << "Failed to remove file:" << fi.fileName();
  }
}
