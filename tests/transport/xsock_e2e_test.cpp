// Message sockets over the real transports to the simulated VCI: the ICAP and KM4410T
// handshake, whole messages both ways, and a dropped link reported to the owner.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "e2e_fixture.h"
#include "transport/stack/xsock.h"

namespace {

using namespace e2e;
using portfix::Bytes;
using portfix::Chain;
using namespace std::chrono_literals;

// What the socket's callbacks saw (one socket per test).
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int connected = 0;
  int closes = 0;
  int reason = -1;
  std::vector<Bytes> units;

  template <typename P>
  bool Wait(P pred, std::chrono::milliseconds t = 5000ms) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, t, [&] { return pred(*this); });
  }
} g_seen;

void OnEvent(Xsock *, int code) {
  std::lock_guard<std::mutex> g(g_seen.mu);
  if (code == 0) g_seen.connected++;
  g_seen.cv.notify_all();
}
void OnClose(Xsock *, int reason) {
  std::lock_guard<std::mutex> g(g_seen.mu);
  g_seen.closes++;
  g_seen.reason = reason;
  g_seen.cv.notify_all();
}
void OnRecv(Xsock *, const uint8_t *b, int n) {
  std::lock_guard<std::mutex> g(g_seen.mu);
  g_seen.units.emplace_back(b, b + n);
  g_seen.cv.notify_all();
}

// One service message as a single unit: sid, cmd, flags 0, 16-bit length, payload.
Bytes Unit(uint8_t sid, uint8_t cmd, const Bytes &payload) {
  Bytes u(5 + payload.size());
  u[0] = sid;
  u[1] = cmd;
  u[3] = static_cast<uint8_t>(payload.size() >> 8);
  u[4] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), u.begin() + 5);
  return u;
}

class XsockE2E : public ::testing::TestWithParam<Tp> {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> g(g_seen.mu);
    g_seen.connected = g_seen.closes = 0;
    g_seen.reason = -1;
    g_seen.units.clear();
  }
};

TEST_P(XsockE2E, HandshakeThenWholeMessagesBothWaysThenDroppedLink) {
  SimSystem s(GetParam());
  Xsock *sock = Xsock_RegisterDevice(s.sys, XSOCK_MODE_ICAP_KM4410T, s.type, s.name.c_str(), OnClose, OnEvent);
  ASSERT_NE(sock, nullptr);
  ASSERT_EQ(Xsock_Connect(sock, XSOCK_VCI_LISTEN_NODE), 0);
  ASSERT_TRUE(g_seen.Wait([](Seen &x) { return x.connected == 1; }));
  EXPECT_EQ(Xsock_GetState(sock), XSOCK_CONNECTED);
  vcisim::SimStatus st = s.sim.Status();
  EXPECT_EQ(st.sessions, 1);
  EXPECT_EQ(st.pairs, 1);
  ASSERT_EQ(Xsock_SetRecvCallback(sock, OnRecv), 0);

  // The service list: a request of the wire's own bytes, the reply as the VCI sends it.
  Chain req({Unit(87, 7, {})});
  EXPECT_GT(Xsock_Send(sock, req.get()), 0);
  ASSERT_TRUE(g_seen.Wait([](Seen &x) { return x.units.size() == 1; }));
  EXPECT_EQ(g_seen.units[0], Unit(87, 7, {87, 89, 90, 93, 96, 98}));

  // Large messages both ways, one unit each (the largest a segment carries).
  Bytes big(65513);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  s.sim.Script(87, 99, vcisim::SimAction::Reply(big));
  Bytes head = Unit(87, 99, {});
  head[3] = static_cast<uint8_t>(big.size() >> 8);
  head[4] = static_cast<uint8_t>(big.size());
  Chain bigReq({head, big});
  EXPECT_GT(Xsock_Send(sock, bigReq.get()), 0);
  auto r = s.sim.WaitRequest(87, 99, 5000ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->payload, big);
  ASSERT_TRUE(g_seen.Wait([](Seen &x) { return x.units.size() == 2; }));
  Bytes want = Unit(87, 99, {});
  want[3] = head[3];
  want[4] = head[4];
  want.insert(want.end(), big.begin(), big.end());
  EXPECT_EQ(g_seen.units[1], want);
  EXPECT_TRUE(s.sim.Status().anomalies.empty());

  // The VCI drops the link: the owner hears of it, sends fail fast. A misc port has no link
  // of its own to lose: its hooks only carry bytes.
  if (GetParam() == Tp::Misc) {
    Xsock_Free(sock, 5);
    return;
  }
  s.sim.DropLinks();
  ASSERT_TRUE(g_seen.Wait([](Seen &x) { return x.closes == 1; }));
  EXPECT_EQ(g_seen.reason, XSOCK_REASON_LINK_LOST);
  EXPECT_EQ(Xsock_GetState(sock), XSOCK_FAILED);
  EXPECT_EQ(Xsock_Send(sock, req.get()), -3);
  Xsock_Free(sock, XSOCK_REASON_LINK_LOST);
}

TEST_P(XsockE2E, ReopenAfterFreeOnTheSameDevice) {
  SimSystem s(GetParam());
  for (int round = 0; round < 2; round++) {
    Xsock *sock = Xsock_RegisterDevice(s.sys, XSOCK_MODE_ICAP_KM4410T, s.type, s.name.c_str(), OnClose, OnEvent);
    ASSERT_NE(sock, nullptr);
    ASSERT_EQ(Xsock_Connect(sock, XSOCK_VCI_LISTEN_NODE), 0);
    ASSERT_TRUE(g_seen.Wait([&](Seen &x) { return x.connected == round + 1; }));
    Xsock_Free(sock, 5);  // a local close: the VCI frees its node
    ASSERT_TRUE(s.sim.WaitStatus([](const vcisim::SimStatus &st) { return st.pairs == 0; }, 5000ms));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, XsockE2E, ::testing::Values(Tp::Tcp, Tp::Unix, Tp::Pty, Tp::Misc),
                         [](const ::testing::TestParamInfo<Tp> &i) { return TpName(i.param); });

}  // namespace
