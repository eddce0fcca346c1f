// UDP discovery of VCIs on the network: the discovery packet, and the per-peer cache
// that puts back together a reply that arrived in several datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "transport/detect/udpdrv.h"
#include "transport/port/loopcall.h"

enum {
  UDPPKT_MAX = 128,
  UDPPKT_MAX_PAYLOAD = 121,
  UDPPKT_REQUEST_SIZE = 7,  // the discovery request: head, no payload, checksum
  UDPPKT_TYPE_REQUEST = 0xEF,
  UDPPKT_TYPE_REPLY = 0xFE,
  UDPDET_REMOTE_PORT = 59861,  // where VCIs listen for discovery requests
  UDPDET_LOCAL_PORT = 59862,   // where their replies come back
  UDPDET_CACHE_MAX = 32,       // peers with a partial reply kept at once
};

// UdpDet_ParsePacket (these values are the packet format's).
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

// The request the detector broadcasts: 19 87 01 29 EF 00 59. Returns its size.
size_t UdpDet_BuildRequest(uint8_t out[UDPPKT_REQUEST_SIZE]);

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

// UdpDet_SendRequest (the discovery protocol's values; else UdpDrv_Write's result).
enum UdpDetSendResult {
  UDPDET_SEND_NO_DETECTOR = 1,
  UDPDET_SEND_NO_ENDPOINT = 2,
};

// UdpDet_SetBindIp.
enum UdpDetResult {
  UDPDET_OK = 0,
  UDPDET_ERR_BAD_ADDRESS = -1,  // no dotted IPv4 of at most 15 characters
  UDPDET_ERR_NO_DETECTOR = -2,
};

// ---------------------------------------------------------------------------------------
// UDP detector: one endpoint sending discovery requests and collecting replies.

struct UdpDet {
  UdpCfg cfg;
  UdpEp *ep;
  UdpDetRecv recv;
  LoopRef *loop;
  std::mutex cfgLock;
};

// Remote address: $PELKO_DISCOVERY_ADDR when it is a dotted IPv4, else 255.255.255.255;
// local 0.0.0.0. swap exchanges the two ports.
UdpDet *UdpDet_Create(UdpDetReplyCb replyCb, void *replyCtx, LoopRef *loop, int swap);
// Its loop must have ended or the detector be stopped.
void UdpDet_Destroy(UdpDet *det);
// Clears the cache and opens the endpoint on the loop thread; the open's result.
int UdpDet_Start(UdpDet *det);
// Closes the endpoint on the loop thread and clears the cache.
void UdpDet_Stop(UdpDet *det);
// UDPDET_SEND_NO_DETECTOR, UDPDET_SEND_NO_ENDPOINT, else UdpDrv_Write's result.
int UdpDet_SendRequest(UdpDet *det);
// Local address for the next open: a dotted IPv4 of at most 15 characters, else kept
// as it was (with a warning). UdpDetResult.
int UdpDet_SetBindIp(UdpDet *det, const char *addr);
// Ports for the next open (tests run several detectors side by side).
void UdpDet_SetPorts(UdpDet *det, uint16_t remotePort, uint16_t localPort);
