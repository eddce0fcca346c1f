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

// The factory itself: a message socket on the named device of that driver type. 0 and *out
// filled, or 1 when no socket could be registered. A nonzero sockOpt becomes the socket's
// option 1, as its decimal text.
int Drv211Xsock_Factory(void *comSys, int drvType, const char *name, int sockOpt, Drv211Link *out);
