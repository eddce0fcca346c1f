// The program's own ini files (deploy.ini, language.ini), read as the drivers read theirs: a
// non-blocking open of a regular file of at most kMaxSize bytes, so that a FIFO, a device node
// or a huge file put in its place never holds up the start. Such a file is not taken: the values
// read before (or the defaults) stay, with a line in the file log. Written by a new file that
// takes the old one's place, never by opening the old one. The text is QSettings' ini format, so
// the files stay what they were.
#pragma once

#include <QMutex>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class IniFile {
 public:
  static constexpr qint64 kMaxSize = 64 * 1024;

  explicit IniFile(const QString &path);

  // key as QSettings names it ("group/key"; keys of the general section without a group).
  QVariant value(const QString &key, const QVariant &defaultValue = QVariant()) const;
  void setValue(const QString &key, const QVariant &value);
  // Reads the file again and writes the changes made since over what it holds.
  void sync();
  // NoError, or AccessError when the last read or write failed.
  QSettings::Status status() const;
  QString fileName() const { return m_path; }

 private:
  enum class Read { Taken, Missing, Refused };
  Read read(QVariantMap *values);
  bool write(const QVariantMap &values);

  const QString m_path;
  mutable QMutex m_lock;
  QVariantMap m_values;
  QVariantMap m_changes;
  QSettings::Status m_status = QSettings::NoError;
};
