/*
 * Checks how the driver reads its ini file. It parses lines into sections and key/value pairs,
 * loads the file into the log-enable and bind settings, and reloads the file on a clock-driven
 * poll when it changes. Each test works in a temporary data root named by PELKO_PROGRAMDATA. A
 * fake module path places the driver in that root's Apps folder, and a fake monotonic clock drives
 * the poll. SetUp installs these hooks and clears the ini and trace state; TearDown removes them,
 * so no test inherits another's settings or open trace file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "j2534/j2534ini.h"
#include "j2534/j2534trace.h"
#include "j2534/test_dir.h"
#include "platform/modfile.h"
#include "support/copy_edges.h"
#include "support/hostile_files.h"
#include "support/log_capture.h"

namespace {

// Path that FakeModule reports. SetUp points it at an empty file in the Apps folder, the same
// folder where WriteIni puts the ini files.
std::string g_modulePath;
// Stands in for the module-path lookup. It copies g_modulePath into out, cut to size, and returns
// snprintf's result, which is the full length even when the copy was cut.
int FakeModule(const void *, char *out, size_t size) {
  return snprintf(out, size, "%s", g_modulePath.c_str());
}

// Fake monotonic time in microseconds. SetUp starts it at 1000000000 (1000 s), and the poll test
// steps it forward from there.
std::atomic<uint64_t> g_monoUs{0};
uint64_t FakeMono() { return g_monoUs.load(); }

// Renders a parsed file as "[section]key=value;..." so that one string comparison checks names,
// order and values. A section with no pairs appears as just its bracketed name, and an empty file
// gives "".
std::string Flatten(const J2534IniFile &f) {
  std::string s;
  for (uint32_t i = 0; i < f.count; i++) {
    s += "[" + std::string(f.sections[i].name) + "]";
    for (uint32_t j = 0; j < f.sections[i].count; j++)
      s += std::string(f.sections[i].pairs[j].key) + "=" + f.sections[i].pairs[j].value + ";";
  }
  return s;
}

class IniTest : public ::testing::Test {
 protected:
  // The data root and the module hook are in place before J2534Ini_Reset, so the state built after
  // the reset can only see this test's folder.
  void SetUp() override {
    setenv("PELKO_PROGRAMDATA", dir_.path().c_str(), 1);
    apps_ = dir_ / "Apps";
    g_modulePath = apps_ + "/Pelko J2534.so";
    TestDir::Write(g_modulePath, "");
    static const ModFileOps kFake = {FakeModule};
    ModFile_SetOps(&kFake);
    g_monoUs.store(1000000000);
    J2534Ini_SetClock(&FakeMono);
    J2534Ini_Reset();
    // Closes any trace left open by an earlier test, so J2534Trace_IsEnabled starts out false.
    J2534Trace_Close();
  }
  void TearDown() override {
    J2534Trace_Close();
    J2534Ini_Reset();
    // Puts back the real clock and module lookup, so later suites in the same process get the
    // defaults.
    J2534Ini_SetClock(nullptr);
    ModFile_SetOps(nullptr);
    unsetenv("PELKO_PROGRAMDATA");
  }

  // Each write gets its own modification time, as a later save would.
  std::string WriteIni(const std::string &name, const std::string &text) {
    // Written aside and renamed into place, so a reader never sees half a file.
    std::string path = apps_ + "/" + name;
    std::string tmp = path + ".tmp";
    TestDir::Write(tmp, text);
    // ++stamp_ gives the first write 1700000001 s, the next 1700000002 s, and so on. The same
    // value goes into both the access slot and the modification slot.
    struct timespec times[2] = {{1700000000 + ++stamp_, 0}, {1700000000 + stamp_, 0}};
    // The time is set on the temporary file before the rename, so the file arrives already
    // carrying its new time.
    EXPECT_EQ(utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
    EXPECT_EQ(rename(tmp.c_str(), path.c_str()), 0);
    return path;
  }
  // Reads BINDIP through the public getter into a buffer of one field's size. The tests expect ""
  // when no BINDIP has been loaded.
  std::string BindIp() {
    char buf[J2534INI_FIELD_SIZE];
    J2534Ini_GetBindIp(buf, sizeof buf);
    return buf;
  }
  int TraceFiles() {
    int n = 0;
    std::error_code ec;
    // The error_code overload does not throw when the logs folder is missing; the loop then runs
    // zero times and the count stays 0.
    for (const auto &e : std::filesystem::directory_iterator(dir_ / "logs", ec)) n += e.path().extension() == ".tra";
    return n;
  }

  TestDir dir_;
  std::string apps_;
  int stamp_ = 0;
};

TEST_F(IniTest, ParsesLinesAsTheApplicationAndUsersWriteThem) {
  std::string longValue(40, 'v');
  std::string longKey(32, 'k');
  // The comment line is 2 + 140 + 13 = 155 bytes, longer than the 127 bytes read, and it ends in a
  // key that must not be picked up.
  std::string longComment = "; " + std::string(140, 'c') + " log_enable=1";
  struct {
    std::string text;
    std::string parsed;
  } cases[] = {
      {"[api_j2534]\nlog_enable=1\n[wifi]\nBINDIP=192.168.1.10\nBINDIFAC=esp0\n",
       "[api_j2534]log_enable=1;[wifi]BINDIP=192.168.1.10;BINDIFAC=esp0;"},
      {"  [wifi]  \r\n  BINDIP = 192.168.1.10  \r\n", "[wifi]BINDIP=192.168.1.10;"},
      {"[a]\n; log_enable=1\n# BINDIP=1.2.3.4\nno equals sign\n\n", "[a]"},
      {"[a]\nkey=" + longValue + "\n", "[a]key=" + std::string(31, 'v') + ";"},
      {"[a]\nkey=a=b\n =empty key\nempty=\n", "[a]key=a=b;=empty key;empty=;"},
      // A key that does not fit is refused; its neighbours still count.
      {"[a]\n" + longKey + "=1\nx=2\n", "[a]x=2;"},
      // A pair before any section still counts.
      {"log_enable=1\n[s]\nx=1\n", "[]log_enable=1;[s]x=1;"},
      // Overlong section names are cut, never written past their field.
      {"[" + std::string(50, 'n') + "]\nx=1\n", "[" + std::string(31, 'n') + "]x=1;"},
      // The rest of an overlong comment is not read as a line of its own.
      {"[a]\n" + longComment + "\nx=1\n", "[a]x=1;"},
      {"[]\nx=1\n", "[]x=1;"},
      {"", ""},
      // Each field at its bound: 31 bytes and the terminator fit, a byte more does not.
      {"[" + std::string(31, 'n') + "]\n" + std::string(31, 'k') + "=" + std::string(31, 'v') + "\n",
       "[" + std::string(31, 'n') + "]" + std::string(31, 'k') + "=" + std::string(31, 'v') + ";"},
      {"[" + std::string(32, 'n') + "]\nx=" + std::string(32, 'v') + "\n",
       "[" + std::string(31, 'n') + "]x=" + std::string(31, 'v') + ";"},
      // A line counts with its first 127 bytes: "=1" as bytes 126 and 127 is read, one byte
      // further on its "1" is cut.
      {"[a]\nx" + std::string(124, ' ') + "=1\n", "[a]x=1;"},
      {"[a]\nx" + std::string(125, ' ') + "=1\n", "[a]x=;"},
  };
  // Every case rewrites p.ini with a new time. Each parse gets a zeroed structure, and that
  // structure is freed before the next case.
  for (const auto &c : cases) {
    std::string path = WriteIni("p.ini", c.text);
    J2534IniFile f = {};
    ASSERT_TRUE(J2534Ini_Parse(&f, path.c_str()));
    EXPECT_EQ(Flatten(f), c.parsed) << c.text;
    J2534Ini_Free(&f);
  }
  J2534IniFile f = {};
  // A missing file makes Parse return false and leaves the zeroed structure with no sections.
  EXPECT_FALSE(J2534Ini_Parse(&f, (apps_ + "/missing.ini").c_str()));
  EXPECT_EQ(f.count, 0u);
}

// 9 sections of 17 pairs give 153 pairs in all. Each value is unique to its place (section 2, pair
// 5 holds 205), so a lost, doubled or reordered pair shows up in the flattened string.
TEST_F(IniTest, ManySectionsAndPairsGrowWithoutLoss) {
  std::string text, want;
  for (int s = 0; s < 9; s++) {
    text += "[s" + std::to_string(s) + "]\n";
    want += "[s" + std::to_string(s) + "]";
    for (int p = 0; p < 17; p++) {
      text += "k" + std::to_string(p) + "=" + std::to_string(s * 100 + p) + "\n";
      want += "k" + std::to_string(p) + "=" + std::to_string(s * 100 + p) + ";";
    }
  }
  J2534IniFile f = {};
  ASSERT_TRUE(J2534Ini_Parse(&f, WriteIni("g.ini", text).c_str()));
  EXPECT_EQ(Flatten(f), want);
  J2534Ini_Free(&f);
}

TEST_F(IniTest, LoadAppliesTheKeysAndPrintsTheFile) {
  WriteIni("Pelko J2534.ini", "[api_j2534]\nlog_enable=1\n[wifi]\nBINDIP = 192.168.1.10\nBINDIFAC=esp0\n");
  LogCapture log;
  // Load returns 0 and applies the settings. Turning the trace on creates exactly one .tra file,
  // and every section and pair is printed to the log.
  EXPECT_EQ(J2534Ini_Load(), 0);
  EXPECT_TRUE(J2534Ini_LogEnabled());
  EXPECT_TRUE(J2534Trace_IsEnabled());
  EXPECT_EQ(TraceFiles(), 1);  // <root>/logs, beside the driver's folder
  EXPECT_EQ(BindIp(), "192.168.1.10");
  char buf[J2534INI_FIELD_SIZE];
  J2534Ini_GetBindIfac(buf, sizeof buf);
  EXPECT_STREQ(buf, "esp0");
  EXPECT_EQ(log.Count("Section: api_j2534\n"), 1);
  EXPECT_EQ(log.Count("Section: wifi\n"), 1);
  EXPECT_EQ(log.Count("  log_enable = 1\n"), 1);
  EXPECT_EQ(log.Count("  BINDIP = 192.168.1.10\n"), 1);

  char small[5];
  // A 5-byte buffer receives the first 4 characters and the terminator, and the getter returns 4.
  EXPECT_EQ(J2534Ini_GetBindIp(small, sizeof small), 4u);
  EXPECT_STREQ(small, "192.");
  copyedges::ExpectWholeOrCut("192.168.1.10", false, [](char *b, size_t n) { return J2534Ini_GetBindIp(b, n); });
  copyedges::ExpectWholeOrCut("esp0", false, [](char *b, size_t n) { return J2534Ini_GetBindIfac(b, n); });
}

// Each case resets both the ini and the trace first. The last pair read for a key decides its
// value, whatever section it is in, and only the exact pair log_enable=1 turns tracing on.
TEST_F(IniTest, LogEnableUnderAnySectionAndLaterPairsWin) {
  struct {
    std::string text;
    bool traced;
    std::string bindIp;
  } cases[] = {
      {"[whatever]\nlog_enable=1\n", true, ""},
      {"[api_j2534]\nlog_enable=1\n[x]\nlog_enable=0\n", false, ""},
      {"[api_j2534]\nlog_enable=0\nlog_enable=1\nBINDIP=1.1.1.1\nBINDIP=2.2.2.2\n", true, "2.2.2.2"},
      {"[api_j2534]\nlog_enable=true\nLOG_ENABLE=1\nbindip=3.3.3.3\n", false, ""},  // keys and values are exact
  };
  for (const auto &c : cases) {
    J2534Ini_Reset();
    J2534Trace_Close();
    WriteIni("Pelko J2534.ini", c.text);
    J2534Ini_Load();
    EXPECT_EQ(J2534Trace_IsEnabled(), c.traced) << c.text;
    EXPECT_EQ(BindIp(), c.bindIp) << c.text;
  }
}

TEST_F(IniTest, LogEnableZeroWritesNoTraceFile) {
  WriteIni("Pelko J2534.ini", "[api_j2534]\nlog_enable=0\n");
  // The first Poll loads at once. With log_enable=0 the trace stays off, so the Printf writes
  // nothing and the logs folder is never made.
  J2534Ini_Poll();
  J2534Trace_Printf("J2534", "not written\n");
  EXPECT_FALSE(J2534Trace_IsEnabled());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));
}

TEST_F(IniTest, AChangeIsPickedUpByThePollWithinSixSeconds) {
  WriteIni("Pelko J2534.ini", "[api_j2534]\nlog_enable=1\n");
  J2534Ini_Poll();
  ASSERT_TRUE(J2534Trace_IsEnabled());

  WriteIni("Pelko J2534.ini", "[api_j2534]\nlog_enable=0\n");
  g_monoUs += 1000000;
  J2534Ini_Poll();
  EXPECT_TRUE(J2534Trace_IsEnabled());  // not yet looked at
  // After the load, the next check falls due six seconds on. 1 s plus 4.999999 s is one
  // microsecond short, so the changed file is not yet read; the last microsecond reaches 6 s and
  // the reload turns tracing off.
  g_monoUs += 4999999;
  J2534Ini_Poll();
  EXPECT_TRUE(J2534Trace_IsEnabled());
  g_monoUs += 1;
  J2534Ini_Poll();
  EXPECT_FALSE(J2534Trace_IsEnabled());

  // Unchanged file: later polls do not load again.
  LogCapture log;
  g_monoUs += 6000000;
  J2534Ini_Poll();
  EXPECT_EQ(log.Count("Section:"), 0);

  WriteIni("Pelko J2534.ini", "[api_j2534]\nlog_enable=1\n[wifi]\nBINDIP=10.1.1.2\n");
  g_monoUs += 6000000;
  J2534Ini_Poll();
  EXPECT_TRUE(J2534Trace_IsEnabled());
  // The new file has api_j2534 and wifi, so this reload prints two section lines.
  EXPECT_EQ(log.Count("Section:"), 2);
  // BINDIP asks for the check itself, without waiting for the poll.
  WriteIni("Pelko J2534.ini", "[wifi]\nBINDIP=10.1.1.3\n");
  EXPECT_EQ(BindIp(), "10.1.1.3");
}

// A.ini is written last, after b.ini and the driver's own ini, so the choice goes by name and not
// by write order.
TEST_F(IniTest, TheFirstIniInNameOrderIsUsed) {
  WriteIni("b.ini", "[wifi]\nBINDIP=2.2.2.2\n");
  WriteIni("Pelko J2534.ini", "[wifi]\nBINDIP=3.3.3.3\n");
  WriteIni("A.ini", "[wifi]\nBINDIP=1.1.1.1\n");
  EXPECT_EQ(BindIp(), "1.1.1.1");
  char path[J2534INI_PATH_SIZE];
  J2534Ini_GetPath(path, sizeof path);
  EXPECT_EQ(std::string(path), apps_ + "/A.ini");
  copyedges::ExpectWholeOrCut(apps_ + "/A.ini", false, [](char *b, size_t n) { return J2534Ini_GetPath(b, n); });
}

TEST_F(IniTest, AMissingOrVanishedIniLeavesTheSettingsAsTheyWere) {
  EXPECT_EQ(BindIp(), "");
  EXPECT_FALSE(J2534Trace_IsEnabled());

  std::string path = WriteIni("Pelko J2534.ini", "[api_j2534]\nlog_enable=1\n[wifi]\nBINDIP=10.0.0.1\n");
  EXPECT_EQ(BindIp(), "10.0.0.1");
  ASSERT_TRUE(J2534Trace_IsEnabled());
  ASSERT_EQ(remove(path.c_str()), 0);
  // Checked twice after the removal, to show that repeated checks against a missing file keep
  // BINDIP and the trace as they were.
  J2534Ini_ReloadIfChanged();
  J2534Ini_ReloadIfChanged();
  EXPECT_EQ(BindIp(), "10.0.0.1");
  EXPECT_TRUE(J2534Trace_IsEnabled());

  // It comes back changed: read again.
  WriteIni("Pelko J2534.ini", "[wifi]\nBINDIP=10.0.0.9\n");
  EXPECT_EQ(BindIp(), "10.0.0.9");
}

TEST_F(IniTest, TraceClosedElsewhereIsReopenedOnRequestWhileTheIniAsksForIt) {
  WriteIni("Pelko J2534.ini", "[api_j2534]\nlog_enable=1\n");
  J2534Ini_Load();
  J2534Trace_Close();  // as a device close does
  J2534Ini_ReapplyTrace();
  EXPECT_TRUE(J2534Trace_IsEnabled());

  WriteIni("Pelko J2534.ini", "[api_j2534]\nlog_enable=0\n");
  // The reload must come first, so that ReapplyTrace acts on the newly read log_enable=0 and
  // leaves the trace closed.
  J2534Ini_ReloadIfChanged();
  J2534Ini_ReapplyTrace();
  EXPECT_FALSE(J2534Trace_IsEnabled());
}

TEST_F(IniTest, PollsFromManyThreadsWhileTheFileChanges) {
  // This test uses the real clock, so the four threads' polls fall due by time while the main
  // thread forces a reload after each write.
  J2534Ini_SetClock(nullptr);
  WriteIni("Pelko J2534.ini", "[api_j2534]\nlog_enable=1\n[wifi]\nBINDIP=1.1.1.1\n");
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; t++) {
    callers.emplace_back([&] {
      char buf[J2534INI_FIELD_SIZE];
      while (!stop.load()) {
        J2534Ini_Poll();
        J2534Ini_GetBindIp(buf, sizeof buf);
        std::string ip = buf;
        // Each read must be one of the two whole addresses, never a mix of both files or a cut
        // string.
        ASSERT_TRUE(ip == "1.1.1.1" || ip == "2.2.2.2") << ip;
        J2534Trace_Printf("J2534", "ip=%s\n", buf);
      }
    });
  }
  for (int i = 0; i < 40; i++) {
    WriteIni("Pelko J2534.ini", i % 2 ? "[api_j2534]\nlog_enable=1\n[wifi]\nBINDIP=1.1.1.1\n"
                                      : "[api_j2534]\nlog_enable=0\n[wifi]\nBINDIP=2.2.2.2\n");
    J2534Ini_ReloadIfChanged();
  }
  stop.store(true);
  for (auto &c : callers) c.join();
  EXPECT_EQ(BindIp(), "1.1.1.1");
  EXPECT_TRUE(J2534Trace_IsEnabled());
}

// Whatever replaces the ini, the next reload check returns at once, keeps the settings in
// force and says why once; a file that is read shows nothing of itself but the keys the
// driver uses.
TEST_F(IniTest, HostileFilesInPlaceOfTheIniNeverHangAndKeepTheSettings) {
  const std::string ini = apps_ + "/Pelko J2534.ini";
  const std::string secret = dir_ / "etc/shadow";
  // A file outside the Apps folder whose text must never reach the log. When the test runs as
  // root, the file is given to another user.
  TestDir::Write(secret, "root=$6$salt$hash:19000:0:99999:7:::\nsecret_token=hunter2\n");
  if (hostile::IsRoot()) {
    ASSERT_EQ(chown(secret.c_str(), hostile::kOtherUid, hostile::kOtherUid), 0);
  }
  const std::string fifoElsewhere = dir_ / "etc/fifo";
  // A FIFO outside the ini's place, used as the target of the second link row.
  ASSERT_EQ(mkfifo(fifoElsewhere.c_str(), 0644), 0);
  const std::string tail = "\n[wifi]\nBINDIP=9.9.9.9\n";
  struct Row {
    const char *what;
    std::function<bool()> plant;
    const char *says;    // the console line, once; null: none
    const char *bindIp;  // BINDIP afterwards
  } rows[] = {
      {"FIFO", [&] { return hostile::PlaceFifo(ini); }, J2534INI_NOT_REGULAR_TEXT, "10.0.0.1"},
      {"link to a FIFO", [&] { return hostile::PlaceLink(fifoElsewhere, ini); }, J2534INI_NOT_REGULAR_TEXT, "10.0.0.1"},
      {"link to /dev/zero", [&] { return hostile::PlaceLink("/dev/zero", ini); }, J2534INI_NOT_REGULAR_TEXT, "10.0.0.1"},
      {"folder", [&] { return hostile::PlaceFolder(ini); }, J2534INI_NOT_REGULAR_TEXT, "10.0.0.1"},
      {"64 MiB", [&] { return hostile::PlaceBigText(ini, 64u << 20, tail); }, J2534INI_TOO_LARGE_TEXT, "10.0.0.1"},
      {"1 MiB and a byte", [&] { return hostile::PlaceBigText(ini, (1u << 20) + 1, tail); }, J2534INI_TOO_LARGE_TEXT,
       "10.0.0.1"},
      {"1 MiB", [&] { return hostile::PlaceBigText(ini, 1u << 20, tail); }, nullptr, "9.9.9.9"},
      {"link to a secret of another owner", [&] { return hostile::PlaceLink(secret, ini); }, nullptr, "10.0.0.1"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(ini);
    J2534Ini_Reset();
    WriteIni("Pelko J2534.ini", "[wifi]\nBINDIP=10.0.0.1\n");
    ASSERT_EQ(BindIp(), "10.0.0.1");
    ASSERT_TRUE(row.plant());
    LogCapture log;
    // Both reload checks must finish within five seconds. The second lambda, naming both FIFO
    // paths, is the release step handed to the helper.
    EXPECT_TRUE(hostile::FinishesWithin(
        std::chrono::seconds(5),
        [] {
          J2534Ini_ReloadIfChanged();
          J2534Ini_ReloadIfChanged();
        },
        [&] {
          hostile::ReleaseFifoReader(ini);
          hostile::ReleaseFifoReader(fifoElsewhere);
        }));
    EXPECT_EQ(BindIp(), row.bindIp);
    if (row.says) {
      EXPECT_EQ(log.Count(row.says), 1);
    }
    // No line of the other owner's file, and no "; ccc" text, may appear in the log.
    EXPECT_EQ(log.Count("hunter2"), 0);
    EXPECT_EQ(log.Count("$6$"), 0);
    EXPECT_EQ(log.Count("; ccc"), 0);
  }
}

// 20000 unused sections bring the file close to, but under, 1 MiB, as the assertion checks. Only
// api_j2534 and wifi are printed; the other 20000 sections and their pairs are not.
TEST_F(IniTest, OnlyTheKeysTheDriversReadAreKeptAndShown) {
  std::string text = "[api_j2534]\nlog_enable=0\n";
  for (int i = 0; i < 20000; i++) text += "[s" + std::to_string(i) + "]\nunused_" + std::to_string(i) + "=value\n";
  text += "[wifi]\nBINDIP=10.9.8.7\nBINDIFAC=esp0\n";
  ASSERT_LT(text.size(), 1u << 20);
  WriteIni("Pelko J2534.ini", text);
  LogCapture log;
  J2534Ini_Load();
  EXPECT_EQ(BindIp(), "10.9.8.7");
  EXPECT_EQ(log.Count("unused_"), 0);
  EXPECT_EQ(log.Count("Section: "), 2);
  EXPECT_EQ(log.Count("Section: api_j2534\n"), 1);
  EXPECT_EQ(log.Count("  BINDIFAC = esp0\n"), 1);
}

}  // namespace
