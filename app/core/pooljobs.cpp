#include "core/pooljobs.h"

#include <QPointer>
#include <QThreadPool>
#include <deque>
#include <mutex>

#include "core/globals.h"

namespace {

std::mutex g_lock;

// Never destroyed: a pool thread may still take a job while the process runs its exit handlers.
std::deque<std::function<void()>> &jobs() {
  static auto *queue = new std::deque<std::function<void()>>;
  return *queue;
}

void runOne() {
  std::function<void()> job;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (jobs().empty()) return;
    job = std::move(jobs().front());
    jobs().pop_front();
  }
  job();
}

}  // namespace

void PoolJobs::start(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    jobs().push_back(std::move(job));
  }
  // One pool task per job; each takes the oldest job waiting.
  QThreadPool::globalInstance()->start([] { runOne(); });
}

void PoolJobs::startThen(QObject *context, std::function<void()> job, std::function<void()> then) {
  QPointer<QObject> guard(context);
  start([guard, job = std::move(job), then = std::move(then)] {
    job();
    Globals::onGuiThread([guard, then] {
      if (guard) then();
    });
  });
}
