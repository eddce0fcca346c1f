// The RP1210 exports over the real cores with the outside world faked, as for the J2534
// exports: a detection that reports one module, a link factory with a scripted VCI behind
// every link, and a data root of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "j2534/j2534trace.h"
#include "rp1210.h"
#include "rp1210/rp1210client.h"
#include "rp1210/rp1210ini.h"

namespace rp {

using peer::Req;

// Message data of a transmit request (sid 93 cmd 3): channel, header (its length byte
// first), then the data.
inline Bytes SentData(const Req &r) {
  if (r.payload.size() < 2 || r.payload.size() < 2u + r.payload[1]) return {};
  return Bytes(r.payload.begin() + 2 + r.payload[1], r.payload.end());
}

// One entry of a filter table: {id bits, flow control, mask, pattern}.
struct TableEntry {
  uint8_t bits;
  Bytes fc, mask, pattern;
  bool operator==(const TableEntry &o) const {
    return bits == o.bits && fc == o.fc && mask == o.mask && pattern == o.pattern;
  }
};

// The entries of a filter table request (sid 93 cmd 2, parameter 2): channel, 2, 0, the
// 4-byte identifier, the count, then 13 bytes per entry.
inline std::vector<TableEntry> TableOf(const Req &r) {
  std::vector<TableEntry> out;
  const Bytes &p = r.payload;
  if (p.size() < 8 || p[1] != 2) return out;
  size_t n = p[7];
  for (size_t i = 0; i < n && 8 + 13 * (i + 1) <= p.size(); i++) {
    const uint8_t *e = p.data() + 8 + 13 * i;
    out.push_back({e[0], Bytes(e + 1, e + 5), Bytes(e + 5, e + 9), Bytes(e + 9, e + 13)});
  }
  return out;
}

class Rp1210Test : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PELKO_PROGRAMDATA", dir.path().c_str(), 1);
    RP1210Ini_Reset();
    RP1210Client_Reset();
    api::FakeTheVci(detect, links);
  }
  void TearDown() override {
    api::UnfakeTheVci();
    RP1210Client_Reset();
    RP1210Ini_Reset();
  }

  static short Connect(const char *protocol) { return RP1210_ClientConnect(nullptr, 1, const_cast<char *>(protocol), 0, 0, 0); }

  static short Send(short id, const Bytes &msg) {
    return RP1210_SendMessage(id, reinterpret_cast<char *>(const_cast<uint8_t *>(msg.data())),
                              static_cast<short>(msg.size()), 0, 0);
  }
  static short Command(short id, short command, Bytes buf) {
    return RP1210_SendCommand(command, id, buf.empty() ? nullptr : reinterpret_cast<char *>(buf.data()),
                              static_cast<short>(buf.size()));
  }

  struct Read {
    short rc;
    Bytes body;  // after the 4-byte timestamp
  };
  static Read ReadMsg(short id, bool block = false, short size = 4200) {
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1));
    short rc = RP1210_ReadMessage(id, buf.data(), size, block ? 1 : 0);
    Read r{rc, {}};
    if (rc > 4) r.body.assign(buf.begin() + 4, buf.begin() + rc);
    return r;
  }
  // A blocking read on its own thread.
  static std::future<Read> ReadAsync(short id) {
    return std::async(std::launch::async, [id] { return ReadMsg(id, true); });
  }

  static std::string ErrorName(short code) {
    char text[80];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(RP1210_GetErrorMsg(code, text), 0);
    return std::string(text, strnlen(text, sizeof text));
  }

  peer::Vci &Vci() { return *links.Last().vci; }
  FakeLink &Link() { return *links.Last().link; }
  std::vector<Req> Reqs(uint8_t sid, uint8_t cmd) { return Vci().Requests(sid, cmd); }
  // The data of every message sent on a VCI channel.
  std::vector<Bytes> Sent(uint8_t channel) {
    std::vector<Bytes> out;
    for (auto &r : Reqs(93, 3))
      if (!r.payload.empty() && r.payload[0] == channel) out.push_back(SentData(r));
    return out;
  }
  std::vector<TableEntry> LastTable(uint8_t channel) {
    std::vector<TableEntry> last;
    for (auto &r : Reqs(93, 2))
      if (r.payload.size() >= 2 && r.payload[0] == channel && r.payload[1] == 2) last = TableOf(r);
    return last;
  }
  std::string TraceText() {
    char path[4096];
    if (J2534Trace_GetPath(path, sizeof path) == 0) return "";
    return TestDir::Read(path);
  }

  TestDir dir;
  api::FakeDetect detect;
  api::FakeLinks links;
};

constexpr auto kWait = std::chrono::seconds(10);

}  // namespace rp
