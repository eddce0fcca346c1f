/*
 * Wraps a libuv UDP handle in an endpoint that can be opened, written and closed repeatedly. Open
 * snapshots the config under cfgLock, binds, sets multicast or broadcast, and starts reception,
 * which passes each IPv4 datagram to recvCb. Write copies the datagram into a heap SendRec and
 * runs the send on the loop's thread; the record is freed by the send callback or on any failure.
 * Close and the loop-end walk clear the handle's data pointer before uv_close, so late callbacks
 * find no endpoint, and the handle memory is freed in its close callback.
 */
#include "transport/detect/udpdrv.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "transport/base/conlog.h"

namespace {

const char *const kTag = "UDP";
// The largest payload of one UDP datagram over IPv4.
const size_t kMaxDatagram = 65507;

// Frees a handle allocated with calloc in UdpDrv_Open, once libuv is done with it.
void OnHandleClosed(uv_handle_t *h) { free(h); }

void OnAlloc(uv_handle_t *, size_t, uv_buf_t *buf) {
  // A fresh buffer for each read, freed at the end of OnUvRecv whatever the result.
  buf->base = static_cast<char *>(calloc(1, UDPEP_RECV_BUF));
  buf->len = buf->base ? UDPEP_RECV_BUF : 0;
}

void OnUvRecv(uv_udp_t *h, ssize_t nread, const uv_buf_t *buf, const struct sockaddr *addr, unsigned) {
  UdpEp *ep = static_cast<UdpEp *>(h->data);
  const sockaddr_in *peer = reinterpret_cast<const sockaddr_in *>(addr);
  // data is null after a close or a failed open.
  if (!ep) {
    LOGW(kTag, "no peer found.\r\n");
  } else if (nread > 0 && peer && peer->sin_family == AF_INET) {
    // The callback may close this endpoint: nothing of it is touched afterwards.
    if (ep->recvCb) ep->recvCb(ep, peer, reinterpret_cast<const uint8_t *>(buf->base), static_cast<size_t>(nread));
  } else if (nread == UV_EOF) {
    LOGD(kTag, "udp end of stream.\r\n");
    if (ep->endCb) ep->endCb(ep, peer, UDPEP_END_OF_STREAM);
  }
  // Freed on every path, including errors and empty reads.
  free(buf->base);
}

// req comes first so that the uv_udp_send_t pointer given to OnSent can be cast back to the
// record. The record is allocated with size extra bytes, so data holds the whole datagram.
struct SendRec {
  uv_udp_send_t req;
  UdpEp *ep;
  sockaddr_in to;
  size_t len;
  uint8_t data[1];
};

void OnSent(uv_udp_send_t *req, int status) {
  if (status < 0) LOGE(kTag, "udp write failed,code %d.\r\n", status);
  free(reinterpret_cast<SendRec *>(req));
}

int SendOnLoop(void *arg) {
  SendRec *rec = static_cast<SendRec *>(arg);
  UdpEp *ep = rec->ep;
  // Checked again on the loop thread, because a close may have happened after UdpDrv_Write checked
  // open.
  if (!ep->open.load() || !ep->handle) {
    free(rec);
    return UDPDRV_WRITE_FAILED;
  }
  uv_buf_t b = uv_buf_init(reinterpret_cast<char *>(rec->data), static_cast<unsigned>(rec->len));
  int r = uv_udp_send(&rec->req, ep->handle, &b, 1, reinterpret_cast<const sockaddr *>(&rec->to), OnSent);
  if (r != 0) {
    LOGE(kTag, "udp write failed,code %d.\r\n", r);
    free(rec);
    return UDPDRV_WRITE_FAILED;
  }
  return UDPDRV_WRITE_OK;
}

}  // namespace

UdpEp *UdpDrv_CreateEndpoint(const UdpCfg *cfg, LoopRef *loop, UdpEpRecvCb recvCb, UdpEpEndCb endCb, void *owner) {
  if (!cfg) return nullptr;
  UdpEp *ep = new (std::nothrow) UdpEp();
  if (!ep) return nullptr;
  ep->cfg = *cfg;
  ep->recvCb = recvCb;
  ep->endCb = endCb;
  ep->loop = loop;
  ep->owner = owner;
  return ep;
}

void UdpDrv_FreeEndpoint(UdpEp *ep) {
  if (!ep) return;
  if (ep->handle) LOGW(kTag, "endpoint freed while its handle is open.\r\n");
  delete ep;
}

int UdpDrv_Open(UdpEp *ep) {
  if (!ep) return UDPDRV_NO_ENDPOINT;
  // Opening an open endpoint succeeds without changes.
  if (ep->open.load()) return UDPDRV_OK;
  UdpCfg cfg;
  {
    std::lock_guard<std::mutex> g(ep->cfgLock);
    // A copy, so setters on other threads can run while the handle is being set up.
    cfg = ep->cfg;
  }
  if (cfg.localPort == 0) return UDPDRV_NO_PORT;
  if (cfg.local[0] == '\0') return UDPDRV_NO_ADDRESS;
  if (!ep->loop || !ep->loop->loop) return UDPDRV_NO_ENDPOINT;

  sockaddr_in local;
  int r = uv_ip4_addr(cfg.local, cfg.localPort, &local);
  uv_udp_t *h = static_cast<uv_udp_t *>(calloc(1, sizeof(uv_udp_t)));
  if (!h) r = UV_ENOMEM;
  // Only an initialised handle has to go through uv_close; a handle that was never initialised is
  // freed directly.
  bool inited = false;
  if (r == 0) {
    r = uv_udp_init(ep->loop->loop, h);
    inited = r == 0;
  }
  // Each step is checked: a handle that failed to bind would otherwise be bound by the
  // start of reception to any port, and the replies would never reach it.
  if (r == 0) r = uv_udp_bind(h, reinterpret_cast<const sockaddr *>(&local), UV_UDP_REUSEADDR);
  // Joins the group in cfg.remote on any interface.
  if (r == 0 && cfg.kind == UDP_KIND_MULTICAST) r = uv_udp_set_membership(h, cfg.remote, "0.0.0.0", UV_JOIN_GROUP);
  if (r == 0 && cfg.kind == UDP_KIND_BROADCAST) r = uv_udp_set_broadcast(h, 1);
  if (r == 0) {
    // Set before reception starts, so that OnUvRecv finds the endpoint.
    h->data = ep;
    r = uv_udp_recv_start(h, OnAlloc, OnUvRecv);
  }
  if (r != 0) {
    LOGI(kTag, "start upd error %s\r\n", uv_strerror(r));
    if (inited) {
      // Cleared so that any callback still pending ignores the failed handle.
      h->data = nullptr;
      uv_close(reinterpret_cast<uv_handle_t *>(h), OnHandleClosed);
    } else {
      free(h);
    }
    return UDPDRV_UV_FAILED;
  }
  ep->handle = h;
  // open is set last, so a writer never sees open without a handle.
  ep->open.store(1);
  LOGI(kTag, "udp bind on %s:%d has been opened.\r\n", cfg.local, cfg.localPort);
  return UDPDRV_OK;
}

int UdpDrv_Write(UdpEp *ep, const uint8_t *bytes, size_t size) {
  if (!ep || !ep->open.load() || !bytes || size == 0 || size > kMaxDatagram) return UDPDRV_WRITE_FAILED;
  SendRec *rec = static_cast<SendRec *>(malloc(sizeof(SendRec) + size));
  if (!rec) return UDPDRV_WRITE_FAILED;
  rec->ep = ep;
  rec->len = size;
  memcpy(rec->data, bytes, size);
  int r;
  {
    std::lock_guard<std::mutex> g(ep->cfgLock);
    // The destination is resolved from the current config on each write.
    r = uv_ip4_addr(ep->cfg.remote, ep->cfg.remotePort, &rec->to);
  }
  if (r != 0) {
    free(rec);
    return UDPDRV_WRITE_FAILED;
  }
  r = LoopCall_Run(ep->loop, SendOnLoop, rec);
  if (r < 0) {
    free(rec);  // the loop never ran it
    return UDPDRV_WRITE_FAILED;
  }
  // SendOnLoop's result: queued, or failed with the record already freed.
  return r;
}

void UdpDrv_Close(UdpEp *ep) {
  if (!ep) return;
  uv_udp_t *h = ep->handle;
  // Cleared first so that nothing on this thread reaches the closing handle through the endpoint.
  ep->handle = nullptr;
  if (h) {
    uv_udp_recv_stop(h);
    // Pending receive callbacks then see no endpoint.
    h->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t *>(h), OnHandleClosed);
  }
  // exchange makes the log line appear once; closing an endpoint that is already closed stays
  // quiet.
  if (ep->open.exchange(0)) {
    UdpCfg cfg;
    {
      std::lock_guard<std::mutex> g(ep->cfgLock);
      cfg = ep->cfg;
    }
    LOGI(kTag, "udp bind on %s:%d has been closed.\r\n", cfg.local, cfg.localPort);
  }
}

bool UdpDrv_CloseLoopHandle(uv_handle_t *handle) {
  if (!handle || handle->type != UV_UDP) return false;
  UdpEp *ep = static_cast<UdpEp *>(handle->data);
  // An endpoint that still owns the handle goes through UdpDrv_Close, so its state is reset. An
  // orphan is closed unless it is already closing, which avoids a second uv_close.
  if (ep && ep->handle == reinterpret_cast<uv_udp_t *>(handle)) {
    UdpDrv_Close(ep);
  } else if (!uv_is_closing(handle)) {
    uv_close(handle, OnHandleClosed);
  }
  return true;
}

