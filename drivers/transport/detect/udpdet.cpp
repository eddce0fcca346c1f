/*
 * Implements UDP discovery of VCIs: it builds and checks the seven-byte-headed discovery packet,
 * and it puts back together replies that arrive split over several datagrams. Receive events
 * arrive through OnEpRecv and go to UdpDet_OnRecv, which keeps at most one partial packet per peer
 * address and port in the list guarded by cacheLock. It hands each complete payload to the reply
 * callback after that lock is released. The detector keeps its own UdpCfg and the endpoint keeps a
 * copy, so the setters update both. Start and Stop open and close the endpoint through the loop's
 * thread and empty the cache.
 */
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
// The first four bytes of every packet.
const uint8_t kMagic[4] = {0x19, 0x87, 0x01, 0x29};
// What a loop call whose result nobody reads gives.
constexpr int kNoResult = 0;
}  // namespace

// Layout: magic (4), type (1), payload length (1), payload, checksum (1), so a packet is plen + 7
// bytes. A payload of 121 gives 128 = UDPPKT_MAX, and an empty one gives 7 = UDPPKT_REQUEST_SIZE.
// Bytes past plen + 7 are not looked at.
int UdpDet_ParsePacket(const uint8_t *data, size_t len, const uint8_t **payload, size_t *n) {
  if (!data || len < 6) return UDPPKT_NEED_MORE;
  if (memcmp(data, kMagic, 4) != 0) return UDPPKT_BAD_MAGIC;
  if (data[4] != UDPPKT_TYPE_REQUEST && data[4] != UDPPKT_TYPE_REPLY) return UDPPKT_BAD_TYPE;
  size_t plen = data[5];
  if (plen > UDPPKT_MAX_PAYLOAD) return UDPPKT_TOO_LONG;
  // NEED_MORE here means magic, type and length already passed; UdpDet_OnRecv relies on this to
  // tell a fresh packet start from a continuation.
  if (len < plen + 7) return UDPPKT_NEED_MORE;
  // The byte right after the payload must equal Util_XorSum over the head and payload.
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
    // Parsing the datagram on its own decides which of the five branches below applies.
    int alone = UdpDet_ParsePacket(bytes, count, &pl, &plen);
    if (alone == UDPPKT_OK) {
      // A whole packet on its own: an older fragment of this peer can never complete it.
      if (it != recv->cache.end()) recv->cache.erase(it);
      // A whole packet fits in 128 bytes; trailing bytes of the datagram are ignored.
      memcpy(packet, bytes, plen + 7);
      // The payload offset is kept rather than the pointer, because the pointer points into bytes
      // and the copy in packet is what gets delivered.
      poff = static_cast<size_t>(pl - bytes);
      deliver = true;
    } else if (it != recv->cache.end() && alone == UDPPKT_NEED_MORE && count >= 6) {
      // The datagram opens a packet of its own (magic, type and length check out): the
      // older fragment lost its rest and is replaced.
      LOGI(kTag, "cache fragment.\r\n");
      // count is at least 6 and NEED_MORE implies count < plen + 7 ≤ 128, so it fits in data.
      it->fill = static_cast<uint16_t>(count);
      memcpy(it->data, bytes, count);
    } else if (it != recv->cache.end()) {
      // A continuation: the datagram was either under 6 bytes or does not start a packet. Example:
      // an entry holding a 6-byte head with plen 10 plus an 11-byte datagram gives fill 17 = 10 +
      // 7, which parses OK.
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
        // At this point alone is NEED_MORE only for a datagram under 6 bytes, because longer
        // starts were handled two branches up.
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
      // This branch also takes datagrams under 6 bytes, which have not been checked at all.
      e.fill = static_cast<uint16_t>(count);  // below 128: a packet that needs more
      memcpy(e.data, bytes, count);
      recv->cache.push_back(e);
    } else {
      LOGE(kTag, "km-4410-d format error.\r\n");
    }
  }
  // The payload points into the local packet buffer, so it is valid only during the callback.
  if (deliver && recv->replyCb) recv->replyCb(det, peerAddr, peerPort, packet + poff, plen, recv->replyCtx);
}

void UdpDet_ClearCache(UdpDetRecv *recv) {
  if (!recv) return;
  std::lock_guard<std::mutex> g(recv->cacheLock);
  recv->cache.clear();
}

// ---------------------------------------------------------------------------------------
// Detector

namespace {

// Truncates to 15 characters plus the terminator, and turns a null source into an empty string.
void CopyAddr(char dst[16], const char *src) {
  snprintf(dst, 16, "%s", src ? src : "");
}

bool IsDottedIpv4(const char *text) {
  // strnlen with a bound of 16 rejects anything longer than 15 characters without reading past the
  // 16th byte.
  if (!text || strnlen(text, 16) > 15) return false;
  in_addr a;
  return inet_pton(AF_INET, text, &a) == 1;
}

void OnEpRecv(UdpEp *ep, const sockaddr_in *peer, const uint8_t *data, size_t len) {
  // owner is the detector passed to UdpDrv_CreateEndpoint in UdpDet_Create. The address stays in
  // network order and the port becomes host order, as UdpPeerEntry expects.
  UdpDet *det = static_cast<UdpDet *>(ep->owner);
  UdpDet_OnRecv(det, &det->recv, peer->sin_addr.s_addr, ntohs(peer->sin_port), data, len);
}

// End of stream needs no action from the detector.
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
  // %.32s bounds how much of the variable is logged.
  if (env && *env && !IsDottedIpv4(env)) LOGW(kTag, "PELKO_DISCOVERY_ADDR %.32s is no IPv4 address.\r\n", env);
  CopyAddr(det->cfg.remote, env && IsDottedIpv4(env) ? env : "255.255.255.255");
  CopyAddr(det->cfg.local, "0.0.0.0");
  // Normally the detector sends to UDPDET_REMOTE_PORT and listens on UDPDET_LOCAL_PORT; swap lets
  // a peer play the other side.
  det->cfg.remotePort = swap ? UDPDET_LOCAL_PORT : UDPDET_REMOTE_PORT;
  det->cfg.localPort = swap ? UDPDET_REMOTE_PORT : UDPDET_LOCAL_PORT;
  det->loop = loop;
  det->recv.replyCb = replyCb;
  det->recv.replyCtx = replyCtx;
  // The endpoint copies cfg, so later changes must be made to both copies.
  det->ep = UdpDrv_CreateEndpoint(&det->cfg, loop, OnEpRecv, OnEpEnd, det);
  if (!det->ep) {
    delete det;
    return nullptr;
  }
  return det;
}

void UdpDet_Destroy(UdpDet *det) {
  if (!det) return;
  UdpDrv_FreeEndpoint(det->ep);
  delete det;
}

int UdpDet_Start(UdpDet *det) {
  if (!det) return UDPDRV_NO_ENDPOINT;
  // Fragments left from an earlier run must not be joined to new datagrams.
  UdpDet_ClearCache(&det->recv);
  int r = LoopCall_Run(det->loop, OpenOnLoop, det->ep);
  // Negative results from LoopCall_Run mean the open never ran; they become UDPDRV_UV_FAILED so
  // that callers see only positive open failures.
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
  // UdpDrv_Write copies the bytes, so the stack buffer may go once it returns.
  return UdpDrv_Write(det->ep, req, n);
}

int UdpDet_SetBindIp(UdpDet *det, const char *addr) {
  if (!det) return UDPDET_ERR_NO_DETECTOR;
  if (!IsDottedIpv4(addr)) {
    // The lock is held while logging because the warning reads cfg.local.
    std::lock_guard<std::mutex> g(det->cfgLock);
    LOGW(kTag, "bind address %.32s is no IPv4 address, keeping %s.\r\n", addr ? addr : "(null)", det->cfg.local);
    return UDPDET_ERR_BAD_ADDRESS;
  }
  {
    std::lock_guard<std::mutex> g(det->cfgLock);
    CopyAddr(det->cfg.local, addr);
  }
  if (det->ep) {
    // The endpoint reads its copy under its own lock when it opens.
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
  // A local port of 0 would make the next UdpDrv_Open fail with UDPDRV_NO_PORT. The endpoint's
  // remote address and port are read on every UdpDrv_Write, so the remote port takes effect from
  // the next send.
  if (det->ep) {
    std::lock_guard<std::mutex> g(det->ep->cfgLock);
    det->ep->cfg.remotePort = remotePort;
    det->ep->cfg.localPort = localPort;
  }
}
