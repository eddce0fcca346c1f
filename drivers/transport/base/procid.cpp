#include "transport/base/procid.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<pid_t> g_self{0};

void OnForkChild() { g_self.store(getpid(), std::memory_order_relaxed); }

// Registered once, when the library loads: a fork before the first call is caught too.
struct Init {
  Init() {
    g_self.store(getpid(), std::memory_order_relaxed);
    pthread_atfork(nullptr, nullptr, OnForkChild);
  }
} g_init;

}  // namespace

pid_t ProcId_Self() {
  pid_t p = g_self.load(std::memory_order_relaxed);
  // Asked before the library's initialisers ran (another one's start-up): the system call.
  return p ? p : getpid();
}
