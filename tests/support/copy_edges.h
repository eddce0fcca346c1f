// A copy of a text into a caller's buffer, tried at the buffer's bound: one byte short of
// the text and its terminator, just long enough, and one byte longer. The buffer handed over
// has guard bytes behind the size it is said to have, so that a write past that size shows in
// every build, not only under a sanitizer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace copyedges {

struct Copy {
  long long rc;
  std::string text;  // what the buffer holds up to its terminator (or its whole size)
  bool terminated;   // a terminator within the size given
  bool guardIntact;  // nothing written past the size given
};

inline Copy Into(size_t size, const std::function<long long(char *, size_t)> &copy) {
  std::vector<char> buf(size + 8, '#');
  Copy c;
  c.rc = copy(buf.data(), size);
  const size_t n = strnlen(buf.data(), size);
  c.text.assign(buf.data(), n);
  c.terminated = n < size;
  c.guardIntact = std::all_of(buf.begin() + static_cast<long>(size), buf.end(), [](char ch) { return ch == '#'; });
  return c;
}

// With room for the terminator and one byte more, the whole text, terminated, within the buffer.
inline void ExpectWholeWithRoom(const std::string &text, const std::function<long long(char *, size_t)> &copy) {
  const size_t len = text.size();
  for (size_t size : {len + 1, len + 2}) {
    Copy c = Into(size, copy);
    EXPECT_EQ(c.rc, static_cast<long long>(len)) << size;
    EXPECT_EQ(c.text, text) << size;
    EXPECT_TRUE(c.terminated) << size;
    EXPECT_TRUE(c.guardIntact) << size;
  }
}

// A copy that refuses a buffer too small for the whole text (refused is its result then) and
// otherwise returns the text's length.
inline void ExpectWholeOrRefused(const std::string &text, long long refused,
                                 const std::function<long long(char *, size_t)> &copy) {
  const size_t len = text.size();
  Copy under = Into(len, copy);
  EXPECT_EQ(under.rc, refused) << "no room for the terminator";
  EXPECT_TRUE(under.guardIntact) << "written past the buffer";
  ExpectWholeWithRoom(text, copy);
}

// A copy that cuts the text to fit, always terminated; returns what it wrote, or (whole) the
// text's length whatever it wrote.
inline void ExpectWholeOrCut(const std::string &text, bool returnsWholeLength,
                             const std::function<long long(char *, size_t)> &copy) {
  const size_t len = text.size();
  ASSERT_GT(len, 0u);
  Copy under = Into(len, copy);
  EXPECT_EQ(under.rc, static_cast<long long>(returnsWholeLength ? len : len - 1)) << "no room for the terminator";
  EXPECT_EQ(under.text, text.substr(0, len - 1));
  EXPECT_TRUE(under.terminated);
  EXPECT_TRUE(under.guardIntact) << "written past the buffer";
  ExpectWholeWithRoom(text, copy);
}

}  // namespace copyedges
