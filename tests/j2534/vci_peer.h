// A scripted VCI for the J2534 channel tests, on the fake message link: it reassembles each
// request, records (sid, cmd, payload), and answers from a script, a per-command default or
// a hook. Frames the VCI pushes on its own are injected as unsolicited channel messages.
// The payload layouts the tests expect are written here from the VCI's byte tables, not
// taken from the driver.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "j2534/j2534channel.h"
#include "j2534/j2534device.h"
#include "transport/fake_link.h"
#include "transport/service/mvci.h"

namespace peer {

struct Req {
  uint8_t sid, cmd;
  Bytes payload;
};

inline void Be32(Bytes &b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline Bytes Be32(uint32_t v) {
  Bytes b;
  Be32(b, v);
  return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fewest big-endian bytes of an unsigned value.
inline Bytes PackU(uint32_t v) {
  int n = v > 0xFFFFFF ? 4 : v > 0xFFFF ? 3 : v > 0xFF ? 2 : 1;
  Bytes b;
  for (int i = n - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
inline Bytes PackS(int32_t v) {
  if (v >= 0) return PackU(static_cast<uint32_t>(v));
  if (v >= -126) return {static_cast<uint8_t>(v & 0xFF)};
  return Be32(static_cast<uint32_t>(v));
}

// The message header of a transmit or of the receive start (all entries fit 256 bytes).
inline Bytes Header(uint32_t id, uint32_t id2, uint32_t timeout, uint32_t flags, int32_t a, int32_t b, int32_t cfg) {
  Bytes body;
  auto put = [&](uint8_t tag, const Bytes &v) {
    body.push_back(tag);
    body.push_back(static_cast<uint8_t>(v.size()));
    body.insert(body.end(), v.begin(), v.end());
  };
  if (id != 0) put(1, PackU(id));
  if (id2 != 0) put(2, PackU(id2));
  if (timeout != 1000) put(3, PackU(timeout));
  if (flags != 1) put(4, PackU(flags));
  if (a != 1) put(7, PackS(a));
  if (b != 1) put(8, PackS(b));
  if (cfg != 0) put(10, PackS(cfg));
  Bytes out{static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Cmd byte of the frames the VCI pushes on a channel: no request uses it.
constexpr uint8_t kRxCmd = 0x80;

class Vci {
 public:
  explicit Vci(FakeLink &link) : link_(link) {
    link_.responder = [this](const Bytes &u) { OnUnit(u); };
    // Service list: the channel service.
    SetDefault(87, 7, Bytes{93});
  }
  ~Vci() { link_.responder = nullptr; }

  // Reply for (sid, cmd) whenever no script entry is queued; without a default the VCI
  // answers {0} (success).
  void SetDefault(uint8_t sid, uint8_t cmd, std::optional<Bytes> reply) {
    std::lock_guard<std::mutex> g(lock_);
    defaults_[{sid, cmd}] = std::move(reply);
  }
  // Next replies for (sid, cmd), in order; nullopt: stay silent once.
  void Script(uint8_t sid, uint8_t cmd, std::optional<Bytes> reply) {
    std::lock_guard<std::mutex> g(lock_);
    script_[{sid, cmd}].push_back(std::move(reply));
  }
  // Runs before the reply, on the requester's thread (slow VCI, observers).
  std::function<void(const Req &)> onRequest;

  std::vector<Req> Requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  std::vector<Req> Requests(uint8_t sid, uint8_t cmd) {
    std::vector<Req> out;
    for (auto &r : Requests())
      if (r.sid == sid && r.cmd == cmd) out.push_back(r);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    requests_.clear();
  }
  bool WaitRequests(uint8_t sid, uint8_t cmd, size_t n, std::chrono::milliseconds span = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(lock_);
    return cond_.wait_for(g, span, [&] {
      size_t k = 0;
      for (auto &r : requests_) k += r.sid == sid && r.cmd == cmd;
      return k >= n;
    });
  }

  // A frame the VCI delivers on a channel: byte 0 is the VCI channel (frame code), then
  // eight header bytes, then the message data.
  void PushFrame(uint8_t code, const Bytes &data) {
    Bytes f{code, 0, 0, 0, 0, 0, 0, 0, 0};
    f.insert(f.end(), data.begin(), data.end());
    PushRaw(f);
  }
  void PushRaw(const Bytes &frame) { link_.InjectAll(wire::Message(93, kRxCmd, frame)); }

 private:
  void OnUnit(const Bytes &u) {
    wire::Head h = wire::ParseHead(u);
    Bytes piece(u.begin() + static_cast<long>(h.headSize), u.end());
    if (h.flags & 1) {
      std::lock_guard<std::mutex> g(lock_);
      if (h.num == 1) partial_.clear();
      partial_.insert(partial_.end(), piece.begin(), piece.end());
      if (h.num != h.count) return;
      piece.swap(partial_);
      partial_.clear();
    }
    Req req{h.sid, h.fid, piece};
    if (onRequest) onRequest(req);
    std::optional<Bytes> reply = Bytes{0};
    {
      std::lock_guard<std::mutex> g(lock_);
      requests_.push_back(req);
      cond_.notify_all();
      auto key = std::make_pair(h.sid, h.fid);
      auto s = script_.find(key);
      if (s != script_.end() && !s->second.empty()) {
        reply = s->second.front();
        s->second.pop_front();
      } else if (defaults_.count(key)) {
        reply = defaults_[key];
      }
    }
    if (reply) link_.InjectAll(wire::Message(h.sid, h.fid, *reply));
  }

  FakeLink &link_;
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<Req> requests_;
  std::map<std::pair<uint8_t, uint8_t>, std::optional<Bytes>> defaults_;
  std::map<std::pair<uint8_t, uint8_t>, std::deque<std::optional<Bytes>>> script_;
  Bytes partial_;
};

// An open device over the fake link: the real driver and service object, the peer above.
class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    J2534ModuleDesc desc{7, 3, "127.0.0.1:2021"};
    dev = J2534Device_Create(&desc);
    ASSERT_NE(dev, nullptr);
    drv = Drv211_OpenLink(link.link(), J2534Device_OnRecvDump, J2534Device_OnLinkLost, dev);
    ASSERT_NE(drv, nullptr);
    Mvci *m = Mvci_Create(dev->deviceId, drv);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(J2534Device_Attach(dev, drv, m), 0);
    vci.Clear();
  }
  void TearDown() override { J2534Device_Destroy(dev); }

  // A connected channel of the protocol; the peer's record is cleared afterwards.
  J2534ChannelRef Connect(uint32_t protocolId, uint32_t flags = 0, uint32_t baud = 500000) {
    uint8_t vch = 0, vproto = 0;
    if (J2534Channel_ProtocolInfo(protocolId, &vch, &vproto) != 0) return nullptr;
    J2534ChannelRef ch = J2534Channel_Create(dev, protocolId, flags, baud, vch);
    if (!ch) return nullptr;
    J2534Channel_SetVciProtocol(ch.get(), vproto);
    if (J2534Channel_Connect(ch.get()) != 0) {
      J2534Device_RemoveChannel(dev, ch.get());
      return nullptr;
    }
    vci.Clear();
    return ch;
  }

  PoolScope pool;
  FakeLink link;
  Vci vci{link};
  J2534Device *dev = nullptr;
  Drv211 *drv = nullptr;
};

inline PASSTHRU_MSG Msg(uint32_t protocolId, const Bytes &data, uint32_t txFlags = 0) {
  PASSTHRU_MSG m;
  memset(&m, 0, sizeof m);
  m.ProtocolID = protocolId;
  m.TxFlags = txFlags;
  m.DataSize = data.size();
  memcpy(m.Data, data.data(), data.size());
  return m;
}

inline Bytes DataOf(const PASSTHRU_MSG &m) { return Bytes(m.Data, m.Data + m.DataSize); }

}  // namespace peer
