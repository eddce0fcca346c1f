// What a careless or hostile user can put where a driver reads or writes a file (links,
// FIFOs, device nodes, huge files, files of another owner), and a deadline for the calls
// that must not hang on them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace hostile {

// A user the test process is not (nobody), for files "of another owner".
constexpr uid_t kOtherUid = 65534;

inline bool IsRoot() { return geteuid() == 0; }

// Runs fn on a thread of its own and waits for it until the deadline: true when it ended in
// time. A late fn gets unstick() (when given) to free it, and false is returned; one that
// still runs a few seconds later ends the test program, since it may hold a lock that every
// later case needs.
inline bool FinishesWithin(std::chrono::milliseconds limit, const std::function<void()> &fn,
                           const std::function<void()> &unstick = {}) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread worker([&fn, &done] {
    fn();
    done.set_value();
  });
  if (ended.wait_for(limit) == std::future_status::ready) {
    worker.join();
    return true;
  }
  if (unstick) unstick();
  if (ended.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    fprintf(stderr, "a call still hangs %lld ms past its deadline: giving up\n",
            static_cast<long long>(limit.count()) + 5000);
    fflush(stderr);
    _exit(1);
  }
  worker.join();
  return false;
}

// Frees a reader blocked in opening a FIFO: a writer comes and goes, so it reads the end.
inline void ReleaseFifoReader(const std::string &fifo) {
  int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

// Puts a FIFO, a link or a folder at path in place of what is there (a rename, so a reader
// never sees the name missing).
inline bool PlaceFifo(const std::string &path) {
  std::string tmp = path + ".fifo";
  return mkfifo(tmp.c_str(), 0644) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
}
inline bool PlaceLink(const std::string &target, const std::string &path) {
  std::string tmp = path + ".link";
  return symlink(target.c_str(), tmp.c_str()) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
}
inline bool PlaceFolder(const std::string &path) {
  unlink(path.c_str());
  return mkdir(path.c_str(), 0755) == 0;
}

// A file of size bytes: comment lines, then tail (so the tail's pairs come last).
inline bool PlaceBigText(const std::string &path, size_t size, const std::string &tail) {
  std::string tmp = path + ".big";
  FILE *f = fopen(tmp.c_str(), "w");
  if (!f) return false;
  std::string line = "; " + std::string(125, 'c') + "\n";
  size_t body = size > tail.size() ? size - tail.size() : 0;
  for (size_t n = 0; n < body / line.size(); n++) fwrite(line.data(), 1, line.size(), f);
  if (size_t rest = body % line.size()) {
    std::string blank = std::string(rest - 1, ' ') + "\n";
    fwrite(blank.data(), 1, blank.size(), f);
  }
  fwrite(tail.data(), 1, tail.size(), f);
  return fclose(f) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace hostile
