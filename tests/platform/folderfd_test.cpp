// Folders reached name by name: a link on the way is followed only from a folder that
// nobody but root and its user can change.
#include "platform/folderfd.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

std::string Real(const std::string &p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// holder/link -> target, target/inner: the walk to holder/link/inner meets the link in
// holder. Only write bits of group and others make a folder one that others can change.
TEST(FolderFd, ALinkIsFollowedOnlyFromAFolderOthersCannotWrite) {
  struct Case {
    mode_t holder;
    bool followed;
  } cases[] = {
      {0700, true}, {0750, true}, {0755, true}, {0555, true},
      {0770, false}, {0730, false}, {0703, false}, {0777, false}, {01777, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.holder));
    scratch::TempDir dir("pelko-folderfd");
    const fs::path root = Real(dir.path());
    fs::create_directories(root / "target/inner");
    fs::create_directories(root / "holder");
    fs::create_directory_symlink(root / "target", root / "holder/link");
    ASSERT_EQ(chmod((root / "holder").c_str(), c.holder), 0);
    const std::string path = (root / "holder/link/inner").string();

    FolderFdOptions trusted{FOLDERFD_FOLLOW_TRUSTED, false, 0755, 0755, false};
    FolderFdStop stop{-1, 0, 0};
    int fd = FolderFd_Open(path.c_str(), &trusted, &stop);
    if (c.followed) {
      EXPECT_GE(fd, 0);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(stop.status, FOLDERFD_LINK);
      EXPECT_EQ(path.substr(0, stop.prefixLength), (root / "holder/link").string());
    }
    if (fd >= 0) close(fd);
    // Without the trust test an existing folder on the way may be a link.
    FolderFdOptions existing{FOLDERFD_FOLLOW_EXISTING, false, 0755, 0755, false};
    fd = FolderFd_Open(path.c_str(), &existing, nullptr);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    chmod((root / "holder").c_str(), 0700);
  }
}

// A folder of another user (nor root) is not this user's to trust, whatever its mode.
TEST(FolderFd, ALinkInAnotherUsersFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  scratch::TempDir dir("pelko-folderfd");
  const fs::path root = Real(dir.path());
  fs::create_directories(root / "target/inner");
  fs::create_directories(root / "holder");
  fs::create_directory_symlink(root / "target", root / "holder/link");
  ASSERT_EQ(chmod((root / "holder").c_str(), 0755), 0);
  ASSERT_EQ(lchown((root / "holder").c_str(), 65534, 65534), 0);
  FolderFdOptions trusted{FOLDERFD_FOLLOW_TRUSTED, false, 0755, 0755, false};
  FolderFdStop stop{-1, 0, 0};
  EXPECT_EQ(FolderFd_Open((root / "holder/link/inner").c_str(), &trusted, &stop), -1);
  EXPECT_EQ(stop.status, FOLDERFD_LINK);
}

}  // namespace
