// Timing a blocking call of a driver loaded by path.
#pragma once

#include <chrono>
#include <utility>

namespace scratch {

// The time a call took, and its result.
template <typename F>
std::pair<std::chrono::milliseconds, long> Timed(F call) {
  auto t0 = std::chrono::steady_clock::now();
  long rc = call();
  return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0), rc};
}

}  // namespace scratch
