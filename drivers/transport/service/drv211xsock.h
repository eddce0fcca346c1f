// The segmented message driver's link over a message socket (xsock.h) of the ICAP-KM4410T
// kind: what Drv211_Open uses once whoever assembles the stack installed it, beside giving
// the reply waiters their communication system.
#pragma once

struct ComSys;
struct Drv211Link;

// Makes drivers opened from now on talk through message sockets of comSys, unless another
// link factory (a test double) is in place. Remove takes away only this one.
void Drv211Xsock_Install(ComSys *comSys);
void Drv211Xsock_Remove();

enum {
  DRV211XSOCK_OK = 0,
  DRV211XSOCK_ERR_NO_SOCKET = -1,  // no socket could be registered
};

// The factory itself: a message socket on the named device of that driver type.
// DRV211XSOCK_OK and *out filled, or DRV211XSOCK_ERR_NO_SOCKET. A nonzero sockOpt becomes
// the socket's option 1, as its decimal text.
int Drv211Xsock_Factory(void *comSys, int drvType, const char *name, int sockOpt, Drv211Link *out);
