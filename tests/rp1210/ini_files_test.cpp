// The RP1210 driver's ini under a hostile file system: whatever stands at its fixed path, a
// connect returns at once, and nothing but the key the driver uses reaches its trace.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "rp1210_fixture.h"
#include "support/hostile_files.h"
#include "support/log_capture.h"

namespace rp {
namespace {

TEST_F(Rp1210Test, HostileFilesAtTheIniPathNeverHangAConnect) {
  const std::string ini = dir / "Apps/Pelko J2534.ini";
  std::filesystem::create_directories(dir / "Apps");
  const std::string secret = dir / "etc/shadow";
  TestDir::Write(secret, "root=$6$salt$hash:19000:0:99999:7:::\nsecret_token=hunter2\nlog_enable=1\n");
  if (hostile::IsRoot()) {
    ASSERT_EQ(chown(secret.c_str(), hostile::kOtherUid, hostile::kOtherUid), 0);
  }
  struct Row {
    const char *what;
    std::function<bool()> plant;
    const char *says;  // the console line; null: none
    bool traced;
  } rows[] = {
      {"FIFO", [&] { return hostile::PlaceFifo(ini); }, J2534INI_NOT_REGULAR_TEXT, false},
      {"folder", [&] { return hostile::PlaceFolder(ini); }, J2534INI_NOT_REGULAR_TEXT, false},
      {"64 MiB", [&] { return hostile::PlaceBigText(ini, 64u << 20, "\n[api_j2534]\nlog_enable=1\n"); },
       J2534INI_TOO_LARGE_TEXT, false},
      // Read through the link (a regular file), but only its log_enable counts.
      {"link to a secret of another owner", [&] { return hostile::PlaceLink(secret, ini); }, nullptr, true},
      {"link to /dev/zero", [&] { return hostile::PlaceLink("/dev/zero", ini); }, J2534INI_NOT_REGULAR_TEXT, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(ini);
    ASSERT_TRUE(row.plant());
    RP1210Ini_Reset();
    J2534Trace_Close();
    LogCapture log;
    short id = -1;
    EXPECT_TRUE(hostile::FinishesWithin(
        std::chrono::seconds(5), [&] { id = Connect("CAN"); }, [&] { hostile::ReleaseFifoReader(ini); }));
    EXPECT_GE(id, 1);
    EXPECT_EQ(J2534Trace_IsEnabled(), row.traced);
    if (row.says) {
      EXPECT_EQ(log.Count(row.says), 1);
    }
    std::string trace = TraceText();
    EXPECT_EQ(trace.find("hunter2"), std::string::npos);
    EXPECT_EQ(trace.find("$6$"), std::string::npos);
    if (row.traced) {
      EXPECT_NE(trace.find("  log_enable = 1\n"), std::string::npos);
    }
    EXPECT_EQ(RP1210_ClientDisconnect(id), 0);
  }
}

}  // namespace
}  // namespace rp
