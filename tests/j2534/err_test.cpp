/*
 * Checks the error module. J2534Err_Text writes the text for a code and detail into the caller's
 * buffer, and the SetLast family stores a code with its detail. J2534Err_Describe renders the
 * stored pair without changing it. The cases cover every text, truncation to the buffer, how long
 * a detail lasts across stores, and that readers on other threads see a code only with its own
 * detail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "j2534.h"
#include "j2534/j2534err.h"

namespace {

// Prefilling with 'x' makes an unwritten or unterminated buffer show up as x's, and strnlen keeps
// the read inside the buffer when no terminator was written.
std::string Text(uint32_t code, uint32_t detail = 0) {
  char buf[J2534ERR_TEXT_SIZE];
  memset(buf, 'x', sizeof buf);
  J2534Err_Text(code, detail, buf);
  return std::string(buf, strnlen(buf, sizeof buf));
}

TEST(J2534Err, TextOfEveryCode) {
  struct {
    uint32_t code, detail;
    const char *text;
  } cases[] = {
      {0, 0, "Function completed successfully"},
      {2, 0, "Channel Identifier or handle is not recognized"},
      {3, 0, "err 3"},
      {7, 100, "Failed to initiate a fast initialization sequence"},
      {7, 0, "err 7"},    // no text of its own: the short form, never an unwritten buffer
      {7, 101, "err 7"},  // the five-baud detail is not described
      {8, 0, "PassThru device is not connected to the PC"},
      {9, 0, "Timeout violation. PassThru device is unable to read specified number of messag"},
      {14, 0, "Device is currently in use"},
      {16, 0, "PassThru device could not read any messages from the vehicle network"},
      {18, 0, "err 18"},
      {20, 0, "Channel number is currently connected"},
      {26, 0, "PassThru device identifier is not recognized"},
      {30, 0, "Invalid IOCTL Parameter ID (either in the reserved range or not appropriate for"},
      {2022, 0, "Open mvci resource failed."},
      {2023, 0, "Read mvci resource failed."},
      {2024, 0, "Open UDS socket failed."},
      {2025, 0, "Read mvci information failed."},
      {2026, 0, "Read mvci information error."},
      {2027, 0, "Control mvci resource failed."},
      {2028, 0, "write mvci resource failed."},
      {2029, 0, "err 2029"},
      {16, 100, "PassThru device could not read any messages from the vehicle network"},
  };
  for (const auto &c : cases) EXPECT_EQ(Text(c.code, c.detail), c.text) << c.code << "/" << c.detail;
}

TEST(J2534Err, LongTextsFitTheCallersEightyBytes) {
  char buf[J2534ERR_TEXT_SIZE + 8];
  for (uint32_t code : {9u, 30u}) {
    memset(buf, '#', sizeof buf);
    // The texts of codes 9 and 30 run longer, so 79 characters plus the terminator fill the eighty
    // bytes. Byte 80 keeps its '#', showing nothing is written past them.
    EXPECT_EQ(J2534Err_Text(code, 0, buf), 79u);
    EXPECT_EQ(buf[79], '\0');
    EXPECT_EQ(buf[80], '#');
  }
}

TEST(J2534Err, DescribeLeavesTheStoredCodeAlone) {
  char a[J2534ERR_TEXT_SIZE], b[J2534ERR_TEXT_SIZE];
  J2534Err_SetLast(ERR_BUFFER_EMPTY);
  EXPECT_EQ(J2534Err_Describe(a), STATUS_NOERROR);
  EXPECT_EQ(J2534Err_Describe(b), STATUS_NOERROR);
  EXPECT_STREQ(a, "PassThru device could not read any messages from the vehicle network");
  EXPECT_STREQ(a, b);
  EXPECT_EQ(J2534Err_GetLast(), static_cast<uint32_t>(ERR_BUFFER_EMPTY));
  // A null buffer is refused and, like the successful describes, leaves the stored code as it was.
  EXPECT_EQ(J2534Err_Describe(nullptr), ERR_NULL_PARAMETER);
  EXPECT_EQ(J2534Err_GetLast(), static_cast<uint32_t>(ERR_BUFFER_EMPTY));

  J2534Err_SetLast(PELKO_ERR_OPEN_MVCI);
  J2534Err_Describe(a);
  EXPECT_STREQ(a, "Open mvci resource failed.");
}

TEST(J2534Err, FastInitDetailDescribesOnlyItsOwnFailure) {
  char buf[J2534ERR_TEXT_SIZE];
  J2534Err_SetLastDetail(ERR_FAILED, J2534ERR_DETAIL_FAST_INIT);
  J2534Err_Describe(buf);
  EXPECT_STREQ(buf, "Failed to initiate a fast initialization sequence");
  // A later, unrelated ERR_FAILED (a refused send) must not inherit the sentence.
  J2534Err_SetLast(PELKO_ERR_WRITE_MVCI);
  // A plain SetLast drops any earlier detail, so ERR_FAILED on its own falls back to the short
  // form.
  J2534Err_SetLast(ERR_FAILED);
  EXPECT_EQ(J2534Err_GetDetail(), 0u);
  J2534Err_Describe(buf);
  EXPECT_STREQ(buf, "err 7");

  // The same through a detail given ahead of the export's final store.
  J2534Err_SetDetail(J2534ERR_DETAIL_FAST_INIT);
  J2534Err_SetLast(ERR_FAILED);
  EXPECT_EQ(J2534Err_GetDetail(), static_cast<uint32_t>(J2534ERR_DETAIL_FAST_INIT));
  J2534Err_Describe(buf);
  EXPECT_STREQ(buf, "Failed to initiate a fast initialization sequence");
  J2534Err_SetLast(ERR_FAILED);
  J2534Err_Describe(buf);
  EXPECT_STREQ(buf, "err 7");
}

// Code and detail must be stored and read as one pair. A torn read of ERR_FAILED with detail 0
// would give "err 7" and fail the assertion. ERR_BUFFER_EMPTY with the fast-init detail still
// reads as the buffer-empty text, as the table's last case shows.
TEST(J2534Err, ReadersNeverSeeACodeWithAnotherCodesDetail) {
  J2534Err_SetLast(ERR_BUFFER_EMPTY);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; i++) {
    writers.emplace_back([&, i] {
      while (!stop.load()) {
        if (i) {
          J2534Err_SetLastDetail(ERR_FAILED, J2534ERR_DETAIL_FAST_INIT);
        } else {
          J2534Err_SetLast(ERR_BUFFER_EMPTY);
        }
      }
    });
  }
  char buf[J2534ERR_TEXT_SIZE];
  for (int n = 0; n < 20000; n++) {
    J2534Err_Describe(buf);
    std::string t = buf;
    ASSERT_TRUE(t == "Failed to initiate a fast initialization sequence" ||
                t == "PassThru device could not read any messages from the vehicle network")
        << t;
  }
  stop.store(true);
  for (auto &t : writers) t.join();
}

}  // namespace
