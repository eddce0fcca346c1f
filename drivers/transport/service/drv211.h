// Segmented message driver: carries (sid, fid, payload) messages of up to 1,113,721 bytes
// to and from the VCI over one message link, cut into segments of at most 65,513 bytes.
// Complete messages go to the request that waits for their (sid, fid) (reqwait.h) or, when
// nobody waits, to the interceptor hook and then to the driver's message callback.
//
// The driver talks to its link through a small table (Drv211LinkOps). The link calls the
// Drv211_Link* entry points, identified by its own handle, for received units and events.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/base/poolbuf.h"

struct Drv211;

enum {
  DRV211_MAX_MSG = 1113721,  // 17 segments
  DRV211_MAX_SEG = 65513,
  DRV211_MAX_SEGS = 17,
  DRV211_HEAD = 5,
  DRV211_HEAD_SEG = 9,
  DRV211_FLAG_SEGMENTED = 0x01,
  DRV211_FLAG_FLOWCTRL = 0x02,
  DRV211_VCI_LISTEN_NODE = 17,  // the VCI's listen node for driver connections
  DRV211_IDLE_LIMIT_MS = 5000,  // silence after a time-out that makes the link count as lost
};

// A received message. Records taken from a request own their data (free them with
// Drv211_FreeMsg); records given to callbacks live only for the call.
struct Drv211Msg {
  uint8_t sid;
  uint8_t fid;
  uint32_t length;
  uint8_t *data;
};

typedef void (*Drv211MsgCb)(Drv211 *drv, Drv211Msg *msg);
typedef void (*Drv211LinkCb)(Drv211 *drv);
typedef void (*Drv211CloseHook)(Drv211 *drv);

// Interceptor installed by the service layer: sees every unclaimed message before the
// message callback (nonzero = consumed) and every link loss before the link callback.
typedef int (*Drv211HookMsg)(void *hookCtx, Drv211 *drv, Drv211Msg *msg);
typedef void (*Drv211HookLink)(void *hookCtx, Drv211 *drv);

// Results of the driver's calls: 0, or negative for a failure.
enum Drv211Result {
  DRV211_OK = 0,
  DRV211_ERR_TOO_LONG = -1,    // longer than DRV211_MAX_MSG: nothing was sent
  DRV211_ERR_SEND = -2,        // a segment could not be sent (or no driver)
  DRV211_ERR_HOOK_TAKEN = -3,  // Drv211_SetHook: a hook is installed already
  DRV211_ERR_NO_DRIVER = -4,   // Drv211_SetHook: no driver
};

// Interface kinds of Drv211_Open, and the transport driver type each asks for.
enum Drv211Kind {
  DRV211_KIND_NONE = -1,     // opens nothing (also 3 and every kind above 6)
  DRV211_KIND_SERIAL = 0,    // serial port (type 10)
  DRV211_KIND_SERIAL_ALIAS = 1,  // serial port as well, as kind 0
  DRV211_KIND_TCP = 2,       // TCP socket, "a.b.c.d:port" (type 14)
  DRV211_KIND_TYPE16 = 4,    // type 16: no driver of that type exists
  DRV211_KIND_MISC = 5,      // misc device (type 17)
  DRV211_KIND_PIPE = 6,      // named pipe (type 19)
};
enum { DRV211_NO_DRV_TYPE = -1 };  // Drv211_DrvTypeForKind: the kind opens nothing

// Drv211_CheckIdle.
enum { DRV211_IDLE_ALIVE = 0, DRV211_IDLE_LOST = 1 };

// Link states, as the message socket reports them.
enum {
  DRV211_LINK_NEW = 0,
  DRV211_LINK_CONNECTING = 1,
  DRV211_LINK_CONNECTED = 2,
  DRV211_LINK_FAILED = 5,
};

// Close reasons passed to the link's free operation.
enum {
  DRV211_REASON_OPEN_FAILED = 2,  // nothing reached the VCI
  DRV211_REASON_LOCAL = 5,        // local close: the VCI is told and frees its node
};

// A link reports through the entry points at the end of this header: Drv211_LinkEvent
// (handle, 0) once connected, Drv211_LinkClosed (handle, reason) on every close
// notification, Drv211_LinkRecv for every unit. It must be done with a chain when send
// returns (the payload pieces point into the caller's memory).
struct Drv211LinkOps {
  // Starts one connection to the VCI's listen node; 0 when it was started.
  int (*connect)(void *link, int listenNode);
  // One of DRV211_LINK_*.
  int (*state)(void *link);
  // Routes received units to Drv211_LinkRecv; called once the link is connected.
  void (*startRecv)(void *link);
  // Sends one unit (head and payload pieces); a result below 1 is a failure.
  int (*send)(void *link, PoolBufChain *chain);
  // Frees the link; the driver never touches it afterwards.
  void (*free)(void *link, int reason);
};

// What a link that can gather adds: the units of one message are sent between begin and
// end, and leave the link together at the end, in one write that no other message's bytes
// enter. end's result below 1: they did not all leave.
struct Drv211LinkBatchOps {
  void (*begin)(void *link);
  int (*end)(void *link);
};

// What a link whose device a waiting caller may read itself adds: lead reads the link on
// the caller's thread until done(arg) or deadlineUs (monotonic), the units it brings going
// to Drv211_LinkRecv as usual. It may also return at once or early (the link cannot be
// read by the caller): the caller waits for its condition otherwise. It returns true only
// when another reader was at the link, so that the caller may try again later.
struct Drv211LinkLeadOps {
  bool (*lead)(void *link, uint64_t deadlineUs, bool (*done)(void *arg), void *arg);
};

// What a link served by a loop thread adds: one call of Drv211_Tick on that thread at or
// after dueUs (monotonic). Asks for later times than one pending may be folded into it:
// Drv211_Tick asks again for what it still waits for.
struct Drv211LinkTimerOps {
  void (*wakeAt)(void *link, uint64_t dueUs);
};

struct Drv211Link {
  const Drv211LinkOps *ops;
  void *handle;  // identifies the link in the Drv211_Link* entry points
  const Drv211LinkBatchOps *batch;  // null: each unit leaves as it is sent
  const Drv211LinkLeadOps *lead = nullptr;  // null: replies come only through the port loop
  const Drv211LinkTimerOps *timer = nullptr;  // null: the idle watch runs only when a call asks
};

// Creates the link for a device name and transport type; 0 and *out filled on success.
typedef int (*Drv211LinkFactory)(void *factoryCtx, int drvType, const char *name, int sockOpt, Drv211Link *out);

// Installs the factory that Drv211_Open uses (process-wide; null removes it).
void Drv211_SetLinkFactory(Drv211LinkFactory factory, void *factoryCtx);
// Installs factory only while the one in place is `expected`; nonzero when it did. Lets the
// driver's own link stand in by default without displacing one a test has put in place.
int Drv211_ReplaceLinkFactory(Drv211LinkFactory expected, Drv211LinkFactory factory, void *factoryCtx);

// Transport driver type for an interface kind, or DRV211_NO_DRV_TYPE.
int Drv211_DrvTypeForKind(int kind);

// Opens a driver on a device of an interface kind (Drv211Kind; for TCP sockOpt is the
// socket's option 1). Null on any failure.
Drv211 *Drv211_Open(int kind, const char *name, Drv211MsgCb msgCb, Drv211LinkCb linkCb, void *ctx, int sockOpt);

// Opens a driver over a link that was already created; the driver owns the link from here
// on (it is freed when the open fails). Null on failure.
Drv211 *Drv211_OpenLink(const Drv211Link *link, Drv211MsgCb msgCb, Drv211LinkCb linkCb, void *ctx);

// Closes the link, wakes every waiting request with no reply and runs the close hooks.
// A second call does nothing. The memory lives on until the last request is released.
void Drv211_Close(Drv211 *drv);

// DRV211_OK, DRV211_ERR_TOO_LONG, or DRV211_ERR_SEND when a segment could not be sent.
int Drv211_Send(Drv211 *drv, void *req, uint8_t sid, uint8_t fid, const uint8_t *data, size_t length);
int Drv211_SendBuf(Drv211 *drv, void *req, uint8_t sid, uint8_t fid, const PoolBufChain *chain);

void Drv211_FreeMsg(Drv211Msg *msg);

void *Drv211_GetContext(const Drv211 *drv);
int Drv211_IsLinkUp(const Drv211 *drv);
void Drv211_AddCloseHook(Drv211 *drv, Drv211CloseHook hook);

// DRV211_OK, DRV211_ERR_HOOK_TAKEN or DRV211_ERR_NO_DRIVER.
int Drv211_SetHook(Drv211 *drv, Drv211HookMsg onMsg, Drv211HookLink onLink, void *hookCtx);
// Removes the hook; returns when no call of it is running on another thread.
void Drv211_ClearHook(Drv211 *drv);

// A request of the driver timed out (reqwait.cpp calls it). At the first time-out after the
// VCI last sent anything the probe request is sent, so that a live VCI is heard from.
void Drv211_NoteTimeout(Drv211 *drv);
// The probe: a request with no payload that any live VCI answers (the service layer's).
void Drv211_SetProbe(Drv211 *drv, uint8_t sid, uint8_t fid);
// 1 when the driver's requests went unanswered: a request timed out and no reply reached a
// waiting request since.
int Drv211_IsUnanswered(const Drv211 *drv);
// Ends every request waiting on the driver now, with no reply (a close that will not wait
// for a VCI that stopped answering).
void Drv211_EndWaits(Drv211 *drv);
// The idle watch: when a time-out was followed by no unit from the VCI for the idle limit,
// the link counts as lost (waiting requests end, the link callback runs on this thread) and
// DRV211_IDLE_LOST is returned; DRV211_IDLE_ALIVE otherwise, and for a driver that is closed
// or not this process's.
int Drv211_CheckIdle(Drv211 *drv);

// The idle watch of every driver of this process, at the time a link asked for: a driver
// whose silence reached the idle limit is lost now (as Drv211_CheckIdle), so that callers
// waiting on it wake at once; the others ask their link again for their own deadline. Runs
// on the loop thread; nothing asks for it while no silence is being watched.
void Drv211_Tick(void);

// Entry points for the link, called with its handle (normally on the port loop's thread).
void Drv211_LinkRecv(void *link, const uint8_t *bytes, size_t count);
void Drv211_LinkEvent(void *link, int code);  // code 0: connected
void Drv211_LinkClosed(void *link, int reason);
