// A message link that stands in for the VCI's message socket, and a small VCI behind it.
// Units are encoded and decoded here from the segment layout of the wire format
// (sid, fid, flags, 16-bit length, [16-bit count, 16-bit number], payload; big-endian),
// independently of the driver's own code.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "transport/service/drv211.h"
#include "transport/base/mempool.h"
#include "transport/base/poolbuf.h"

using Bytes = std::vector<uint8_t>;

namespace wire {

inline Bytes Unit(uint8_t sid, uint8_t fid, uint8_t flags, const Bytes &piece) {
  Bytes u{sid, fid, flags, static_cast<uint8_t>(piece.size() >> 8), static_cast<uint8_t>(piece.size())};
  u.insert(u.end(), piece.begin(), piece.end());
  return u;
}

inline Bytes Seg(uint8_t sid, uint8_t fid, uint16_t count, uint16_t num, const Bytes &piece) {
  Bytes u{sid,
          fid,
          0x01,
          static_cast<uint8_t>(piece.size() >> 8),
          static_cast<uint8_t>(piece.size()),
          static_cast<uint8_t>(count >> 8),
          static_cast<uint8_t>(count),
          static_cast<uint8_t>(num >> 8),
          static_cast<uint8_t>(num)};
  u.insert(u.end(), piece.begin(), piece.end());
  return u;
}

inline Bytes FlowCtl(uint8_t sid, uint8_t fid) { return Unit(sid, fid, 0x02, {}); }

// A whole message as the VCI would send it: one plain unit up to 65,513 bytes, else
// segments of 65,513 bytes with 9-byte heads.
inline std::vector<Bytes> Message(uint8_t sid, uint8_t fid, const Bytes &payload) {
  const size_t kSeg = 65513;
  if (payload.size() <= kSeg) return {Unit(sid, fid, 0, payload)};
  std::vector<Bytes> out;
  uint16_t count = static_cast<uint16_t>((payload.size() + kSeg - 1) / kSeg);
  for (uint16_t i = 0; i < count; i++) {
    size_t off = i * kSeg;
    size_t n = std::min(kSeg, payload.size() - off);
    out.push_back(Seg(sid, fid, count, static_cast<uint16_t>(i + 1), Bytes(payload.begin() + off, payload.begin() + off + n)));
  }
  return out;
}

struct Head {
  uint8_t sid, fid, flags;
  uint16_t len, count, num;
  size_t headSize;
};

inline Head ParseHead(const Bytes &u) {
  Head h{u[0], u[1], u[2], static_cast<uint16_t>(u[3] << 8 | u[4]), 0, 0, 5};
  if (h.flags & 1) {
    h.count = static_cast<uint16_t>(u[5] << 8 | u[6]);
    h.num = static_cast<uint16_t>(u[7] << 8 | u[8]);
    h.headSize = 9;
  }
  return h;
}

}  // namespace wire

// The link: records every unit sent, hands units to a responder, and injects units into
// the driver through the link entry points.
class FakeLink {
 public:
  enum ConnectMode { kConnectNow, kConnectLater, kConnectFails, kConnectStateFails, kConnectNever };

  FakeLink() {
    link_.ops = &kOps;
    link_.handle = this;
  }

  const Drv211Link *link() const { return &link_; }

  // What the open does.
  ConnectMode connectMode = kConnectNow;
  std::atomic<int> state{DRV211_LINK_NEW};
  std::atomic<int> startRecvCalls{0};
  std::atomic<int> freeCalls{0};
  std::atomic<int> freeReason{-1};
  std::atomic<int> sendResult{1};
  std::atomic<int> failFromUnit{-1};  // sends of this unit index and later fail

  // Called inside send, on the sender's thread, with each unit as it leaves.
  std::function<void(const Bytes &)> responder;
  // Called inside send before the unit is recorded (tests that hold a send in flight).
  std::function<void()> onSendEnter;

  void Inject(const Bytes &u) { Drv211_LinkRecv(this, u.data(), u.size()); }
  void InjectAll(const std::vector<Bytes> &us) {
    for (auto &u : us) Inject(u);
  }
  void Connected() {
    state = DRV211_LINK_CONNECTED;
    Drv211_LinkEvent(this, 0);
  }
  void Lost(int reason) {
    state = 4;
    Drv211_LinkClosed(this, reason);
  }

  std::vector<Bytes> Units() {
    std::lock_guard<std::mutex> g(lock_);
    return units_;
  }
  size_t UnitCount() {
    std::lock_guard<std::mutex> g(lock_);
    return units_.size();
  }
  void ClearUnits() {
    std::lock_guard<std::mutex> g(lock_);
    units_.clear();
  }

 private:
  static int OpConnect(void *l, int node) {
    auto *self = static_cast<FakeLink *>(l);
    self->connectNode = node;
    switch (self->connectMode) {
      case kConnectNow:
        self->state = DRV211_LINK_CONNECTING;
        self->Connected();
        return 0;
      case kConnectLater:
      case kConnectNever:
        self->state = DRV211_LINK_CONNECTING;
        return 0;
      case kConnectStateFails:
        self->state = DRV211_LINK_FAILED;  // as a refused connect does: no event
        return 0;
      case kConnectFails:
      default:
        self->state = DRV211_LINK_FAILED;
        return -2;
    }
  }
  static int OpState(void *l) { return static_cast<FakeLink *>(l)->state; }
  static void OpStartRecv(void *l) { static_cast<FakeLink *>(l)->startRecvCalls++; }
  static int OpSend(void *l, PoolBufChain *chain) {
    auto *self = static_cast<FakeLink *>(l);
    if (self->onSendEnter) self->onSendEnter();
    Bytes u;
    for (uint32_t i = 0; i < chain->count; i++) {
      PoolBuf *b = chain->bufs[i];
      if (b && b->length) u.insert(u.end(), b->data, b->data + b->length);
    }
    int index;
    {
      std::lock_guard<std::mutex> g(self->lock_);
      index = self->sendIndex_++;
      if (self->failFromUnit >= 0 && index >= self->failFromUnit) return 0;
      self->units_.push_back(u);
    }
    if (self->sendResult < 1) return self->sendResult;
    if (self->responder) self->responder(u);
    return static_cast<int>(u.size());
  }
  static void OpFree(void *l, int reason) {
    auto *self = static_cast<FakeLink *>(l);
    self->freeReason = reason;
    self->freeCalls++;
  }

 public:
  std::atomic<int> connectNode{-1};

 private:
  static constexpr Drv211LinkOps kOps{OpConnect, OpState, OpStartRecv, OpSend, OpFree};
  Drv211Link link_{};
  std::mutex lock_;
  std::vector<Bytes> units_;
  int sendIndex_ = 0;
};

// The VCI behind the link: reassembles requests from their segments and answers by
// (sid, cmd) with a scripted reply, or stays silent.
class FakeVci {
 public:
  struct Request {
    uint8_t sid, cmd;
    Bytes payload;
  };

  explicit FakeVci(FakeLink &link) : link_(link) {
    link_.responder = [this](const Bytes &u) { OnUnit(u); };
  }
  ~FakeVci() { link_.responder = nullptr; }

  // Reply payload for (sid, cmd); without one the VCI is silent.
  void Reply(uint8_t sid, uint8_t cmd, Bytes payload) {
    std::lock_guard<std::mutex> g(lock_);
    replies_[{sid, cmd}] = std::move(payload);
  }
  void Silent(uint8_t sid, uint8_t cmd) {
    std::lock_guard<std::mutex> g(lock_);
    replies_.erase({sid, cmd});
  }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> g(lock_);
    requests_.clear();
  }
  // Waits (bounded) until n requests have come in.
  bool WaitRequests(size_t n, std::chrono::milliseconds span = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> g(lock_);
    return cond_.wait_for(g, span, [&] { return requests_.size() >= n; });
  }

 private:
  void OnUnit(const Bytes &u) {
    wire::Head h = wire::ParseHead(u);
    Bytes piece(u.begin() + static_cast<long>(h.headSize), u.end());
    bool complete = true;
    if (h.flags & 1) {
      if (h.num == 1) partial_.clear();
      partial_.insert(partial_.end(), piece.begin(), piece.end());
      complete = h.num == h.count;
      if (complete) piece.swap(partial_), partial_.clear();
    }
    if (!complete) return;
    Bytes reply;
    bool answer;
    {
      std::lock_guard<std::mutex> g(lock_);
      requests_.push_back({h.sid, h.fid, piece});
      auto it = replies_.find({h.sid, h.fid});
      answer = it != replies_.end();
      if (answer) reply = it->second;
      cond_.notify_all();
    }
    if (answer) link_.InjectAll(wire::Message(h.sid, h.fid, reply));
  }

  FakeLink &link_;
  std::mutex lock_;
  std::condition_variable cond_;
  std::map<std::pair<uint8_t, uint8_t>, Bytes> replies_;
  std::vector<Request> requests_;
  Bytes partial_;
};

// Pool for the test's lifetime.
struct PoolScope {
  PoolScope() { MemPool_Create(); }
  ~PoolScope() { MemPool_Destroy(); }
};
