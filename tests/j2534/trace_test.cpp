/*
 * Checks the J2534 trace writer through its C interface, with the clock replaced by a fixed
 * microsecond counter so that file names and stamps can be compared exactly. Each case points the
 * program-data folder at a fresh temporary folder whose ini enables logging, then opens the trace
 * either from an ini path, where the logs folder is derived as a sibling of the ini's parent
 * folder, or from a logs folder directly. The cases cover naming and stamps, line formats of the
 * dumps and decoders, concurrent writers across close and reopen, and refusal of whatever other
 * than a plain own file stands at the trace name. TearDown closes the trace and restores the real
 * clock, so every case starts with the trace off.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "j2534.h"
#include "j2534/j2534trace.h"
#include "j2534/test_dir.h"
#include "j2534/trace_lines.h"
#include "support/copy_edges.h"
#include "support/hostile_files.h"
#include "support/log_capture.h"
#include "transport/base/mempool.h"
#include "transport/base/poolbuf.h"

namespace {

// Microseconds since the epoch that the trace reads as its clock; atomic because trace calls may
// read it from any writer thread while a case moves it forward.
std::atomic<uint64_t> g_nowUs{0};
uint64_t FixedClock() { return g_nowUs.load(); }

// 2025-05-22 23:30:15.123 UTC
uint64_t At2330Utc() {
  // tm_year counts from 1900 and tm_mon from zero; timegm reads the fields as UTC, whatever TZ
  // says, and the 123456 µs tail lets the stamps show that milliseconds are cut, not rounded.
  struct tm t = {};
  t.tm_year = 125;
  t.tm_mon = 4;
  t.tm_mday = 22;
  t.tm_hour = 23;
  t.tm_min = 30;
  t.tm_sec = 15;
  return static_cast<uint64_t>(timegm(&t)) * 1000000u + 123456u;
}

class TraceTest : public ::testing::Test {
 protected:
  // The ini lives under an Apps folder, so the trace derived from it lands in a logs folder beside
  // Apps inside dir_.
  void SetUp() override {
    setenv("PELKO_PROGRAMDATA", dir_.path().c_str(), 1);
    iniPath_ = dir_ / "Apps/Pelko J2534.ini";
    TestDir::Write(iniPath_, "[api_j2534]\nlog_enable=1\n");
    g_nowUs.store(At2330Utc());
    J2534Trace_SetClock(&FixedClock);
  }
  void TearDown() override {
    J2534Trace_Close();
    J2534Trace_SetClock(nullptr);
    unsetenv("PELKO_PROGRAMDATA");
  }

  // J2534Trace_GetPath fills a caller buffer; 4096 bytes is ample for the temporary paths used
  // here.
  std::string TracePath() {
    char p[4096];
    J2534Trace_GetPath(p, sizeof p);
    return p;
  }
  // The lines of the open trace file, each without its time stamp.
  std::vector<std::string> Messages() {
    // Each line must carry a stamp; an unstamped one is kept whole so the failure message shows
    // it.
    std::vector<std::string> out;
    for (TraceLine &line : TraceLines(TestDir::Read(TracePath()))) {
      EXPECT_TRUE(line.stamped) << line.message;
      out.push_back(std::move(line.message));
    }
    return out;
  }

  TestDir dir_;
  std::string iniPath_;
};

TEST_F(TraceTest, OpensADatedFileInTheLogsFolderBesideTheDriversFolder) {
  LogCapture log;
  ASSERT_EQ(J2534Trace_Open(iniPath_.c_str()), 0);
  EXPECT_TRUE(J2534Trace_IsEnabled());
  // The logs folder is reported once, on the first open only.
  EXPECT_EQ(log.Count("log_path: " + dir_.path() + "/logs\n"), 1);

  // The file name uses local time at the fixed clock, so the expected name is built the same way
  // rather than written out.
  time_t sec = static_cast<time_t>(At2330Utc() / 1000000u);
  struct tm local;
  localtime_r(&sec, &local);
  char name[64];
  strftime(name, sizeof name, "j2534_%Y%m%dT%H%M%S.tra", &local);
  EXPECT_EQ(TracePath(), dir_ / ("logs/" + std::string(name)));
  struct stat st;
  EXPECT_EQ(stat(TracePath().c_str(), &st), 0);
  copyedges::ExpectWholeOrCut(TracePath(), false, [](char *b, size_t n) { return J2534Trace_GetPath(b, n); });

  // Already on: nothing changes.
  g_nowUs += 5000000;
  // A second open while the trace is on keeps the first file even though the clock moved five
  // seconds.
  EXPECT_EQ(J2534Trace_Open(iniPath_.c_str()), 0);
  EXPECT_EQ(TracePath(), dir_ / ("logs/" + std::string(name)));
}

TEST_F(TraceTest, FileNameIsLocalTimeWhileStampsStayUtcPlusEight) {
  const char *oldTz = getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC+5", 1);  // five hours behind UTC: 18:30 local at 23:30 UTC
  tzset();
  ASSERT_EQ(J2534Trace_Open(iniPath_.c_str()), 0);
  // An empty tag still yields the "/T" marker, unlike a null tag.
  J2534Trace_Printf("", "x\n");
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // The name follows local time (18:30 under TZ UTC+5) while the stamp, 23:30 UTC plus eight
  // hours, wraps to 07:30.
  EXPECT_EQ(TracePath(), dir_ / "logs/j2534_20250522T183015.tra");
  EXPECT_EQ(TestDir::Read(TracePath()), "[07:30:15.123]/T x\n");
}

TEST_F(TraceTest, StampIsUtcPlusEightWithMillisecondsAndTheTagForm) {
  ASSERT_EQ(J2534Trace_Open(iniPath_.c_str()), 0);
  J2534Trace_Printf("J2534", "pErrorDescription=%s\n", "x");
  J2534Trace_Printf("", "Step=%lu,F=<%s()>\r\n", 1ul, "PassThruReset");
  J2534Trace_Printf(nullptr, "gs_dll_path: %s\n", "/a/b.so");
  // Subtracting 123456 µs, 23 h and 30 min leaves 00:00:15 UTC, and adding 7999 µs gives
  // 00:00:15.007999; plus eight hours and cut to milliseconds this stamps 08:00:15.007.
  g_nowUs.store(At2330Utc() - 123456 - 23ull * 3600 * 1000000 - 30ull * 60 * 1000000 + 7999);  // 00:00:15.007 UTC
  J2534Trace_Printf(nullptr, "late\n");
  std::string text = TestDir::Read(TracePath());
  EXPECT_EQ(text,
            "[07:30:15.123]J2534/T pErrorDescription=x\n"
            "[07:30:15.123]/T Step=1,F=<PassThruReset()>\r\n"
            "[07:30:15.123]gs_dll_path: /a/b.so\n"
            "[08:00:15.007]late\n");
}

TEST_F(TraceTest, HexDumps) {
  ASSERT_EQ(J2534Trace_Open(iniPath_.c_str()), 0);
  const uint8_t bytes[] = {0x0A, 0xFF};
  // Of these three dumps only the first writes a line: a zero length and a null pointer produce
  // nothing, as the count of three below requires.
  J2534Trace_HexDump("label", bytes, 2);
  J2534Trace_HexDump("empty", bytes, 0);
  J2534Trace_HexDump("none", nullptr, 4);

  MemPool_Create();
  uint8_t a[] = {0x0A}, b[] = {0xFF, 0x00};
  // The pool must exist before any PoolBuf is made and is destroyed only after the chain holding
  // them is released.
  PoolBuf *pa = PoolBuf_New(a, sizeof a), *pb = PoolBuf_New(b, sizeof b);
  ASSERT_TRUE(pa && pb);
  PoolBufChain *chain = PoolBufChain_Create(3);
  ASSERT_NE(chain, nullptr);
  chain->bufs[0] = pa;
  chain->bufs[2] = pb;  // an unused slot in between
  // The chain dump skips the empty middle slot and counts only the bytes it holds: 1 + 2 gives
  // len=3.
  J2534Trace_HexDumpChain("chain", chain);
  PoolBufChain_Release(chain);
  MemPool_Destroy();

  // A full message of data: far beyond any fixed line buffer, and never cut.
  std::vector<uint8_t> big(PASSTHRU_MSG_DATA_SIZE, 0x5A);
  J2534Trace_HexDump("Data", big.data(), big.size());

  auto m = Messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], "/T label(len=2): [0A FF]");
  EXPECT_EQ(m[1], "/T chain(len=3): [0A FF 00 ]");
  std::string hex;
  // Builds "5A 5A ... 5A" with single spaces and no trailing one, 4128 bytes in all.
  for (size_t i = 0; i < big.size(); i++) hex += i ? " 5A" : "5A";
  EXPECT_EQ(m[2], "/T Data(len=4128): [" + hex + "]");
}

TEST_F(TraceTest, NothingIsWrittenWhileOff) {
  J2534Trace_Printf("J2534", "x\n");
  J2534Trace_HexDump("label", "ab", 2);
  // While off, decoders and dumps must not create the logs folder either.
  j2534_trace_ProtocolID_Printf(CAN);
  EXPECT_FALSE(J2534Trace_IsEnabled());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));
}

TEST_F(TraceTest, CloseEndsTheFileAndReopeningStartsANewOne) {
  ASSERT_EQ(J2534Trace_Open(iniPath_.c_str()), 0);
  J2534Trace_Printf("", "first\n");
  std::string first = TracePath();
  J2534Trace_Close();
  EXPECT_FALSE(J2534Trace_IsEnabled());
  // Written while closed, this line must appear in neither file.
  J2534Trace_Printf("", "lost\n");
  // Two seconds later the new file gets a different name; without this step both opens would share
  // one second and thus one file.
  g_nowUs += 2000000;
  ASSERT_EQ(J2534Trace_Open(iniPath_.c_str()), 0);
  J2534Trace_Printf("", "second\n");
  EXPECT_NE(TracePath(), first);
  EXPECT_EQ(TestDir::Read(first), "[07:30:15.123]/T first\n");
  EXPECT_EQ(Messages(), std::vector<std::string>{"/T second"});
}

TEST_F(TraceTest, AFolderThatCannotBeMadeSkipsTheTraceAndTheProcessGoesOn) {
  struct {
    const char *blocker;  // a plain file where a folder is needed
    const char *why;
  } cases[] = {
      {"logs", "stat failed"},           // the logs folder itself
      {"other", "stat failed"},          // a parent of it
  };
  for (const auto &c : cases) {
    TestDir root;
    TestDir::Write(root / c.blocker, "not a folder");
    // The "logs" blocker sits where the derived logs folder would be; the "other" blocker sits on
    // a parent of the ini folder, so no logs folder can be made beneath it.
    std::string ini = std::string(c.blocker) == "logs" ? root / "Apps/x.ini" : root / "other/Apps/x.ini";
    LogCapture log;
    EXPECT_NE(J2534Trace_Open(ini.c_str()), 0) << c.blocker;
    EXPECT_FALSE(J2534Trace_IsEnabled());
    EXPECT_EQ(log.Count(c.why), 1) << c.blocker;
    EXPECT_EQ(log.Count(J2534TRACE_SKIPPED_TEXT), 1) << c.blocker;
    J2534Trace_Printf("", "dropped\n");  // no file, no crash
  }
  LogCapture log;
  // An ini path with no folder part gives no logs folder to derive, so the open fails.
  EXPECT_NE(J2534Trace_Open("x.ini"), 0);  // no folder to derive
  EXPECT_NE(J2534Trace_Open(nullptr), 0);
  EXPECT_FALSE(J2534Trace_IsEnabled());
}

TEST_F(TraceTest, MissingFoldersAreCreated) {
  std::string ini = dir_ / "deep/er/Apps/x.ini";
  // Every missing folder on the way is created: deep/er/Apps/x.ini yields deep/er/logs.
  ASSERT_EQ(J2534Trace_Open(ini.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "deep/er/logs"));
  J2534Trace_Close();
  ASSERT_EQ(J2534Trace_OpenDir((dir_ / "fixed/logs").c_str()), 0);
  // rfind at position 0 tests for a prefix: the file name depends on the clock, only its folder
  // and start are fixed.
  EXPECT_EQ(TracePath().rfind(dir_ / "fixed/logs/j2534_", 0), 0u);
}

TEST_F(TraceTest, DecodersWriteValuesInWords) {
  ASSERT_EQ(J2534Trace_Open(iniPath_.c_str()), 0);
  // 0x900 is CAN_29BIT_ID (0x100) plus CAN_ID_BOTH (0x800), so one header line and one line per
  // set bit come out.
  j2534_trace_Flags_Printf(0x900);
  j2534_trace_IOCTL_ID_Printf(READ_VBATT);
  j2534_trace_IOCTL_ID_Printf(CLEAR_RX_BUFFER);
  // An unknown ioctl id writes two lines, a failure line and a warning banner, which is why want
  // holds 20 patterns.
  j2534_trace_IOCTL_ID_Printf(6);
  j2534_trace_ProtocolID_Printf(ISO15765);
  j2534_trace_ProtocolID_Printf(FD_CAN_PS);
  j2534_trace_ProtocolID_Printf(ETHERNET_NDIS);
  j2534_trace_ProtocolID_Printf(CAN_FD_PS);
  // 0x8014 is 32788 in decimal, which the unrecognised-protocol line prints.
  j2534_trace_ProtocolID_Printf(0x8014);
  // TX_DONE prints as TX_INDICATION, the two reserved bits 0x200 and 0x400 each print
  // ReservedforSAE2, and 0x01000000 prints ToolManufacturerSpecific: six lines.
  j2534_trace_RxStatus_Printf(TX_MSG_TYPE | TX_DONE | CAN_29BIT_ID | 0x0600 | 0x01000000);
  j2534_trace_TxStatus_Printf(ISO15765_FRAME_PAD | SCI_TX_VOLTAGE);

  auto m = Messages();
  std::vector<std::regex> want = {
      std::regex(R"(/T j2534_trace_Flags_Printf,\d+ Flags=0x900)"),
      std::regex(R"(/T CAN_29BIT_ID)"),
      std::regex(R"(/T CAN_ID_BOTH)"),
      std::regex(R"(/T READ_PIN_VOLTAGE)"),
      std::regex(R"(/T CLEAR_RX_QUEUE)"),
      std::regex(R"(/T IOCTL_ID FAIL\.\.\.\.\.\.\(IOCTL_ID=6\)\.)"),
      std::regex(R"(/T \*{6}j2534_trace_IOCTL_ID_Printf,\d+\*{23}J2534_DLL_ERR_WARING\*{21})"),
      std::regex(R"(/T ProtocolID=ISO15765)"),
      std::regex(R"(/T ProtocolID=FD_CAN_PS)"),
      std::regex(R"(/T ProtocolID=ETHERNET_NDIS)"),
      std::regex(R"(/T ProtocolID=CAN_FD_PS)"),
      std::regex(R"(/T ProtocolID=\(32788\)Unrecognizable FAIL)"),
      std::regex(R"(/T j2534_trace_RxStatus_Printf,\d+ TX_MSG_TYPE)"),
      std::regex(R"(/T j2534_trace_RxStatus_Printf,\d+ TX_INDICATION)"),
      std::regex(R"(/T j2534_trace_RxStatus_Printf,\d+ CAN_29BIT_ID)"),
      std::regex(R"(/T j2534_trace_RxStatus_Printf,\d+ ReservedforSAE2)"),
      std::regex(R"(/T j2534_trace_RxStatus_Printf,\d+ ReservedforSAE2)"),
      std::regex(R"(/T j2534_trace_RxStatus_Printf,\d+ ToolManufacturerSpecific)"),
      std::regex(R"(/T j2534_trace_TxStatus_Printf,\d+ ISO15765_FRAME_PAD)"),
      std::regex(R"(/T j2534_trace_TxStatus_Printf,\d+ SCI_TX_VOLTAGE)"),
  };
  ASSERT_EQ(m.size(), want.size());
  for (size_t i = 0; i < m.size(); i++) EXPECT_TRUE(std::regex_match(m[i], want[i])) << i << ": " << m[i];
}

TEST_F(TraceTest, RecordsAreTracedFieldByField) {
  ASSERT_EQ(J2534Trace_Open(iniPath_.c_str()), 0);
  PASSTHRU_MSG msg = {};
  msg.ProtocolID = ISO15765;
  msg.RxStatus = 0x109;
  msg.TxFlags = 0x40;
  msg.Timestamp = 4000000000ul;
  msg.DataSize = 5;
  msg.ExtraDataIndex = 5;
  const uint8_t data[] = {0x00, 0x00, 0x07, 0xE0, 0x3E};
  memcpy(msg.Data, data, sizeof data);
  j2534_trace_PASSTHRU_MSG_Printf("writeMsg", &msg);
  // The dump is cut at PASSTHRU_MSG_DATA_SIZE, so the 4128 bytes of Data are read and no more.
  msg.DataSize = 0xFFFFFFFFul;  // a caller's garbage size must not read past the message
  j2534_trace_PASSTHRU_MSG_Printf("bad", &msg);
  // A null message writes only its header line, with a zero address.
  j2534_trace_PASSTHRU_MSG_Printf("null", nullptr);

  uint8_t key[] = {0x55, 0x8F};
  SBYTE_ARRAY arr = {2, key};
  j2534_trace_SBYTE_ARRAY_Printf("--pOutAry11", &arr);

  SCONFIG cfg[] = {{LOOPBACK, 1}, {P3_MIN, 55}, {GM_RDS_UNKOWN, 0xFFFFFFFFul}, {0x26, 3}};
  SCONFIG_LIST list = {4, cfg};
  j2534_trace_SCONFIG_LIST_Printf(&list);
  // A list with a null pointer, and a null list, write no lines, which keeps the total at 25.
  SCONFIG_LIST nullList = {3, nullptr};
  j2534_trace_SCONFIG_LIST_Printf(&nullList);
  j2534_trace_SCONFIG_LIST_Printf(nullptr);

  auto m = Messages();
  // 8 lines per full message, twice, plus the null header, 4 for the byte array and 4 for the
  // config list make 25.
  ASSERT_EQ(m.size(), 25u);
  EXPECT_TRUE(std::regex_match(m[0], std::regex(R"(/T ========== writeMsg Message addr=0x[0-9A-F]{16}==========)")))
      << m[0];
  EXPECT_EQ(m[1], "/T Protocol ID: 0x00000006");
  EXPECT_EQ(m[2], "/T Receive Status: 0x00000109");
  EXPECT_EQ(m[3], "/T Transmit Flags: 0x00000040");
  EXPECT_EQ(m[4], "/T Timestamp: 4000000000");
  EXPECT_EQ(m[5], "/T ExtraDataIndex: 5");
  EXPECT_EQ(m[6], "/T Data Size: 5");
  EXPECT_EQ(m[7], "/T Data(len=5): [00 00 07 E0 3E]");
  EXPECT_EQ(m[14], "/T Data Size: 4294967295");
  EXPECT_EQ(m[15].rfind("/T Data(len=4128): [00 00 07 E0 3E 00", 0), 0u);
  EXPECT_EQ(m[16], "/T ========== null Message addr=0x0000000000000000==========");
  EXPECT_EQ(m[17], "/T ---SBYTE_ARRAY (--pOutAry11)start---");
  EXPECT_TRUE(std::regex_match(m[18], std::regex(R"(/T BytePtr=0x[0-9A-F]{8,16})"))) << m[18];
  EXPECT_EQ(m[19], "/T NumOfBytes=2");
  EXPECT_EQ(m[20], "/T Bytes(len=2): [55 8F]");
  EXPECT_EQ(m[21], "/T LOOPBACK=1");
  EXPECT_EQ(m[22], "/T P3_MIN=55");
  // The all-ones value prints as a signed -1; the unnamed id 0x26 prints in hex.
  EXPECT_EQ(m[23], "/T GM_RDS_UNKOWN=-1");
  EXPECT_EQ(m[24], "/T 0x26=3");
}

TEST_F(TraceTest, LinesFromManyThreadsStayWholeWhileTheTraceClosesAndOpens) {
  // The real clock is used so writers and the 50 reopens spread over several files; lines written
  // in the same second go into one file.
  J2534Trace_SetClock(nullptr);
  ASSERT_EQ(J2534Trace_Open(iniPath_.c_str()), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([&, t] {
      std::string payload(300, static_cast<char>('a' + t));
      while (!stop.load()) {
        J2534Trace_Printf("T", "%d %s\n", t, payload.c_str());
        J2534Trace_HexDump("d", payload.data(), 16);
      }
    });
  }
  for (int i = 0; i < 50; i++) {
    J2534Trace_Close();
    // Reopening races the writers; every line that lands in any file must be whole, with no mixing
    // of two threads' text.
    J2534Trace_Open(iniPath_.c_str());
  }
  stop.store(true);
  for (auto &w : writers) w.join();
  // 6[1-4] are the hex bytes of 'a' to 'd', the first 16 of each writer's payload; substr(14)
  // drops the stamp.
  std::regex whole(R"(T/T (\d) (a{300}|b{300}|c{300}|d{300})|/T d\(len=16\): \[(6[1-4] ){15}6[1-4]\])");
  for (const auto &entry : std::filesystem::directory_iterator(dir_ / "logs")) {
    std::istringstream in(TestDir::Read(entry.path().string()));
    std::string line;
    while (std::getline(in, line)) ASSERT_TRUE(std::regex_match(line.substr(14), whole)) << line;
  }
}

// The name the trace takes at the fixed clock.
std::string NameAtFixedClock() {
  // Mirrors the naming of the trace: local time of the fixed clock, to the second.
  time_t sec = static_cast<time_t>(g_nowUs.load() / 1000000u);
  struct tm local;
  localtime_r(&sec, &local);
  char name[64];
  strftime(name, sizeof name, "j2534_%Y%m%dT%H%M%S.tra", &local);
  return name;
}

// The trace's name is known to the second and its folder is writable by every user: whatever
// stands at the name is refused unless it is a plain file of the caller (or root) with no
// other name, and no file elsewhere is ever written or created through it.
TEST_F(TraceTest, HostileFilesAtTheTraceNameAreRefusedAndLeftAlone) {
  const std::string victimText = "root:x:0:0:root:/root:/bin/bash\n";
  struct Row {
    const char *what;
    std::function<void(const std::string &name, const std::string &etc)> plant;
  } rows[] = {
      {"link to a file of another owner",
       [&](const std::string &name, const std::string &etc) {
         TestDir::Write(etc + "/passwd", victimText);
         if (hostile::IsRoot()) {
           // Only root can hand the file to another owner; otherwise the link points at a file of
           // the caller, which must be refused as well.
           ASSERT_EQ(chown((etc + "/passwd").c_str(), hostile::kOtherUid, hostile::kOtherUid), 0);
         }
         ASSERT_EQ(symlink((etc + "/passwd").c_str(), name.c_str()), 0);
       }},
      {"dangling link naming a new file elsewhere",
       [&](const std::string &name, const std::string &etc) {
         ASSERT_EQ(symlink((etc + "/cron.d").c_str(), name.c_str()), 0);
       }},
      {"link to /dev/zero",
       [&](const std::string &name, const std::string &) { ASSERT_EQ(symlink("/dev/zero", name.c_str()), 0); }},
      {"hard link to a file elsewhere",
       [&](const std::string &name, const std::string &etc) {
         TestDir::Write(etc + "/passwd", victimText);
         ASSERT_EQ(link((etc + "/passwd").c_str(), name.c_str()), 0);
       }},
      {"FIFO without a reader",
       [&](const std::string &name, const std::string &) { ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); }},
      {"folder", [&](const std::string &name, const std::string &) { ASSERT_EQ(mkdir(name.c_str(), 0755), 0); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    TestDir root;
    std::string logs = root / "logs", etc = root / "etc";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(etc);
    std::string name = logs + "/" + NameAtFixedClock();
    // Each row plants its object in a fresh root, so rows cannot see one another's leftovers.
    row.plant(name, etc);
    LogCapture log;
    EXPECT_NE(J2534Trace_OpenDir(logs.c_str()), 0);
    EXPECT_FALSE(J2534Trace_IsEnabled());
    EXPECT_EQ(log.Count(J2534TRACE_SKIPPED_TEXT), 1);
    // Writing after the refused open must not reach the planted object or anything it names.
    J2534Trace_Printf("", "planted?\n");
    J2534Trace_Close();
    if (std::filesystem::exists(etc + "/passwd")) {
      EXPECT_EQ(TestDir::Read(etc + "/passwd"), victimText);
    }
    // The dangling link must not have created its target.
    EXPECT_FALSE(std::filesystem::exists(etc + "/cron.d"));
  }

  // A FIFO with a reader waiting on it opens at once: still refused, nothing reaches it.
  TestDir root;
  std::string logs = root / "logs";
  std::filesystem::create_directories(logs);
  std::string fifo = logs + "/" + NameAtFixedClock();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // O_NONBLOCK lets this open return without a writer, and having a reader present lets the
  // trace's own open of the FIFO return at once instead of blocking.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(hostile::FinishesWithin(std::chrono::seconds(3), [&] {
    EXPECT_NE(J2534Trace_OpenDir(logs.c_str()), 0);
    J2534Trace_Printf("", "planted?\n");
  }));
  char buf[16];
  // Nothing was written: read gives 0 or -1 with EAGAIN rather than any bytes.
  EXPECT_LE(read(reader, buf, sizeof buf), 0);
  close(reader);
  J2534Trace_Close();

  // The trace of this very second, opened before by this process, is appended to.
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  // A plain file of the caller at the current name counts as an earlier trace of this second and
  // is appended to, not truncated.
  TestDir::Write(fifo, "[07:30:15.123]/T earlier\n");
  ASSERT_EQ(J2534Trace_OpenDir(logs.c_str()), 0);
  J2534Trace_Printf("", "later\n");
  EXPECT_EQ(TestDir::Read(fifo), "[07:30:15.123]/T earlier\n[07:30:15.123]/T later\n");
}

TEST_F(TraceTest, APlainFileOfAnotherOwnerAtTheTraceNameIsRefused) {
  // Creating a file owned by another uid needs root, so the case is skipped otherwise.
  if (!hostile::IsRoot()) GTEST_SKIP() << "making a file of another owner takes root (CI runs as root)";
  std::string logs = dir_ / "logs";
  std::filesystem::create_directories(logs);
  std::string name = logs + "/" + NameAtFixedClock();
  TestDir::Write(name, "theirs\n");
  ASSERT_EQ(chown(name.c_str(), hostile::kOtherUid, hostile::kOtherUid), 0);
  LogCapture log;
  EXPECT_NE(J2534Trace_OpenDir(logs.c_str()), 0);
  EXPECT_EQ(log.Count(J2534TRACE_SKIPPED_TEXT), 1);
  J2534Trace_Printf("", "planted?\n");
  EXPECT_EQ(TestDir::Read(name), "theirs\n");
}

// The logs folder is the driver's own: a link in its place is never followed.
TEST_F(TraceTest, ALinkInPlaceOfTheLogsFolderIsNotFollowed) {
  std::filesystem::create_directories(dir_ / "elsewhere");
  ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), (dir_ / "logs").c_str()), 0);
  LogCapture log;
  // The logs path is a symlink to a folder, which the open refuses rather than writing into the
  // folder it names.
  EXPECT_NE(J2534Trace_Open(iniPath_.c_str()), 0);
  EXPECT_EQ(log.Count(J2534TRACE_SKIPPED_TEXT), 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
}

// Fixed modes, whatever the umask: the shared logs folder is world-writable and sticky,
// the folders on the way are readable by all, the trace is 0644.
TEST_F(TraceTest, FoldersAndTheFileGetFixedModes) {
  // A restrictive umask would strip group and other bits from created folders and files; the trace
  // must set its modes regardless.
  mode_t old = umask(077);
  int rc = J2534Trace_Open((dir_ / "made/Apps/x.ini").c_str());
  umask(old);
  ASSERT_EQ(rc, 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "made/logs").c_str(), &st), 0);
  // 01777 is world-writable with the sticky bit.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(stat((dir_ / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(TracePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
