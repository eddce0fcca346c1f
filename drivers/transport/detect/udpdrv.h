// UDP endpoint on a libuv loop (log tag "UDP"): binds a local address and port, queues
// datagrams to one remote address and port, and hands each datagram it receives to its
// receive callback. Open and close run on the loop's thread.
#pragma once

#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "transport/port/loopcall.h"

enum {
  UDPEP_RECV_BUF = 512,
  UDPEP_END_OF_STREAM = 100,
};

enum UdpKind { UDP_KIND_MULTICAST = 1, UDP_KIND_BROADCAST = 2 };

// UdpDrv_Open (these values, and those of UdpDrv_Write, are the discovery protocol's
// own: failures are positive here).
enum UdpDrvOpenResult {
  UDPDRV_OK = 0,
  UDPDRV_NO_ENDPOINT = 1,
  UDPDRV_NO_PORT = 2,
  UDPDRV_NO_ADDRESS = 3,
  UDPDRV_UV_FAILED = 4,
};

enum UdpDrvWriteResult {
  UDPDRV_WRITE_OK = 0,      // queued
  UDPDRV_WRITE_FAILED = 1,  // not open, or failure
};

struct UdpCfg {
  int kind;
  char remote[16];  // dotted IPv4
  char local[16];
  uint16_t remotePort;
  uint16_t localPort;
};

struct UdpEp;
typedef void (*UdpEpRecvCb)(UdpEp *ep, const struct sockaddr_in *peer, const uint8_t *data, size_t len);
typedef void (*UdpEpEndCb)(UdpEp *ep, const struct sockaddr_in *peer, int code);

struct UdpEp {
  UdpCfg cfg;  // guarded by cfgLock; read by the loop thread at open and write
  UdpEpRecvCb recvCb;
  UdpEpEndCb endCb;
  std::atomic<int> open{0};
  uv_udp_t *handle = nullptr;  // loop thread only; its memory is freed by its close callback
  LoopRef *loop;
  void *owner;
  std::mutex cfgLock;
};

UdpEp *UdpDrv_CreateEndpoint(const UdpCfg *cfg, LoopRef *loop, UdpEpRecvCb recvCb, UdpEpEndCb endCb, void *owner);
// The endpoint must be closed (UdpDrv_Close, or its loop ended).
void UdpDrv_FreeEndpoint(UdpEp *ep);

// On the loop thread: binds the local address and port and starts receiving.
int UdpDrv_Open(UdpEp *ep);
// Any thread: queues one datagram to the remote address and port (bytes copied).
// UdpDrvWriteResult.
int UdpDrv_Write(UdpEp *ep, const uint8_t *bytes, size_t size);
// On the loop thread: stops reception and closes the handle; the endpoint stays and can
// be opened again.
void UdpDrv_Close(UdpEp *ep);
// On the loop thread, when the loop ends: closes an endpoint's handle found by a walk.
// False when the handle is not an endpoint's.
bool UdpDrv_CloseLoopHandle(uv_handle_t *handle);
