// What the cloud tests share: a fake cloud on 127.0.0.1 that the program's client is pointed
// at, short time-outs, and small files to send.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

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
