/*
 * Checks the mapping from RP1210 error codes to names. RP1210Err_Name returns null for codes it
 * does not list. RP1210Err_Text always writes a terminated name into a buffer of
 * RP1210ERR_TEXT_SIZE, falling back to ERR_CODE_NOT_FOUND, and returns the name's length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rp1210/rp1210err.h"

namespace {

// The '#' fill checks two things: buf[n] being '\0' shows the returned length matches the
// terminator, and buf[RP1210ERR_TEXT_SIZE] staying '#' shows nothing was written past the size;
// the 4 spare bytes hold that marker.
std::string Text(int code) {
  char buf[RP1210ERR_TEXT_SIZE + 4];
  memset(buf, '#', sizeof buf);
  size_t n = RP1210Err_Text(code, buf);
  EXPECT_EQ(buf[n], '\0');
  EXPECT_EQ(buf[RP1210ERR_TEXT_SIZE], '#');
  return buf;
}

TEST(RP1210Err, NamesOfCodes) {
  struct {
    int code;
    const char *text;
  } cases[] = {
      {0, "NO_ERRORS"},
      {128, "ERR_DLL_NOT_INITIALIZED"},
      {129, "ERR_INVALID_CLIENT_ID"},
      {130, "ERR_CLIENT_ALREADY_CONNECTED"},
      {131, "ERR_CLIENT_AREA_FULL"},
      {136, "ERR_INVALID_PROTOCOL"},
      {138, "ERR_TX_QUEUE_CORRUPT"},
      {139, "ERR_RX_QUEUE_FULL"},
      {141, "ERR_MESSAGE_TOO_LONG"},
      {142, "ERR_HARDWARE_NOT_RESPONDING"},
      {143, "ERR_COMMAND_NOT_SUPPORTED"},
      {144, "ERR_INVALID_COMMAND"},
      {146, "ERR_ADDRESS_CLAIM_FAILED"},
      {148, "ERR_CLIENT_DISCONNECTED"},
      {154, "ERR_CODE_NOT_FOUND"},
      {159, "ERR_MESSAGE_NOT_SENT"},
      {162, "ERR_HARDWARE_STATUS_CHANGE"},
      {602, "ERR_HARDWARE_NOT_SUPPORTED"},
      // Codes without a name get a text all the same: a caller prints what it gets.
      {1, "ERR_CODE_NOT_FOUND"},
      {-141, "ERR_CODE_NOT_FOUND"},
      {163, "ERR_CODE_NOT_FOUND"},
      {603, "ERR_CODE_NOT_FOUND"},
  };
  for (const auto &c : cases) EXPECT_EQ(Text(c.code), c.text) << c.code;
}

// The ranges list every named code. Each name must be shorter than RP1210ERR_TEXT_SIZE so Text can
// add its terminator. The second loop checks codes just outside the ranges, which have no name.
TEST(RP1210Err, EveryListedCodeHasItsOwnName) {
  const int ranges[][2] = {{0, 0},     {128, 162}, {193, 193}, {202, 202}, {204, 208}, {213, 213},
                           {220, 220}, {222, 222}, {224, 227}, {230, 230}, {441, 441}, {453, 458},
                           {600, 602}};
  for (const auto &r : ranges)
    for (int code = r[0]; code <= r[1]; ++code) {
      const char *name = RP1210Err_Name(code);
      ASSERT_NE(name, nullptr) << code;
      EXPECT_LT(strlen(name), size_t{RP1210ERR_TEXT_SIZE}) << code;
    }
  for (int code : {1, 127, 163, 192, 194, 201, 203, 209, 223, 228, 229, 231, 440, 452, 459, 599, 603})
    EXPECT_EQ(RP1210Err_Name(code), nullptr) << code;
}

// A null buffer is not written and the returned length is 0.
TEST(RP1210Err, NullBufferIsLeftAlone) { EXPECT_EQ(RP1210Err_Text(136, nullptr), 0u); }

}  // namespace
