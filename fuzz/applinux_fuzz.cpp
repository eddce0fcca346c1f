// The Linux layers of the console tools on any bytes: the kernel's socket tables behind
// "netstat -ano", its routing table behind "ipconfig", the terse output of NetworkManager's
// client behind "netsh wlan" (printed by a stand-in client in the scratch folder) and the
// profile file that "netsh wlan add profile" reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QString>

#include "app_fuzz.h"
#include "fuzz_common.h"
#include "ipconfiglayer.h"
#include "netshlayer.h"
#include "netstatlayer.h"
#include "core/apppaths.h"

namespace {

std::string piece(fuzz::Input &in) {
  const std::vector<uint8_t> p = in.Take(in.U16() % 8192);
  return std::string(p.begin(), p.end());
}

QString g_dir;

void writeFile(const QString &path, const std::string &bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      f.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
    abort();
}

// Every line ends in CRLF, and no CR stands alone: the Windows tool's line ends.
void checkCrlf(const std::string &t) {
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) abort();
  }
}

void netstat(fuzz::Input &in) {
  const std::string tcp4 = piece(in), tcp6 = piece(in), udp4 = piece(in), udp6 = piece(in);
  std::map<unsigned long, int> owners;
  for (int i = in.Byte() % 4; i > 0; --i) owners[in.U16()] = in.U16();
  NetstatLayer_Text(tcp4, tcp6, udp4, udp6, owners);
}

void ipconfig(fuzz::Input &in) {
  const std::vector<IpconfigInterface> list =
      IpconfigLayer_SystemInterfaces(QFile::encodeName(g_dir + QStringLiteral("/sys")).toStdString(), piece(in));
  checkCrlf(IpconfigLayer_Text(list, in.Byte() & 1, piece(in)));
}

// Fields written with the client's escapes split back into themselves.
void terse(fuzz::Input &in) {
  const std::string line = piece(in);
  NetshLayer_SplitTerse(line);
  std::vector<std::string> fields;
  for (int i = in.Byte() % 5 + 1; i > 0; --i) {
    std::string f = piece(in);
    for (char &c : f)
      if (c == '\n' || c == '\r') c = ' ';
    fields.push_back(f);
  }
  std::string joined;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) joined += ':';
    for (char c : fields[i]) {
      if (c == ':' || c == '\\') joined += '\\';
      joined += c;
    }
  }
  if (NetshLayer_SplitTerse(joined) != fields) abort();
}

void netsh(fuzz::Input &in) {
  writeFile(g_dir + QStringLiteral("/nmcliout"), piece(in));
  const QString profile = g_dir + QStringLiteral("/profile.xml");
  const std::string name = piece(in);
  std::vector<std::string> args;
  switch (in.Byte() % 7) {
    case 0: args = {"wlan", "show", "interfaces"}; break;
    case 1: args = {"wlan", "show", "networks", "interface=" + name}; break;
    case 2: args = {"wlan", "show", "profiles", "interface=" + name}; break;
    case 3:
      writeFile(profile, piece(in));
      args = {"wlan", "add", "profile", "filename=" + QFile::encodeName(profile).toStdString(), "interface=" + name};
      break;
    case 4: args = {"wlan", "connect", "name=" + name, "interface=" + name}; break;
    case 5: args = {"wlan", "disconnect", "interface=" + name}; break;
    default: args = {"wlan", "show", "networks"}; break;
  }
  const NetshLayerResult r = NetshLayer_Run(args, QFile::encodeName(g_dir + QStringLiteral("/nmcli")).toStdString());
  checkCrlf(r.out);
  checkCrlf(r.err);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  appfuzz::init("applinux");
  g_dir = appfuzz::scratch();
  AppPaths::makeDir(g_dir + QStringLiteral("/sys/class/net"), 0700);
  // The stand-in client prints the input's text for every command and succeeds.
  writeFile(g_dir + QStringLiteral("/nmcli"),
            "#!/bin/sh\nexec cat '" + QFile::encodeName(g_dir).toStdString() + "/nmcliout'\n");
  QFile::setPermissions(g_dir + QStringLiteral("/nmcli"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  writeFile(g_dir + QStringLiteral("/nmcliout"), "");
  appfuzz::ready();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 32768) return 0;
  appfuzz::tick();
  fuzz::Input in(data, size);
  switch (in.Byte() % 4) {
    case 0: netstat(in); break;
    case 1: ipconfig(in); break;
    case 2: terse(in); break;
    default: netsh(in); break;
  }
  return 0;
}
