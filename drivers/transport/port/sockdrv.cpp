#include "transport/port/sockdrv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "transport/base/conlog.h"
#include "transport/port/drvutil.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/base/poolbuf.h"
#include "transport/port/streamcli.h"
#include "transport/base/tracesink.h"

namespace {

const char *const kTag = "SOCK_DRV";

std::atomic<int> g_logEnabled{0};
int LogEnabled() { return g_logEnabled.load(std::memory_order_relaxed); }

ssize_t SysSend(int fd, const void *buf, size_t len, int flags) { return ::send(fd, buf, len, flags); }
std::atomic<SockDrvSendFn> g_send{SysSend};

// What the device's name gave: the endpoint the client connects to, and the text of
// socket option 1.
struct SockTarget {
  char addr[16];  // empty when the name was refused
  uint16_t port;
  struct sockaddr_in sa;
  std::mutex infoLock;
  char info[65];
};

SockTarget *Target(PortDev *dev) { return static_cast<SockTarget *>(StreamCli_Target(dev)); }

void Nop(PortDev *) {}
int Zero(PortDev *) { return PORTDEV_OK; }
int Match(PortDev *dev, int) { return dev->type == DRV_TYPE_SOCK; }
int ReadNone(PortDev *, uint8_t *, int) { return PORTDEV_NO_BYTES; }

void FormatError() { LOGI(kTag, "can not parse ip & port from name(format incorrect).\r\n"); }

// "a.b.c.d:port", the port up to a blank. Anything else leaves address and port empty.
bool ParseAddr(const char *name, char *addr, uint16_t *port) {
  const char *colon = strchr(name, ':');
  if (!colon) return false;
  size_t alen = static_cast<size_t>(colon - name);
  if (alen == 0 || alen > 15) return false;
  char text[16];
  memcpy(text, name, alen);
  text[alen] = '\0';
  struct in_addr in;
  if (inet_pton(AF_INET, text, &in) != 1) return false;
  const char *p = colon + 1;
  unsigned long v = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; p++, digits++) {
    v = v * 10 + static_cast<unsigned long>(*p - '0');
    if (v > 65535) return false;
  }
  if (digits == 0 || (*p != '\0' && *p != ' ')) return false;
  memcpy(addr, text, alen + 1);
  *port = static_cast<uint16_t>(v);
  return true;
}

// A request leaves as several small packets, one write each: with Nagle's algorithm on, every
// packet after the first would wait for the VCI's delayed acknowledgement, tens of milliseconds
// per request. libuv applies the option to the socket it creates at connect.
int TcpInit(uv_loop_t *loop, uv_stream_t *h) {
  uv_tcp_t *tcp = reinterpret_cast<uv_tcp_t *>(h);
  int r = uv_tcp_init(loop, tcp);
  if (r == 0) uv_tcp_nodelay(tcp, 1);
  return r;
}

int TcpConnect(uv_connect_t *req, uv_stream_t *h, void *target, uv_connect_cb cb) {
  const struct sockaddr_in *sa = &static_cast<SockTarget *>(target)->sa;
  return uv_tcp_connect(req, reinterpret_cast<uv_tcp_t *>(h), reinterpret_cast<const struct sockaddr *>(sa), cb);
}

int CheckTarget(const void *p) {
  const SockTarget *target = static_cast<const SockTarget *>(p);
  if (target->port == 0) return SOCKDRV_OPEN_NO_PORT;
  if (target->addr[0] == '\0') return SOCKDRV_OPEN_NO_ADDR;
  return SOCKDRV_OPEN_OK;
}

const StreamCliDriver kDriver = {
    {
        kTag,
        "connect sock server error(%d) %s.\r\n",
        "connect sock server failed.\r\n",
        "connect sock server success.\r\n",
        "no device found.\r\n",
        "sock end of stream, %s.\r\n",
        CONLOG_ERROR,
        "sock error %s.\r\n",
        CONLOG_ERROR,
        "read 0 bytes,sock error?\r\n",
        CONLOG_ERROR,
        "close sock finish.\r\n",
        "<--read net",
        LogEnabled,
        "connect error %s\r\n",
        "client sock to %s has been opened.\r\n",
        "client sock sock_closing.\r\n",
        "client sock to %s has been closed.\r\n",
    },
    {SOCKDRV_OPEN_OK, SOCKDRV_OPEN_BUSY, SOCKDRV_OPEN_NO_ADDR, SOCKDRV_OPEN_BUSY, SOCKDRV_OPEN_TIMEOUT,
     SOCKDRV_OPEN_FAILED, SOCKDRV_CLOSE_BUSY},
    sizeof(uv_tcp_t),
    TcpInit,
    TcpConnect,
    CheckTarget,
    true,
};

int SockDrv_ParseName(PortDev *dev) {
  SockTarget *target = new (std::nothrow) SockTarget();
  if (!target) return DRV_ATTACH_REFUSED;
  if (ParseAddr(dev->name, target->addr, &target->port)) {
    uv_ip4_addr(target->addr, target->port, &target->sa);
  } else {
    target->addr[0] = '\0';
    target->port = 0;
    FormatError();
  }
  std::string endpoint = std::string(target->addr) + ":" + std::to_string(target->port);
  if (StreamCli_Attach(&kDriver, dev, target, endpoint) != 0) {
    delete target;
    return DRV_ATTACH_REFUSED;
  }
  return DRV_ATTACH_OK;
}

int SockDrv_Open(PortDev *dev) { return StreamCli_Open(&kDriver, dev); }

int SockDrv_Close(PortDev *dev) { return StreamCli_Close(&kDriver, dev); }

void SockDrv_FreeName(PortDev *dev) { delete static_cast<SockTarget *>(StreamCli_Detach(&kDriver, dev)); }

int SockDrv_Info(PortDev *dev, int option, void *value) {
  SockTarget *target = Target(dev);
  if (!target || option != SOCKDRV_INFO_TEXT) return PORTDEV_OK;
  std::lock_guard<std::mutex> g(target->infoLock);
  if (!value) {
    target->info[0] = '\0';
  } else {
    snprintf(target->info, sizeof target->info, "%s", static_cast<const char *>(value));
  }
  return PORTDEV_OK;
}

StreamCliSend SendCtx(int fd, size_t total) {
  StreamCliSend ctx{};
  ctx.fd = fd;
  ctx.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StreamCli_DeadlineMs(total));
  ctx.send = g_send.load();
  ctx.tag = kTag;
  ctx.failFmt = "[net-cli-drv] send %d bytes failed,err %d.\r\n";
  ctx.againFmt = "[net-cli-drv] send again for %d bytes %d times.\r\n";
  return ctx;
}

// The descriptor a write goes to, looked up under the device lock: -1 while the device is
// not open or has no connection (the latter logged).
int WriteFd(PortDev *dev, StreamCli *cli) {
  if (dev->state.load() != PORTDEV_OPEN) return -1;
  int fd = StreamCli_Fd(cli);
  if (fd < 0) LOGI(kTag, "can not get sock fd.\r\n");
  return fd;
}

// After a failed write: a write that stopped part-way leaves half a packet on the wire (the
// stream is no longer framed), and a peer that went away leaves no link; either way the link
// is shut down, the loop reports it lost, and the writer's caller learns it now.
void BreakIfGone(PortDev *dev, int fd, bool partial, int err) {
  if (!partial && !StreamCli_IsLinkGone(err)) return;
  dev->linkGone = true;
  StreamCli_BreakLink(fd);
}

int sock_write(PortDev *dev, const uint8_t *bytes, int count) {
  StreamCli *cli = StreamCli_Of(dev);
  if (!cli || !bytes || count <= 0) return PORTDEV_NO_BYTES;
  // Traced before the device lock: the loop thread needs that lock, never the trace file.
  TraceSink_HexDump("sock_write", bytes, static_cast<size_t>(count));
  auto g = DrvUtil_LockDev(dev);
  int fd = WriteFd(dev, cli);
  if (fd < 0) return PORTDEV_NO_BYTES;
  StreamCliSend ctx = SendCtx(fd, static_cast<size_t>(count));
  long sent = StreamCli_SendAll(&ctx, bytes, static_cast<size_t>(count));
  if (sent == count) return count;
  LOGI(kTag, "sockcli write failed.\r\n");
  BreakIfGone(dev, fd, ctx.partial, ctx.err);
  return PORTDEV_NO_BYTES;
}

int SockDrv_WriteBuf(PortDev *dev, PoolBufChain *chain) {
  StreamCli *cli = StreamCli_Of(dev);
  if (!cli || !chain) return PORTDEV_NO_BYTES;
  size_t total = PoolBufChain_TotalLength(chain);
  TraceSink_HexDumpChain("write", chain);
  auto g = DrvUtil_LockDev(dev);
  int fd = WriteFd(dev, cli);
  if (fd < 0) return PORTDEV_NO_BYTES;
  StreamCliSend ctx = SendCtx(fd, total);
  long sum = DrvUtil_GatherWrite(chain, StreamCli_SendAll, &ctx);
  if (static_cast<size_t>(sum) == total) return static_cast<int>(total);
  LOGI(kTag, "sockcli write buf failed.\r\n");
  BreakIfGone(dev, fd, sum > 0, ctx.err);
  return PORTDEV_NO_BYTES;
}

int SockDrv_Init(PortBus *bus, DrvReg *reg) {
  return PortBus_RegisterDriverType(bus, reg, DRV_TYPE_SOCK, "SOCK",
                                    DrvOps{SockDrv_ParseName, SockDrv_FreeName, Nop, Zero, Zero, Match,
                                           SockDrv_Open, SockDrv_Info, SockDrv_Close, sock_write, SockDrv_WriteBuf, ReadNone},
                                    true);
}

}  // namespace

const DrvModule SockDrv_Module = {SockDrv_Init, SockDrv_Exit, "Pelko", "sock driver module", 1};

void SockDrv_Exit(DrvType *drv) { PortBus_FreeDriverType(drv); }

void SockDrv_SetLogEnabled(int on) { g_logEnabled = on ? 1 : 0; }

void SockDrv_SetSendFn(SockDrvSendFn fn) { g_send = fn ? fn : SysSend; }
