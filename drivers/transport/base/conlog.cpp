/*
 * Formats log lines and hands each one to a single process-wide sink, or to standard error when no
 * sink is set. Each line is fully built before the lock is taken. The sink therefore gets whole
 * lines one at a time, and ConLog_SetSink cannot swap the sink in the middle of a call.
 */
#include "transport/base/conlog.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex &SinkLock() {
  static std::mutex *m = new std::mutex;  // never destroyed: logging may run during exit
  return *m;
}
ConLogSink g_sink = nullptr;
void *g_sinkCtx = nullptr;

const char *LevelPrefix(int level) {
  switch (level) {
    case CONLOG_DEBUG: return "D/";
    case CONLOG_INFO: return "I/";
    case CONLOG_WARN: return "W/";
    default: return "E/";
  }
}

}  // namespace

void ConLog_SetSink(ConLogSink sink, void *ctx) {
  std::lock_guard<std::mutex> g(SinkLock());
  g_sink = sink;
  g_sinkCtx = ctx;
}

namespace {

void Emit(int level, std::string line, const char *fmt, va_list ap) {
  char stackBuf[512];
  va_list ap2;
  va_copy(ap2, ap);
  // The first pass consumes ap. ap2 keeps a copy for a second pass when the text does not fit.
  int n = vsnprintf(stackBuf, sizeof stackBuf, fmt ? fmt : "", ap);
  if (n < 0) {
    n = 0;
    stackBuf[0] = '\0';
  }
  // A length of 511 still fits with its zero. For example, a length of 600 goes to a 601-byte
  // buffer.
  if (static_cast<size_t>(n) < sizeof stackBuf) {
    line.append(stackBuf, static_cast<size_t>(n));
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&big[0], big.size(), fmt, ap2);
    line.append(big.data(), static_cast<size_t>(n));
  }
  va_end(ap2);

  std::lock_guard<std::mutex> g(SinkLock());
  if (g_sink) {
    // The sink gets the length with the text, so it must not rely on a terminating zero.
    g_sink(g_sinkCtx, level, line.data(), line.size());
  } else {
    // Standard error: the host program's standard output is its own.
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
  }
}

}  // namespace

void ConLog_VPrintf(int level, const char *tag, const char *fmt, va_list ap) {
  // For example, warn level with tag "usb" starts the line with "W/usb: ". Any unknown level gets
  // "E/".
  std::string line = LevelPrefix(level);
  line += tag ? tag : "";
  line += ": ";
  Emit(level, std::move(line), fmt, ap);
}

void ConLog_PlainPrintf(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Emit(level, std::string(), fmt, ap);
  va_end(ap);
}

void ConLog_Printf(int level, const char *tag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ConLog_VPrintf(level, tag, fmt, ap);
  va_end(ap);
}
