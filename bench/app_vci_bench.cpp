// The application's VCI link against the simulated VCI, over TCP loopback and over its pty: one
// command round trip (version) through ComChannel next to a raw round trip of the same frame to
// the same peer, and firmware download in frames per second at 1024 bytes per frame. Prints its
// figures.
//
//   app_vci_bench [round trips, default 2000] [firmware KiB, default 2048]
#include <arpa/inet.h>
#include <fcntl.h>
#include <termios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <cstdio>
#include <memory>
#include <string>

#include "cmdsim.h"
#include "core/globals.h"
#include "vci/comchannel.h"
#include "vci/serialportmanager.h"

namespace {

constexpr const char *kHost = "127.0.0.1";

double usPer(qint64 ns, int n) { return n ? double(ns) / 1000.0 / n : 0.0; }

// The version command written and its 30-byte answer read, n times, on an open descriptor
// (closed here); -1 when the peer stops answering or fd is not open.
double rawRoundTripUs(int fd, int n) {
  if (fd < 0) return -1;
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < n; ++i) {
    cmdsim::Bytes req = cmdsim::BuildRequest(quint16(i), cmdsim::kVersion);
    if (write(fd, req.data(), req.size()) != ssize_t(req.size())) break;
    char buf[64];
    size_t got = 0;
    while (got < 30) {
      ssize_t r = read(fd, buf + got, sizeof buf - got);
      if (r <= 0) {
        close(fd);
        return -1;
      }
      got += size_t(r);
    }
  }
  qint64 ns = t.nsecsElapsed();
  close(fd);
  return usPer(ns, n);
}

// A plain socket to the peer, without Nagle; -1 when it does not connect.
int openTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(quint16(port));
  inet_pton(AF_INET, kHost, &a.sin_addr);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The simulated VCI's pty, raw 8N1; -1 when it does not open.
int openPty(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  termios tio{};
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

// Lists the simulated VCI's pty as the VCI's USB serial port.
class PtyLister : public SerialPortLister {
 public:
  explicit PtyLister(QString path) : m_path(std::move(path)) {}
  QList<SerialPortEntry> ports() const override {
    SerialPortEntry e;
    e.portName = e.systemLocation = m_path;
    e.hasProductIdentifier = true;
    e.productIdentifier = SerialPortManager::kVciProductId;
    return {e};
  }

 private:
  QString m_path;
};

}  // namespace

int main(int argc, char **argv) {
  // A scratch data root and application folder: the link's file log goes there.
  char tmpl[] = "/tmp/app-vci-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string scratch = tmpl;
  setenv("PELKO_PROGRAMDATA", (scratch + "/data").c_str(), 1);
  setenv("PELKO_APP_DIR", (scratch + "/install/bin").c_str(), 1);
  setenv("PELKO_VCI_HOST", kHost, 1);

  // The link's debug lines would measure the terminal; they are formatted, then dropped.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
    if (type != QtDebugMsg && type != QtInfoMsg) fprintf(stderr, "%s\n", qPrintable(msg));
  });
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? atoi(argv[1]) : 2000;
  const int fwKiB = argc > 2 ? atoi(argv[2]) : 2048;

  cmdsim::CmdSim sim;
  const int port = sim.ServeTcp(0, kHost);
  if (port <= 0) {
    fprintf(stderr, "simulated VCI: %s\n", sim.LastError().c_str());
    return 1;
  }
  Globals &g = globals();
  g.link_awake = true;
  g.wifi_connect_flag = 1;
  g.port_connect_flag = 0;
  ComChannel ch;
  ch.setVciAddress(QString::fromLatin1(kHost), quint16(port));
  ch.connectToVci();

  QString version;
  for (int i = 0; i < 50; ++i) ch.readVersion(version);  // warm up
  QElapsedTimer t;
  t.start();
  int ok = 0;
  for (int i = 0; i < rounds; ++i) ok += ch.readVersion(version);
  const double chUs = usPer(t.nsecsElapsed(), rounds);
  const double rawUs = rawRoundTripUs(openTcp(port), rounds);

  printf("%-52s %10s %10s\n", "figure", "value", "unit");
  printf("%-52s %10.1f %10s\n", "version round trip through ComChannel, TCP", chUs, "us");
  printf("%-52s %10.1f %10s\n", "version round trip, raw TCP to the same peer", rawUs, "us");
  printf("%-52s %10d %10s\n", "  (ComChannel round trips that succeeded)", ok, "of rounds");

  // Firmware download at 1024 bytes per frame.
  const QString path = QString::fromStdString(scratch) + "/fw.bin";
  {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(fwKiB * 1024, '\x5A'));
  }
  if (!ch.jumpToBoot()) {
    fprintf(stderr, "the simulated VCI did not enter its boot loader\n");
    return 1;
  }
  t.restart();
  bool done = ch.DownloadFirmware(path, 0x10020000, 1024);
  const double secs = double(t.nsecsElapsed()) / 1e9;
  printf("%-52s %10.0f %10s\n", "firmware download, 1024-byte frames, TCP", done ? fwKiB / secs : 0.0, "frames/s");
  printf("%-52s %10.2f %10s\n", "  (image size / time)", done ? fwKiB / 1024.0 / secs : 0.0, "MiB/s");

  // The USB serial port: the simulated VCI's pty.
  bool serialDone = false;
  int serialOk = 0;
  const std::string pty = sim.ServePty();
  if (!pty.empty()) {
    const double rawPtyUs = rawRoundTripUs(openPty(pty), rounds);
    SerialPortManager::instance().setLister(std::make_unique<PtyLister>(QString::fromStdString(pty)));
    g.wifi_connect_flag = 0;
    g.port_connect_flag = 1;
    for (int i = 0; i < 50; ++i) ch.readVersion(version);
    t.restart();
    for (int i = 0; i < rounds; ++i) serialOk += ch.readVersion(version);
    const double ptyUs = usPer(t.nsecsElapsed(), rounds);
    printf("%-52s %10.1f %10s\n", "version round trip through ComChannel, pty", ptyUs, "us");
    printf("%-52s %10.1f %10s\n", "version round trip, raw pty to the same peer", rawPtyUs, "us");
    printf("%-52s %10d %10s\n", "  (ComChannel round trips that succeeded)", serialOk, "of rounds");
    sim.ClearFlash();
    if (ch.jumpToBoot()) {
      t.restart();
      serialDone = ch.DownloadFirmware(path, 0x10020000, 1024);
      const double s2 = double(t.nsecsElapsed()) / 1e9;
      printf("%-52s %10.0f %10s\n", "firmware download, 1024-byte frames, pty", serialDone ? fwKiB / s2 : 0.0,
             "frames/s");
    }
  } else {
    printf("no pty: %s\n", sim.LastError().c_str());
  }

  std::string cmd = "rm -rf '" + scratch + "'";
  (void)system(cmd.c_str());
  return done && ok == rounds && serialDone && serialOk == rounds ? 0 : 1;
}
