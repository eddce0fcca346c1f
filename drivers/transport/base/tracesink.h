// The .tra trace as the transport core sees it. The core opens no trace file of its own:
// the driver library that carries it installs its trace here, and the port drivers' lines
// (the bytes they write and read) land in that trace with its line format and hex dumps.
// Each driver library links its own copy of the core with hidden symbols, so two libraries
// in one process each keep their own sink.
//
// Every function may be called from any thread (the port loop's and callers'). Nothing is
// formatted while the installed trace says it is off.
#pragma once

#include <cstddef>
#include <cstdint>

struct PoolBufChain;

struct TraceSinkOps {
  // Whether the trace is on; called first, before anything is formatted, so it must be cheap.
  bool (*isOn)(void);
  // One trace line under the module tag (null: none); the text carries its own line end.
  void (*line)(const char *moduleTag, const char *text);
  // "label(len=n): [0A FF]\n"; nothing for no bytes.
  void (*hexDump)(const char *label, const void *data, size_t length);
  // The same for a chain, with a blank after every byte.
  void (*hexDumpChain)(const char *label, const PoolBufChain *chain);
};

// Installs the library's trace; null removes it (the lines then go nowhere). The table is
// used until it is replaced and after, by calls already under way: give a table that lives
// as long as the library (a static one).
void TraceSink_Install(const TraceSinkOps *ops);

// Whether a sink is installed and its trace is on.
bool TraceSink_IsOn(void);

void TraceSink_Line(const char *moduleTag, const char *text);
void TraceSink_HexDump(const char *label, const void *data, size_t length);
void TraceSink_HexDumpChain(const char *label, const PoolBufChain *chain);
