// fakecloud: the tests' fake cloud as a program of its own, for trying the desktop program by
// hand with no network: it offers newer firmware for every VCI family the program knows, lists
// no driver and no newer program, takes box logs and problem reports, and prints the address to
// give the program and a line for every request it answers.
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fakecloud.h"
#include "termsignals.h"

namespace {

void Usage(FILE *out) {
  std::fprintf(out,
               "usage: fakecloud [--firmware VERSION]\n"
               "Serves the desktop program's cloud on http://127.0.0.1 at a free port until SIGINT or\n"
               "SIGTERM, or until standard input ends when it is not a terminal, and prints the\n"
               "variable that points the program at it.\n"
               "  --firmware VERSION  the firmware version offered to every VCI family (default 9.9)\n"
               "  --help              print this text\n");
}

// One entry of the firmware list of a family; the R5 family's entries name the V301 board.
QByteArray FirmwareList(const QString &base, const QString &version) {
  struct Family {
    const char *key, *board, *file;
  } families[] = {{"MVCIR5_VCI", "V301", "r5"}, {"MVCIR6_VCI", "V6", "r6"}, {"MVCIR7_VCI", "V7", "r7"}};
  QStringList lists;
  for (const Family &f : families)
    lists << QStringLiteral(R"("%1":[{"ver":"%2","VciType":"%3","url":"%4/fw/%5-%2.bin","time":"2026-11-02 10:00:00",)"
                            R"("notes":"Firmware offered by the fake cloud."}])")
                 .arg(QLatin1String(f.key), version, QLatin1String(f.board), base, QLatin1String(f.file));
  return "{" + lists.join(QLatin1Char(',')).toUtf8() + "}";
}

}  // namespace

int main(int argc, char **argv) {
  QString firmware = QStringLiteral("9.9");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    }
    if (a == "--firmware" && i + 1 < argc) {
      firmware = QString::fromLocal8Bit(argv[++i]);
      continue;
    }
    std::fprintf(stderr, "fakecloud: unknown or incomplete option %s\n", a.c_str());
    Usage(stderr);
    return 2;
  }

  // Signals are taken through a descriptor; blocked before any thread starts.
  const int sigFd = BlockTermSignals();

  QCoreApplication app(argc, argv);
  fakecloud::FakeCloud cloud;
  if (!cloud.start()) {
    std::fprintf(stderr, "fakecloud: cannot listen on 127.0.0.1\n");
    return 1;
  }
  // Only the method and path of a request are printed: the bodies (box logs, reports) go.
  cloud.setKeepBodies(false);
  const QString base = cloud.baseUrl();
  const QString api = QString::fromLatin1(fakecloud::kPrefix);
  fakecloud::Route mvci;
  mvci.body = fakecloud::FakeCloud::envelope(0, FirmwareList(base, firmware));
  cloud.setRoute(QStringLiteral("POST"), api + QStringLiteral("dev/mvci"), mvci);
  QByteArray image(64 * 1024, '\0');
  for (int i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
  for (const char *file : {"r5", "r6", "r7"})
    cloud.addFile(QStringLiteral("/fw/%1-%2.bin").arg(QLatin1String(file), firmware), image);

  std::printf("fakecloud %s\nexport PELKO_CLOUD_URL=%s\n", base.toUtf8().constData(), base.toUtf8().constData());
  std::fflush(stdout);

  QSocketNotifier onSignal(sigFd, QSocketNotifier::Read);
  QObject::connect(&onSignal, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
  std::unique_ptr<QSocketNotifier> onInput;
  if (!isatty(STDIN_FILENO)) {
    onInput = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(onInput.get(), &QSocketNotifier::activated, &app, [] {
      char buf[256];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) QCoreApplication::quit();
    });
  }
  // A line for every request, once its body has arrived.
  int printed = 0;
  QTimer requests;
  QObject::connect(&requests, &QTimer::timeout, &app, [&] {
    const QList<fakecloud::Request> all = cloud.requests();
    for (; printed < all.size() && all[printed].complete; ++printed)
      std::printf("fakecloud: %s %s\n", all[printed].method.toUtf8().constData(), all[printed].path.toUtf8().constData());
    std::fflush(stdout);
  });
  requests.start(200);
  return app.exec();
}
