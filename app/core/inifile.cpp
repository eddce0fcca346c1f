/*
 * Keeps one ini file's values in memory behind a mutex. The constructor reads the file once.
 * setValue records each change in both the values and a map of pending changes. sync reads the
 * file again, lays the pending changes over it and writes the result back. Reads go through
 * RegFile_Read with a size cap and are parsed by QSettings from a temporary copy. Writes are
 * formatted the same way and then put in place by renaming a fresh file over the old name.
 */
#include "core/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTemporaryDir>

#include "platform/regfile.h"
#include "core/log.h"

namespace {

// QSettings parses and writes the ini text; it only ever sees a private copy. Both fail when
// the copy cannot be made, so that a file that could not be parsed is never taken as empty.
bool parse(const std::string &text, QVariantMap *out) {
  QTemporaryDir dir;
  if (!dir.isValid()) return false;
  const QString copy = dir.filePath(QStringLiteral("copy.ini"));
  QFile f(copy);
  if (!f.open(QIODevice::WriteOnly)) return false;
  // A short write fails the parse, so a truncated copy is never taken as the file's content.
  const bool written = f.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
  f.close();
  if (!written) return false;
  QSettings settings(copy, QSettings::IniFormat);
  out->clear();
  for (const QString &key : settings.allKeys()) out->insert(key, settings.value(key));
  return true;
}

bool format(const QVariantMap &values, QByteArray *out) {
  QTemporaryDir dir;
  if (!dir.isValid()) return false;
  const QString copy = dir.filePath(QStringLiteral("copy.ini"));
  {
    QSettings settings(copy, QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it) settings.setValue(it.key(), it.value());
    settings.sync();
    // Status is checked while settings still exists, after sync has flushed the copy to disk.
    if (settings.status() != QSettings::NoError) return false;
  }
  QFile f(copy);
  if (!f.open(QIODevice::ReadOnly)) return values.isEmpty();  // nothing to write makes no file
  *out = f.readAll();
  return true;
}

bool writeAll(int fd, const QByteArray &bytes) {
  const char *p = bytes.constData();
  qint64 left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    // An interrupted write is retried; a zero return counts as failure so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

// A Missing file leaves no values and NoError; a Refused one leaves no values and AccessError.
IniFile::IniFile(const QString &path) : m_path(path) {
  QVariantMap values;
  const Read r = read(&values);
  if (r == Read::Taken) m_values = values;
  m_status = r == Read::Refused ? QSettings::AccessError : QSettings::NoError;
}

QVariant IniFile::value(const QString &key, const QVariant &defaultValue) const {
  QMutexLocker lock(&m_lock);
  return m_values.value(key, defaultValue);
}

void IniFile::setValue(const QString &key, const QVariant &value) {
  QMutexLocker lock(&m_lock);
  m_values.insert(key, value);
  m_changes.insert(key, value);
}

void IniFile::sync() {
  QMutexLocker lock(&m_lock);
  QVariantMap values;
  const Read r = read(&values);
  // m_values already carries every pending change through setValue, so nothing set since the last
  // sync is lost.
  if (r == Read::Refused) values = m_values;  // what was read before, with the changes in it
  for (auto it = m_changes.begin(); it != m_changes.end(); ++it) values.insert(it.key(), it.value());
  m_values = values;
  // With no pending changes, success rests on the read alone: a missing file counts as success.
  bool ok = r != Read::Refused;
  if (!m_changes.isEmpty()) {
    ok = write(values);
    // On a failed write the changes stay pending, so the next sync tries them again.
    if (ok) m_changes.clear();
  }
  m_status = ok ? QSettings::NoError : QSettings::AccessError;
}

QSettings::Status IniFile::status() const {
  QMutexLocker lock(&m_lock);
  return m_status;
}

IniFile::Read IniFile::read(QVariantMap *values) {
  std::string text;
  const QByteArray name = QFile::encodeName(m_path);
  const int rc = RegFile_Read(name.constData(), static_cast<size_t>(kMaxSize), &text);
  if (rc == REGFILE_OK && parse(text, values)) return Read::Taken;
  struct stat st {};
  // REGFILE_MISSING counts as missing only when stat also reports ENOENT; any other case, and a
  // parse failure, is refused.
  if (rc == REGFILE_MISSING && ::stat(name.constData(), &st) != 0 && errno == ENOENT) return Read::Missing;
  const QString why = rc == REGFILE_TOO_BIG    ? QStringLiteral("is larger than %1 bytes").arg(kMaxSize)
                      : rc == REGFILE_NOT_REGULAR ? QStringLiteral("is not a regular file")
                                                  : QStringLiteral("cannot be read");
  Log::instance().writeLog(QStringLiteral("The settings file %1 %2; the settings read before stay").arg(m_path, why));
  return Read::Refused;
}

bool IniFile::write(const QVariantMap &values) {
  QByteArray bytes;
  if (!format(values, &bytes)) return false;
  const QFileInfo info(m_path);
  if (!QDir().mkpath(info.absolutePath())) return false;
  // A new file beside the old one, which then takes its place: whatever stands at the name is
  // never opened.
  QByteArray tmpl = QFile::encodeName(m_path) + ".XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  struct stat old {};
  // lstat does not follow a link, so only a regular file passes on its permission bits; anything
  // else gets 0644.
  const mode_t mode = ::lstat(QFile::encodeName(m_path).constData(), &old) == 0 && S_ISREG(old.st_mode)
                          ? (old.st_mode & 0777)
                          : 0644;
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  // close runs even when an earlier step failed, and its failure also fails the write.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmpl.constData(), QFile::encodeName(m_path).constData()) == 0;
  if (!ok) ::unlink(tmpl.constData());
  return ok;
}
