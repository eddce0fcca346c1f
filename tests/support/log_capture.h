// Captures the drivers' console lines for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "transport/base/conlog.h"

// Collects console lines while the object lives: the constructor hands ConLog_SetSink the static
// Sink with this object as its context, and the destructor passes null for both. Sink appends each
// line under the same mutex that Lines, Count and Clear take, so lines may arrive from other
// threads while a test reads them.
class LogCapture {
 public:
  LogCapture() { ConLog_SetSink(&LogCapture::Sink, this); }
  ~LogCapture() { ConLog_SetSink(nullptr, nullptr); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  // Lines that contain text.
  int Count(const std::string &text) const {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    // Adds one for each line holding text, however many times it occurs there.
    for (const auto &l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    lines_.clear();
  }

 private:
  // The int argument is ignored; exactly len bytes are copied, so line needs no terminator.
  static void Sink(void *ctx, int, const char *line, size_t len) {
    auto *self = static_cast<LogCapture *>(ctx);
    std::lock_guard<std::mutex> g(self->lock_);
    self->lines_.emplace_back(line, len);
  }
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};
