// Socket driver ("sock driver module", driver type "SOCK", type byte 14, log tag
// "SOCK_DRV"): one TCP client connection per port device whose name is an IPv4 address,
// a colon and a port ("16.56.4.254:2021"). Connects and reads on the port loop; writes
// send on the socket from the caller's thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct DrvModule;
struct DrvType;

extern const DrvModule SockDrv_Module;

// Unregisters nothing (the bus has unlinked the type already): frees the private list
// and the type. The pipe driver module shares it.
void SockDrv_Exit(DrvType *drv);

// Open results.
enum SockDrvOpenResult {
  SOCKDRV_OPEN_OK = 0,
  SOCKDRV_OPEN_NO_PORT = 1,
  SOCKDRV_OPEN_NO_ADDR = 2,
  SOCKDRV_OPEN_BUSY = 4,  // connecting already, busy, or the connect did not start
  SOCKDRV_OPEN_TIMEOUT = 5,
  SOCKDRV_OPEN_FAILED = 6,
};

// Close results.
enum SockDrvCloseResult {
  SOCKDRV_CLOSE_OK = 0,
  SOCKDRV_CLOSE_BUSY = 5,  // connecting or busy: nothing changed
};

// Info option (PortDev_Info): value is the text of socket option 1 (at most 64 characters
// kept; null clears it). Other options do nothing.
enum { SOCKDRV_INFO_TEXT = 1 };

// Received bytes are dumped to the console (debug lines) while this is on; off at load.
void SockDrv_SetLogEnabled(int on);

// The send call of the writes, send(2) with MSG_NOSIGNAL unless a test puts a double in
// its place (null restores it).
typedef ssize_t (*SockDrvSendFn)(int fd, const void *buf, size_t len, int flags);
void SockDrv_SetSendFn(SockDrvSendFn fn);
