/*
 * Checks three things. ModFile_PathOf reports the resolved file that holds a code address.
 * ModFile_SetOps can replace that lookup until it is reset with nullptr. ModFile_FindFirst picks
 * files by extension, in name order that ignores case.
 */
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "j2534/test_dir.h"
#include "platform/modfile.h"
#include "support/copy_edges.h"

namespace {

// Its address lies inside the test program, and as a lookup op it writes one fixed path. snprintf
// returns the length it would write, whatever size is given.
int FakePath(const void *, char *out, size_t size) {
  return snprintf(out, size, "/fake/Apps/Pelko J2534.so");
}

TEST(ModFile, FindsTheFileThatHoldsAnAddress) {
  char self[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", self), nullptr);
  char out[PATH_MAX];
  // A function of this test program: the program's own file, resolved.
  ASSERT_GT(ModFile_PathOf(reinterpret_cast<const void *>(&FakePath), out, sizeof out), 0);
  EXPECT_STREQ(out, self);
  // Four bytes cannot hold the program's path, so the call returns -1.
  EXPECT_EQ(ModFile_PathOf(reinterpret_cast<const void *>(&FakePath), out, 4), -1);
  copyedges::ExpectWholeOrRefused(self, -1, [](char *b, size_t n) {
    return ModFile_PathOf(reinterpret_cast<const void *>(&FakePath), b, n);
  });
  EXPECT_EQ(ModFile_PathOf(nullptr, out, sizeof out), -1);

  static const ModFileOps kFake = {FakePath};
  ModFile_SetOps(&kFake);
  ASSERT_GT(ModFile_PathOf(reinterpret_cast<const void *>(&FakePath), out, sizeof out), 0);
  EXPECT_STREQ(out, "/fake/Apps/Pelko J2534.so");
  ModFile_SetOps(nullptr);
  ASSERT_GT(ModFile_PathOf(reinterpret_cast<const void *>(&FakePath), out, sizeof out), 0);
  EXPECT_STREQ(out, self);
}

TEST(ModFile, ALoadedLibraryFindsItsOwnFileThroughALinkToIt) {
  TestDir dir;
  std::string link = dir / "Pelko J2534.so";
  // The library is opened through a link named like the driver, yet the expected answer is the
  // realpath of the probe, so the link must be resolved.
  ASSERT_EQ(symlink(MODFILE_PROBE_PATH, link.c_str()), 0);
  void *lib = dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto self = reinterpret_cast<int (*)(char *, size_t)>(dlsym(lib, "ModFileProbe_Self"));
  ASSERT_NE(self, nullptr);
  char want[PATH_MAX], got[PATH_MAX];
  ASSERT_NE(realpath(MODFILE_PROBE_PATH, want), nullptr);
  ASSERT_GT(self(got, sizeof got), 0);
  EXPECT_STREQ(got, want);  // the library, not the program that loaded it
  dlclose(lib);
}

TEST(ModFile, FirstMatchIsTheFirstNameWithoutRegardToCase) {
  TestDir dir;
  // Byte order would pick "Pelko J2534.ini" ('P' < 'a'); without case "apps.ini" comes first.
  TestDir::Write(dir / "Pelko J2534.ini", "");
  TestDir::Write(dir / "apps.ini", "");
  TestDir::Write(dir / "b.INI", "");
  TestDir::Write(dir / "0.txt", "");
  TestDir::Write(dir / "ini", "");
  ASSERT_EQ(mkdir((dir / "0 folder.ini").c_str(), 0755), 0);  // folders never match

  char out[PATH_MAX];
  ASSERT_GT(ModFile_FindFirst(dir.path().c_str(), ".ini", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), dir / "apps.ini");
  // A trailing slash on the folder gives the same joined path, without a doubled separator.
  ASSERT_GT(ModFile_FindFirst((dir.path() + "/").c_str(), ".ini", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), dir / "apps.ini");
  copyedges::ExpectWholeOrRefused(dir / "apps.ini", -1, [&](char *b, size_t n) {
    return ModFile_FindFirst(dir.path().c_str(), ".ini", b, n);
  });

  unlink((dir / "apps.ini").c_str());
  ASSERT_GT(ModFile_FindFirst(dir.path().c_str(), ".ini", out, sizeof out), 0);
  // Of "b.INI" and "Pelko J2534.ini", 'b' sorts before 'p' once case is ignored.
  EXPECT_EQ(std::string(out), dir / "b.INI");  // the extension matches without case too

  unlink((dir / "b.INI").c_str());
  unlink((dir / "Pelko J2534.ini").c_str());
  // Only "0.txt", "ini" and the folder remain, and none is a regular file ending in ".ini". So 0
  // means no match, while -1 marks a missing folder.
  EXPECT_EQ(ModFile_FindFirst(dir.path().c_str(), ".ini", out, sizeof out), 0);
  EXPECT_EQ(ModFile_FindFirst((dir / "missing").c_str(), ".ini", out, sizeof out), -1);
}

}  // namespace
