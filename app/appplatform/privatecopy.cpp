/*
 * Makes an anonymous memory file, writes the bytes in full, then seals it against any change in
 * size or content. The object owns the descriptor, and path() names it through /proc.
 */
#include "appplatform/privatecopy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::unique_ptr<PrivateCopy> PrivateCopy::make(const char *name, const QByteArray &data, bool inherited) {
  // Without MFD_CLOEXEC the descriptor survives exec. MFD_ALLOW_SEALING is needed for the seals
  // added after writing.
  const int fd = ::memfd_create(name, MFD_ALLOW_SEALING | (inherited ? 0 : MFD_CLOEXEC));
  if (fd < 0) return nullptr;
  std::unique_ptr<PrivateCopy> copy(new PrivateCopy(fd));
  ::fchmod(fd, 0400);
  qint64 done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
    if (n < 0 && errno == EINTR) continue;
    // A zero-length write or any error other than EINTR gives null. Destroying the unique_ptr then
    // closes the descriptor.
    if (n <= 0) return nullptr;
    done += n;
  }
  // The seals come after all writes, because F_SEAL_WRITE forbids writing. F_SEAL_SEAL stops
  // anyone from removing them.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) return nullptr;
  return copy;
}

PrivateCopy::~PrivateCopy() {
  if (m_fd >= 0) ::close(m_fd);
}

// m_number keeps the descriptor's number after keep() clears m_fd, so the path stays valid for a
// kept copy.
QString PrivateCopy::path() const { return QStringLiteral("/proc/self/fd/%1").arg(m_number); }
