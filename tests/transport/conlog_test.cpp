#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"
#include "transport/base/conlog.h"

namespace {

TEST(ConLog, LineFormatPerLevel) {
  LogCapture log;
  LOGD("DEVICE", "open %d\r\n", 3);
  LOGI("PRIV", "x\n");
  LOGW("", "empty tag\n");
  LOGE("ICAP", "%s\n", std::string(2000, 'a').c_str());  // longer than the stack buffer
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "D/DEVICE: open 3\r\n");
  EXPECT_EQ(lines[1], "I/PRIV: x\n");
  EXPECT_EQ(lines[2], "W/: empty tag\n");
  EXPECT_EQ(lines[3], "E/ICAP: " + std::string(2000, 'a') + "\n");
}

// Without a sink the lines go to standard error: a host program's standard output (a frame
// dump, JSON, a pipe into another program) is its own.
TEST(ConLog, WithoutASinkLinesGoToStandardErrorOnly) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  LOGW("DEVICE", "open %d\n", 3);
  ConLog_PlainPrintf(CONLOG_INFO, "bare\n");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "W/DEVICE: open 3\nbare\n");
}

}  // namespace
