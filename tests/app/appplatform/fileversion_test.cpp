// The file version of the installed driver: the version record the driver's build embeds, read
// from the file without loading it, on small ELF fixtures, and the error paths through a double.
#include <gtest/gtest.h>

#include <QtEndian>

#include "cloud/getresourfile.h"
#include "cloudtest.h"
#include "appplatform/fileversion.h"

using cloudtest::writeFile;

namespace {

// Writes v at byte offset off of b in the chosen byte order; nothing grows b, so it must already
// be long enough.
template <typename T>
void put(QByteArray &b, int off, T v, bool be) {
  if (be)
    qToBigEndian<T>(v, b.data() + off);
  else
    qToLittleEndian<T>(v, b.data() + off);
}

// A 32-bit ELF with a section-name table and a ".pelko_version" section holding the words.
QByteArray elf32(const QList<quint32> &record, bool be, const QByteArray &sectionName = ".pelko_version") {
  // The leading NUL is the empty name, so .shstrtab starts at offset 1 and the record's section
  // name at offset 11, the name indexes that sections 1 and 2 get below.
  QByteArray names = QByteArray("\0.shstrtab\0", 11) + sectionName + QByteArray(1, '\0');
  const int namesAt = 52, recordAt = 52 + names.size(), shAt = recordAt + record.size() * 4;
  // The layout is the 52-byte header, then the names, then the record words, then three 40-byte
  // section headers, with section 0 left all zero.
  QByteArray b(shAt + 3 * 40, '\0');
  b.replace(0, 4, "\x7f" "ELF");
  b[4] = 1;             // 32-bit
  b[5] = be ? 2 : 1;    // byte order
  b[6] = 1;
  put<quint16>(b, 0x10, 3, be);       // shared object
  put<quint32>(b, 0x20, shAt, be);    // section headers
  put<quint16>(b, 0x2E, 40, be);
  put<quint16>(b, 0x30, 3, be);
  put<quint16>(b, 0x32, 1, be);       // names in section 1
  b.replace(namesAt, names.size(), names);
  for (int i = 0; i < record.size(); ++i) put<quint32>(b, recordAt + 4 * i, record[i], be);
  // Fills a section header's name index, type, file offset and size; type 3 marks the name table
  // and type 1 the record.
  auto section = [&](int i, quint32 name, quint32 type, quint32 off, quint32 size) {
    int h = shAt + 40 * i;
    put<quint32>(b, h, name, be);
    put<quint32>(b, h + 4, type, be);
    put<quint32>(b, h + 16, off, be);
    put<quint32>(b, h + 20, size, be);
  };
  section(1, 1, 3, namesAt, names.size());
  section(2, 11, 1, recordAt, record.size() * 4);
  return b;
}

QList<quint32> record(quint32 signature, quint32 ms, quint32 ls) {
  // Thirteen words, 52 bytes: the signature, a structure version, the file version as two words,
  // the same again as product version, then flag and type words. Each version word holds two parts
  // in its high and low halves, so (2<<16)|3 and (4<<16)|5 read as 2.3.4.5.
  QList<quint32> r{signature, 0x10000, ms, ls, ms, ls, 0x3F, 0, 0x40004, 2, 0, 0, 0};
  return r;
}

}  // namespace

TEST(FileVersion, TheBuiltDriverCarriesTheProjectVersion) {
  apptest::DebugCapture debug;
  const QString lib = PELKO_J2534_LIB;
  // The built driver must yield the project version with a fourth part of 0.
  EXPECT_EQ(GetResourFile::getDllFileVersion(lib), QString(PELKO_PROJECT_VERSION) + ".0");
  EXPECT_TRUE(debug.has("DLL Version:"));
  bool logged = false;
  for (const QString &l : apptest::fileLogLines())
    logged |= l.endsWith(QString("DLL Version: %1.0 for file: %2").arg(PELKO_PROJECT_VERSION, lib));
  EXPECT_TRUE(logged);
}

TEST(FileVersion, Fixtures) {
  QByteArray driver;
  {
    QFile f(PELKO_J2534_LIB);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    driver = f.readAll();
  }
  QByteArray pastEnd = elf32(record(0xFEEF04BD, 1, 2), false);
  // Moves the section headers to offset 2^30, far past the end of the small file.
  put<quint32>(pastEnd, 0x20, 1u << 30, false);
  QByteArray hugeName = elf32(record(0xFEEF04BD, 1, 2), false);
  // The last 40 bytes are section 2's header, whose first word is its name index; 0xFFFFFF00
  // points far outside the name table.
  put<quint32>(hugeName, hugeName.size() - 40, 0xFFFFFF00u, false);  // name offset of the record
  // Each case gives the file content, the expected version and a debug line that must be logged.
  // The name .pelko_versio, one letter short, shows that only an exact section name counts.
  struct Case {
    const char *name;
    QByteArray content;
    QString version;
    const char *line;
  } cases[] = {
      {"little endian", elf32(record(0xFEEF04BD, (2u << 16) | 3, (4u << 16) | 5), false), "2.3.4.5", "DLL Version:"},
      {"big endian", elf32(record(0xFEEF04BD, (65535u << 16) | 1, 7), true), "65535.1.0.7", "DLL Version:"},
      {"text", "MZ not an ELF file", "", "File is not a valid executable:"},
      {"empty", "", "", "File is not a valid executable:"},
      {"cut driver", driver.left(200), "", "File is not a valid executable:"},
      {"headers past the end", pastEnd, "", "File is not a valid executable:"},
      {"wrong signature", elf32(record(0xFEEF04BC, 1, 2), false), "", "Version resource type not found in file:"},
      {"short record", elf32({0xFEEF04BD, 1, 2}, false), "", "Version resource type not found in file:"},
      {"other section", elf32(record(0xFEEF04BD, 1, 2), false, ".pelko_versio"), "",
       "Version resource type not found in file:"},
      {"name out of range", hugeName, "", "Version resource type not found in file:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QString path = writeFile(QString("fixture_%1.so").arg(QString(c.name).replace(' ', '_')), c.content);
    apptest::DebugCapture debug;
    EXPECT_EQ(GetResourFile::getDllFileVersion(path), c.version);
    EXPECT_TRUE(debug.has(c.line)) << debug.lines().join("\n").toStdString();
  }

  apptest::DebugCapture debug;
  EXPECT_EQ(GetResourFile::getDllFileVersion(apptest::tempDir() + "/none.so"), "");
  EXPECT_TRUE(debug.has("File does not exist:"));
  // A missing file also leaves its own line in the file log, not only in the debug output.
  EXPECT_TRUE(apptest::fileLogLines().last().endsWith("] DLL File does not exist"));
}

namespace {

// Stands in for the platform's version calls, failing where a test says.
class FakeVersionInfo : public FileVersionInfo {
 public:
  uint32_t sizeError = 0, infoError = 0, rootError = 0;
  uint32_t infoSize(const QString &, uint32_t *error) override {
    *error = sizeError;
    // 52 is the size of the thirteen-word record; any size error makes the size 0.
    return sizeError ? 0 : 52;
  }
  bool info(const QString &, QByteArray *data, uint32_t *error) override {
    *error = infoError;
    data->fill('\0', 52);
    return infoError == 0;
  }
  bool queryRoot(const QByteArray &, FixedFileInfo *out, uint32_t *error) override {
    *error = rootError;
    *out = FixedFileInfo{FileVersion::kSignature, 0, 0x00090008, 0x00070006, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return rootError == 0;
  }
};

}  // namespace

TEST(FileVersion, ErrorsOfTheVersionCalls) {
  FakeVersionInfo fake;
  // Installs a stack object as the current version calls; it is unset at the end, before fake goes
  // out of scope.
  FileVersionInfo::setCurrent(&fake);
  QString path = writeFile("any.so", "x");
  struct Case {
    uint32_t size, info, root;
    QString version;
    QString line;
  } cases[] = {
      {0, 0, 0, "9.8.7.6", "DLL Version:"},
      {2, 0, 0, "", "File not found:"},
      {87, 0, 0, "", "Unknown error ( 87 ) for file:"},
      {0, 5, 0, "", "GetFileVersionInfo failed ( 5 ) for file:"},
      {0, 0, 1813, "", "VerQueryValue failed ( 1813 ) for file:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    fake.sizeError = c.size;
    fake.infoError = c.info;
    fake.rootError = c.root;
    apptest::DebugCapture debug;
    EXPECT_EQ(GetResourFile::getDllFileVersion(path), c.version);
    EXPECT_TRUE(debug.has(c.line)) << debug.lines().join("\n").toStdString();
  }
  // The file log writes the code as (5), without the blanks of the debug line, and exactly one
  // such line appears across all cases.
  EXPECT_TRUE(apptest::fileLogLines().filter(QString("GetFileVersionInfo failed (5) for file: ") + path).size() == 1);
  FileVersionInfo::setCurrent(nullptr);
}
