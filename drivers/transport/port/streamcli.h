// Client stream of the socket and pipe drivers: one libuv stream handle per connection,
// connected on the port loop, read into the device's data listeners.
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

// The driver's log texts; level of each line as given.
struct StreamCliTexts {
  const char *tag;
  const char *connError;   // E/ (status, libuv text)
  const char *connFailed;  // E/ reading could not start
  const char *connOk;      // D/
  const char *noDevice;    // W/
  const char *eof;         // (libuv text)
  int eofLevel;
  const char *error;       // (libuv text)
  int errorLevel;
  const char *zero;
  int zeroLevel;
  const char *closeFinish;  // E/ when a handle's close completed; null: none
  const char *dumpLabel;    // received bytes dumped under this label; null: never
  int (*dumpOn)(void);      // the dump goes to the console only while this says so, and to
                            // the trace while the trace is on
};

struct StreamCli {
  std::atomic<int> refs;
  const StreamCliTexts *texts;
  std::mutex mu;  // guards everything below but rbuf
  std::condition_variable cv;
  PortDev *dev;         // null once released
  uv_stream_t *handle;  // the current connection's handle, null when none
  int fd;               // its descriptor while connected, else -1
  int conn;             // StreamCliConn of the current connection
  int live;             // handles whose close has not completed yet
  uint8_t *rbuf;        // loop thread only
};

typedef int (*StreamCliInitFn)(uv_loop_t *loop, uv_stream_t *handle);
// Starts the connect; 0 when started (the callback will run), else the libuv error.
typedef int (*StreamCliConnectFn)(uv_connect_t *req, uv_stream_t *handle, void *arg, uv_connect_cb cb);

StreamCli *StreamCli_Create(const StreamCliTexts *texts, PortDev *dev);
void StreamCli_Unref(StreamCli *c);

// Starts one connection on the loop thread: a new handle of handleSize bytes, init, then
// connect. 0 started; else the libuv error with *initFailed set when the init failed.
int StreamCli_Start(StreamCli *c, PortLoop *loop, size_t handleSize, StreamCliInitFn init,
                    StreamCliConnectFn connect, void *arg, bool *initFailed);
// Waits up to ms for the connection's outcome: STREAMCLI_UP, STREAMCLI_FAILED, or
// STREAMCLI_ABANDONED when the time ran out (a late callback then changes nothing).
// The connect callback sets the device's state (2 up, 4 failed).
int StreamCli_WaitConnect(StreamCli *c, int ms);
// Closes the current handle on the loop thread; does not wait for the close to complete.
void StreamCli_CloseHandle(StreamCli *c, PortLoop *loop);
// Waits up to ms until no handle is left open; true when none is.
bool StreamCli_WaitClosed(StreamCli *c, int ms);
// Forgets the device (callbacks from now on find none) and closes the handle.
void StreamCli_Release(StreamCli *c, PortLoop *loop);

// The connected descriptor, or -1.
int StreamCli_Fd(StreamCli *c);
// Loop thread: the connected handle, or null.
uv_stream_t *StreamCli_Handle(StreamCli *c);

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
