// The lines of a .tra trace file as the tests read them: each line starts with its time
// stamp, "[hh:mm:ss.mmm]", which differs from run to run, and the message follows it.
#pragma once

#include <cctype>
#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

constexpr size_t kTraceStampLength = 14;

// Whether a line starts with a trace stamp.
inline bool TraceStamped(const std::string &line) {
  static const char kForm[] = "[00:00:00.000]";
  static_assert(sizeof kForm - 1 == kTraceStampLength, "the stamp's form");
  if (line.size() < kTraceStampLength) return false;
  for (size_t i = 0; i < kTraceStampLength; i++) {
    if (kForm[i] == '0' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != kForm[i]) return false;
  }
  return true;
}

struct TraceLine {
  bool stamped;
  std::string message;  // without the stamp; a line without one is kept whole, so that it shows in a failure
};

inline std::vector<TraceLine> TraceLines(const std::string &text) {
  std::vector<TraceLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    bool stamped = TraceStamped(line);
    lines.push_back({stamped, stamped ? line.substr(kTraceStampLength) : line});
  }
  return lines;
}

// The messages of a trace file's lines.
inline std::vector<std::string> TraceMessages(const std::string &text) {
  std::vector<std::string> messages;
  for (TraceLine &l : TraceLines(text)) messages.push_back(std::move(l.message));
  return messages;
}
