#include "transport/port/streamcli.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>

#include "transport/base/conlog.h"
#include "transport/base/list.h"
#include "transport/port/drvutil.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/port/portloop.h"
#include "transport/base/time.h"
#include "transport/base/tracesink.h"

namespace {

const int kCloseWaitMs = 1010;  // 101 looks, 10 ms apart
// A leader looks at its done condition at least this often while nothing comes (a close or
// a lost link elsewhere ends its wait by that condition).
const int kLeadSliceMs = 10;
// After a read that filled the buffer, the loop reads at most this many more times before
// its next pass.
const int kMoreReads = 8;

// The connection whose bytes this thread hands up as a leader.
thread_local StreamCli *t_leading = nullptr;

StreamCli *Create(const StreamCliDriver *drv, PortDev *dev, void *target, const std::string &endpoint) {
  StreamCli *c = new (std::nothrow) StreamCli();
  if (!c) return nullptr;
  c->readBuf = static_cast<uint8_t *>(malloc(STREAMCLI_RECV_BUF));
  if (!c->readBuf) {
    delete c;
    return nullptr;
  }
  c->refs = 1;
  c->drv = drv;
  c->target = target;
  c->endpoint = endpoint;
  c->dev = dev;
  c->handle = nullptr;
  c->fd = -1;
  c->connState = STREAMCLI_IDLE;
  c->openHandles = 0;
  c->watchFd = -1;
  c->watch = nullptr;
  c->leaders = 0;
  c->closeAfterLead = nullptr;
  c->ended = false;
  return c;
}

void Unref(StreamCli *c) {
  if (!c || c->refs.fetch_sub(1) != 1) return;
  free(c->readBuf);
  delete c;
}

// The loop's poll handle on a connection's epoll set; the set closes with the handle.
struct WatchRec {
  uv_poll_t poll;
  int efd;
  StreamCli *c;
};

void OnWatchClosed(uv_handle_t *h) {
  WatchRec *w = static_cast<WatchRec *>(h->data);
  StreamCli *c = w->c;
  close(w->efd);
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->openHandles--;
    c->cv.notify_all();
  }
  delete w;
  Unref(c);
}

// With mu held: the socket in the watched set (the loop reads it) or out of it. Out, not
// merely masked: a masked entry would still report a hang-up to the loop.
void ArmLocked(StreamCli *c, int fd, bool on) {
  if (c->watchFd < 0 || fd < 0) return;
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(c->watchFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &ev);
}

void Log(int level, const char *tag, const char *fmt, const char *text) {
  ConLog_Printf(level, tag, fmt, text);
}

void OnClosed(uv_handle_t *h) {
  StreamCli *c = static_cast<StreamCli *>(h->data);
  if (c->drv->texts.closeFinish) LOGE(c->drv->texts.tag, "%s", c->drv->texts.closeFinish);
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (c->handle == reinterpret_cast<uv_stream_t *>(h)) {
      c->handle = nullptr;
      c->fd = -1;
    }
    c->openHandles--;
    c->cv.notify_all();
  }
  free(h);
  Unref(c);
}

void CloseOnLoop(StreamCli *c) {
  uv_stream_t *h;
  uv_poll_t *watch;
  bool defer;
  {
    std::lock_guard<std::mutex> g(c->mu);
    h = c->handle;
    int fd = c->fd;
    c->handle = nullptr;
    c->fd = -1;
    if (c->connState == STREAMCLI_PENDING) c->connState = STREAMCLI_ABANDONED;
    watch = c->watch;
    c->watch = nullptr;
    c->watchFd = -1;
    // A caller on another thread reads the socket: its descriptor stays open until that
    // caller has let go (it closes the handle then); the shutdown ends its wait at once.
    defer = h && c->leaders > 0 && t_leading != c;
    if (defer) {
      c->closeAfterLead = h;
      StreamCli_BreakLink(fd);
    }
  }
  if (watch && !uv_is_closing(reinterpret_cast<uv_handle_t *>(watch))) {
    uv_poll_stop(watch);
    uv_close(reinterpret_cast<uv_handle_t *>(watch), OnWatchClosed);
  }
  if (h && !defer && !uv_is_closing(reinterpret_cast<uv_handle_t *>(h)))
    uv_close(reinterpret_cast<uv_handle_t *>(h), OnClosed);
}

// The close of a handle that waited for a leader.
int CloseDeferredCall(void *arg) {
  StreamCli *c = static_cast<StreamCli *>(arg);
  uv_stream_t *h;
  {
    std::lock_guard<std::mutex> g(c->mu);
    h = c->closeAfterLead;
    c->closeAfterLead = nullptr;
  }
  if (h && !uv_is_closing(reinterpret_cast<uv_handle_t *>(h))) uv_close(reinterpret_cast<uv_handle_t *>(h), OnClosed);
  return STREAMCLI_OK;
}

int CloseCall(void *arg) {
  CloseOnLoop(static_cast<StreamCli *>(arg));
  return STREAMCLI_OK;
}

int ReleaseCall(void *arg) {
  StreamCli *c = static_cast<StreamCli *>(arg);
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->dev = nullptr;
  }
  CloseOnLoop(c);
  return STREAMCLI_OK;
}

// Runs fn on the loop thread; with the loop thread gone, nobody else runs the loop and
// fn runs here (its closes complete when the loop is closed).
void OnLoop(PortLoop *loop, int (*fn)(void *), StreamCli *c) {
  if (PortLoop_Call(loop, fn, c) >= 0) return;
  if (!loop || loop->threadDone.load()) fn(c);
  else LOGE(c->drv->texts.tag, "port loop refused a call, handle left open.\n");
}

PortDev *RefDev(StreamCli *c) {
  std::lock_guard<std::mutex> g(c->mu);
  return PortDev_Ref(c->dev);
}

// What one read of the socket gave.
enum ReadOutcome {
  READ_OVER = -1,   // the stream is over (or the connection was closed meanwhile)
  READ_NOTHING = 0  // nothing to read; otherwise the count of bytes handed up
};

// One read of the socket, handed to the device's listeners. The reader holds readLock and
// runs in the loop's work (the loop thread, or a leader that entered it). A wake with
// nothing to read logs the driver's read-zero line, as libuv's read callback reports it
// (0 bytes); the end of the stream or an error closes the device and reports the link lost.
int ReadOnce(StreamCli *c, PortDev *dev, int fd) {
  const StreamCliTexts *t = &c->drv->texts;
  ssize_t n = recv(fd, c->readBuf, STREAMCLI_RECV_BUF, MSG_DONTWAIT);
  if (n > 0) {
    if (t->dumpLabel) {
      bool toConsole = t->dumpOn && t->dumpOn();
      bool toTrace = TraceSink_IsOn();
      DrvUtil_Dump(t->tag, t->dumpLabel, c->readBuf, static_cast<int>(n), toConsole, toTrace);
    }
    PortDev_NotifyListeners(dev, c->readBuf, static_cast<int>(n));
    return static_cast<int>(n);
  }
  int code = UV_EOF;
  if (n < 0) {
    int err = errno;
    if (err == EINTR) return READ_NOTHING;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      ConLog_Printf(t->readZeroLevel, t->tag, "%s", t->readZero);
      return READ_NOTHING;
    }
    code = -err;
  }
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (c->fd != fd) return READ_OVER;  // closed meanwhile: nothing to report
    c->ended = true;
    ArmLocked(c, fd, false);
  }
  if (code == UV_EOF) Log(t->endOfStreamLevel, t->tag, t->endOfStream, uv_strerror(code));
  else Log(t->readErrorLevel, t->tag, t->readError, uv_strerror(code));
  // The stream is over: close the device, then tell the bus the link is gone.
  if (dev->drv && dev->drv->ops.close) dev->drv->ops.close(dev);
  DrvUtil_LinkLost(dev);
  return READ_OVER;
}

// The loop's readiness callback: reads unless a caller is reading the socket itself.
void OnReady(uv_poll_t *p, int, int) {
  WatchRec *w = static_cast<WatchRec *>(p->data);
  StreamCli *c = w->c;
  if (!c->readLock.try_lock()) return;  // a leader reads; it took the socket out of the set
  int fd;
  {
    std::lock_guard<std::mutex> g(c->mu);
    fd = c->watch == p ? c->fd : -1;
  }
  PortDev *dev = fd >= 0 ? RefDev(c) : nullptr;
  if (fd >= 0 && !dev) {
    c->readLock.unlock();
    LOGW(c->drv->texts.tag, "%s", c->drv->texts.noDevice);
    CloseOnLoop(c);
    return;
  }
  // A full buffer may have left more behind: a few more reads before the next pass.
  for (int i = 0; dev && i < kMoreReads && ReadOnce(c, dev, fd) == STREAMCLI_RECV_BUF; i++) {
    std::lock_guard<std::mutex> g(c->mu);
    if (c->fd != fd) break;
  }
  c->readLock.unlock();
  PortDev_Destroy(dev);
}

// Loop thread, once connected, mu held: the loop watches the socket through an epoll set
// of its own, which a leader empties while it reads.
bool StartWatch(StreamCli *c, uv_loop_t *loop, int fd) {
  int efd = epoll_create1(EPOLL_CLOEXEC);
  if (efd < 0) return false;
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  WatchRec *w = new (std::nothrow) WatchRec;
  if (!w || epoll_ctl(efd, EPOLL_CTL_ADD, fd, &ev) != 0 || uv_poll_init(loop, &w->poll, efd) != 0) {
    delete w;
    close(efd);
    return false;
  }
  w->efd = efd;
  w->c = c;
  w->poll.data = w;
  c->refs.fetch_add(1);
  c->openHandles++;
  c->watch = &w->poll;
  c->watchFd = efd;
  uv_poll_start(&w->poll, UV_READABLE, OnReady);
  return true;
}

void OnConnect(uv_connect_t *req, int status) {
  StreamCli *c = static_cast<StreamCli *>(req->data);
  uv_stream_t *h = req->handle;
  free(req);
  const StreamCliTexts *t = &c->drv->texts;
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (!c->dev) {
      LOGW(t->tag, "%s", t->noDevice);
      if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(h))) uv_close(reinterpret_cast<uv_handle_t *>(h), OnClosed);
    } else if (c->handle == h && c->connState == STREAMCLI_PENDING) {
      int result = STREAMCLI_FAILED;
      if (status < 0) {
        LOGE(t->tag, t->connError, status, uv_strerror(status));
      } else {
        uv_os_fd_t fd = -1;
        uv_fileno(reinterpret_cast<uv_handle_t *>(h), &fd);
        if (fd < 0 || !StartWatch(c, h->loop, fd)) {
          LOGE(t->tag, "%s", t->connFailed);
        } else {
          LOGD(t->tag, "%s", t->connOk);
          result = STREAMCLI_UP;
          c->fd = fd;
          c->ended = false;
        }
      }
      c->connState = result;
      c->dev->state = result == STREAMCLI_UP ? PORTDEV_OPEN : PORTDEV_CLOSED;
      c->cv.notify_all();
    }
    // Otherwise the opener gave up on this connection and closes its handle itself.
  }
  Unref(c);
}

struct StartArgs {
  StreamCli *cli;
  PortLoop *loop;
  uv_stream_t *handle;
  bool ran;
};

int StartCall(void *p) {
  StartArgs *a = static_cast<StartArgs *>(p);
  StreamCli *c = a->cli;
  a->ran = true;
  int r = c->drv->init(a->loop->loop, a->handle);
  if (r != 0) {
    free(a->handle);
    return r;
  }
  a->handle->data = c;
  c->refs.fetch_add(1);
  uv_connect_t *req = static_cast<uv_connect_t *>(calloc(1, sizeof(uv_connect_t)));
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->openHandles++;
    c->handle = a->handle;
    c->fd = -1;
    c->connState = STREAMCLI_PENDING;
  }
  r = UV_ENOMEM;
  if (req) {
    req->data = c;
    c->refs.fetch_add(1);
    r = c->drv->connect(req, a->handle, c->target, OnConnect);
    if (r != 0) {
      // Not started: libuv will not call back, so the request is ours to free.
      free(req);
      Unref(c);
    }
  }
  if (r != 0) {
    {
      std::lock_guard<std::mutex> g(c->mu);
      c->connState = STREAMCLI_FAILED;
    }
    CloseOnLoop(c);
  }
  return r;
}

// Starts one connection on the loop thread: a new handle, init, then connect. 0 started,
// else the libuv error.
int Start(StreamCli *c, PortLoop *loop) {
  if (!loop) return UV_EINVAL;
  uv_stream_t *h = static_cast<uv_stream_t *>(calloc(1, c->drv->handleSize));
  if (!h) return UV_ENOMEM;
  StartArgs a{c, loop, h, false};
  int r = PortLoop_Call(loop, StartCall, &a);
  if (!a.ran) {
    // The call did not run: the handle was never initialised.
    free(h);
    return UV_ECANCELED;
  }
  return r;
}

// Waits up to ms for the connection's outcome: STREAMCLI_UP, STREAMCLI_FAILED, or
// STREAMCLI_ABANDONED when the time ran out (a late callback then changes nothing). The
// connect callback sets the device's state (open or closed).
int WaitConnect(StreamCli *c, int ms) {
  std::unique_lock<std::mutex> g(c->mu);
  c->cv.wait_for(g, std::chrono::milliseconds(ms), [c] { return c->connState != STREAMCLI_PENDING; });
  if (c->connState == STREAMCLI_PENDING) c->connState = STREAMCLI_ABANDONED;
  return c->connState;
}

// Closes the current handle on the loop thread; does not wait for the close to complete.
void CloseHandle(StreamCli *c, PortLoop *loop) { OnLoop(loop, CloseCall, c); }

// Waits up to ms until no handle is left open; true when none is.
bool WaitClosed(StreamCli *c, int ms) {
  std::unique_lock<std::mutex> g(c->mu);
  return c->cv.wait_for(g, std::chrono::milliseconds(ms), [c] { return c->openHandles == 0; });
}

// Forgets the device (callbacks from now on find none) and closes the handle.
void Release(StreamCli *c, PortLoop *loop) { OnLoop(loop, ReleaseCall, c); }

// The device's lead (PortDev_Lead): a caller waiting for something the connection brings
// (done(arg) turns true) reads the socket on its own thread until then or until deadlineUs
// (monotonic), handing what it reads to the device's listeners under the loop's work
// (PortLoop_EnterWork), as the loop would. PORTDEV_LEAD_DONE, PORTDEV_LEAD_DEADLINE, or
// PORTDEV_LEAD_NOT_NOW when it could not read (the connection is down) or stopped early (the
// link ended), PORTDEV_LEAD_BUSY when another reader is active: the caller waits the usual
// way then.
int LeadDev(PortDev *dev, uint64_t deadlineUs, bool (*done)(void *), void *arg) {
  StreamCli *c = StreamCli_Of(dev);
  if (!c || !done || t_leading) return PORTDEV_LEAD_NOT_NOW;
  PortLoop *loop = DrvUtil_LoopOf(dev);
  if (!loop) return PORTDEV_LEAD_NOT_NOW;
  if (!c->readLock.try_lock()) return PORTDEV_LEAD_BUSY;  // the loop thread or another caller reads
  int fd;
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (c->connState != STREAMCLI_UP || c->fd < 0 || c->watchFd < 0 || c->ended || !c->dev) {
      c->readLock.unlock();
      return PORTDEV_LEAD_NOT_NOW;
    }
    fd = c->fd;
    c->leaders++;
    ArmLocked(c, fd, false);
  }
  int result = PORTDEV_LEAD_NOT_NOW;
  for (;;) {
    if (done(arg)) {
      result = PORTDEV_LEAD_DONE;
      break;
    }
    {
      std::lock_guard<std::mutex> g(c->mu);
      if (c->fd != fd || c->ended) break;  // closed or ended meanwhile
    }
    uint64_t now = Time_MonoUs();
    if (now >= deadlineUs) {
      result = PORTDEV_LEAD_DEADLINE;
      break;
    }
    uint64_t leftMs = (deadlineUs - now + 999) / 1000;
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(leftMs < kLeadSliceMs ? leftMs : kLeadSliceMs)) <= 0) continue;
    if (!PortLoop_EnterWork(loop)) break;
    int r = READ_OVER;
    {
      std::lock_guard<std::mutex> g(c->mu);
      if (c->fd == fd && !c->ended) r = READ_NOTHING;
    }
    if (r == READ_NOTHING) {
      t_leading = c;
      r = ReadOnce(c, dev, fd);
      t_leading = nullptr;
    }
    PortLoop_LeaveWork(loop);
    if (r == READ_OVER) break;
  }
  bool deferred;
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->leaders--;
    deferred = c->closeAfterLead != nullptr;
    if (c->fd == fd && !c->ended) ArmLocked(c, fd, true);
  }
  c->readLock.unlock();
  if (deferred) OnLoop(loop, CloseDeferredCall, c);
  return result;
}

}  // namespace

int StreamCli_Attach(const StreamCliDriver *drv, PortDev *dev, void *target, const std::string &endpoint) {
  StreamCli *c = Create(drv, dev, target, endpoint);
  if (!c) return DRV_ATTACH_REFUSED;
  dev->pumped = 0;
  dev->priv = c;
  dev->lead = LeadDev;
  std::lock_guard<std::mutex> g(dev->drv->devLock);
  if (dev->drv->devs) List_Append(dev->drv->devs, c);
  return DRV_ATTACH_OK;
}

void *StreamCli_Detach(const StreamCliDriver *drv, PortDev *dev) {
  StreamCli *c = StreamCli_Of(dev);
  if (!c) return nullptr;
  StreamCli_Close(drv, dev);
  Release(c, DrvUtil_LoopOf(dev));
  {
    std::lock_guard<std::mutex> g(dev->drv->devLock);
    if (dev->drv->devs) List_Remove(dev->drv->devs, c);
  }
  dev->priv = nullptr;
  void *target = c->target;
  Unref(c);  // the handle's close callback may hold the last reference
  return target;
}

StreamCli *StreamCli_Of(PortDev *dev) { return dev ? static_cast<StreamCli *>(dev->priv) : nullptr; }

void *StreamCli_Target(PortDev *dev) {
  StreamCli *c = StreamCli_Of(dev);
  return c ? c->target : nullptr;
}

int StreamCli_Open(const StreamCliDriver *drv, PortDev *dev) {
  const StreamCliResults &res = drv->results;
  const StreamCliTexts &t = drv->texts;
  StreamCli *c = StreamCli_Of(dev);
  if (!c) return res.noTarget;  // attach always makes one: never report success without it
  PortLoop *loop = DrvUtil_LoopOf(dev);
  {
    auto g = DrvUtil_LockDev(dev);
    int st = dev->state.load();
    if (st == PORTDEV_OPEN) return res.ok;
    if (st == PORTDEV_OPENING || st == PORTDEV_BUSY) return res.busy;
    int usable = drv->checkTarget(c->target);
    if (usable != res.ok) return usable;
    if (PortLoop_IsLoopThread(loop)) {
      // Only this thread could complete the connect it would wait for.
      LOGI(t.tag, t.notStarted, "called on the port loop thread");
      return res.notStarted;
    }
    // A handle of an earlier connection may still be closing (after a time-out, say).
    if (!WaitClosed(c, kCloseWaitMs)) {
      LOGI(t.tag, t.notStarted, "previous connection still closing");
      return res.busy;
    }
    dev->state = PORTDEV_OPENING;
    dev->linkGone = false;
  }
  int r = Start(c, loop);
  if (r != 0) {
    LOGI(t.tag, t.notStarted, uv_strerror(r));
    dev->state = PORTDEV_CLOSED;
    return res.notStarted;
  }
  int conn = WaitConnect(c, STREAMCLI_CONNECT_MS);
  if (conn == STREAMCLI_ABANDONED) {
    dev->state = PORTDEV_CLOSED;
    CloseHandle(c, loop);
    LOGI(t.tag, "connect timeout.\r\n");
    return res.timeout;
  }
  if (conn != STREAMCLI_UP) {
    LOGI(t.tag, "connect error.\r\n");
    CloseHandle(c, loop);
    dev->state = PORTDEV_CLOSED;
    return res.failed;
  }
  LOGI(t.tag, t.opened, c->endpoint.c_str());
  return res.ok;
}

int StreamCli_Close(const StreamCliDriver *drv, PortDev *dev) {
  const StreamCliResults &res = drv->results;
  const StreamCliTexts &t = drv->texts;
  if (t.closing) LOGI(t.tag, "%s", t.closing);
  StreamCli *c = StreamCli_Of(dev);
  if (!c) return res.ok;
  PortLoop *loop = DrvUtil_LoopOf(dev);
  {
    // Under the device lock, so no writer is sending on the descriptor while it closes
    // (and may be reused by another open at once).
    auto g = DrvUtil_LockDev(dev);
    int st = dev->state.load();
    if (st == PORTDEV_CLOSED) return res.ok;
    if (st == PORTDEV_OPENING || st == PORTDEV_BUSY) return res.closeBusy;
    CloseHandle(c, loop);
    dev->state = PORTDEV_CLOSED;
  }
  // On the loop thread the close completes only after we return: no waiting there.
  if (drv->closeWaits && !PortLoop_IsLoopThread(loop)) WaitClosed(c, kCloseWaitMs);
  LOGI(t.tag, t.closed, c->endpoint.c_str());
  return res.ok;
}

int StreamCli_Fd(StreamCli *c) {
  std::lock_guard<std::mutex> g(c->mu);
  return c->fd;
}

int StreamCli_DeadlineMs(size_t total) {
  constexpr int kBaseMs = 1000;
  constexpr int kPerKiBMs = 2;
  return kBaseMs + static_cast<int>(kPerKiBMs * (total / 1024 + 1));
}

long StreamCli_SendAll(void *p, const uint8_t *bytes, size_t count) {
  StreamCliSend *ctx = static_cast<StreamCliSend *>(p);
  const int kAgainLogged = 10;
  size_t done = 0;
  int waits = 0;
  while (done < count) {
    ssize_t n = ctx->send(ctx->fd, bytes + done, count - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      ctx->err = err;
      LOGI(ctx->tag, ctx->failFmt, static_cast<int>(count - done), -err);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx->deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ctx->err = ETIMEDOUT;
      LOGI(ctx->tag, ctx->failFmt, static_cast<int>(count - done), -ETIMEDOUT);
      break;
    }
    if (++waits <= kAgainLogged && ctx->againFmt) LOGD(ctx->tag, ctx->againFmt, static_cast<int>(count - done), waits);
    struct pollfd pfd = {ctx->fd, POLLOUT, 0};
    poll(&pfd, 1, static_cast<int>(left.count()));
  }
  if (done > 0 && done < count) ctx->partial = true;
  return static_cast<long>(done);
}

bool StreamCli_IsLinkGone(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN || err == ECONNABORTED;
}

void StreamCli_BreakLink(int fd) {
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}
