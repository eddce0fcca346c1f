// Runs jobs of the WiFi code on the global thread pool. The job travels to the pool thread
// through a locked queue, not inside the pool's own task: the hand-over is a plain lock that
// every checker sees, whatever the pool does inside.
#pragma once

#include <functional>

class QObject;

class PoolJobs {
 public:
  static void start(std::function<void()> job);
  // job on the pool, then then on the GUI thread, unless context is gone by then.
  static void startThen(QObject *context, std::function<void()> job, std::function<void()> then);
};
