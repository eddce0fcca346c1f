// A 200 MiB file PUT to the fake store through the pre-signed uploader: time, throughput and the
// process's peak memory. The file goes out from disk as it is read, so the peak stays far below
// the file's size. Run by hand or by scripts/bench.sh; it is not a test.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>

#include "cloud/cloudconfig.h"
#include "cloud/myuploader.h"
#include "fakecloud.h"

namespace {

long peakRssKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
  qputenv("PELKO_APP_DIR", QDir::tempPath().toUtf8());
  QCoreApplication app(argc, argv);
  const qint64 kSize = 200LL * 1024 * 1024;
  QTemporaryDir dir;
  const QString path = dir.path() + "/big.zip";
  {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
    for (qint64 n = 0; n < kSize; n += block.size()) f.write(block);
  }
  const long before = peakRssKiB();

  fakecloud::FakeCloud cloud;
  cloud.setKeepBodies(false);
  if (!cloud.start()) return 1;
  MyUploader up;
  bool done = false, ok = false;
  QString message;
  QObject::connect(&up, &MyUploader::uploadFinished, [&](bool success, QString m) {
    done = true;
    ok = success;
    message = m;
  });
  QElapsedTimer t;
  t.start();
  up.uploadFile(path, QUrl(cloud.storeUrl("mvci/big.zip")));
  while (!done && t.elapsed() < 600000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::usleep(200);
  }
  const double secs = t.elapsed() / 1000.0;
  const long peak = peakRssKiB();
  std::printf("app_cloud_bench: PUT of %lld MiB to the fake store: %s (%s)\n", kSize >> 20, ok ? "done" : "failed",
              qPrintable(message));
  std::printf("  stored %lld bytes in %.2f s, %.1f MiB/s\n", static_cast<long long>(cloud.objectSize("mvci/big.zip")),
              secs, (kSize >> 20) / secs);
  std::printf("  peak RSS: %.1f MiB (before the upload %.1f MiB; file %lld MiB)\n", peak / 1024.0, before / 1024.0,
              kSize >> 20);
  return ok && cloud.objectSize("mvci/big.zip") == kSize ? 0 : 1;
}
