// What the cloud tests share: a fake cloud on 127.0.0.1 that the program's client is pointed
// at, short time-outs, and small files and archives to send.
#pragma once

#include <gtest/gtest.h>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <zlib.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <memory>

#include "apptest.h"
#include "cloud/cloudconfig.h"
#include "fakecloud.h"

namespace cloudtest {

inline QString writeFile(const QString &name, const QByteArray &content) {
  QString path = apptest::tempDir() + "/" + name;
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(content);
  return path;
}

// The whole content of a file, or "<missing>".
inline QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Writes a file, making its folder.
inline void writeAll(const QString &path, const QByteArray &content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(content);
}

inline QStringList filesIn(const QString &dir) { return QDir(dir).entryList(QDir::Files, QDir::Name); }

// The program's client trusts the fake cloud's certificate.
inline void authorize(const fakecloud::FakeCloud &cloud) {
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.addCaCertificate(cloud.caCertificate());
  QSslConfiguration::setDefaultConfiguration(conf);
}

// An archive with the given entries, stored uncompressed (so that a byte of the content can be
// spoiled at a known place).
inline void makeZip(const QString &path, const QList<QPair<QString, QByteArray>> &entries) {
  QuaZip zip(path);
  ASSERT_TRUE(zip.open(QuaZip::mdCreate));
  for (const auto &e : entries) {
    QuaZipFile out(&zip);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly, QuaZipNewInfo(e.first), nullptr, 0, 0, 0));
    out.write(e.second);
    out.close();
  }
  zip.close();
}

// An archive of deflated entries; an entry given as a size alone is that many zero bytes
// (which deflate a thousand to one).
struct Entry {
  QString name;
  QByteArray content;
  qint64 zeros = 0;
};
inline QByteArray zipOf(const QList<Entry> &entries) {
  const QString path = apptest::tempDir() + "/made.zip";
  QFile::remove(path);
  {
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate)) return QByteArray();
    for (const Entry &e : entries) {
      QuaZipFile out(&zip);
      if (!out.open(QIODevice::WriteOnly, QuaZipNewInfo(e.name), nullptr, 0, Z_DEFLATED, Z_BEST_COMPRESSION))
        return QByteArray();
      out.write(e.content);
      const QByteArray zero(static_cast<int>(qMin<qint64>(e.zeros, qint64(1) << 20)), '\0');
      for (qint64 left = e.zeros; left > 0; left -= zero.size()) out.write(zero.constData(), qMin<qint64>(left, zero.size()));
      out.close();
    }
    zip.close();
  }
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A route that answers with a status and a body.
inline fakecloud::Route answer(int status, const QByteArray &body) {
  fakecloud::Route r;
  r.status = status;
  r.body = body;
  return r;
}

class CloudFixture {
 public:
  explicit CloudFixture(bool https = false) {
    ok = cloud.start(https);
    qputenv("PELKO_CLOUD_URL", cloud.baseUrl().toUtf8());
    CloudConfig::setApiTimeoutMs(3000);
    CloudConfig::setTransferTimeoutMs(3000);
  }
  ~CloudFixture() {
    CloudConfig::setApiTimeoutMs(0);
    CloudConfig::setTransferTimeoutMs(0);
  }
  bool ok = false;
  fakecloud::FakeCloud cloud;
};

}  // namespace cloudtest
