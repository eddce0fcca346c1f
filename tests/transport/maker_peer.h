// A byte-level stand-in for the far side of a maker-framed link, and misc device hooks that
// route ports to such peers by name.
//
// Written from the frame table alone (it shares no code with the drivers):
//   head (2: 55 AA from the requester, AA 55 from the responder) | id (2, big-endian) |
//   L (2, big-endian) | L XOR FFFF (2) | payload (L) | XOR of every byte before it.
//
// Bytes from the driver go in through FromDriver (kept raw and split into frames); bytes for
// the driver come out of ToDriver, at most maxRead per read. Thread-safe; waits are bounded.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "transport/port/miscdrv.h"

namespace maker {

using Bytes = std::vector<uint8_t>;

const uint8_t kReq[2] = {0x55, 0xAA};
const uint8_t kRsp[2] = {0xAA, 0x55};

inline Bytes Frame(const uint8_t head[2], uint16_t id, const Bytes &payload) {
  size_t l = payload.size();
  Bytes f = {head[0],
             head[1],
             static_cast<uint8_t>(id >> 8),
             static_cast<uint8_t>(id),
             static_cast<uint8_t>(l >> 8),
             static_cast<uint8_t>(l),
             static_cast<uint8_t>(~(l >> 8)),
             static_cast<uint8_t>(~l)};
  f.insert(f.end(), payload.begin(), payload.end());
  uint8_t x = 0;
  for (uint8_t b : f) x ^= b;
  f.push_back(x);
  return f;
}
inline Bytes Request(uint16_t id, const Bytes &payload) { return Frame(kReq, id, payload); }
inline Bytes Response(uint16_t id, const Bytes &payload) { return Frame(kRsp, id, payload); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Parsed {
  bool request;  // 55 AA
  uint16_t id;
  Bytes payload;
};

// Splits a stream into frames; any byte that is not part of a good frame is an error.
class Deframer {
 public:
  void Feed(const uint8_t *b, size_t n, std::vector<Parsed> &out) {
    buf_.insert(buf_.end(), b, b + n);
    for (;;) {
      if (buf_.size() < 2) return;
      bool req = buf_[0] == 0x55 && buf_[1] == 0xAA;
      bool rsp = buf_[0] == 0xAA && buf_[1] == 0x55;
      if (!req && !rsp) {
        Skip();
        continue;
      }
      if (buf_.size() < 8) return;
      size_t l = (static_cast<size_t>(buf_[4]) << 8) | buf_[5];
      size_t c = (static_cast<size_t>(buf_[6]) << 8) | buf_[7];
      if ((l ^ 0xFFFF) != c) {
        Skip();
        continue;
      }
      if (buf_.size() < l + 9) return;
      uint8_t x = 0;
      for (size_t i = 0; i < l + 8; i++) x ^= buf_[i];
      if (x != buf_[l + 8]) {
        Skip();
        continue;
      }
      out.push_back(Parsed{req, static_cast<uint16_t>((buf_[2] << 8) | buf_[3]),
                           Bytes(buf_.begin() + 8, buf_.begin() + 8 + static_cast<long>(l))});
      buf_.erase(buf_.begin(), buf_.begin() + 9 + static_cast<long>(l));
    }
  }
  size_t Pending() const { return buf_.size(); }
  int errors = 0;

 private:
  void Skip() {
    errors++;
    buf_.erase(buf_.begin());
  }
  Bytes buf_;
};

class Peer {
 public:
  size_t maxRead = 1 << 20;  // bytes handed out per read at most

  void FromDriver(const uint8_t *b, size_t n) {
    std::lock_guard<std::mutex> g(m_);
    raw.insert(raw.end(), b, b + n);
    deframer_.Feed(b, n, frames);
    cv_.notify_all();
  }
  // One pushed piece per read at most, so the driver sees the pieces as separate reads.
  size_t ToDriver(uint8_t *out, size_t cap) {
    std::lock_guard<std::mutex> g(m_);
    if (out_.empty()) return 0;
    Bytes &chunk = out_.front();
    size_t take = std::min({cap, maxRead, chunk.size()});
    std::copy(chunk.begin(), chunk.begin() + static_cast<long>(take), out);
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<long>(take));
    if (chunk.empty()) out_.pop_front();
    cv_.notify_all();
    return take;
  }
  // One piece for the driver; pieces reach it in separate reads.
  void Push(const Bytes &b) {
    if (b.empty()) return;
    std::lock_guard<std::mutex> g(m_);
    out_.push_back(b);
    cv_.notify_all();
  }
  bool WaitFor(const std::function<bool()> &pred, int ms = 5000) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), pred);
  }
  // Until the driver read everything pushed so far.
  bool WaitDrained(int ms = 5000) {
    return WaitFor([&] { return out_.empty(); }, ms);
  }
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(m_); }
  int FramingErrors() const { return deframer_.errors; }

  // Observations: read under Lock() or after WaitFor.
  Bytes raw;                   // every byte the driver wrote
  std::vector<Parsed> frames;  // the frames among them

 private:
  std::mutex m_;
  std::condition_variable cv_;
  Deframer deframer_;
  std::deque<Bytes> out_;
};

// Misc device hooks: port name -> peer.
struct Ports {
  static std::mutex &Lock() {
    static std::mutex m;
    return m;
  }
  static std::map<std::string, Peer *> &Map() {
    static std::map<std::string, Peer *> p;
    return p;
  }
  static Peer *Of(const char *name) {
    std::lock_guard<std::mutex> g(Lock());
    auto it = Map().find(name);
    return it == Map().end() ? nullptr : it->second;
  }
  static int Open(const char *name) { return Of(name) ? 0 : 3; }
  static void Close(const char *) {}
  static int Read(const char *name, uint8_t *buf, int cap) {
    Peer *p = Of(name);
    return p ? static_cast<int>(p->ToDriver(buf, static_cast<size_t>(cap))) : 0;
  }
  static int Write(const char *name, const uint8_t *b, int n) {
    Peer *p = Of(name);
    if (!p) return 0;
    p->FromDriver(b, static_cast<size_t>(n));
    return n;
  }
  // The hook table exists once a port bus was created.
  static void Attach(const std::string &name, Peer *p) {
    static const MiscDevHooks hooks = {Open, Close, Read, Write};
    MiscHooks_Set(&hooks);
    std::lock_guard<std::mutex> g(Lock());
    Map()[name] = p;
  }
  static void Reset() {
    std::lock_guard<std::mutex> g(Lock());
    Map().clear();
  }
};

}  // namespace maker
