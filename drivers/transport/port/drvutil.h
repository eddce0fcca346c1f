// Helpers shared by the port drivers (socket, pipe, serial): the device lock taken safely
// on any thread, the gathering write of a buffer chain, work deferred to the end of the
// current loop pass, and the link-lost report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

struct PortDev;
struct PortLoop;
struct PoolBufChain;

enum { DRVUTIL_GATHER = 256 };

enum DrvUtilResult {
  DRVUTIL_OK = 0,
  DRVUTIL_NOT_SCHEDULED = -1,  // DrvUtil_Defer: not on the loop thread, or no memory
};

// DrvUtil_GatherWrite of no chain: no byte sent.
constexpr long DRVUTIL_SENT_NONE = 0;

// The port loop that serves the device's bus, or null.
PortLoop *DrvUtil_LoopOf(PortDev *dev);

// Takes dev->lock. On a port-loop thread the wait keeps running the loop's queued calls:
// the holder may be a caller waiting for this very thread (to close a handle, say).
std::unique_lock<std::mutex> DrvUtil_LockDev(PortDev *dev);

// Sends count bytes; returns the bytes that went out (count on success). A result below
// count ends the gathering write.
typedef long (*DrvUtilSendFn)(void *ctx, const uint8_t *bytes, size_t count);

// Writes a chain in sends of at most DRVUTIL_GATHER gathered bytes: small pieces are
// copied together, a piece of DRVUTIL_GATHER bytes or more goes out alone from its own
// buffer. Whatever is gathered at the end is sent too, even when the chain's last piece
// is empty. Returns the bytes sent; stops at the first short send.
long DrvUtil_GatherWrite(const PoolBufChain *chain, DrvUtilSendFn send, void *ctx);

// On the loop thread: runs fn(arg) once the current callback (a loop pass, say) has
// returned. DRVUTIL_OK, or DRVUTIL_NOT_SCHEDULED (fn then does not run).
int DrvUtil_Defer(PortLoop *loop, void (*fn)(void *arg), void *arg);

// Tells the bus that the device's link is gone (bus event 5).
void DrvUtil_LinkLost(PortDev *dev);

// Dump of bytes read from a port, in lines of 64 bytes: "%s(len=%3d):(%d->%d) [%s]\n" with
// the label, the count, the line's first offset, the offset after its last byte and the
// bytes in hex. Each line goes to the console (a debug line under the tag) and to the trace
// (a trace line under the same tag), as asked.
void DrvUtil_Dump(const char *tag, const char *label, const uint8_t *bytes, int count, bool toConsole,
                  bool toTrace);
