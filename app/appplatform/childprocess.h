// Runs a program with an argument list (never through a shell, never looked up on PATH) and
// collects what it prints on both streams, within a deadline: the one runner of the program's
// console tools and of the tools' own calls of system clients. Plain C++, so the console-tool
// program links it too.
//
// Safe to call from any thread; blocks the caller until the program ends or its time is up. A
// program that runs past its time is killed and reaped.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct ChildProcessResult {
  bool started = false;   // the program was started
  bool finished = false;  // it ended by itself within its time
  int exitCode = -1;      // its exit status when it finished normally, else -1
  std::string out, err;   // at most maxOutputBytes of each stream; the rest is read and dropped
};

// argv[0] is the program's path. env: the environment to give it, null for the caller's own. The
// program's input is closed (it reads end of file at once); SIGPIPE is at its default.
ChildProcessResult ChildProcess_Run(const std::vector<std::string> &argv, const std::vector<std::string> *env,
                                    int timeoutMs, size_t maxOutputBytes);
