#include "core/pooljobs.h"

#include <QThreadPool>
#include <deque>
#include <mutex>

namespace {

std::mutex g_lock;
std::deque<std::function<void()>> g_jobs;

void runOne() {
  std::function<void()> job;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_jobs.empty()) return;
    job = std::move(g_jobs.front());
    g_jobs.pop_front();
  }
  job();
}

}  // namespace

void PoolJobs::start(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_jobs.push_back(std::move(job));
  }
  // One pool task per job; each takes the oldest job waiting.
  QThreadPool::globalInstance()->start([] { runOne(); });
}
