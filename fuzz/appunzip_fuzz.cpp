// The unpacking of a fetched application package on any archive: raw bytes, or an archive built
// from the input (entry names and contents of its choice, then some of its bytes changed). The
// archive lies in a folder of its own inside a watched folder: nothing may appear outside the
// archive's folder, no link may appear at all, a package that does not unpack whole leaves
// nothing of itself behind, and one that does leaves exactly its entries.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QString>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include "app_fuzz.h"
#include "cloud/getresourfile.h"
#include "fuzz_common.h"

namespace {

QString g_watch;  // <scratch>/unzip
QString g_pkg;    // <scratch>/unzip/pkg
QString g_zip;    // <scratch>/unzip/pkg/app.zip
GetResourFile *g_cloud;

QByteArray piece(fuzz::Input &in, int max) {
  const std::vector<uint8_t> p = in.Take(in.U16() % max);
  return QByteArray(reinterpret_cast<const char *>(p.data()), static_cast<int>(p.size()));
}

void writeRaw(const QByteArray &bytes) {
  QFile f(g_zip);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) abort();
}

// Entries as the input names them; the names' bytes go into the archive as they stand.
void writeBuilt(fuzz::Input &in) {
  {
    QuaZip zip(g_zip);
    zip.setFileNameCodec("ISO-8859-1");
    if (!zip.open(QuaZip::mdCreate)) abort();
    for (int n = in.Byte() % 6 + 1; n > 0 && !in.Empty(); --n) {
      const QString name = QString::fromLatin1(piece(in, 128));
      const QByteArray content = piece(in, 4096);
      QuaZipFile f(&zip);
      if (!f.open(QIODevice::WriteOnly, QuaZipNewInfo(name))) continue;
      f.write(content);
      f.close();
    }
    zip.close();
  }
  // Bytes changed afterwards: names, sizes, checksums, offsets.
  QFile f(g_zip);
  if (!f.open(QIODevice::ReadWrite)) abort();
  QByteArray bytes = f.readAll();
  for (int k = in.Byte() % 4; k > 0 && !bytes.isEmpty(); --k) {
    const int at = in.U16() % bytes.size();
    bytes[at] = static_cast<char>(bytes[at] ^ in.Byte());
  }
  f.seek(0);
  f.write(bytes);
  f.close();
}

// Every path under the watched folder, with whether it is a link.
QStringList tree(bool *linkSeen) {
  QStringList out;
  QDirIterator it(g_watch, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString p = it.next();
    struct stat st;
    if (lstat(QFile::encodeName(p).constData(), &st) == 0 && S_ISLNK(st.st_mode)) *linkSeen = true;
    out << p;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  appfuzz::init("appunzip");
  g_watch = appfuzz::scratch() + QStringLiteral("/unzip");
  g_pkg = g_watch + QStringLiteral("/pkg");
  g_zip = g_pkg + QStringLiteral("/app.zip");
  g_cloud = appfuzz::keep(new GetResourFile());
  appfuzz::ready();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  appfuzz::tick();
  QDir(g_watch).removeRecursively();
  if (!QDir().mkpath(g_pkg)) abort();
  fuzz::Input in(data, size);
  if (in.Byte() & 1) {
    writeBuilt(in);
  } else {
    const std::vector<uint8_t> rest = in.Rest();
    writeRaw(QByteArray(reinterpret_cast<const char *>(rest.data()), static_cast<int>(rest.size())));
  }
  // The names the archive holds, as the unpacker reads them.
  QSet<QString> names;
  {
    QuaZip zip(g_zip);
    if (zip.open(QuaZip::mdUnzip)) {
      for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) names.insert(zip.getCurrentFileName());
      zip.close();
    }
  }
  const bool ok = g_cloud->unzipFile(g_zip);
  appfuzz::settle();

  bool link = false;
  const QStringList after = tree(&link);
  if (link) abort();
  for (const QString &p : after) {
    if (p == g_pkg || p.startsWith(g_pkg + QLatin1Char('/'))) continue;
    fprintf(stderr, "written outside the package folder: %s\n", qPrintable(p));
    abort();
  }
  for (const QString &p : after) {
    if (p == g_pkg || p == g_zip) continue;
    const QString rel = p.mid(g_pkg.size() + 1);
    if (!ok) {
      fprintf(stderr, "left behind by a failed unpacking: %s\n", qPrintable(rel));
      abort();
    }
    if (!names.contains(rel)) {
      fprintf(stderr, "not an entry of the package: %s\n", qPrintable(rel));
      abort();
    }
  }
  return 0;
}
