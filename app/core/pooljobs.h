// Runs jobs of the WiFi code on the global thread pool. The job travels to the pool thread
// through a locked queue, not inside the pool's own task: the hand-over is a plain lock that
// every checker sees, whatever the pool does inside.
#pragma once

#include <functional>

class PoolJobs {
 public:
  static void start(std::function<void()> job);
};
