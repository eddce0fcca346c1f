// A packet cut in two for a framing's gap: its head, a pause (with a tick of the port loop at
// its end), then its rest. The rest comes well within the gap, or after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace gapcase {

struct Pause {
  int ms;
  bool within;  // the rest comes within the gap
};

// The pauses to try for a gap of gapMs: well within it, and past it.
inline std::vector<Pause> Pauses(int gapMs) { return {{gapMs / 5, true}, {gapMs + 100, false}}; }

// Feeds head, pauses, ticks, feeds rest. False when a pause meant to stay well within the gap
// took most of it (a loaded machine): what the framing did then tells nothing.
inline bool FeedAcross(const Pause &p, int gapMs, const std::function<void(const std::vector<uint8_t> &)> &feed,
                       const std::function<void()> &tick, const std::vector<uint8_t> &head,
                       const std::vector<uint8_t> &rest) {
  const auto t0 = std::chrono::steady_clock::now();
  feed(head);
  std::this_thread::sleep_for(std::chrono::milliseconds(p.ms));
  tick();
  feed(rest);
  return !p.within || std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(gapMs * 4 / 5);
}

}  // namespace gapcase
