// A byte-level stand-in for the VCI's side of the ICAP framing and the KM4410T session.
//
// Written from the packet tables alone (it shares no code with the drivers):
//   ICAP packet: 80 | T (16 bits, payload + 8) | 01 | byte 4 | byte 5 (session << 4 | seq) |
//                type | payload | XOR of everything before it.
//   Handshake:   driver sends control 1 with 00 FF FF FF FF 01 B7 74 00; the VCI answers
//                control 2 with those 9 bytes and 00 00; the driver sends control 3 with 30;
//                the VCI answers control 6 with 00 (01 refuses) and its session number in
//                the high nibble of byte 5; the driver ends with control 7.
//   KM4410T:     the payload of data packets of type 45: src (2) | dst (2) | type (1) |
//                0: listen id (2), 1: result (1), 2 and 3: nothing, 40: data.
//
// Bytes from the driver go in through FromDriver; bytes for the driver come out of
// ToDriver. Thread-safe; every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace peer {

using Bytes = std::vector<uint8_t>;

inline uint8_t Xor(const uint8_t *b, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; i++) x ^= b[i];
  return x;
}

// One ICAP packet.
inline Bytes Frame(uint8_t type, const Bytes &payload, uint8_t b5 = 0, uint8_t b4 = 0) {
  size_t t = payload.size() + 8;
  Bytes out = {0x80, static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0x01, b4, b5, type};
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(Xor(out.data(), out.size()));
  return out;
}

// One KM4410T message (the payload of a type-45 ICAP packet).
inline Bytes KmMsg(uint16_t src, uint16_t dst, uint8_t type, const Bytes &rest = {}) {
  Bytes m = {static_cast<uint8_t>(src >> 8), static_cast<uint8_t>(src), static_cast<uint8_t>(dst >> 8),
             static_cast<uint8_t>(dst), type};
  m.insert(m.end(), rest.begin(), rest.end());
  return m;
}

struct Packet {
  uint8_t b4, b5, type;
  Bytes payload;
};

struct Km {
  uint16_t src, dst;
  uint8_t type;
  Bytes rest;
};

// Splits a byte stream into packets; bytes that do not form a packet count as errors.
class Deframer {
 public:
  void Feed(const uint8_t *b, size_t n, std::vector<Packet> &out) {
    buf_.insert(buf_.end(), b, b + n);
    for (;;) {
      size_t i = 0;
      while (i < buf_.size() && buf_[i] != 0x80) i++;
      if (i) {
        errors += static_cast<int>(i);
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(i));
      }
      if (buf_.size() < 8) return;
      size_t t = (static_cast<size_t>(buf_[1]) << 8) | buf_[2];
      if (t < 8 || buf_[3] != 1) {
        errors++;
        buf_.erase(buf_.begin());
        continue;
      }
      if (buf_.size() < t) return;
      if (Xor(buf_.data(), t - 1) != buf_[t - 1]) {
        errors++;
        buf_.erase(buf_.begin());
        continue;
      }
      out.push_back(Packet{buf_[4], buf_[5], buf_[6], Bytes(buf_.begin() + 7, buf_.begin() + static_cast<long>(t) - 1)});
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(t));
    }
  }
  size_t Pending() const { return buf_.size(); }
  int errors = 0;

 private:
  Bytes buf_;
};

inline const Bytes &ConsultRequest() {
  static const Bytes b = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xB7, 0x74, 0x00};
  return b;
}

class IcapPeer {
 public:
  // Behaviour (set before traffic starts, or under no traffic).
  int sessionNumber = 3;
  bool refuseSession = false;
  bool silentHandshake = false;  // answers no control packet
  bool silentConnect = false;    // answers no KM4410T connect
  bool echo = false;             // sends every data message back to its sender
  std::set<uint16_t> listenIds = {17};
  uint16_t nextPairId = 200;

  void FromDriver(const uint8_t *b, size_t n) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Packet> got;
    deframer_.Feed(b, n, got);
    for (Packet &p : got) Handle(p);
    cv_.notify_all();
  }

  size_t ToDriver(uint8_t *out, size_t cap) {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    while (n < cap && !out_.empty()) {
      out[n++] = out_.front();
      out_.pop_front();
    }
    return n;
  }

  // Raw bytes for the driver (garbage, split packets, anything).
  void Push(const Bytes &b) {
    std::lock_guard<std::mutex> g(m_);
    out_.insert(out_.end(), b.begin(), b.end());
    cv_.notify_all();
  }
  // Wakes every WaitFor so that it looks at its predicate again.
  void Wake() {
    std::lock_guard<std::mutex> g(m_);
    cv_.notify_all();
  }
  // For predicates (they run under the peer's lock).
  bool OutputPending() const { return !out_.empty(); }
  void PushKm(const Bytes &km) { Push(Frame(0x45, km, Byte5())); }
  void SendData(uint16_t src, uint16_t dst, const Bytes &data) { PushKm(KmMsg(src, dst, 0x40, data)); }
  void SendClose(uint16_t src, uint16_t dst) { PushKm(KmMsg(src, dst, 2)); }

  // Waits (bounded) until pred holds under the peer's lock.
  bool WaitFor(const std::function<bool()> &pred, int ms = 5000) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), pred);
  }

  // Observations; read under Lock() or after WaitFor.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(m_); }
  std::vector<Packet> packets;       // every packet the driver sent
  std::vector<Km> km;                // every KM4410T message the driver sent
  std::vector<Bytes> data;           // data messages' payloads, in order
  std::map<uint16_t, uint16_t> pairs;  // our pair id -> the driver's node id
  int ends = 0;                      // control 7 received
  int FramingErrors() const { return deframer_.errors; }

 private:
  uint8_t Byte5() {
    seq_ = seq_ >= 255 ? 1 : seq_ + 1;
    return static_cast<uint8_t>((sessionNumber << 4) | (seq_ & 15));
  }
  void Reply(uint8_t type, const Bytes &payload) {
    Bytes f = Frame(type, payload, Byte5());
    out_.insert(out_.end(), f.begin(), f.end());
  }
  void ReplyKm(const Bytes &km) { Reply(0x45, km); }

  void Handle(Packet &p) {
    packets.push_back(p);
    if ((p.type >> 6) == 0) {
      if (silentHandshake) return;
      if (p.type == 1) {
        Bytes r = ConsultRequest();
        r.push_back(0);
        r.push_back(0);
        Reply(0x02, r);
      } else if (p.type == 3) {
        Reply(0x06, {static_cast<uint8_t>(refuseSession ? 1 : 0)});
      } else if (p.type == 7) {
        ends++;
      }
      return;
    }
    if (p.type != 0x45 || p.payload.size() < 5) return;
    const Bytes &b = p.payload;
    Km m{static_cast<uint16_t>((b[0] << 8) | b[1]), static_cast<uint16_t>((b[2] << 8) | b[3]), b[4],
         Bytes(b.begin() + 5, b.end())};
    km.push_back(m);
    if (m.type == 0 && m.rest.size() >= 2) {
      if (silentConnect) return;
      uint16_t listen = static_cast<uint16_t>((m.rest[0] << 8) | m.rest[1]);
      if (listenIds.count(listen)) {
        uint16_t id = nextPairId++;
        pairs[id] = m.src;
        ReplyKm(KmMsg(id, m.src, 1, {0}));
      } else {
        ReplyKm(KmMsg(listen, m.src, 1, {1}));
      }
    } else if (m.type == 0x40) {
      data.push_back(m.rest);
      if (echo) ReplyKm(KmMsg(m.dst, m.src, 0x40, m.rest));
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  Deframer deframer_;
  std::deque<uint8_t> out_;
  int seq_ = 0;
};

}  // namespace peer
