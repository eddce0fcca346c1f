// Message socket (log tag "SOCK"): opened on a device name, it finds or creates the port
// device on the bus, builds or reuses the device's protocol stack, opens the device,
// connects a session node to the VCI and then carries whole messages both ways.
//
// Threads: register, connect, send and free run on the caller's thread; receive, connect
// result and close notification callbacks run on the port-loop thread (a device removal
// notifies on the thread that removes it). When Xsock_Free returns, no callback of the
// socket is running or will run: it waits for one in progress on another thread, so do not
// call it while holding a lock that the socket's callbacks take.
//
// A lost link (the port removed or its driver reporting the link lost, the VCI closing the
// connection) fails the socket and runs its close notification once: the close hooks,
// then the close callback with the reason. The socket stays allocated until its owner
// calls Xsock_Free.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct ComSys;
struct List;
struct PortDev;
struct PoolBufChain;
struct StkEntry;
struct SessNode;
struct Xsock;

enum XsockState {
  XSOCK_NEW = 0,
  XSOCK_CONNECTING = 1,
  XSOCK_CONNECTED = 2,
  XSOCK_CLOSING = 4,
  XSOCK_FAILED = 5,
};

enum XsockResult {
  XSOCK_OK = 0,
  XSOCK_ERR_INVALID = -1,      // no socket (or chain, hook), no stack, or no node could be made
  XSOCK_ERR_CONNECT = -2,      // unknown mode, or the device open, session or connect request failed
  XSOCK_ERR_STATE = -3,        // not connected, or already connecting, closing or failed
  XSOCK_ERR_NO_SOCKET = -4,    // Xsock_GetState without a socket
  XSOCK_NOT_SENT = -5,         // Xsock_Send in a mode that sends nothing; a batch with no socket
};

// Xsock_GetCloseReason before any close notification (reasons are positive).
enum { XSOCK_NO_CLOSE_REASON = 0 };

// Xsock_SetOption: option 1 goes to the device's driver (its option 1).
enum { XSOCK_OPT_DRIVER = 1 };

enum XsockMode {
  XSOCK_MODE_PELKO_SESS = 0,
  XSOCK_MODE_ICAP_KM4410T = 1,
  XSOCK_MODE_RAW = 2,
};

enum {
  XSOCK_PHASE_OPEN = 0x300,   // bits 8-11 once the device open was attempted
  XSOCK_VCI_LISTEN_NODE = 17, // the VCI's listen node for the segmented message driver
  XSOCK_REASON_LINK_LOST = 5,
};

typedef void (*XsockEventCb)(Xsock *sock, int code);  // code 0: connected
typedef void (*XsockCloseCb)(Xsock *sock, int reason);
typedef void (*XsockRecvCb)(Xsock *sock, const uint8_t *bytes, int count);

struct Xsock {
  StkEntry *stack;
  std::atomic<uint32_t> state;  // bits 0-3 state, 4-7 mode, 8-11 phase
  XsockEventCb eventCb;
  XsockCloseCb closeCb;
  XsockRecvCb recvCb;
  List *closeHooks;             // one-shot close hooks (XsockCloseCb)
  SessNode *node;            // the pair node; changed on the loop thread
  ComSys *sys;
  int closeReason;

  std::mutex lock;              // guards callbacks, hooks, node, closeReason, notified, sending
  std::condition_variable idle; // signalled when the last send in progress returns
  int sending;
  bool notified;                // the close notification ran
  bool listening;               // the bus listener is registered
  std::atomic<int> refs;        // the owner's, and the pair node's while it points here
  PortDev *dev;                 // the socket's device (a reference)
};

Xsock *Xsock_RegisterDevice(ComSys *sys, int mode, int drvType, const char *name, XsockCloseCb closeCb,
                            XsockEventCb eventCb);
// 0 (also when connected already), -1 (no socket, no stack, or no node could be created),
// -2 (unknown mode, or the device open, session or connect request failed), -3 (already
// connecting, closing or failed). Mode 1 is connected when the VCI accepts (event callback
// on the loop thread); modes 0 and 2 have no connect exchange and are connected once the
// port is open (mode 0 asks, so its framing writes 55 AA and reads AA 55). remoteListenId is
// the VCI's listen node that mode 1 connects to; the other modes ignore it.
int Xsock_Connect(Xsock *sock, int remoteListenId);
// -1 no socket or chain, -3 not connected, 0 for a mode that sends nothing, else the
// session layer's result (the payload length when sent, 0 when not).
int Xsock_Send(Xsock *sock, PoolBufChain *chain);
// A batch of sends: the units sent between the two calls are framed and numbered as
// usual and leave together in one write of the device at the end, with no other packet
// between them. The end gives the device's batch result (PortDev_EndBatch).
void Xsock_BeginBatch(Xsock *sock);
int Xsock_EndBatch(Xsock *sock);
// While connected: the caller reads the socket's device itself until done(arg) or
// deadlineUs (PortDev_Lead); what it reads goes up the stack as the loop would take it.
// PortDev_Lead's result; PORTDEV_LEAD_NOT_NOW when not connected.
int Xsock_Lead(Xsock *sock, uint64_t deadlineUs, bool (*done)(void *arg), void *arg);
// 1 when a write on the socket's device found the link gone (the loss is reported once the
// loop reads the end of the stream), else 0.
int Xsock_IsLinkGone(Xsock *sock);
// One call of its system's tick (ComSys_SetTickHook) on the loop thread at or after dueUs
// (monotonic); nothing once the system is released.
void Xsock_TickAt(Xsock *sock, uint64_t dueUs);
// Only while connected: 0, else -3 (-1 without a socket).
int Xsock_SetRecvCallback(Xsock *sock, XsockRecvCb cb);
void Xsock_SetCloseCallback(Xsock *sock, XsockCloseCb cb);
void Xsock_SetEventCallback(Xsock *sock, XsockEventCb cb);
int Xsock_AddCloseHook(Xsock *sock, XsockCloseCb hook);
// Option 1 passes value to the device's driver as its option 1; others do nothing.
int Xsock_SetOption(Xsock *sock, int option, void *value);
// The state (bits 0-3), -2 without a socket.
int Xsock_GetState(Xsock *sock);
int Xsock_GetCloseReason(Xsock *sock);
void Xsock_Free(Xsock *sock, int reason);

// The process-wide list of listen nodes that sockets created; one communication system
// creates and frees it.
void Xsock_ListenListCreate();
void Xsock_ListenListDestroy();
// The communication system is going away: its sockets stop using its bus and loop.
void Xsock_ReleaseSystem(ComSys *sys);
