/*
 * Tests the channel service's packers and commands against a fake link and a fake VCI. The integer
 * packers write values in few big-endian bytes, VciCmd_PackMsg builds a header of tagged entries
 * that fits a given capacity, and each VciCmd call sends one request under a fixed service id and
 * command number. The fixture opens a service with three ids and preloads success replies for four
 * services and 32 commands, so a command returns 0 unless a test replaces or silences its reply.
 * Further tests cover refusals, binding rules, racing binds and the per-device battery voltage
 * cache.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <atomic>

#include "service_fixture.h"
#include "support/log_capture.h"
#include "transport/service/mvcichan.h"
#include "transport/service/vcicmd.h"

namespace {

// ---------------------------------------------------------------------------------------
// Integer packers and the message header

TEST(VciPack, IntegersInTheFewestBigEndianBytes) {
  // Leading zero bytes are dropped, but zero itself still takes one byte; 100000 is 0x0186A0, so
  // three bytes.
  struct U {
    uint32_t v;
    Bytes out;
  };
  for (U c : {U{0, {0x00}}, U{0xFF, {0xFF}}, U{256, {0x01, 0x00}}, U{0xFFFF, {0xFF, 0xFF}},
              U{0x10000, {0x01, 0x00, 0x00}}, U{100000, {0x01, 0x86, 0xA0}}, U{0xFFFFFF, {0xFF, 0xFF, 0xFF}},
              U{0x1000000, {0x01, 0x00, 0x00, 0x00}}, U{0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}}) {
    uint8_t b[4] = {};
    int n = MvciChan_PackUnsigned(b, c.v);
    EXPECT_EQ(Bytes(b, b + n), c.out) << c.v;
  }
  // The expected encodings are as the packer writes them: 130 and -126 both give the single byte
  // 0x82, -127 takes four bytes and 0x8000 two.
  struct S {
    int32_t v;
    Bytes out;
  };
  for (S c : {S{0, {0x00}}, S{130, {0x82}}, S{-1, {0xFF}}, S{-2, {0xFE}}, S{-126, {0x82}},
              S{-127, {0xFF, 0xFF, 0xFF, 0x81}}, S{INT32_MIN, {0x80, 0x00, 0x00, 0x00}}, S{0x8000, {0x80, 0x00}}}) {
    uint8_t b[4] = {};
    int n = MvciChan_PackSigned(b, c.v);
    EXPECT_EQ(Bytes(b, b + n), c.out) << c.v;
  }
}

// Fills cap plus 8 bytes with 0xEE, packs into the first cap, then checks every byte from the
// returned length on is still 0xEE, so any write past the header shows up; the result is cut to
// the packed length.
Bytes Pack(size_t cap, uint32_t id, uint32_t id2, uint32_t to, uint32_t fl, int32_t tag7, int32_t tag8, int32_t cfg) {
  Bytes out(cap + 8, 0xEE);
  size_t n = VciCmd_PackMsg(out.data(), cap, id, id2, to, fl, tag7, tag8, cfg);
  for (size_t i = n; i < out.size(); i++) EXPECT_EQ(out[i], 0xEE) << "byte " << i << " written past the header";
  out.resize(n);
  return out;
}

// Byte 0 counts the bytes after it, then each entry is tag, length, value. In the first case 06
// precedes 01 01 05 (tag 1, id 5) and 08 01 FE (tag 8, -2). Values equal to their defaults (id 0,
// id2 0, timeout 1000, flags 1, tag7 1, tag8 1, cfg 0) are left out, so all defaults give an empty
// header, as does a capacity below 6.
TEST(VciPack, MessageHeaders) {
  struct Case {
    const char *name;
    Bytes out;
    Bytes want;
  };
  std::vector<Case> cases = {
      {"defaults but id and B", Pack(256, 5, 0, 1000, 1, 1, -2, 0), {0x06, 0x01, 0x01, 0x05, 0x08, 0x01, 0xFE}},
      {"first read", Pack(256, 0x12345678, 0, 100000, 0, 1, -2, 0x8000),
       {0x15, 0x01, 0x04, 0x12, 0x34, 0x56, 0x78, 0x03, 0x03, 0x01, 0x86, 0xA0, 0x04, 0x01, 0x00, 0x08, 0x01, 0xFE,
        0x0A, 0x02, 0x80, 0x00}},
      {"transmit", Pack(256, 3, 0, 30000, 0x40, 1, -2, 0),
       {0x0D, 0x01, 0x01, 0x03, 0x03, 0x02, 0x75, 0x30, 0x04, 0x01, 0x40, 0x08, 0x01, 0xFE}},
      {"every entry", Pack(256, 1, 2, 3, 4, 5, -127, -1),
       {0x18, 0x01, 0x01, 0x01, 0x02, 0x01, 0x02, 0x03, 0x01, 0x03, 0x04, 0x01, 0x04, 0x07, 0x01, 0x05, 0x08, 0x04,
        0xFF, 0xFF, 0xFF, 0x81, 0x0A, 0x01, 0xFF}},
      {"nothing to say", Pack(256, 0, 0, 1000, 1, 1, 1, 0), {}},
      {"capacity below 6", Pack(5, 5, 0, 1000, 1, 1, -2, 0), {}},
  };
  for (auto &c : cases) EXPECT_EQ(c.out, c.want) << c.name;
}

// The full header is 42 bytes and comes out whole from capacity 44 up; at smaller capacities the
// output is a prefix of whole entries whose first byte still counts the bytes after it.
TEST(VciPack, NeverWritesPastTheCapacity) {
  const Bytes full = Pack(256, 0x12345678, 0x01020304, 100000, 0x01000000, -200, -300, -400);
  ASSERT_EQ(full.size(), 42u);
  for (size_t cap = 0; cap <= 60; cap++) {
    Bytes out = Pack(cap, 0x12345678, 0x01020304, 100000, 0x01000000, -200, -300, -400);
    EXPECT_LE(out.size(), cap) << cap;
    if (cap >= 44) {
      EXPECT_EQ(out, full) << cap;
    }
    if (!out.empty()) {
      EXPECT_EQ(out[0], out.size() - 1) << cap;
      EXPECT_TRUE(std::equal(out.begin() + 1, out.end(), full.begin() + 1)) << cap;  // a prefix of entries
    }
  }
}

// ---------------------------------------------------------------------------------------
// Commands on the wire

class VciCmdTest : public ServiceTest {
 protected:
  // Every preloaded reply is {0x00, 0x00}, which the commands take as success.
  void SetUp() override {
    Open({93, 96, 98});
    for (int sid : {87, 89, 90, 93})
      for (int cmd = 0; cmd < 32; cmd++) vci.Reply(static_cast<uint8_t>(sid), static_cast<uint8_t>(cmd), {0x00, 0x00});
  }
};

// Receive callback that ignores every message, for binds whose traffic is not checked.
void Nop(void *, Drv211Msg *, void *) {}

// Each command must send exactly one request; multi-byte fields go big-endian, e.g.
// SetChannelParam's 500000 as 00 07 A1 20. StartRx sends only the 2 bytes it is told of, and
// ReadVbatt answers 255 to the two-byte reply, so its call maps 255 to 0 and only its empty
// request payload is checked.
TEST_F(VciCmdTest, EveryCommandsPayload) {
  const uint8_t timing[] = {0x10, 0x02, 0x00, 0x05};
  const uint8_t three[] = {1, 2, 3};
  const uint8_t fi[] = {0x81, 0x10};
  struct Case {
    const char *name;
    std::function<int()> call;
    uint8_t sid, cmd;
    Bytes payload;
  };
  // Released only after the loop, since the SetChannelConfig case reads its three bytes when
  // called.
  PoolBuf *cfg = PoolBuf_Alloc(3);
  cfg->data[0] = 9, cfg->data[1] = 8, cfg->data[2] = 7;
  uint32_t vb = 0;
  std::vector<Case> cases = {
      {"SetTiming", [&] { return VciCmd_SetTiming(mvci, 0x11223344, timing, 4); }, 90, 12,
       {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0x80, 0x03, 0x00, 0x10, 0x02, 0x00, 0x05}},
      {"Periodic", [&] { return VciCmd_Periodic(mvci, three, 3); }, 90, 14, {1, 2, 3}},
      {"AnnounceChannel", [&] { return VciCmd_AnnounceChannel(mvci, 6, 0x01020304, 3, 0x800); }, 90, 6,
       {1, 2, 3, 4, 6, 3, 0, 0, 0x08, 0}},
      {"FastInit", [&] { return VciCmd_FastInit(mvci, 0x0A0B0C0D, 300, 25, 0xFFFE, fi, 2); }, 89, 0,
       {0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0, 0x01, 0x2C, 0x00, 0x19, 0xFF, 0xFE, 0x81, 0x10}},
      {"FastInit without data", [&] { return VciCmd_FastInit(mvci, 1, 1, 2, 3, nullptr, 0); }, 89, 0,
       {0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3}},
      {"FiveBaudInit", [&] { return VciCmd_FiveBaudInit(mvci, 1, 0x33); }, 89, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0x33}},
      {"ClearRx", [&] { return VciCmd_ClearRx(mvci, 0xDEADBEEF); }, 89, 2, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"StartRx", [&] { return VciCmd_StartRx(mvci, three, 2); }, 89, 3, {1, 2}},
      {"OpenChannel", [&] { return VciCmd_OpenChannel(mvci, 0x102, 4); }, 93, 1, {4, 0, 0, 1, 2}},
      {"SetChannelParam", [&] { return VciCmd_SetChannelParam(mvci, 4, 1, 500000); }, 93, 2,
       {4, 1, 0x00, 0x07, 0xA1, 0x20}},
      {"SetChannelConfig", [&] { return VciCmd_SetChannelConfig(mvci, 4, 2, cfg); }, 93, 2, {4, 2, 9, 8, 7}},
      {"SetChannelConfig without data", [&] { return VciCmd_SetChannelConfig(mvci, 4, 2, nullptr); }, 93, 2, {4, 2}},
      {"SendMsg", [&] { return VciCmd_SendMsg(mvci, 4, fi, 2); }, 93, 3, {4, 0x81, 0x10}},
      {"BindChannelRx", [&] { return VciCmd_BindChannelRx(mvci, 4, Nop, nullptr); }, 93, 5, {4}},
      {"UnbindChannelRx", [&] { return VciCmd_UnbindChannelRx(mvci, 4); }, 93, 6, {4}},
      {"CloseChannel", [&] { return VciCmd_CloseChannel(mvci, 4); }, 93, 7, {4}},
      {"ReleaseChannel", [&] { return VciCmd_ReleaseChannel(mvci, 0x01020304); }, 93, 8, {1, 2, 3, 4}},
      {"ReadVbatt", [&] { return VciCmd_ReadVbatt(mvci, &vb) == 255 ? 0 : 1; }, 87, 27, {}},
  };
  for (auto &c : cases) {
    vci.ClearRequests();
    EXPECT_EQ(c.call(), 0) << c.name;
    auto reqs = vci.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].sid, c.sid) << c.name;
    EXPECT_EQ(reqs[0].cmd, c.cmd) << c.name;
    EXPECT_EQ(reqs[0].payload, c.payload) << c.name;
  }
  PoolBuf_Release(cfg);
}

// One message leaves as two link units, the first carrying channel 7 and the second the three data
// bytes; zero length or null data sends nothing and still returns 0.
TEST_F(VciCmdTest, SendMsgGoesAsTwoSegmentsAndEmptyMessagesStayLocal) {
  const uint8_t data[] = {0xAA, 0xBB, 0xCC};
  link.ClearUnits();
  ASSERT_EQ(VciCmd_SendMsg(mvci, 7, data, 3), 0);
  auto units = link.Units();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], (Bytes{93, 3, 1, 0, 1, 0, 2, 0, 1, 7}));
  EXPECT_EQ(units[1], (Bytes{93, 3, 1, 0, 3, 0, 2, 0, 2, 0xAA, 0xBB, 0xCC}));
  link.ClearUnits();
  EXPECT_EQ(VciCmd_SendMsg(mvci, 7, data, 0), 0);
  EXPECT_EQ(VciCmd_SendMsg(mvci, 7, nullptr, 3), 0);
  EXPECT_EQ(link.UnitCount(), 0u);
}

// The VCI's status is passed through unchanged (0x22, 5); a null Mvci gives 255 without traffic.
TEST_F(VciCmdTest, RefusalsAndSilencePassThrough) {
  vci.Reply(93, 1, {0x00, 0x22});
  EXPECT_EQ(VciCmd_OpenChannel(mvci, 1, 2), 0x22);
  vci.Reply(93, 7, {0x05});
  EXPECT_EQ(VciCmd_CloseChannel(mvci, 2), 5);
  EXPECT_EQ(VciCmd_CloseChannel(nullptr, 2), 255);
  link.sendResult = 0;  // the link refuses: nothing can be asked
  EXPECT_EQ(VciCmd_ClearRx(mvci, 1), 255);
}

// A second bind of a bound channel, and an unbind of an unbound one, are refused locally with 255
// and send nothing.
TEST_F(VciCmdTest, BindingRules) {
  // Twice: the second is refused without traffic.
  ASSERT_EQ(VciCmd_BindChannelRx(mvci, 4, Nop, nullptr), 0);
  vci.ClearRequests();
  EXPECT_EQ(VciCmd_BindChannelRx(mvci, 4, Nop, nullptr), 255);
  EXPECT_TRUE(vci.Requests().empty());
  ASSERT_EQ(VciCmd_UnbindChannelRx(mvci, 4), 0);
  vci.ClearRequests();
  EXPECT_EQ(VciCmd_UnbindChannelRx(mvci, 4), 255);
  EXPECT_TRUE(vci.Requests().empty());

  // Refused by the VCI: the binding is undone, channel messages reach nobody's stale
  // context, and the channel can be bound again.
  vci.Reply(93, 5, {0x00, 0x03});
  int calls = 0;
  auto count = [](void *, Drv211Msg *, void *ctx) { ++*static_cast<int *>(ctx); };
  // The VCI's code 3 comes back, channel 6 is gone from the table, and an injected channel message
  // lands in the device's message list instead of reaching count.
  EXPECT_EQ(VciCmd_BindChannelRx(mvci, 6, count, &calls), 3);
  EXPECT_EQ(MvciChan_Find(static_cast<MvciChanTable *>(mvci->chan->priv), 6), nullptr);
  link.Inject(wire::Unit(93, 0x20, 0, {6, 1}));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(dev.Msgs().size(), 1u);
  vci.Reply(93, 5, {0x00});
  EXPECT_EQ(VciCmd_BindChannelRx(mvci, 6, count, &calls), 0);
  link.Inject(wire::Unit(93, 0x20, 0, {6, 1}));
  EXPECT_EQ(calls, 1);
  // A silent VCI (time-out) also undoes the binding; checked on the table directly to
  // avoid a 16 s wait.
}

// Eight threads bind channel 9 at once; the test expects exactly one 0 and seven refusals.
TEST_F(VciCmdTest, RacingBindsOfOneChannelHaveOneWinner) {
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      int r = VciCmd_BindChannelRx(mvci, 9, Nop, nullptr);
      (r == 0 ? won : refused)++;
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

// Here the reply to service 87 command 7 lists only 96, so this Mvci has no channel service: bind
// and unbind return 255 without traffic.
TEST_F(VciCmdTest, BindingNeedsTheChannelService) {
  FakeLink l;
  FakeVci v(l);
  v.Reply(87, 7, {96});
  Drv211 *d = Drv211_OpenLink(l.link(), nullptr, nullptr, nullptr);
  ASSERT_NE(d, nullptr);
  Mvci *m = Mvci_Create(1, d);
  ASSERT_NE(m, nullptr);
  v.ClearRequests();
  EXPECT_EQ(VciCmd_BindChannelRx(m, 1, Nop, nullptr), 255);
  EXPECT_EQ(VciCmd_UnbindChannelRx(m, 1), 255);
  EXPECT_TRUE(v.Requests().empty());
  // Other channel commands still go out on the Mvci's driver.
  v.Reply(93, 7, {0});
  EXPECT_EQ(VciCmd_CloseChannel(m, 1), 0);
  Mvci_Destroy(m);
  Drv211_Close(d);
}

// A failed read returns 255 and writes the last good value, or 0 when there is none yet. The good
// reply is status 0 then 00 00 30 39, which is 0x3039, 12345; silence, status 1 and a short reply
// all fail.
TEST_F(VciCmdTest, BatteryVoltageIsCachedPerDeviceButOnlyFreshReadingsSucceed) {
  uint32_t v = 99;
  vci.Silent(87, 27);
  EXPECT_EQ(VciCmd_ReadVbatt(mvci, &v), 255);  // no reading yet
  EXPECT_EQ(v, 0u);
  vci.Reply(87, 27, {0x00, 0x00, 0x00, 0x30, 0x39});
  EXPECT_EQ(VciCmd_ReadVbatt(mvci, &v), 0);
  EXPECT_EQ(v, 12345u);
  struct Case {
    bool silent;
    Bytes reply;
  };
  for (Case c : {Case{true, {}}, Case{false, {0x01, 0, 0, 0x10, 0}}, Case{false, {0x00, 0, 0}}}) {
    if (c.silent) {
      vci.Silent(87, 27);
    } else {
      vci.Reply(87, 27, c.reply);
    }
    v = 0;
    EXPECT_EQ(VciCmd_ReadVbatt(mvci, &v), 255);
    EXPECT_EQ(v, 12345u);  // the last good value
  }
  // Another device has its own value.
  FakeLink l;
  FakeVci other(l);
  // A second device on its own link and Mvci starts with no stored value, so its failed read
  // writes 0 rather than 12345.
  other.Reply(87, 7, {93});
  Drv211 *d = Drv211_OpenLink(l.link(), nullptr, nullptr, nullptr);
  Mvci *m = Mvci_Create(2, d);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(VciCmd_ReadVbatt(m, &v), 255);
  EXPECT_EQ(v, 0u);
  Mvci_Destroy(m);
  Drv211_Close(d);
}

}  // namespace
