// The netstat layer and the VCI busy test over a table of 10,000 sockets: the layer turns the
// kernel's table into the tool's text, and the busy test (which runs on the GUI thread) decodes
// and reads it. Prints the time of each step.
#include <stdlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "netstatlayer.h"
#include "network/deviceconfig.h"
#include "scratch.h"

namespace {

std::string table(int rows, std::map<unsigned long, int> *owners) {
  std::string t = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const char *states[] = {"01", "06", "0A", "08", "02"};
  for (int i = 0; i < rows; ++i) {
    char row[200];
    // One in a hundred goes to the VCI's port 2021 (10.56.4.254), all of those in TIME_WAIT, so
    // the busy test reads the whole table.
    bool vci = i % 100 == 0;
    snprintf(row, sizeof row,
             "%5d: 0204380A:%04X %s:%04X %s 00000000:00000000 00:00000000 00000000     0        0 %d 1 0\n", i,
             1024 + i % 60000, vci ? "FE04380A" : "0100007F", vci ? 2021 : 80 + i % 1000, vci ? "06" : states[i % 5],
             100000 + i);
    t += row;
    (*owners)[100000UL + static_cast<unsigned long>(i)] = 1000 + i % 300;
  }
  return t;
}

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

}  // namespace

int main(int argc, char **argv) {
  scratch::TempDir dir("pelko-netbench");
  setenv("PELKO_APP_DIR", dir.path().c_str(), 1);
  setenv("PELKO_PROGRAMDATA", dir.path().c_str(), 1);
  QCoreApplication app(argc, argv);
  qInstallMessageHandler(quiet);

  const int rows = 10000;
  std::map<unsigned long, int> owners;
  const std::string tcp4 = table(rows, &owners);
  const std::string title = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

  const int rounds = 20;
  QElapsedTimer t;
  t.start();
  std::string text;
  for (int i = 0; i < rounds; ++i) text = NetstatLayer_Text(tcp4, title, title, title, owners);
  const double layerMs = t.nsecsElapsed() / 1e6 / rounds;

  const QByteArray bytes = QByteArray::fromStdString(text);
  bool free = false;
  t.restart();
  for (int i = 0; i < rounds; ++i)
    free = deviceconfig::netstatShowsLinkFree(deviceconfig::decodeConsoleOutput(bytes), QStringLiteral("10.56.4.254"));
  const double testMs = t.nsecsElapsed() / 1e6 / rounds;

  printf("netstat layer, %d sockets: %.2f ms per table (%zu bytes of text)\n", rows, layerMs, text.size());
  printf("busy test on the GUI thread (decode + parse), %d sockets: %.2f ms per table, link %s\n", rows, testMs,
         free ? "free" : "held");
  return free ? 0 : 1;
}
