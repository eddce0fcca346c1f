// Console log of the drivers: one line per call, "D/", "I/", "W/" or "E/", the module
// tag, ": " and the text with its own line end, written to standard error.
// The sink can be replaced (tests capture the lines); it is process-wide.
#pragma once

#include <cstdarg>
#include <cstddef>

enum ConLogLevel { CONLOG_DEBUG = 0, CONLOG_INFO = 1, CONLOG_WARN = 2, CONLOG_ERROR = 3 };

// Receives each finished line (prefix, tag, ": ", text) with its length.
typedef void (*ConLogSink)(void *ctx, int level, const char *line, size_t len);

// Installs a sink; a null sink restores standard error. Returns when no line is being
// written to the previous sink any more.
void ConLog_SetSink(ConLogSink sink, void *ctx);

void ConLog_Printf(int level, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void ConLog_VPrintf(int level, const char *tag, const char *fmt, va_list ap);
// A line with neither level prefix nor tag (some modules print their traces bare); the
// level only reaches the sink.
void ConLog_PlainPrintf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#define LOGD(tag, ...) ConLog_Printf(CONLOG_DEBUG, tag, __VA_ARGS__)
#define LOGI(tag, ...) ConLog_Printf(CONLOG_INFO, tag, __VA_ARGS__)
#define LOGW(tag, ...) ConLog_Printf(CONLOG_WARN, tag, __VA_ARGS__)
#define LOGE(tag, ...) ConLog_Printf(CONLOG_ERROR, tag, __VA_ARGS__)
