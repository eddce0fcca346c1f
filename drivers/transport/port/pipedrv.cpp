#include "transport/port/pipedrv.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <uv.h>

#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "platform/pipenames.h"
#include "transport/base/conlog.h"
#include "transport/port/drvutil.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/base/poolbuf.h"
#include "transport/port/sockdrv.h"
#include "transport/port/streamcli.h"
#include "transport/base/tracesink.h"

namespace {

const char *const kTag = "PIPE_DRV";

// The pipe's path; empty when the name was refused.
struct PipeTarget {
  std::string path;
};

void Nop(PortDev *) {}
int Zero(PortDev *) { return PORTDEV_OK; }
int Match(PortDev *dev, int) { return dev->type == DRV_TYPE_PIPE; }
int InfoNone(PortDev *, int, void *) { return PORTDEV_OK; }
int ReadNone(PortDev *, uint8_t *, int) { return PORTDEV_NO_BYTES; }

// A name is one component of the pipe folder, short enough for the pipe path.
bool NameOk(const char *name, const std::string &path) {
  size_t n = strlen(name);
  if (n == 0 || n > PIPEDRV_MAX_NAME) return false;
  if (strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return path.size() < sizeof(((struct sockaddr_un *)nullptr)->sun_path);
}

int PipeInit(uv_loop_t *loop, uv_stream_t *h) { return uv_pipe_init(loop, reinterpret_cast<uv_pipe_t *>(h), 0); }

int PipeConnect(uv_connect_t *req, uv_stream_t *h, void *target, uv_connect_cb cb) {
  // Failures come through the callback.
  uv_pipe_connect(req, reinterpret_cast<uv_pipe_t *>(h), static_cast<PipeTarget *>(target)->path.c_str(), cb);
  return STREAMCLI_OK;
}

int CheckTarget(const void *target) {
  return static_cast<const PipeTarget *>(target)->path.empty() ? PIPEDRV_OPEN_NO_PATH : PIPEDRV_OPEN_OK;
}

const StreamCliDriver kDriver = {
    {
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
        "connect error.\r\n",
        "client pipe to pipe:%s has been opened.\r\n",
        nullptr,
        "client pipe to pipe:%s has been closed.\r\n",
    },
    {PIPEDRV_OPEN_OK, PIPEDRV_OPEN_BUSY, PIPEDRV_OPEN_NO_PATH, PIPEDRV_OPEN_FAILED, PIPEDRV_OPEN_TIMEOUT,
     PIPEDRV_OPEN_FAILED, PIPEDRV_CLOSE_BUSY},
    sizeof(uv_pipe_t),
    PipeInit,
    PipeConnect,
    CheckTarget,
    false,  // a pipe's close does not wait for its handle
};

int PipeDrv_ParseName(PortDev *dev) {
  PipeTarget *target = new (std::nothrow) PipeTarget();
  if (!target) return DRV_ATTACH_REFUSED;
  std::string path = PipeNames_PathFor(dev->name);
  if (NameOk(dev->name, path)) {
    target->path = path;
  } else {
    LOGI(kTag, "can not parse pipe from name(format incorrect).\r\n");
  }
  if (StreamCli_Attach(&kDriver, dev, target, target->path) != 0) {
    delete target;
    return DRV_ATTACH_REFUSED;
  }
  return DRV_ATTACH_OK;
}

int PipeDrv_Open(PortDev *dev) { return StreamCli_Open(&kDriver, dev); }

int PipeDrv_Close(PortDev *dev) { return StreamCli_Close(&kDriver, dev); }

void PipeDrv_FreeName(PortDev *dev) { delete static_cast<PipeTarget *>(StreamCli_Detach(&kDriver, dev)); }

ssize_t SysSend(int fd, const void *buf, size_t len, int flags) { return ::send(fd, buf, len, flags); }

// Writes run on the caller's thread under the device lock, straight on the connected
// socket (MSG_NOSIGNAL: a peer that went away fails the send instead of raising SIGPIPE).
// A failed write ends the link: the connection is shut down, so the loop reads its end,
// closes the device and reports the link lost, once.
long WriteLocked(PortDev *dev, StreamCli *cli, const PoolBufChain *chain, const uint8_t *bytes, size_t count) {
  if (dev->state.load() != PORTDEV_OPEN) return PORTDEV_NO_BYTES;
  int fd = StreamCli_Fd(cli);
  if (fd < 0) return PORTDEV_NO_BYTES;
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
    dev->linkGone = true;
    StreamCli_BreakLink(fd);
  }
  return r;
}

int PipeDrv_Write(PortDev *dev, const uint8_t *bytes, int count) {
  StreamCli *cli = StreamCli_Of(dev);
  long r = 0;
  if (cli && bytes && count > 0) {
    auto g = DrvUtil_LockDev(dev);
    r = WriteLocked(dev, cli, nullptr, bytes, static_cast<size_t>(count));
  }
  if (r != count || count <= 0) {
    LOGI(kTag, "pipecli write failed.\r\n");
    return PORTDEV_NO_BYTES;
  }
  return count;
}

int PipeDrv_WriteBuf(PortDev *dev, PoolBufChain *chain) {
  StreamCli *cli = StreamCli_Of(dev);
  if (!cli || !chain) return PORTDEV_NO_BYTES;
  size_t total = PoolBufChain_TotalLength(chain);
  // Traced as the socket driver's gathering write, before the device lock: the loop thread
  // needs that lock, never the trace file.
  TraceSink_HexDumpChain("write", chain);
  long sum;
  {
    auto g = DrvUtil_LockDev(dev);
    sum = WriteLocked(dev, cli, chain, nullptr, 0);
  }
  if (sum < 0 || static_cast<size_t>(sum) != total) {
    LOGI(kTag, "pipecli write buf failed.\r\n");
    return PORTDEV_NO_BYTES;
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
