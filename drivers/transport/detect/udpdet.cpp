#include "transport/detect/udpdet.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "transport/base/conlog.h"
#include "transport/base/util.h"

namespace {
const char *const kTag = "UDPDET";
const char *const kUdpTag = "UDP";
const uint8_t kMagic[4] = {0x19, 0x87, 0x01, 0x29};
// What a loop call whose result nobody reads gives.
constexpr int kNoResult = 0;
}  // namespace

int UdpDet_ParsePacket(const uint8_t *data, size_t len, const uint8_t **payload, size_t *n) {
  if (!data || len < 6) return UDPPKT_NEED_MORE;
  if (memcmp(data, kMagic, 4) != 0) return UDPPKT_BAD_MAGIC;
  if (data[4] != UDPPKT_TYPE_REQUEST && data[4] != UDPPKT_TYPE_REPLY) return UDPPKT_BAD_TYPE;
  size_t plen = data[5];
  if (plen > UDPPKT_MAX_PAYLOAD) return UDPPKT_TOO_LONG;
  if (len < plen + 7) return UDPPKT_NEED_MORE;
  if (Util_XorSum(data, 0, 6 + plen) != data[6 + plen]) return UDPPKT_BAD_CHECKSUM;
  if (payload) *payload = data + 6;
  if (n) *n = plen;
  return UDPPKT_OK;
}

size_t UdpDet_BuildRequest(uint8_t out[UDPPKT_REQUEST_SIZE]) {
  memcpy(out, kMagic, 4);
  out[4] = UDPPKT_TYPE_REQUEST;
  out[5] = 0;
  out[6] = Util_XorSum(out, 0, 6);
  return UDPPKT_REQUEST_SIZE;
}

void UdpDet_OnRecv(UdpDet *det, UdpDetRecv *recv, uint32_t peerAddr, uint16_t peerPort, const uint8_t *bytes,
                   size_t count) {
  if (!recv || !bytes || count == 0) return;
  // The packet to deliver is copied out and its cache entry unlinked, so the callback runs
  // without the cache lock and may stop the detector (which empties the cache).
  uint8_t packet[UDPPKT_MAX];
  size_t plen = 0;
  size_t poff = 0;
  bool deliver = false;
  {
    std::lock_guard<std::mutex> g(recv->cacheLock);
    auto it = recv->cache.begin();
    for (; it != recv->cache.end(); ++it) {
      if (it->addr == peerAddr && it->port == peerPort) break;
    }
    const uint8_t *pl = nullptr;
    int alone = UdpDet_ParsePacket(bytes, count, &pl, &plen);
    if (alone == UDPPKT_OK) {
      // A whole packet on its own: an older fragment of this peer can never complete it.
      if (it != recv->cache.end()) recv->cache.erase(it);
      // A whole packet fits in 128 bytes; trailing bytes of the datagram are ignored.
      memcpy(packet, bytes, plen + 7);
      poff = static_cast<size_t>(pl - bytes);
      deliver = true;
    } else if (it != recv->cache.end() && alone == UDPPKT_NEED_MORE && count >= 6) {
      // The datagram opens a packet of its own (magic, type and length check out): the
      // older fragment lost its rest and is replaced.
      LOGI(kTag, "cache fragment.\r\n");
      it->fill = static_cast<uint16_t>(count);
      memcpy(it->data, bytes, count);
    } else if (it != recv->cache.end()) {
      size_t room = UDPPKT_MAX - it->fill;
      size_t take = count < room ? count : room;
      if (take == 0) LOGW(kTag, "cache is not enough.\r\n");
      memcpy(it->data + it->fill, bytes, take);
      it->fill = static_cast<uint16_t>(it->fill + take);
      int err = UdpDet_ParsePacket(it->data, it->fill, &pl, &plen);
      if (err == UDPPKT_OK) {
        memcpy(packet, it->data, it->fill);
        poff = static_cast<size_t>(pl - it->data);
        deliver = true;
        recv->cache.erase(it);
      } else if (err != UDPPKT_NEED_MORE) {
        // A bad entry would swallow every later datagram of the peer: drop it, and keep
        // the new datagram when it starts a packet of its own.
        LOGE(kTag, "km-4410-d format error.\r\n");
        if (alone == UDPPKT_NEED_MORE) {
          it->fill = static_cast<uint16_t>(count);
          memcpy(it->data, bytes, count);
        } else {
          recv->cache.erase(it);
        }
      }
    } else if (alone == UDPPKT_NEED_MORE) {
      LOGI(kTag, "cache fragment.\r\n");
      // Fragments from many ports must not grow the cache without bound.
      while (recv->cache.size() >= UDPDET_CACHE_MAX) recv->cache.pop_front();
      UdpPeerEntry e;
      e.addr = peerAddr;
      e.port = peerPort;
      e.fill = static_cast<uint16_t>(count);  // below 128: a packet that needs more
      memcpy(e.data, bytes, count);
      recv->cache.push_back(e);
    } else {
      LOGE(kTag, "km-4410-d format error.\r\n");
    }
  }
  if (deliver && recv->replyCb) recv->replyCb(det, peerAddr, peerPort, packet + poff, plen, recv->replyCtx);
}

void UdpDet_ClearCache(UdpDetRecv *recv) {
  if (!recv) return;
  std::lock_guard<std::mutex> g(recv->cacheLock);
  recv->cache.clear();
}

// ---------------------------------------------------------------------------------------
// Endpoint

namespace {

void CopyAddr(char dst[16], const char *src) {
  snprintf(dst, 16, "%s", src ? src : "");
}

bool IsDottedIpv4(const char *text) {
  if (!text || strnlen(text, 16) > 15) return false;
  in_addr a;
  return inet_pton(AF_INET, text, &a) == 1;
}

void OnHandleClosed(uv_handle_t *h) { free(h); }

void OnAlloc(uv_handle_t *, size_t, uv_buf_t *buf) {
  buf->base = static_cast<char *>(calloc(1, UDPEP_RECV_BUF));
  buf->len = buf->base ? UDPEP_RECV_BUF : 0;
}

void OnUvRecv(uv_udp_t *h, ssize_t nread, const uv_buf_t *buf, const struct sockaddr *addr, unsigned) {
  UdpEp *ep = static_cast<UdpEp *>(h->data);
  const sockaddr_in *peer = reinterpret_cast<const sockaddr_in *>(addr);
  if (!ep) {
    LOGW(kUdpTag, "no peer found.\r\n");
  } else if (nread > 0 && peer && peer->sin_family == AF_INET) {
    // The callback may close this endpoint: nothing of it is touched afterwards.
    if (ep->recvCb) ep->recvCb(ep, peer, reinterpret_cast<const uint8_t *>(buf->base), static_cast<size_t>(nread));
  } else if (nread == UV_EOF) {
    LOGD(kUdpTag, "udp end of stream.\r\n");
    if (ep->endCb) ep->endCb(ep, peer, UDPEP_END_OF_STREAM);
  }
  free(buf->base);
}

struct SendRec {
  uv_udp_send_t req;
  UdpEp *ep;
  sockaddr_in to;
  size_t len;
  uint8_t data[1];
};

void OnSent(uv_udp_send_t *req, int status) {
  if (status < 0) LOGE(kUdpTag, "udp write failed,code %d.\r\n", status);
  free(reinterpret_cast<SendRec *>(req));
}

int SendOnLoop(void *arg) {
  SendRec *rec = static_cast<SendRec *>(arg);
  UdpEp *ep = rec->ep;
  if (!ep->open.load() || !ep->handle) {
    free(rec);
    return UDPDRV_WRITE_FAILED;
  }
  uv_buf_t b = uv_buf_init(reinterpret_cast<char *>(rec->data), static_cast<unsigned>(rec->len));
  int r = uv_udp_send(&rec->req, ep->handle, &b, 1, reinterpret_cast<const sockaddr *>(&rec->to), OnSent);
  if (r != 0) {
    LOGE(kUdpTag, "udp write failed,code %d.\r\n", r);
    free(rec);
    return UDPDRV_WRITE_FAILED;
  }
  return UDPDRV_WRITE_OK;
}

}  // namespace

UdpEp *UdpEp_Create(const UdpCfg *cfg, LoopRef *loop, UdpEpRecvCb recvCb, UdpEpEndCb endCb, void *owner) {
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

void UdpEp_Free(UdpEp *ep) {
  if (!ep) return;
  if (ep->handle) LOGW(kUdpTag, "endpoint freed while its handle is open.\r\n");
  delete ep;
}

int UdpDrv_Open(UdpEp *ep) {
  if (!ep) return UDPDRV_NO_ENDPOINT;
  if (ep->open.load()) return UDPDRV_OK;
  UdpCfg cfg;
  {
    std::lock_guard<std::mutex> g(ep->cfgLock);
    cfg = ep->cfg;
  }
  if (cfg.localPort == 0) return UDPDRV_NO_PORT;
  if (cfg.local[0] == '\0') return UDPDRV_NO_ADDRESS;
  if (!ep->loop || !ep->loop->loop) return UDPDRV_NO_ENDPOINT;

  sockaddr_in local;
  int r = uv_ip4_addr(cfg.local, cfg.localPort, &local);
  uv_udp_t *h = static_cast<uv_udp_t *>(calloc(1, sizeof(uv_udp_t)));
  if (!h) r = UV_ENOMEM;
  bool inited = false;
  if (r == 0) {
    r = uv_udp_init(ep->loop->loop, h);
    inited = r == 0;
  }
  // Each step is checked: a handle that failed to bind would otherwise be bound by the
  // start of reception to any port, and the replies would never reach it.
  if (r == 0) r = uv_udp_bind(h, reinterpret_cast<const sockaddr *>(&local), UV_UDP_REUSEADDR);
  if (r == 0 && cfg.kind == UDP_KIND_MULTICAST) r = uv_udp_set_membership(h, cfg.remote, "0.0.0.0", UV_JOIN_GROUP);
  if (r == 0 && cfg.kind == UDP_KIND_BROADCAST) r = uv_udp_set_broadcast(h, 1);
  if (r == 0) {
    h->data = ep;
    r = uv_udp_recv_start(h, OnAlloc, OnUvRecv);
  }
  if (r != 0) {
    LOGI(kUdpTag, "start upd error %s\r\n", uv_strerror(r));
    if (inited) {
      h->data = nullptr;
      uv_close(reinterpret_cast<uv_handle_t *>(h), OnHandleClosed);
    } else {
      free(h);
    }
    return UDPDRV_UV_FAILED;
  }
  ep->handle = h;
  ep->open.store(1);
  LOGI(kUdpTag, "udp bind on %s:%d has been opened.\r\n", cfg.local, cfg.localPort);
  return UDPDRV_OK;
}

int UdpDrv_Write(UdpEp *ep, const uint8_t *bytes, size_t size) {
  if (!ep || !ep->open.load() || !bytes || size == 0 || size > 65507) return UDPDRV_WRITE_FAILED;
  SendRec *rec = static_cast<SendRec *>(malloc(sizeof(SendRec) + size));
  if (!rec) return UDPDRV_WRITE_FAILED;
  rec->ep = ep;
  rec->len = size;
  memcpy(rec->data, bytes, size);
  int r;
  {
    std::lock_guard<std::mutex> g(ep->cfgLock);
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
  return r;
}

void UdpDrv_Close(UdpEp *ep) {
  if (!ep) return;
  uv_udp_t *h = ep->handle;
  ep->handle = nullptr;
  if (h) {
    uv_udp_recv_stop(h);
    h->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t *>(h), OnHandleClosed);
  }
  if (ep->open.exchange(0)) {
    UdpCfg cfg;
    {
      std::lock_guard<std::mutex> g(ep->cfgLock);
      cfg = ep->cfg;
    }
    LOGI(kUdpTag, "udp bind on %s:%d has been closed.\r\n", cfg.local, cfg.localPort);
  }
}

bool UdpDrv_CloseLoopHandle(uv_handle_t *handle) {
  if (!handle || handle->type != UV_UDP) return false;
  UdpEp *ep = static_cast<UdpEp *>(handle->data);
  if (ep && ep->handle == reinterpret_cast<uv_udp_t *>(handle)) {
    UdpDrv_Close(ep);
  } else if (!uv_is_closing(handle)) {
    uv_close(handle, OnHandleClosed);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Detector

namespace {

void OnEpRecv(UdpEp *ep, const sockaddr_in *peer, const uint8_t *data, size_t len) {
  UdpDet *det = static_cast<UdpDet *>(ep->owner);
  UdpDet_OnRecv(det, &det->recv, peer->sin_addr.s_addr, ntohs(peer->sin_port), data, len);
}

void OnEpEnd(UdpEp *, const sockaddr_in *, int) {}

int OpenOnLoop(void *arg) { return UdpDrv_Open(static_cast<UdpEp *>(arg)); }

int CloseOnLoop(void *arg) {
  UdpDrv_Close(static_cast<UdpEp *>(arg));
  return kNoResult;
}

}  // namespace

UdpDet *UdpDet_Create(UdpDetReplyCb replyCb, void *replyCtx, LoopRef *loop, int swap) {
  UdpDet *det = new (std::nothrow) UdpDet();
  if (!det) return nullptr;
  det->cfg.kind = UDP_KIND_BROADCAST;
  const char *env = getenv("PELKO_DISCOVERY_ADDR");
  if (env && *env && !IsDottedIpv4(env)) LOGW(kTag, "PELKO_DISCOVERY_ADDR %.32s is no IPv4 address.\r\n", env);
  CopyAddr(det->cfg.remote, env && IsDottedIpv4(env) ? env : "255.255.255.255");
  CopyAddr(det->cfg.local, "0.0.0.0");
  det->cfg.remotePort = swap ? UDPDET_LOCAL_PORT : UDPDET_REMOTE_PORT;
  det->cfg.localPort = swap ? UDPDET_REMOTE_PORT : UDPDET_LOCAL_PORT;
  det->loop = loop;
  det->recv.replyCb = replyCb;
  det->recv.replyCtx = replyCtx;
  det->ep = UdpEp_Create(&det->cfg, loop, OnEpRecv, OnEpEnd, det);
  if (!det->ep) {
    delete det;
    return nullptr;
  }
  return det;
}

void UdpDet_Destroy(UdpDet *det) {
  if (!det) return;
  UdpEp_Free(det->ep);
  delete det;
}

int UdpDet_Start(UdpDet *det) {
  if (!det) return UDPDRV_NO_ENDPOINT;
  UdpDet_ClearCache(&det->recv);
  int r = LoopCall_Run(det->loop, OpenOnLoop, det->ep);
  return r < 0 ? UDPDRV_UV_FAILED : r;
}

void UdpDet_Stop(UdpDet *det) {
  if (!det) return;
  LoopCall_Post(det->loop, CloseOnLoop, det->ep);
  UdpDet_ClearCache(&det->recv);
}

int UdpDet_SendRequest(UdpDet *det) {
  if (!det) return UDPDET_SEND_NO_DETECTOR;
  if (!det->ep) return UDPDET_SEND_NO_ENDPOINT;
  uint8_t req[UDPPKT_REQUEST_SIZE];
  size_t n = UdpDet_BuildRequest(req);
  return UdpDrv_Write(det->ep, req, n);
}

int UdpDet_SetBindIp(UdpDet *det, const char *addr) {
  if (!det) return UDPDET_ERR_NO_DETECTOR;
  if (!IsDottedIpv4(addr)) {
    std::lock_guard<std::mutex> g(det->cfgLock);
    LOGW(kTag, "bind address %.32s is no IPv4 address, keeping %s.\r\n", addr ? addr : "(null)", det->cfg.local);
    return UDPDET_ERR_BAD_ADDRESS;
  }
  {
    std::lock_guard<std::mutex> g(det->cfgLock);
    CopyAddr(det->cfg.local, addr);
  }
  if (det->ep) {
    std::lock_guard<std::mutex> g(det->ep->cfgLock);
    CopyAddr(det->ep->cfg.local, addr);
  }
  return UDPDET_OK;
}

void UdpDet_SetPorts(UdpDet *det, uint16_t remotePort, uint16_t localPort) {
  if (!det) return;
  {
    std::lock_guard<std::mutex> g(det->cfgLock);
    det->cfg.remotePort = remotePort;
    det->cfg.localPort = localPort;
  }
  if (det->ep) {
    std::lock_guard<std::mutex> g(det->ep->cfgLock);
    det->ep->cfg.remotePort = remotePort;
    det->ep->cfg.localPort = localPort;
  }
}
