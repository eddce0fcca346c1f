// A message link for the fuzz targets, with a VCI behind it that answers every request at
// once: the service list (sid 87, cmd 7) with the services given, everything else with the
// result byte 0. Units follow the segment layout of the wire (sid, fid, flags, 16-bit
// length, [16-bit count, 16-bit number], payload; big-endian).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "transport/service/drv211.h"
#include "transport/base/poolbuf.h"

namespace fuzz {

class Link {
 public:
  Link() {
    link_.ops = &kOps;
    link_.handle = this;
  }
  const Drv211Link *link() const { return &link_; }

  std::vector<uint8_t> services{93, 96, 98};
  bool answer = true;  // false: requests go out and nothing comes back
  // Replies of other requests by sid << 8 | fid, in place of the result byte 0.
  std::map<int, std::vector<uint8_t>> replies;

  void Inject(const uint8_t *b, size_t n) { Drv211_LinkRecv(this, b, n); }
  void InjectUnit(uint8_t sid, uint8_t fid, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> u{sid, fid, 0, static_cast<uint8_t>(payload.size() >> 8),
                           static_cast<uint8_t>(payload.size())};
    u.insert(u.end(), payload.begin(), payload.end());
    Inject(u.data(), u.size());
  }

 private:
  static int OpConnect(void *l, int) {
    auto *self = static_cast<Link *>(l);
    self->state_ = DRV211_LINK_CONNECTED;
    Drv211_LinkEvent(l, 0);
    return 0;
  }
  static int OpState(void *l) { return static_cast<Link *>(l)->state_; }
  static void OpStartRecv(void *) {}
  static int OpSend(void *l, PoolBufChain *chain) {
    auto *self = static_cast<Link *>(l);
    std::vector<uint8_t> u;
    for (uint32_t i = 0; i < chain->count; i++) {
      PoolBuf *b = chain->bufs[i];
      if (b && b->length) u.insert(u.end(), b->data, b->data + b->length);
    }
    if (!self->answer || u.size() < 5) return static_cast<int>(u.size());
    const uint8_t sid = u[0], fid = u[1], flags = u[2];
    // Answer the last segment of a request (or its only unit).
    if (flags & 1) {
      if (u.size() < 9) return static_cast<int>(u.size());
      if ((u[5] << 8 | u[6]) != (u[7] << 8 | u[8])) return static_cast<int>(u.size());
    }
    auto scripted = self->replies.find(sid << 8 | fid);
    if (sid == 87 && fid == 7)
      self->InjectUnit(sid, fid, self->services);
    else if (scripted != self->replies.end())
      self->InjectUnit(sid, fid, scripted->second);
    else
      self->InjectUnit(sid, fid, {0});
    return static_cast<int>(u.size());
  }
  static void OpFree(void *, int) {}

  static constexpr Drv211LinkOps kOps{OpConnect, OpState, OpStartRecv, OpSend, OpFree};
  Drv211Link link_{};
  int state_ = DRV211_LINK_NEW;
};

}  // namespace fuzz
