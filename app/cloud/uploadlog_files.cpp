// The problem report's local files: the list of driver logs, the chosen logs and pictures, the
// zip of the chosen logs and its random name.
//
// The logs folder is writable by every user and the program runs with raised rights, so only
// regular files in it are listed, sized or zipped, never through a link, and a log name from
// the window is only ever a plain file name.
#include <QBuffer>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRandomGenerator>
#include <algorithm>

#include "appplatform/asuser.h"
#include "appplatform/elevation.h"
#include "appplatform/privatecopy.h"
#include "cloud/uploadlog.h"
#include "cloud/zipwriter.h"
#include "core/apppaths.h"
#include "core/log.h"
#include "core/pooljobs.h"

namespace {

const int kMaxPictures = 8;
// A picture taken for another user is read whole: at most this many bytes, and pixels once
// decoded.
const qint64 kMaxPictureBytes = 32 * 1024 * 1024;
const qint64 kMaxPicturePixels = 100 * 1000 * 1000;

// A regular file inside the logs folder, not a link.
bool isLogFile(const QFileInfo &info) {
  return !info.isSymLink() && info.isFile() &&
         QDir::cleanPath(info.absolutePath()) == QDir::cleanPath(AppPaths::logsDir());
}

// The bytes decode as an image of a size that fits in memory.
bool decodesAsImage(const QByteArray &bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return false;
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (!size.isValid() || qint64(size.width()) * size.height() > kMaxPicturePixels) return false;
  return !reader.read().isNull();
}

QString readFailure(AsUser::Read result) {
  switch (result) {
    case AsUser::Read::Refused:
      return QStringLiteral("the user may not read it");
    case AsUser::Read::NotRegular:
      return QStringLiteral("not a regular file");
    case AsUser::Read::TooLarge:
      return QStringLiteral("larger than %1 bytes").arg(kMaxPictureBytes);
    default:
      return QStringLiteral("it could not be read");
  }
}

QString cleanedName(const QString &fileName) {
  QString out;
  for (const QChar c : fileName) {
    const ushort u = c.unicode();
    const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' ||
                       u == '_' || u == '-';
    out += plain ? c : QLatin1Char('_');
  }
  return out;
}

}  // namespace

QString uploadlog::sizeText(qint64 s) {
  if (s < 1024) return QStringLiteral("%1 B").arg(s);
  if (s < 1048576) return QStringLiteral("%1 KB").arg(s / 1024.0, 0, 'f', 1);
  return QStringLiteral("%1 MB").arg(s / 1048576.0, 0, 'f', 1);
}

QVariantList uploadlog::getLogs() {
  qDebug() << "emit LogsChanged 1";
  QFileInfoList files;
  for (const QFileInfo &info : QDir(AppPaths::logsDir()).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
    if (isLogFile(info)) files << info;
  // Newest first; equal times by name, so the order is stable.
  std::sort(files.begin(), files.end(), [](const QFileInfo &a, const QFileInfo &b) {
    const QDateTime ta = a.lastModified(), tb = b.lastModified();
    return ta != tb ? ta > tb : a.fileName() < b.fileName();
  });
  QVariantList list;
  for (const QFileInfo &info : files) {
    list << QVariantMap{{QStringLiteral("fileName"), info.fileName()},
                        {QStringLiteral("time"), info.lastModified().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))},
                        {QStringLiteral("size"), sizeText(info.size())}};
  }
  return list;
}

void uploadlog::open_loglistwidget() {
  qDebug() << "emit LogsChanged";
  emit LogsChanged();
}

void uploadlog::processSelectedLogs(QStringList selectedLogs) {
  qDebug() << "从QML接收到的选中的日志:" << selectedLogs;
  buildLogPaths(selectedLogs);
  emit selectionChanged(m_loglist_choose);
}

QString uploadlog::logFilePath(const QString &name) {
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')) ||
      name.contains(QLatin1Char('\\')))
    return QString();
  return AppPaths::logsDir() + QLatin1Char('/') + name;
}

void uploadlog::buildLogPaths(const QStringList &names) {
  QStringList paths;
  for (const QString &name : names) {
    const QString path = logFilePath(name);
    if (path.isEmpty()) {
      qDebug() << "Log name refused:" << name;
      continue;
    }
    if (paths.contains(path)) continue;
    qDebug() << "处理日志文件: " << path;
    paths << path;
  }
  m_selectedFilePaths = paths;
  setLoglist_choose(paths);
  qDebug() << "the loglist_choose:" << m_loglist_choose;
}

void uploadlog::setLoglist_choose(QStringList newList) {
  if (newList == m_loglist_choose) return;
  m_loglist_choose = newList;
  emit loglist_chooseChanged();
}

void uploadlog::addToLoglist(QString filePath) {
  if (!m_loglist_choose.contains(filePath)) {
    m_loglist_choose.append(filePath);
    m_selectedFilePaths.append(filePath);
  }
  emit loglist_chooseChanged();
}

void uploadlog::removeFromLoglist(QString filePath) {
  qDebug() << "尝试移除文件路径:" << filePath;
  qDebug() << "当前 m_loglist_choose 内容:" << m_loglist_choose;
  const int count = m_loglist_choose.removeAll(filePath);
  qDebug() << "找到匹配项数量:" << count;
  if (count == 0) {
    qDebug() << "未找到匹配的文件路径，移除失败";
    return;
  }
  m_selectedFilePaths.removeAll(filePath);
  qDebug() << "文件已从后端移除:" << filePath;
  qDebug() << "更新后的 selectedFilePaths:" << m_selectedFilePaths;
  emit loglist_chooseChanged();
}

void uploadlog::setImagePaths(QStringList paths) {
  if (paths.size() > kMaxPictures) {
    qDebug() << "Only the first" << kMaxPictures << "pictures are kept";
    paths = paths.mid(0, kMaxPictures);
  }
  image_paths = takePictures(paths);
  emit imagePathsUpdated();
  qDebug() << "图片路径已更新:" << image_paths;
}

QStringList uploadlog::takePictures(const QStringList &paths) {
  // The user's own copy reads the user's files with the user's rights already.
  if (!SystemElevation::isElevatedCopy()) {
    m_pictureCopies.clear();
    return paths;
  }
  // Root's copy: the file dialog runs as root and takes any path typed into it, so each new
  // picture is read by a child process with the asking user's ids.
  AsUser::Ids user;
  const bool known = AsUser::lookup(SystemElevation::askingUser(), &user);
  std::map<QString, std::shared_ptr<PrivateCopy>> copies;
  QStringList taken;
  for (const QString &path : paths) {
    const auto held = m_pictureCopies.find(path);
    if (held != m_pictureCopies.end()) {
      copies[path] = held->second;
      taken << path;
      continue;
    }
    QByteArray bytes;
    const AsUser::Read read = known ? AsUser::readFile(user, path, kMaxPictureBytes, &bytes) : AsUser::Read::Failed;
    std::shared_ptr<PrivateCopy> copy;
    QString why;
    if (read != AsUser::Read::Ok)
      why = readFailure(read);
    else if (!decodesAsImage(bytes))
      why = QStringLiteral("not an image");
    else if (!(copy = PrivateCopy::make("picture", bytes)))
      why = QStringLiteral("no copy could be made");
    if (!why.isEmpty()) {
      const QString line = QStringLiteral("Picture not taken: %1 (%2)").arg(path, why);
      qDebug() << line;
      Log::instance().writeLog(line);
      continue;
    }
    copies[path] = copy;
    taken << path;
  }
  m_pictureCopies.swap(copies);
  return taken;
}

QString uploadlog::randomNumber8() {
  return QString::number(QRandomGenerator::system()->bounded(10000000u, 100000000u));
}

QString uploadlog::zipFileName(const QString &extension) {
  qDebug() << "正在上传，请稍等......2";
  return QStringLiteral("log_%1.%2").arg(randomNumber8(), extension);
}

QString uploadlog::zipStem() const { return QFileInfo(zip_name).completeBaseName(); }

QString uploadlog::imageObjectName(int index) const {
  return QStringLiteral("%1_%2_%3").arg(zipStem()).arg(index).arg(cleanedName(QFileInfo(image_paths.value(index)).fileName()));
}

QString uploadlog::logSaveDir() {
  if (AppPaths::appParentDir() != AppPaths::appDir()) qDebug() << "Navigated to parent directory successfully";
  const QString path = AppPaths::reportLogDir();
  if (!AppPaths::makeDir(path, AppPaths::kPrivateMode)) qDebug() << "Failed to create log directory:" << path;
  return path;
}

void uploadlog::zipLogs(const QStringList &paths, const QString &zipPath) {
  qDebug() << "正在上传，请稍等......9";
  QStringList files;
  for (const QString &path : paths) {
    const QFileInfo info(path);
    if (!isLogFile(info)) {
      qDebug() << "文件不存在：" << path;
      continue;
    }
    if (!files.contains(info.absoluteFilePath())) files << info.absoluteFilePath();
  }
  // Trace logs can be large: the zip is written on the thread pool, and zipCompleted comes
  // back on the GUI thread, once, whatever the writer made of it.
  PoolJobs::startThen(
      this, [files, zipPath] { ZipWriter::zipFiles(files, zipPath); }, [this] { emit zipCompleted(); });
}

// ---------------------------------------------------------------------------------------------
// The older pickers of the window

void uploadlog::on_choose_file_clicked() {
  if (m_loglist_choose.isEmpty())
    qDebug() << "No files selected.";
  else
    qDebug() << "------------------------the list is:" << m_loglist_choose;
}

void uploadlog::on_image_choose_clicked() {
  // Only for choosing: the dialog offers no renaming, deleting or new folders.
  const QStringList files =
      QFileDialog::getOpenFileNames(nullptr, QStringLiteral("选择图片"), QDir::homePath(),
                                    QStringLiteral("Image Files (*.png *.jpg *.jpeg *.bmp *.gif)"), nullptr,
                                    QFileDialog::ReadOnly);
  if (files.isEmpty()) {
    qDebug() << "No files selected.";
    return;
  }
  m_imageNames.clear();
  image_filenames.clear();
  for (const QString &f : files) {
    const QString name = QFileInfo(f).fileName();
    if (!m_imageNames.contains(name)) image_filenames << name;
    m_imageNames.insert(name, f);
  }
  syncImagePaths();
}

void uploadlog::syncImagePaths() {
  QStringList paths;
  for (const QString &name : image_filenames) paths << m_imageNames.value(name);
  image_paths = takePictures(paths.mid(0, kMaxPictures));
  // A picture not taken leaves the name list too.
  for (int i = image_filenames.size() - 1; i >= 0; --i) {
    if (i < kMaxPictures && !image_paths.contains(m_imageNames.value(image_filenames[i])))
      m_imageNames.remove(image_filenames.takeAt(i));
  }
  qDebug() << "Synced image_filepaths is" << image_paths;
  qDebug() << "image_filenames is" << image_filenames;
  emit imagePathsUpdated();
}

void uploadlog::removeImage(int index) {
  if (index < 0 || index >= image_filenames.size()) return;
  m_imageNames.remove(image_filenames.takeAt(index));
  syncImagePaths();
}

void uploadlog::removeLogFile(int index) {
  if (index < 0 || index >= m_loglist_choose.size()) return;
  removeFromLoglist(m_loglist_choose.at(index));
}
