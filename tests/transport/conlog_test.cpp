#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"
#include "transport/conlog.h"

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

}  // namespace
