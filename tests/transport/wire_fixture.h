// An ICAP-KM4410T stack on a port device whose driver writes into a recorded "wire".
// A feeder thread can play the port loop: it reads the peer's output and hands it to the
// stack's framing layer.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "icap_peer.h"
#include "transport/stack/icap.h"
#include "transport/base/mempool.h"
#include "transport/base/poolbuf.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/stack/stkbldr.h"
#include "transport/stack/stkreg.h"

namespace wire {

struct Wire {
  std::mutex m;
  std::vector<uint8_t> bytes;
  int writeResult = 0;  // 0: write everything; else returned as is (nothing recorded)
  std::function<void(const uint8_t *, size_t)> onWrite;
};

inline Wire *&Current() {
  static Wire *w = nullptr;
  return w;
}

inline int Write(PortDev *, const uint8_t *b, int n) {
  Wire *w = Current();
  std::function<void(const uint8_t *, size_t)> hook;
  {
    std::lock_guard<std::mutex> g(w->m);
    if (w->writeResult) return w->writeResult;
    w->bytes.insert(w->bytes.end(), b, b + n);
    hook = w->onWrite;
  }
  if (hook) hook(b, static_cast<size_t>(n));
  return n;
}

inline int WriteBuf(PortDev *d, PoolBufChain *c) {
  std::vector<uint8_t> all;
  for (uint32_t i = 0; i < c->count; i++)
    if (c->bufs[i]) all.insert(all.end(), c->bufs[i]->data, c->bufs[i]->data + c->bufs[i]->length);
  return Write(d, all.data(), static_cast<int>(all.size()));
}

inline int Zero(PortDev *) { return 0; }
inline void Nop(PortDev *) {}
inline int Match(PortDev *, int) { return 0; }
inline int Info(PortDev *, int, void *) { return 0; }
inline int Read(PortDev *, uint8_t *, int) { return 0; }

class Stack {
 public:
  Stack() {
    MemPool_Create();
    Current() = &wire;
    drv.type = 16;
    strcpy(drv.name, "WIRE");
    drv.ops = DrvOps{Zero, Nop, Nop, Zero, Zero, Match, Zero, Info, Zero, Write, WriteBuf, Read};
    drv.bus = nullptr;
    drv.devs = nullptr;
    dev = PortDev_Create("wire", nullptr, 0, 16, nullptr);
    dev->drv = &drv;
    dev->state = PORTDEV_OPEN;
    reg = StkReg_Create();
    entry = StkBldr_BuildIcapKm4410t(reg, dev, STACK_OWNER_SOCKET, nullptr);
    icap = entry->framing;
    km = entry->session;
  }
  ~Stack() {
    StopFeeder();
    StkReg_Destroy(reg);
    PortDev_Destroy(dev);
    Current() = nullptr;
    MemPool_Destroy();
  }

  // The peer hears everything the stack writes.
  void ConnectPeer(peer::IcapPeer *p) {
    std::lock_guard<std::mutex> g(wire.m);
    wire.onWrite = [p](const uint8_t *b, size_t n) { p->FromDriver(b, n); };
  }

  // A thread that plays the port loop for the peer's output.
  void StartFeeder(peer::IcapPeer *p) {
    feederPeer = p;
    feeder = std::thread([this, p] {
      uint8_t buf[8192];
      while (!stop.load()) {
        size_t n = p->ToDriver(buf, sizeof buf);
        if (n) {
          Icap_Parse(icap, buf, static_cast<int>(n));
          continue;
        }
        p->WaitFor([&] { return stop.load() || p->OutputPending(); }, 1000);
      }
    });
  }
  void StopFeeder() {
    if (!feeder.joinable()) return;
    stop = true;
    feederPeer->Wake();
    feeder.join();
  }

  // Packets written so far, deframed by the peer's own reader.
  std::vector<peer::Packet> Packets(int *errors = nullptr) {
    std::lock_guard<std::mutex> g(wire.m);
    peer::Deframer d;
    std::vector<peer::Packet> out;
    d.Feed(wire.bytes.data(), wire.bytes.size(), out);
    if (errors) *errors = d.errors + static_cast<int>(d.Pending());
    return out;
  }
  void ClearWire() {
    std::lock_guard<std::mutex> g(wire.m);
    wire.bytes.clear();
  }

  // Makes the session established as a client would after the VCI's result packet.
  void Establish(int sess = 3) {
    auto r = peer::Frame(0x06, {0x00}, static_cast<uint8_t>(sess << 4 | 1));
    Icap_Parse(icap, r.data(), static_cast<int>(r.size()));
    ClearWire();
  }

  Wire wire;
  DrvType drv{};
  PortDev *dev = nullptr;
  StkReg *reg = nullptr;
  StkEntry *entry = nullptr;
  ProtoLayer *icap = nullptr;
  ProtoLayer *km = nullptr;
  std::thread feeder;
  peer::IcapPeer *feederPeer = nullptr;
  std::atomic<bool> stop{false};
};

}  // namespace wire
