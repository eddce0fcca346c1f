// Client stream of the socket and pipe drivers: one libuv stream handle per connection,
// connected on the port loop, read into the device's data listeners. The drivers' attach,
// open, close and release are written here once; each driver gives its texts, its results
// and its handle type (StreamCliDriver).
//
// Ownership: the record is reference counted. The device's driver holds one reference,
// every handle one until its close callback has run, and the connect request one until
// the connect callback (the request's only owner, called by libuv in every case, with
// UV_ECANCELED after a close) has run. So a time-out or a release never frees what libuv
// still holds, and the callbacks only ever touch live memory.
#pragma once

#include <uv.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct PortDev;
struct PortLoop;

enum StreamCliConn {
  STREAMCLI_IDLE = 0,
  STREAMCLI_PENDING = 1,
  STREAMCLI_UP = 2,
  STREAMCLI_FAILED = 3,
  STREAMCLI_ABANDONED = 4,  // the opener gave up waiting; a late callback is ignored
};

enum { STREAMCLI_RECV_BUF = 65536 };

// Success of the client's own steps and of a driver's connect start (libuv's 0).
enum { STREAMCLI_OK = 0 };

// The driver's log texts; level of each line as given.
struct StreamCliTexts {
  const char *tag;
  const char *connError;    // E/ (status, libuv text)
  const char *connFailed;   // E/ reading could not start
  const char *connOk;       // D/
  const char *noDevice;     // W/
  const char *endOfStream;  // (libuv text)
  int endOfStreamLevel;
  const char *readError;    // (libuv text)
  int readErrorLevel;
  const char *readZero;
  int readZeroLevel;
  const char *closeFinish;  // E/ when a handle's close completed; null: none
  const char *dumpLabel;    // received bytes dumped under this label; null: never
  int (*dumpOn)(void);      // the dump goes to the console only while this says so, and to
                            // the trace while the trace is on
  const char *notStarted;   // I/ when a connect could not be started (the reason); the
                            // driver's text may leave the reason out
  const char *opened;       // I/ (endpoint)
  const char *closing;      // I/ at the start of every close; null: none
  const char *closed;       // I/ (endpoint)
};

// A driver's results of open and close, each in that driver's own numbering.
struct StreamCliResults {
  int ok;          // opened, or open already; closed
  int busy;        // opening or busy, or the previous connection is still closing
  int noTarget;    // no record for the device
  int notStarted;  // the connect could not be started
  int timeout;     // no outcome within the connect time
  int failed;      // the connection failed
  int closeBusy;   // close while opening or busy
};

typedef int (*StreamCliInitFn)(uv_loop_t *loop, uv_stream_t *handle);
// Starts the connect to the driver's target; 0 when started (the callback will run), else
// the libuv error.
typedef int (*StreamCliConnectFn)(uv_connect_t *req, uv_stream_t *handle, void *target, uv_connect_cb cb);

// What a stream driver adds to the shared client: its texts and results, its handle type,
// and the target it connects to (the driver's own record, given at attach).
struct StreamCliDriver {
  StreamCliTexts texts;
  StreamCliResults results;
  size_t handleSize;
  StreamCliInitFn init;
  StreamCliConnectFn connect;
  // results.ok when the device's name gave a usable target, else the open result saying
  // what it lacks.
  int (*checkTarget)(const void *target);
  bool closeWaits;  // close waits (bounded) for the handle's close, off the loop thread
};

enum { STREAMCLI_CONNECT_MS = 5000 };

struct StreamCli {
  std::atomic<int> refs;
  const StreamCliDriver *drv;
  void *target;          // the driver's record, owned by the driver
  std::string endpoint;  // the target as the open and close lines name it
  std::mutex mu;         // guards everything below but readBuf
  std::condition_variable cv;
  PortDev *dev;         // null once released
  uv_stream_t *handle;  // the current connection's handle, null when none
  int fd;               // its descriptor while connected, else -1
  int connState;        // StreamCliConn of the current connection
  int openHandles;      // handles whose close has not completed yet
  uint8_t *readBuf;     // the reader's (readLock)

  // Reading. The loop watches the connection's readiness through an epoll set of its own
  // (watchFd, one entry: the socket) and reads on the loop thread; a caller waiting for a
  // reply may read the socket itself meanwhile (PortDev_Lead), and takes the socket out
  // of the set while it does, so the loop thread is not woken for what the caller reads.
  std::mutex readLock;        // held by the one reader of the socket: the loop thread or a leader
  int watchFd;                // the watched set, -1 when none (guarded by mu)
  uv_poll_t *watch;           // the loop's poll handle on watchFd (loop thread)
  int leaders;                // callers reading the socket now, 0 or 1 (guarded by mu)
  uv_stream_t *closeAfterLead;  // a handle whose close waits for the leader (guarded by mu)
  bool ended;                 // the stream of the current connection is over (guarded by mu)
};

// The driver's attach: gives the device a client connecting to target (named endpoint in
// the log), reads it through the loop's own handles, and lists it in the driver type's
// device list. DRV_ATTACH_OK, or DRV_ATTACH_REFUSED without memory (target stays the
// caller's).
int StreamCli_Attach(const StreamCliDriver *drv, PortDev *dev, void *target, const std::string &endpoint);
// The driver's release: closes the device, lets the client go (its handle's callbacks find
// no device from now on) and returns the target for the driver to free; null when the
// device has no client.
void *StreamCli_Detach(const StreamCliDriver *drv, PortDev *dev);
// The device's client, or null.
StreamCli *StreamCli_Of(PortDev *dev);
// The target given at attach, or null.
void *StreamCli_Target(PortDev *dev);

// The driver's open: connects on the port loop and waits up to STREAMCLI_CONNECT_MS for
// the outcome. One of drv->results (or what checkTarget gave).
int StreamCli_Open(const StreamCliDriver *drv, PortDev *dev);
// The driver's close: results.ok, or results.closeBusy while opening or busy.
int StreamCli_Close(const StreamCliDriver *drv, PortDev *dev);

// The connected descriptor, or -1.
int StreamCli_Fd(StreamCli *c);

// Writes: the caller's thread sends on the connected descriptor itself, under the device's
// lock (the loop only reads), so a request costs no hand-off to the loop thread.
typedef ssize_t (*StreamCliSendFn)(int fd, const void *buf, size_t len, int flags);
struct StreamCliSend {
  int fd;
  std::chrono::steady_clock::time_point deadline;
  StreamCliSendFn send;
  const char *tag;
  const char *failFmt;   // I/ line when a send fails (bytes left, -errno)
  const char *againFmt;  // D/ line for each of the first retries (bytes left, attempt); null: none
  bool partial;          // some bytes of a send went out before it failed
  int err;               // errno of the failure, 0 when none
};
// The deadline of a write of total bytes: one second and 2 ms per KiB.
int StreamCli_DeadlineMs(size_t total);
// A DrvUtilSendFn over a StreamCliSend: sends every byte, waiting for room (EAGAIN) and
// repeating interrupted sends until the deadline; only a hard error or the deadline fails.
// Returns the bytes that went out.
long StreamCli_SendAll(void *ctx, const uint8_t *bytes, size_t count);
// Shuts the connection down both ways: the loop then reads the end of the stream, closes
// the device and reports the link lost. For a write that failed part-way (the stream is no
// longer framed) or a link the writer found gone.
void StreamCli_BreakLink(int fd);
// Whether a send's error says the connection is gone (reset, shut or closed by the peer).
bool StreamCli_IsLinkGone(int err);
