/*
 * Checks two things. The first is how console output bytes become text, and which of three
 * decision lines the file log gains for each input. The second is which Windows name comes from a
 * major.minor.build triple or from a failed version query. The decode test compares log-line
 * counts taken before and after each call, because the log keeps lines from earlier calls. The
 * version test installs one fake through OsVersion::setCurrent and edits its fields between calls.
 * At the end it clears the current source with nullptr.
 */
#include <gtest/gtest.h>

#include <QTextCodec>

#include "apptest.h"
#include "network/decodeconsoleoutput.h"
#include "network/deviceconfig.h"
#include "appplatform/osversion.h"

namespace {

// The three decision lines. Each decode case expects exactly one of them to be added, or none at
// all.
const QString kUtf8Line = QStringLiteral("Choosing UTF-8 as the final decoding result.");
const QString kGbkLine = QStringLiteral("Choosing GBK as the final decoding result.");
const QString kBomLine = QStringLiteral("Detected UTF-8 BOM. Using UTF-8 decoding.");

// Counts file-log lines that end with text. The bool from endsWith adds 0 or 1 per line.
int logged(const QString &text) {
  int n = 0;
  for (const QString &l : apptest::fileLogLines()) n += l.endsWith(text);
  return n;
}

// One table row: the input bytes, whether a leading UTF-8 mark is honoured, the expected text, and
// the single decision line expected in the log.
struct DecodeCase {
  const char *name;
  QByteArray bytes;
  bool honourBom;
  QString text;
  QString logLine;  // empty: none of the three lines
};

TEST(DecodeConsoleOutput, ChoosesAndLogsPerTheBytes) {
  // "IPv4 地址" in GB18030 (invalid as UTF-8), written out byte by byte.
  const QByteArray gb("IPv4 \xB5\xD8\xD6\xB7");
  // The UTF-8 byte-order mark. It is put in front of payloads to test both the honoured path and
  // the ignored path.
  const QByteArray bom("\xEF\xBB\xBF");
  // The length 7 and length 2 constructors keep the zero bytes inside the arrays. In 'invalid in
  // both' the expected text is QString::fromUtf8 of the same bytes, so the result carries
  // replacement characters and no decision line is logged.
  const std::vector<DecodeCase> cases = {
      {"ascii", QByteArray("Windows IP Configuration\r\n"), true, QStringLiteral("Windows IP Configuration\r\n"), kUtf8Line},
      {"utf8 chinese", QStringLiteral("状态 : 已连接").toUtf8(), true, QStringLiteral("状态 : 已连接"), kUtf8Line},
      {"gb18030 chinese", gb, true, QStringLiteral("IPv4 地址"), kGbkLine},
      {"zero byte cuts utf8", QByteArray("abc\0def", 7), true, QStringLiteral("abc"), kUtf8Line},
      {"bom honoured", bom + QStringLiteral("名称").toUtf8() + QByteArray("\0x", 2), true, QStringLiteral("名称"), kBomLine},
      {"bom alone", bom, true, QString(), kBomLine},
      // Without the mark step the bytes take the ordinary UTF-8 path (whose reading drops the mark).
      {"bom as bytes", bom + QByteArray("ok"), false, QStringLiteral("ok"), kUtf8Line},
      {"invalid in both", QByteArray("a\xFF\xFF" "b"), true, QString::fromUtf8("a\xFF\xFF" "b"), QString()},
      {"empty", QByteArray(), true, QString(), kUtf8Line},
  };
  // For each case, each of the three counts must rise by 1 if it is the case's line and stay the
  // same otherwise. For example, 'gb18030 chinese' moves the GBK count from n to n+1 while the
  // UTF-8 and BOM counts stay put.
  for (const DecodeCase &c : cases) {
    SCOPED_TRACE(c.name);
    const int before[3] = {logged(kUtf8Line), logged(kGbkLine), logged(kBomLine)};
    EXPECT_EQ(decodeConsoleOutput(c.bytes, c.honourBom), c.text);
    const int after[3] = {logged(kUtf8Line), logged(kGbkLine), logged(kBomLine)};
    const QString lines[3] = {kUtf8Line, kGbkLine, kBomLine};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i] - before[i], lines[i] == c.logLine ? 1 : 0) << qPrintable(lines[i]);
  }
  // A single bad byte between ASCII letters still gives text that holds U+FFFD rather than
  // dropping the byte.
  EXPECT_TRUE(decodeConsoleOutput(QByteArray("a\xFF" "b"), true).contains(QChar::ReplacementCharacter));
  // The network configuration's reading is the one that honours the mark.
  EXPECT_EQ(deviceconfig::decodeConsoleOutput(QByteArray("\xEF\xBB\xBFok")), QStringLiteral("ok"));
}

// The GB18030 reading keeps what lies after a zero byte; the UTF-8 ones stop there.
TEST(DecodeConsoleOutput, Gb18030KeepsEmbeddedZero) {
  // The explicit length 5 keeps the zero byte in the array. The expected result is three
  // characters with QChar(0) in the middle.
  const QByteArray gb("\xB5\xD8\0\xD6\xB7", 5);
  EXPECT_EQ(decodeConsoleOutput(gb, true), QStringLiteral("地") + QChar(0) + QStringLiteral("址"));
}

// query copies info into out and returns status. Each row can therefore set the reported triple,
// or a failure, without any system call.
class FakeOsVersion : public OsVersion {
 public:
  Status status = Status::Ok;
  OsVersionInfo info;
  Status query(OsVersionInfo *out) override {
    *out = info;
    return status;
  }
};

TEST(WindowsVersion, TriplesAndFailures) {
  struct Row {
    unsigned long major, minor, build;
    const char *name;
  };
  // At 10.0, build 22000 gives one name and 21999 the other. Triples not listed, such as 10.1 or
  // 5.2, give the unknown-version name.
  const Row rows[] = {
      {10, 0, 22000, "Windows 11"},   {10, 0, 21999, "Windows 10"}, {10, 0, 19045, "Windows 10"},
      {10, 1, 22000, "Unknown Windows Version"}, {6, 3, 9600, "Windows 8.1"}, {6, 2, 9200, "Windows 8"},
      {6, 1, 7601, "Windows 7"},      {6, 0, 6002, "Windows Vista"}, {5, 1, 2600, "Windows XP"},
      {5, 2, 3790, "Unknown Windows Version"}, {6, 4, 0, "Unknown Windows Version"},
  };
  // This one fake stays installed for the table and the failures. Its fields are changed in place,
  // so every later call sees the newest values.
  auto fake = std::make_shared<FakeOsVersion>();
  OsVersion::setCurrent(fake);
  for (const Row &r : rows) {
    fake->info = {r.major, r.minor, r.build};
    EXPECT_EQ(deviceconfig::getWindowsVersion(), QString::fromLatin1(r.name)) << r.major << "." << r.minor << "." << r.build;
  }

  // Collects debug output, so each failure status can be matched to the message it should print.
  apptest::DebugCapture debug;
  const std::pair<OsVersion::Status, const char *> failures[] = {
      {OsVersion::Status::NoSystemLibrary, "Failed to load ntdll.dll."},
      {OsVersion::Status::NoVersionFunction, "Failed to get RtlGetVersion function pointer."},
      {OsVersion::Status::CallFailed, "Failed to call RtlGetVersion."},
  };
  // This triple alone would map to a named version. The 'Unknown' results below therefore come
  // from the status, not from the numbers.
  fake->info = {10, 0, 22000};
  for (const auto &f : failures) {
    fake->status = f.first;
    EXPECT_EQ(deviceconfig::getWindowsVersion(), QStringLiteral("Unknown"));
    EXPECT_TRUE(debug.has(QString::fromLatin1(f.second))) << f.second;
  }

  // Linux has no Windows version: the kernel's release is never read as one.
  OsVersion::setCurrent(nullptr);
  EXPECT_EQ(deviceconfig::getWindowsVersion(), QStringLiteral("Unknown"));
}

}  // namespace
