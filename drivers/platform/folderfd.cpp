/*
 * Opens a folder path one name at a time, each with openat relative to the descriptor of the
 * folder before it. It can make missing folders and sets modes through the opened descriptors.
 * Whether a link may be followed is decided for each name. On failure, Stop records the status,
 * the errno and how many bytes of the path had been reached.
 */
#include "platform/folderfd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

// Only root and this user can change what the folder holds.
bool Trusted(int dirFd) {
  struct stat st;
  if (fstat(dirFd, &st) != 0) return false;
  // Passes only for a folder owned by root or by the effective user that neither group nor others
  // can write.
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int Stop(FolderFdStop *stop, int status, int err, size_t prefixLength) {
  if (stop) *stop = FolderFdStop{status, err, prefixLength};
  return -1;
}

// Says why name in parentFd could not be opened (err: the open's errno).
int Refused(int parentFd, const char *name, int err, size_t prefixLength, FolderFdStop *stop) {
  // Looks at the name without following it, so a link is told apart from other causes whatever
  // errno the open gave.
  struct stat st;
  if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return Stop(stop, FOLDERFD_LINK, err, prefixLength);
  if (err == ENOTDIR) return Stop(stop, FOLDERFD_NOT_FOLDER, err, prefixLength);
  return Stop(stop, FOLDERFD_OPEN, err, prefixLength);
}

}  // namespace

int FolderFd_OpenAt(int dirFd, const char *name) { return openat(dirFd, name, kDirFlags | O_NOFOLLOW); }

int FolderFd_Open(const char *folder, const FolderFdOptions *options, FolderFdStop *stop) {
  const std::string path = folder ? folder : "";
  if (path.empty()) return Stop(stop, FOLDERFD_OPEN, ENOENT, 0);
  // The walk starts at "/" for an absolute path, else at the working folder; empty and "." names
  // are skipped, so "a//./b" walks a, then b.
  int fd = open(path[0] == '/' ? "/" : ".", kDirFlags);
  if (fd < 0) return Stop(stop, FOLDERFD_OPEN, errno, path.size());
  bool made = false;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    const std::string name = path.substr(pos, next - pos);
    pos = next + 1;
    if (name.empty() || name == ".") continue;
    // True when only slashes remain, so in "a/b/" the name b is the last folder.
    const bool last = path.find_first_not_of('/', pos) == std::string::npos;
    // The last name, anything below a folder made in this walk and, under FOLDERFD_FOLLOW_TRUSTED,
    // a name in a folder that fails the owner and mode check are all opened with O_NOFOLLOW.
    const bool noFollow = last || made || (options->follow == FOLDERFD_FOLLOW_TRUSTED && !Trusted(fd));
    int sub = openat(fd, name.c_str(), kDirFlags | (noFollow ? O_NOFOLLOW : 0));
    bool created = false;
    if (sub < 0 && errno == ENOENT && options->make) {
      // The folder is made 0700, so no other user can use it before its mode is set through sub.
      // On EEXIST another process made it in between; it is then opened as made, without
      // following.
      created = mkdirat(fd, name.c_str(), 0700) == 0;
      if (!created && errno != EEXIST) {
        const int err = errno;
        close(fd);
        return Stop(stop, FOLDERFD_MKDIR, err, next);
      }
      made = true;
      sub = openat(fd, name.c_str(), kDirFlags | O_NOFOLLOW);
      if (sub >= 0 && created && !last) fchmod(sub, options->pathMode);
    }
    if (sub < 0) {
      const int err = errno;
      Refused(fd, name.c_str(), err, next, stop);
      close(fd);
      return -1;
    }
    // The last folder gets lastMode when this walk made it, or when fixLastMode asks for it on an
    // existing one.
    if (last && (created || options->fixLastMode)) fchmod(sub, options->lastMode);
    close(fd);
    fd = sub;
  }
  return fd;
}
