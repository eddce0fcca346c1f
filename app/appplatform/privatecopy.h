// A private copy of some bytes: a sealed memory file of this process. Nothing on disk names it,
// nobody can change it once made, and only this process (or root) can open it, by the path
// /proc/self/fd/N. The elevated copy reads a file a user could swap once, checks it, and hands
// this copy to whoever opens it by path afterwards (the X library's cookie file, a picture's
// upload).
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

class PrivateCopy {
 public:
  // A copy of data; null when the system cannot make one. name only shows in /proc. An
  // inherited copy stays open in child processes at the same number, so that a path that
  // names it means the same in a child started by this process.
  static std::unique_ptr<PrivateCopy> make(const char *name, const QByteArray &data, bool inherited = false);
  ~PrivateCopy();
  PrivateCopy(const PrivateCopy &) = delete;
  PrivateCopy &operator=(const PrivateCopy &) = delete;

  // "/proc/self/fd/N": opens the copy from the start, for as long as it lives.
  QString path() const;
  // Leaves the copy open until the process ends.
  void keep() { m_fd = -1; }

 private:
  explicit PrivateCopy(int fd) : m_fd(fd), m_number(fd) {}
  int m_fd;
  int m_number;
};
