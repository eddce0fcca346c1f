// SIGINT and SIGTERM for a peer program's main loop: blocked in the calling thread, which must
// be the only one yet (threads started later inherit the mask), and read from the returned
// descriptor (-1 when it cannot be made).
#pragma once

#include <signal.h>
#include <sys/signalfd.h>

inline int BlockTermSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  return signalfd(-1, &sigs, SFD_CLOEXEC);
}
