/*
 * Parses and builds detection packets carried over UDP: four magic bytes, a type, a payload length
 * byte, the payload, then an XOR checksum of every byte before it. UdpDet_OnRecv reassembles
 * packets per peer. A datagram that holds a whole packet is delivered at once, and a short one
 * starts a cache entry keyed by address and port. Later datagrams from that peer are appended to
 * the entry until it parses. The cache is used under the receiver's lock, which is released before
 * the reply callback runs.
 */
#include "transport/udpdet.h"

#include <cstring>

#include "transport/conlog.h"
#include "transport/util.h"

namespace {
const char *const kTag = "UDPDET";
const uint8_t kMagic[4] = {0x19, 0x87, 0x01, 0x29};
}  // namespace

// The checks run in order, so a short buffer reports NEED_MORE before its magic or type is judged.
// For example, a payload length of 3 needs 10 bytes, with the checksum at index 9.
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

// A request has an empty payload, so its checksum covers only the six header bytes.
size_t UdpDet_BuildRequest(uint8_t out[7]) {
  memcpy(out, kMagic, 4);
  out[4] = UDPPKT_TYPE_REQUEST;
  out[5] = 0;
  out[6] = Util_XorSum(out, 0, 6);
  return 7;
}

void UdpDet_OnRecv(UdpDet *det, UdpDetRecv *recv, uint32_t peerAddr, uint16_t peerPort, const uint8_t *bytes,
                   size_t count) {
  if (!recv || !bytes || count == 0) return;
  // The packet to deliver is copied out so the callback runs without the cache lock.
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
    // Once a peer has an entry, every datagram from it is appended there. The entry is erased only
    // when the combined bytes parse; any parse error leaves it cached.
    if (it != recv->cache.end()) {
      size_t room = UDPPKT_MAX - it->fill;
      size_t take = count < room ? count : room;
      if (take == 0) LOGW(kTag, "cache is not enough.\r\n");
      memcpy(it->data + it->fill, bytes, take);
      it->fill = static_cast<uint16_t>(it->fill + take);
      const uint8_t *pl = nullptr;
      if (UdpDet_ParsePacket(it->data, it->fill, &pl, &plen) == UDPPKT_OK) {
        memcpy(packet, it->data, it->fill);
        poff = static_cast<size_t>(pl - it->data);
        deliver = true;
        recv->cache.erase(it);
      }
    } else {
      const uint8_t *pl = nullptr;
      int err = UdpDet_ParsePacket(bytes, count, &pl, &plen);
      if (err == UDPPKT_OK) {
        // A whole packet fits in 128 bytes; trailing bytes of the datagram are ignored.
        memcpy(packet, bytes, plen + 7);
        poff = static_cast<size_t>(pl - bytes);
        deliver = true;
      } else if (err == UDPPKT_NEED_MORE) {
        LOGI(kTag, "cache fragment.\r\n");
        UdpPeerEntry e;
        e.addr = peerAddr;
        e.port = peerPort;
        e.fill = static_cast<uint16_t>(count);
        memcpy(e.data, bytes, count);
        recv->cache.push_back(e);
      } else {
        LOGE(kTag, "km-4410-d format error.\r\n");
      }
    }
  }
  // The callback gets the payload inside the local copy, so it must not keep the pointer.
  if (deliver && recv->replyCb) recv->replyCb(det, peerAddr, peerPort, packet + poff, plen, recv->replyCtx);
}

void UdpDet_ClearCache(UdpDetRecv *recv) {
  if (!recv) return;
  std::lock_guard<std::mutex> g(recv->cacheLock);
  recv->cache.clear();
}
