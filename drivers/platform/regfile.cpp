#include "platform/regfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int RegFile_Read(const char *path, size_t cap, std::string *out, struct stat *info) {
  if (out) out->clear();
  if (!path || !out) return REGFILE_MISSING;
  // Looked at before it is opened, so that no device node is ever opened at all.
  struct stat st;
  if (stat(path, &st) != 0) return REGFILE_MISSING;
  if (!S_ISREG(st.st_mode)) return REGFILE_NOT_REGULAR;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return REGFILE_MISSING;
  int rc = REGFILE_OK;
  if (fstat(fd, &st) != 0) {
    rc = REGFILE_MISSING;
  } else if (!S_ISREG(st.st_mode)) {
    rc = REGFILE_NOT_REGULAR;
  } else if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > cap) {
    rc = REGFILE_TOO_BIG;
  }
  // Files of the kernel (sysfs, proc) say 0 or a page as their size: read to the end.
  char buf[65536];
  while (rc == REGFILE_OK) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = REGFILE_MISSING;
    } else if (n == 0) {
      break;
    } else if (out->size() + static_cast<size_t>(n) > cap) {
      rc = REGFILE_TOO_BIG;
    } else {
      out->append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (rc != REGFILE_OK) {
    out->clear();
  } else if (info) {
    *info = st;
  }
  return rc;
}
