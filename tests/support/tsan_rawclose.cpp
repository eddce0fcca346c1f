// Linked into the test programs of the ThreadSanitizer build only. libuv closes its descriptors
// with a raw syscall(SYS_close, fd) that the checker does not see, so a descriptor number that
// the port loop watched and that a later open in the same process takes again looks like a race
// on that descriptor. libuv's calls of syscall() reach this definition first; it tells the
// checker of each close and hands every call on unchanged.
#include <dlfcn.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdarg>

extern "C" void __sanitizer_syscall_pre_impl_close(long fd);
extern "C" void __sanitizer_syscall_post_impl_close(long res, long fd);

namespace {
using SyscallFn = long (*)(long, ...);
// No function-local static: its guard may wait on a futex, which is a call of syscall().
std::atomic<SyscallFn> g_next{nullptr};
}  // namespace

extern "C" long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long &v : a) v = va_arg(ap, long);
  va_end(ap);
  SyscallFn next = g_next.load(std::memory_order_acquire);
  if (!next) {
    next = reinterpret_cast<SyscallFn>(dlsym(RTLD_NEXT, "syscall"));
    g_next.store(next, std::memory_order_release);
  }
  if (number == SYS_close) __sanitizer_syscall_pre_impl_close(a[0]);
  const long r = next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (number == SYS_close) __sanitizer_syscall_post_impl_close(r, a[0]);
  return r;
}
