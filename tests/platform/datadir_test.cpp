/*
 * Checks how the data root is chosen and how Windows-style paths under C:/ProgramData/pelko are
 * rewritten beneath that root. The fixture saves DATADIR_ENV before each test and restores or
 * unsets it afterwards, so the setenv calls here do not leak into later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/datadir.h"
#include "support/copy_edges.h"

namespace {

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *old = getenv(DATADIR_ENV);
    had_ = old != nullptr;
    if (had_) old_ = old;
  }
  void TearDown() override {
    if (had_) {
      setenv(DATADIR_ENV, old_.c_str(), 1);
    } else {
      unsetenv(DATADIR_ENV);
    }
  }
  // A negative count becomes "<refused>" so refusals compare as strings in the case table;
  // otherwise the first n bytes of out are taken, n being the length DataDir_Map reports.
  static std::string Map(const char *win) {
    char out[512];
    int n = DataDir_Map(win, out, sizeof out);
    return n < 0 ? "<refused>" : std::string(out, static_cast<size_t>(n));
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(DataDirTest, RootComesFromTheEnvironmentElseTheDefault) {
  char out[256];
  unsetenv(DATADIR_ENV);
  ASSERT_GT(DataDir_Root(out, sizeof out), 0);
  EXPECT_STREQ(out, "/var/lib/pelko");
  // An empty value counts as unset and gives the default.
  setenv(DATADIR_ENV, "", 1);
  ASSERT_GT(DataDir_Root(out, sizeof out), 0);
  EXPECT_STREQ(out, "/var/lib/pelko");
  setenv(DATADIR_ENV, "/tmp/x/root//", 1);
  ASSERT_GT(DataDir_Root(out, sizeof out), 0);
  EXPECT_STREQ(out, "/tmp/x/root");
  // The trimmed root "/tmp/x/root" needs 11 bytes plus its terminator, more than 5, so the call
  // returns -1.
  EXPECT_EQ(DataDir_Root(out, 5), -1);
}

TEST_F(DataDirTest, EverySpellingOfTheWindowsRootLandsInOneFolder) {
  setenv(DATADIR_ENV, "/data/pk", 1);
  struct {
    const char *win;
    const char *mapped;
  } cases[] = {
      {"C:/ProgramData/pelko/Apps/Pelko J2534.ini", "/data/pk/Apps/Pelko J2534.ini"},
      {"C:\\ProgramData\\PELKO\\Apps\\Pelko J2534.ini", "/data/pk/Apps/Pelko J2534.ini"},
      {"c:/programdata/Pelko/logs", "/data/pk/logs"},
      {"C:\\\\ProgramData\\\\pelko\\\\logs\\\\j2534_20250101T000000.tra", "/data/pk/logs/j2534_20250101T000000.tra"},
      {"C:/ProgramData/PELKO/dllCache/", "/data/pk/dllCache"},
      {"C:/ProgramData/pelko", "/data/pk"},
      {"C:/ProgramData/pelkofoo/Apps", "<refused>"},
      {"D:/ProgramData/pelko/Apps", "<refused>"},
      {"/var/lib/pelko/Apps", "<refused>"},
      {"", "<refused>"},
  };
  // The prefix matches regardless of case or slash kind, and doubled separators and a trailing
  // slash collapse. The prefix must also end at a separator, so "pelkofoo" and drive D are
  // refused.
  for (const auto &c : cases) EXPECT_EQ(Map(c.win), c.mapped) << c.win;
  EXPECT_EQ(DataDir_Map(nullptr, nullptr, 0), -1);
  char small[8];
  EXPECT_EQ(DataDir_Map("C:/ProgramData/pelko/Apps", small, sizeof small), -1);
  copyedges::ExpectWholeOrRefused("/data/pk/Apps/Pelko J2534.ini", -1, [](char *b, size_t n) {
    return DataDir_Map("C:/ProgramData/pelko/Apps/Pelko J2534.ini", b, n);
  });
  copyedges::ExpectWholeOrRefused("/data/pk", -1, [](char *b, size_t n) { return DataDir_Root(b, n); });
}

}  // namespace
