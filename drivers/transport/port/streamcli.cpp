#include "transport/port/streamcli.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>

#include "transport/base/conlog.h"
#include "transport/port/drvutil.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/port/portloop.h"
#include "transport/base/tracesink.h"
#include "transport/port/uvcall.h"

namespace {

void Log(int level, const char *tag, const char *fmt, const char *text) {
  ConLog_Printf(level, tag, fmt, text);
}

void OnClosed(uv_handle_t *h) {
  StreamCli *c = static_cast<StreamCli *>(h->data);
  if (c->texts->closeFinish) LOGE(c->texts->tag, "%s", c->texts->closeFinish);
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (c->handle == reinterpret_cast<uv_stream_t *>(h)) {
      c->handle = nullptr;
      c->fd = -1;
    }
    c->live--;
    c->cv.notify_all();
  }
  free(h);
  StreamCli_Unref(c);
}

void CloseOnLoop(StreamCli *c) {
  uv_stream_t *h;
  {
    std::lock_guard<std::mutex> g(c->mu);
    h = c->handle;
    c->handle = nullptr;
    c->fd = -1;
    if (c->conn == STREAMCLI_PENDING) c->conn = STREAMCLI_ABANDONED;
  }
  if (h && !uv_is_closing(reinterpret_cast<uv_handle_t *>(h))) uv_close(reinterpret_cast<uv_handle_t *>(h), OnClosed);
}

int CloseCall(void *arg) {
  CloseOnLoop(static_cast<StreamCli *>(arg));
  return 0;
}

int ReleaseCall(void *arg) {
  StreamCli *c = static_cast<StreamCli *>(arg);
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->dev = nullptr;
  }
  CloseOnLoop(c);
  return 0;
}

// Runs fn on the loop thread; with the loop thread gone, nobody else runs the loop and
// fn runs here (its closes complete when the loop is closed).
void OnLoop(PortLoop *loop, int (*fn)(void *), StreamCli *c) {
  if (PortLoop_Call(loop, fn, c) >= 0) return;
  if (!loop || loop->threadDone.load()) fn(c);
  else LOGE(c->texts->tag, "port loop refused a call, handle left open.\n");
}

void OnAlloc(uv_handle_t *h, size_t, uv_buf_t *buf) {
  StreamCli *c = static_cast<StreamCli *>(h->data);
  buf->base = reinterpret_cast<char *>(c->rbuf);
  buf->len = STREAMCLI_RECV_BUF;
}

PortDev *RefDev(StreamCli *c) {
  std::lock_guard<std::mutex> g(c->mu);
  return PortDev_Ref(c->dev);
}

void OnRead(uv_stream_t *s, ssize_t n, const uv_buf_t *) {
  StreamCli *c = static_cast<StreamCli *>(s->data);
  const StreamCliTexts *t = c->texts;
  PortDev *dev = RefDev(c);
  if (!dev) {
    LOGW(t->tag, "%s", t->noDevice);
    uv_read_stop(s);
    if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(s))) uv_close(reinterpret_cast<uv_handle_t *>(s), OnClosed);
    return;
  }
  if (n > 0) {
    if (t->dumpLabel) {
      bool toConsole = t->dumpOn && t->dumpOn();
      bool toTrace = TraceSink_IsOn();
      DrvUtil_Dump(t->tag, t->dumpLabel, c->rbuf, static_cast<int>(n), toConsole, toTrace);
    }
    PortDev_NotifyListeners(dev, c->rbuf, static_cast<int>(n));
  } else if (n == 0) {
    ConLog_Printf(t->zeroLevel, t->tag, "%s", t->zero);
  } else {
    if (n == UV_EOF) Log(t->eofLevel, t->tag, t->eof, uv_strerror(static_cast<int>(n)));
    else Log(t->errorLevel, t->tag, t->error, uv_strerror(static_cast<int>(n)));
    // The stream is over: close the device, then tell the bus the link is gone.
    if (dev->drv && dev->drv->ops.close) dev->drv->ops.close(dev);
    DrvUtil_LinkLost(dev);
  }
  PortDev_Destroy(dev);
}

void OnConnect(uv_connect_t *req, int status) {
  StreamCli *c = static_cast<StreamCli *>(req->data);
  uv_stream_t *h = req->handle;
  free(req);
  const StreamCliTexts *t = c->texts;
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (!c->dev) {
      LOGW(t->tag, "%s", t->noDevice);
      if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(h))) uv_close(reinterpret_cast<uv_handle_t *>(h), OnClosed);
    } else if (c->handle == h && c->conn == STREAMCLI_PENDING) {
      int result = STREAMCLI_FAILED;
      if (status < 0) {
        LOGE(t->tag, t->connError, status, uv_strerror(status));
      } else if (uv_read_start(h, OnAlloc, OnRead) != 0) {
        LOGE(t->tag, "%s", t->connFailed);
      } else {
        LOGD(t->tag, "%s", t->connOk);
        result = STREAMCLI_UP;
        uv_os_fd_t fd = -1;
        uv_fileno(reinterpret_cast<uv_handle_t *>(h), &fd);
        c->fd = fd;
      }
      c->conn = result;
      c->dev->state = result == STREAMCLI_UP ? PORTDEV_OPEN : PORTDEV_CLOSED;
      c->cv.notify_all();
    }
    // Otherwise the opener gave up on this connection and closes its handle itself.
  }
  StreamCli_Unref(c);
}

struct StartArgs {
  StreamCli *c;
  PortLoop *loop;
  uv_stream_t *h;
  StreamCliInitFn init;
  StreamCliConnectFn connect;
  void *arg;
  bool initFailed;
  bool ran;
};

int StartCall(void *p) {
  StartArgs *a = static_cast<StartArgs *>(p);
  StreamCli *c = a->c;
  a->ran = true;
  int r = a->init(a->loop->loop, a->h);
  if (r != 0) {
    a->initFailed = true;
    free(a->h);
    return r;
  }
  a->h->data = c;
  c->refs.fetch_add(1);
  uv_connect_t *req = static_cast<uv_connect_t *>(calloc(1, sizeof(uv_connect_t)));
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->live++;
    c->handle = a->h;
    c->fd = -1;
    c->conn = STREAMCLI_PENDING;
  }
  r = UV_ENOMEM;
  if (req) {
    req->data = c;
    c->refs.fetch_add(1);
    r = a->connect(req, a->h, a->arg, OnConnect);
    if (r != 0) {
      // Not started: libuv will not call back, so the request is ours to free.
      free(req);
      StreamCli_Unref(c);
    }
  }
  if (r != 0) {
    {
      std::lock_guard<std::mutex> g(c->mu);
      c->conn = STREAMCLI_FAILED;
    }
    CloseOnLoop(c);
  }
  return r;
}

}  // namespace

StreamCli *StreamCli_Create(const StreamCliTexts *texts, PortDev *dev) {
  StreamCli *c = new (std::nothrow) StreamCli();
  if (!c) return nullptr;
  c->rbuf = static_cast<uint8_t *>(malloc(STREAMCLI_RECV_BUF));
  if (!c->rbuf) {
    delete c;
    return nullptr;
  }
  c->refs = 1;
  c->texts = texts;
  c->dev = dev;
  c->handle = nullptr;
  c->fd = -1;
  c->conn = STREAMCLI_IDLE;
  c->live = 0;
  return c;
}

void StreamCli_Unref(StreamCli *c) {
  if (!c || c->refs.fetch_sub(1) != 1) return;
  free(c->rbuf);
  delete c;
}

int StreamCli_Start(StreamCli *c, PortLoop *loop, size_t handleSize, StreamCliInitFn init,
                    StreamCliConnectFn connect, void *arg, bool *initFailed) {
  *initFailed = false;
  if (!loop) {
    *initFailed = true;
    return UV_EINVAL;
  }
  uv_stream_t *h = static_cast<uv_stream_t *>(calloc(1, handleSize));
  if (!h) {
    *initFailed = true;
    return UV_ENOMEM;
  }
  StartArgs a{c, loop, h, init, connect, arg, false, false};
  int r = PortLoop_Call(loop, StartCall, &a);
  if (!a.ran) {
    // The call did not run: the handle was never initialised.
    free(h);
    *initFailed = true;
    return UV_ECANCELED;
  }
  *initFailed = a.initFailed;
  return r;
}

int StreamCli_WaitConnect(StreamCli *c, int ms) {
  std::unique_lock<std::mutex> g(c->mu);
  c->cv.wait_for(g, std::chrono::milliseconds(ms), [c] { return c->conn != STREAMCLI_PENDING; });
  if (c->conn == STREAMCLI_PENDING) c->conn = STREAMCLI_ABANDONED;
  return c->conn;
}

void StreamCli_CloseHandle(StreamCli *c, PortLoop *loop) { OnLoop(loop, CloseCall, c); }

bool StreamCli_WaitClosed(StreamCli *c, int ms) {
  std::unique_lock<std::mutex> g(c->mu);
  return c->cv.wait_for(g, std::chrono::milliseconds(ms), [c] { return c->live == 0; });
}

void StreamCli_Release(StreamCli *c, PortLoop *loop) { OnLoop(loop, ReleaseCall, c); }

int StreamCli_Fd(StreamCli *c) {
  std::lock_guard<std::mutex> g(c->mu);
  return c->fd;
}

uv_stream_t *StreamCli_Handle(StreamCli *c) {
  std::lock_guard<std::mutex> g(c->mu);
  return c->conn == STREAMCLI_UP ? c->handle : nullptr;
}

int StreamCli_DeadlineMs(size_t total) { return 1000 + static_cast<int>(2 * (total / 1024 + 1)); }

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

void StreamCli_BreakLink(int fd) {
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}
