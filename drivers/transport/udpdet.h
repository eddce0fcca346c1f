// UDP discovery of VCIs on the network: the discovery packet, and the per-peer cache
// that puts back together a reply that arrived in several datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

enum {
  UDPPKT_MAX = 128,
  UDPPKT_MAX_PAYLOAD = 121,
  UDPPKT_TYPE_REQUEST = 0xEF,
  UDPPKT_TYPE_REPLY = 0xFE,
};

enum UdpPktError {
  UDPPKT_OK = 0,
  UDPPKT_BAD_MAGIC = 2,
  UDPPKT_NEED_MORE = 3,
  UDPPKT_BAD_CHECKSUM = 4,
  UDPPKT_TOO_LONG = 5,
  UDPPKT_BAD_TYPE = 6,
};

// Checks, in order: at least 6 bytes, magic, type, payload length, whole packet, checksum.
// On success *payload points into data (no copy) and *n is its length.
int UdpDet_ParsePacket(const uint8_t *data, size_t len, const uint8_t **payload, size_t *n);

// The request the detector broadcasts: 19 87 01 29 EF 00 59.
size_t UdpDet_BuildRequest(uint8_t out[7]);

struct UdpDet;
// A complete reply: its payload (valid only during the call) and the peer it came from.
typedef void (*UdpDetReplyCb)(UdpDet *det, uint32_t peerAddr, uint16_t peerPort, const uint8_t *payload, size_t n,
                              void *ctx);

struct UdpPeerEntry {
  uint32_t addr;  // network byte order
  uint16_t port;  // host byte order
  uint16_t fill;
  uint8_t data[UDPPKT_MAX];
};

// What the receive side of the detector keeps: the reply callback and the peer cache.
struct UdpDetRecv {
  UdpDetReplyCb replyCb;
  void *replyCtx;
  std::mutex cacheLock;
  std::list<UdpPeerEntry> cache;
};

// One datagram from a peer: delivered when it completes a packet, kept when it is the
// start of one, dropped (with a log line) when it cannot be one.
void UdpDet_OnRecv(UdpDet *det, UdpDetRecv *recv, uint32_t peerAddr, uint16_t peerPort, const uint8_t *bytes,
                   size_t count);
void UdpDet_ClearCache(UdpDetRecv *recv);
