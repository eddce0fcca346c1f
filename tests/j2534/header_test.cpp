/*
 * Checks that PASSTHRU_MSG has one layout in C and C++. That layout is six native unsigned longs,
 * with ExtraDataIndex as the sixth, then 4128 data bytes, and array elements sit exactly sizeof
 * apart.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "j2534.h"

extern "C" size_t HeaderCheck_MsgSize(void);
extern "C" size_t HeaderCheck_DataOffset(void);

namespace {

TEST(J2534Header, MessageLayoutIsTheStandardsWithNativeLongs) {
  EXPECT_EQ(sizeof(PASSTHRU_MSG), 6 * sizeof(unsigned long) + 4128);
  EXPECT_EQ(HeaderCheck_MsgSize(), sizeof(PASSTHRU_MSG));
  EXPECT_EQ(HeaderCheck_DataOffset(), offsetof(PASSTHRU_MSG, Data));
  EXPECT_EQ(offsetof(PASSTHRU_MSG, ExtraDataIndex), 5 * sizeof(unsigned long));
  // Arrays of messages are contiguous.
  PASSTHRU_MSG two[2];
  EXPECT_EQ(reinterpret_cast<char *>(&two[1]) - reinterpret_cast<char *>(&two[0]),
            static_cast<ptrdiff_t>(sizeof(PASSTHRU_MSG)));
}

}  // namespace
