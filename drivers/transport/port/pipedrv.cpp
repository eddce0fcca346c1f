#include "transport/port/pipedrv.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <uv.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/pipenames.h"
#include "transport/base/conlog.h"
#include "transport/port/drvutil.h"
#include "transport/base/list.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/port/portloop.h"
#include "transport/base/poolbuf.h"
#include "transport/port/sockdrv.h"
#include "transport/port/streamcli.h"
#include "transport/base/tracesink.h"

namespace {

const char *const kTag = "PIPE_DRV";
const int kCloseWaitMs = 1010;

const StreamCliTexts kTexts = {
    kTag,
    "connect pipe server error(%d) %s.\r\n",
    "connect pipe server failed.\r\n",
    "connect pipe server success.\r\n",
    "no device found.\r\n",
    "pipe end of stream, %s.\r\n",
    CONLOG_DEBUG,
    "pipe error %s.\r\n",
    CONLOG_DEBUG,
    "read 0 bytes,pipe error?\r\n",
    CONLOG_WARN,
    nullptr,
    nullptr,
    nullptr,
};

struct PipeRec {
  std::string path;  // empty: the name was refused
  PortDev *dev;
  StreamCli *cli;
};

PipeRec *Rec(PortDev *dev) { return dev ? static_cast<PipeRec *>(dev->priv) : nullptr; }

void Nop(PortDev *) {}
int Zero(PortDev *) { return 0; }
int Match(PortDev *dev, int) { return dev->type == DRV_TYPE_PIPE; }
int InfoNone(PortDev *, int, void *) { return 0; }
int ReadNone(PortDev *, uint8_t *, int) { return 0; }

// A name is one component of the pipe folder, short enough for the pipe path.
bool NameOk(const char *name, const std::string &path) {
  size_t n = strlen(name);
  if (n == 0 || n > PIPEDRV_MAX_NAME) return false;
  if (strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return path.size() < sizeof(((struct sockaddr_un *)nullptr)->sun_path);
}

int PipeDrv_ParseName(PortDev *dev) {
  PipeRec *rec = new (std::nothrow) PipeRec();
  if (!rec) return 1;
  rec->cli = StreamCli_Create(&kTexts, dev);
  if (!rec->cli) {
    delete rec;
    return 1;
  }
  rec->dev = dev;
  std::string path = PipeNames_PathFor(dev->name);
  if (NameOk(dev->name, path)) {
    rec->path = path;
  } else {
    LOGI(kTag, "can not parse pipe from name(format incorrect).\r\n");
  }
  dev->pumped = 0;
  dev->priv = rec;
  std::lock_guard<std::mutex> g(dev->drv->devLock);
  if (dev->drv->devs) List_Append(dev->drv->devs, rec);
  return 0;
}

int PipeInit(uv_loop_t *loop, uv_stream_t *h) { return uv_pipe_init(loop, reinterpret_cast<uv_pipe_t *>(h), 0); }

int PipeConnect(uv_connect_t *req, uv_stream_t *h, void *arg, uv_connect_cb cb) {
  // Failures come through the callback.
  uv_pipe_connect(req, reinterpret_cast<uv_pipe_t *>(h), static_cast<const char *>(arg), cb);
  return 0;
}

int PipeDrv_Open(PortDev *dev) {
  PipeRec *rec = Rec(dev);
  if (!rec) return PIPEDRV_OPEN_NO_PATH;
  PortLoop *loop = DrvUtil_LoopOf(dev);
  {
    auto g = DrvUtil_LockDev(dev);
    int st = dev->state.load();
    if (st == PORTDEV_OPEN) return PIPEDRV_OPEN_OK;
    if (st == PORTDEV_OPENING || st == PORTDEV_BUSY) return PIPEDRV_OPEN_BUSY;
    if (rec->path.empty()) return PIPEDRV_OPEN_NO_PATH;
    if (PortLoop_IsLoopThread(loop)) {
      LOGI(kTag, "connect error.\r\n");  // only this thread could complete the connect
      return PIPEDRV_OPEN_FAILED;
    }
    if (!StreamCli_WaitClosed(rec->cli, kCloseWaitMs)) return PIPEDRV_OPEN_BUSY;
    dev->state = PORTDEV_OPENING;
  }
  bool initFailed = false;
  int r = StreamCli_Start(rec->cli, loop, sizeof(uv_pipe_t), PipeInit, PipeConnect,
                          const_cast<char *>(rec->path.c_str()), &initFailed);
  if (r != 0) {
    LOGI(kTag, "connect error.\r\n");
    dev->state = PORTDEV_CLOSED;
    return PIPEDRV_OPEN_FAILED;
  }
  int conn = StreamCli_WaitConnect(rec->cli, PIPEDRV_CONNECT_MS);
  if (conn == STREAMCLI_ABANDONED) {
    dev->state = PORTDEV_CLOSED;
    StreamCli_CloseHandle(rec->cli, loop);
    LOGI(kTag, "connect timeout.\r\n");
    return PIPEDRV_OPEN_TIMEOUT;
  }
  if (conn != STREAMCLI_UP) {
    LOGI(kTag, "connect error.\r\n");
    StreamCli_CloseHandle(rec->cli, loop);
    dev->state = PORTDEV_CLOSED;
    return PIPEDRV_OPEN_FAILED;
  }
  LOGI(kTag, "client pipe to pipe:%s has been opened.\r\n", rec->path.c_str());
  return PIPEDRV_OPEN_OK;
}

int PipeDrv_Close(PortDev *dev) {
  PipeRec *rec = Rec(dev);
  if (!rec) return 0;
  auto g = DrvUtil_LockDev(dev);
  int st = dev->state.load();
  if (st == PORTDEV_CLOSED) return 0;
  if (st == PORTDEV_OPENING || st == PORTDEV_BUSY) return -1;
  StreamCli_CloseHandle(rec->cli, DrvUtil_LoopOf(dev));
  dev->state = PORTDEV_CLOSED;
  LOGI(kTag, "client pipe to pipe:%s has been closed.\r\n", rec->path.c_str());
  return 0;
}

void PipeDrv_FreeName(PortDev *dev) {
  PipeRec *rec = Rec(dev);
  if (!rec) return;
  PipeDrv_Close(dev);
  StreamCli_Release(rec->cli, DrvUtil_LoopOf(dev));
  {
    std::lock_guard<std::mutex> g(dev->drv->devLock);
    if (dev->drv->devs) List_Remove(dev->drv->devs, rec);
  }
  dev->priv = nullptr;
  StreamCli_Unref(rec->cli);
  delete rec;
}

ssize_t SysSend(int fd, const void *buf, size_t len, int flags) { return ::send(fd, buf, len, flags); }

// Writes run on the caller's thread under the device lock, straight on the connected
// socket (MSG_NOSIGNAL: a peer that went away fails the send instead of raising SIGPIPE).
// A failed write ends the link: the connection is shut down, so the loop reads its end,
// closes the device and reports the link lost, once.
long WriteLocked(PortDev *dev, PipeRec *rec, const PoolBufChain *chain, const uint8_t *bytes, size_t count) {
  if (dev->state.load() != PORTDEV_OPEN) return 0;
  int fd = StreamCli_Fd(rec->cli);
  if (fd < 0) return 0;
  StreamCliSend ctx{};
  ctx.fd = fd;
  ctx.deadline = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(StreamCli_DeadlineMs(chain ? PoolBufChain_TotalLength(chain) : count));
  ctx.send = SysSend;
  ctx.tag = kTag;
  ctx.failFmt = "[pipe-cli-drv] send %d bytes failed,err %d.\r\n";
  ctx.againFmt = nullptr;
  long r = chain ? DrvUtil_GatherWrite(chain, StreamCli_SendAll, &ctx) : StreamCli_SendAll(&ctx, bytes, count);
  if (ctx.err) {
    int code = -ctx.err;
    LOGE(kTag, "pipe write failed:%s,code %d.\r\n", uv_strerror(code), code);
    StreamCli_BreakLink(fd);
  }
  return r;
}

int PipeDrv_Write(PortDev *dev, const uint8_t *bytes, int count) {
  PipeRec *rec = Rec(dev);
  long r = 0;
  if (rec && bytes && count > 0) {
    auto g = DrvUtil_LockDev(dev);
    r = WriteLocked(dev, rec, nullptr, bytes, static_cast<size_t>(count));
  }
  if (r != count || count <= 0) {
    LOGI(kTag, "pipecli write failed.\r\n");
    return 0;
  }
  return count;
}

int PipeDrv_WriteBuf(PortDev *dev, PoolBufChain *chain) {
  PipeRec *rec = Rec(dev);
  if (!rec || !chain) return 0;
  size_t total = PoolBufChain_TotalLength(chain);
  // Traced as the socket driver's gathering write, before the device lock: the loop thread
  // needs that lock, never the trace file.
  TraceSink_HexDumpChain("write", chain);
  long sum;
  {
    auto g = DrvUtil_LockDev(dev);
    sum = WriteLocked(dev, rec, chain, nullptr, 0);
  }
  if (sum < 0 || static_cast<size_t>(sum) != total) {
    LOGI(kTag, "pipecli write buf failed.\r\n");
    return 0;
  }
  return static_cast<int>(total);
}

int PipeDrv_Init(PortBus *bus, DrvReg *reg) {
  return PortBus_RegisterDriverType(bus, reg, DRV_TYPE_PIPE, "pipe",
                                    DrvOps{PipeDrv_ParseName, PipeDrv_FreeName, Nop, Zero, Zero, Match,
                                           PipeDrv_Open, InfoNone, PipeDrv_Close, PipeDrv_Write, PipeDrv_WriteBuf, ReadNone},
                                    true);
}

}  // namespace

const DrvModule PipeDrv_Module = {PipeDrv_Init, SockDrv_Exit, "Pelko", "pipe driver module", 1};
