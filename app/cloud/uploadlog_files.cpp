// The problem report's local files: the list of driver logs, the chosen logs and pictures, the
// zip of the chosen logs and its random name.
//
// The logs folder is writable by every user and the program runs with raised rights, so only
// regular files in it are listed, sized or zipped, never through a link, and a log name from
// the window is only ever a plain file name.
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>

#include "cloud/uploadlog.h"
#include "cloud/zipwriter.h"
#include "core/pooljobs.h"
#include "core/apppaths.h"

namespace {

const int kMaxPictures = 8;

// A regular file inside the logs folder, not a link.
bool isLogFile(const QFileInfo &info) {
  return !info.isSymLink() && info.isFile() &&
         QDir::cleanPath(info.absolutePath()) == QDir::cleanPath(AppPaths::logsDir());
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
  image_paths = paths;
  emit imagePathsUpdated();
  qDebug() << "图片路径已更新:" << image_paths;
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
  const QStringList files =
      QFileDialog::getOpenFileNames(nullptr, QStringLiteral("选择图片"), QDir::homePath(),
                                    QStringLiteral("Image Files (*.png *.jpg *.jpeg *.bmp *.gif)"));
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
  image_paths = paths.mid(0, kMaxPictures);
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
