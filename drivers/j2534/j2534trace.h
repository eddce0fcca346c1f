// The .tra trace of the drivers: one text file per opening, one line per write, time-stamped
// in UTC+8 whatever the machine's zone. Process-wide; every function may be called from any
// thread: a line goes out with one write on a file opened for appending (never torn), and no
// file is opened or written under the trace's lock (a close never waits for a write, nor a
// call of one thread for the file work of another).
#pragma once

#include <cstddef>
#include <cstdint>

#include "j2534.h"

struct PoolBufChain;

// Ends the console line of a trace that could not be opened.
#define J2534TRACE_SKIPPED_TEXT "trace skipped"

// Results of J2534Trace_Open and J2534Trace_OpenDir.
enum J2534TraceOpenResult {
  J2534TRACE_ON = 0,              // the trace is on
  J2534TRACE_ERR_NOT_OPENED = -1,  // it stays off
};

// Opens the trace for the ini at iniPath: the folder is the ini path without its last two
// components, plus "/logs" (created 01777 when missing, its missing parents 0755; a link in
// its place is refused). The file is opened without following a link and without blocking,
// created 0644, and refused unless it is a plain file of the caller or root with no other
// name. Does nothing when the trace is already on. Returns J2534TRACE_ON when the trace is
// on afterwards; on failure the trace stays off, a console line says why, and the host process
// goes on.
int J2534Trace_Open(const char *iniPath);
// Same, into the folder given (the RP1210 driver's fixed logs folder).
int J2534Trace_OpenDir(const char *folder);
void J2534Trace_Close(void);
bool J2534Trace_IsEnabled(void);
// Path of the open file (empty when off); for the log upload and for tests.
size_t J2534Trace_GetPath(char *out, size_t size);

// One trace line: "[hh:mm:ss.mmm]", then "<tag>/T " when a tag is given (an empty tag
// still gives "/T "), then the formatted message, which carries its own line end.
void J2534Trace_Printf(const char *moduleTag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The step line of an exported call, "Step=N,F=<name(args)>", with the arguments in the
// export's own format (cut to 511 characters); nothing when the trace is off.
void J2534Trace_StepLine(unsigned long step, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// "label(len=n): [0A FF]\n" under the empty tag; nothing for no data or length 0.
void J2534Trace_HexDump(const char *label, const void *data, size_t length);
// The same for a pool-buffer chain, with a blank after every byte.
void J2534Trace_HexDumpChain(const char *label, const PoolBufChain *chain);

// Decoders that write a J2534 value in words.
void j2534_trace_Flags_Printf(unsigned long Flags);
void j2534_trace_IOCTL_ID_Printf(unsigned long IoctlID);
void j2534_trace_ProtocolID_Printf(unsigned long ProtocolID);
void j2534_trace_RxStatus_Printf(unsigned long RxStatus);
void j2534_trace_TxStatus_Printf(unsigned long TxFlags);
void j2534_trace_PASSTHRU_MSG_Printf(const char *label, const PASSTHRU_MSG *msg);
void j2534_trace_SBYTE_ARRAY_Printf(const char *label, const SBYTE_ARRAY *array);
void j2534_trace_SCONFIG_LIST_Printf(const SCONFIG_LIST *list);

// Makes this trace the transport core's trace sink: the port drivers' lines (the bytes they
// write and read) then go into this file while it is open. Each driver library calls it
// once as it loads; the core it links is its own, so is the sink.
void J2534Trace_InstallSink(void);

// Name of a configuration parameter id as the trace prints it; null for ids without one.
const char *J2534Trace_ConfigName(unsigned long id);

// Wall clock of the trace: microseconds since the epoch (UTC). Null restores the
// system clock. Tests fix the time with it.
typedef uint64_t (*J2534TraceClockFn)(void);
void J2534Trace_SetClock(J2534TraceClockFn fn);
