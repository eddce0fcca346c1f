// Message sockets end to end: communication system started, a misc port whose hooks carry
// the bytes to an in-process VCI peer, sockets connecting to listen node 17.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "icap_peer.h"
#include "misc_peer_hooks.h"
#include "support/log_capture.h"
#include "transport/stack/comsys.h"
#include "transport/stack/icap.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/base/poolbuf.h"
#include "transport/stack/stkreg.h"
#include "transport/stack/xsock.h"

namespace {

using peer::Bytes;

// What the sockets' owner hears.
struct Owner {
  std::mutex m;
  std::condition_variable cv;
  std::map<Xsock *, std::vector<int>> events, closes, hooks;
  std::map<Xsock *, std::vector<Bytes>> recv;

  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(5), pred);
  }
} *g_owner;

void OnEvent(Xsock *s, int code) {
  std::lock_guard<std::mutex> g(g_owner->m);
  g_owner->events[s].push_back(code);
  g_owner->cv.notify_all();
}
void OnClose(Xsock *s, int reason) {
  std::lock_guard<std::mutex> g(g_owner->m);
  g_owner->closes[s].push_back(reason);
  g_owner->cv.notify_all();
}
void OnHook(Xsock *s, int reason) {
  std::lock_guard<std::mutex> g(g_owner->m);
  g_owner->hooks[s].push_back(reason);
}
void OnRecv(Xsock *s, const uint8_t *b, int n) {
  std::lock_guard<std::mutex> g(g_owner->m);
  g_owner->recv[s].emplace_back(b, b + n);
  g_owner->cv.notify_all();
}

PoolBufChain *ChainOf(std::initializer_list<const Bytes *> pieces) {
  PoolBufChain *c = PoolBufChain_Create(static_cast<uint32_t>(pieces.size()));
  uint32_t i = 0;
  for (const Bytes *p : pieces) c->bufs[i++] = PoolBuf_New(const_cast<uint8_t *>(p->data()), p->size());
  return c;
}

class XsockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_owner = &owner;
    miscpeer::Reset();
    sys = ComSys_Create(0, nullptr);
    ASSERT_NE(sys, nullptr);
    ASSERT_EQ(ComSys_Start(sys), 0);
    miscpeer::Attach("vci0", &vci);
  }
  void TearDown() override {
    if (sys) ComSys_Destroy(sys);
    miscpeer::Reset();
  }

  Xsock *Register(const char *name = "vci0") {
    Xsock *s = Xsock_RegisterDevice(sys, XSOCK_MODE_ICAP_KM4410T, 17, name, OnClose, OnEvent);
    // A new socket may reuse a freed one's address: start its records clean.
    std::lock_guard<std::mutex> g(owner.m);
    owner.events.erase(s);
    owner.closes.erase(s);
    owner.hooks.erase(s);
    owner.recv.erase(s);
    return s;
  }
  // Registers and connects, and waits for the connect result.
  Xsock *Connected(const char *name = "vci0") {
    Xsock *s = Register(name);
    EXPECT_NE(s, nullptr);
    if (!s) return nullptr;
    EXPECT_EQ(Xsock_Connect(s, XSOCK_VCI_LISTEN_NODE), 0);
    EXPECT_TRUE(owner.Wait([&] { return !owner.events[s].empty(); }));
    EXPECT_EQ(Xsock_GetState(s), XSOCK_CONNECTED);
    EXPECT_EQ(Xsock_SetRecvCallback(s, OnRecv), 0);
    return s;
  }
  PortDev *Device(const char *name = "vci0") {
    PortDev *d = PortBus_FindDevice(sys->bus, name);
    PortDev_Destroy(d);  // the bus keeps it
    return d;
  }
  int ConsultRequests() {
    auto g = vci.Lock();
    int n = 0;
    for (const peer::Packet &p : vci.packets) n += p.type == 0x01;
    return n;
  }

  LogCapture log;
  Owner owner;
  peer::IcapPeer vci;
  ComSys *sys = nullptr;
};

TEST_F(XsockTest, ConnectsAndCarriesWholeMessagesBothWays) {
  vci.echo = true;
  Xsock *s = Connected();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(owner.events[s], std::vector<int>{0});
  EXPECT_EQ(log.Count("I/MISC_DRV: misc device vci0 has been opened."), 1);
  EXPECT_EQ(log.Count("I/SOCK: an icap session opened."), 1);

  // Messages of several pieces, up to the largest one packet can carry.
  Bytes head = {0x57, 0x01, 0x00, 0x00, 0x03};
  Bytes small = {1, 2, 3};
  Bytes big(65535 - 8 - 5 - head.size());
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  PoolBufChain *c1 = ChainOf({&head, &small});
  PoolBufChain *c2 = ChainOf({&head, &big});
  EXPECT_EQ(Xsock_Send(s, c1), static_cast<int>(head.size() + small.size() + 5));
  EXPECT_EQ(Xsock_Send(s, c2), static_cast<int>(head.size() + big.size() + 5));
  PoolBufChain_Release(c1);
  PoolBufChain_Release(c2);

  Bytes m1 = head, m2 = head;
  m1.insert(m1.end(), small.begin(), small.end());
  m2.insert(m2.end(), big.begin(), big.end());
  ASSERT_TRUE(owner.Wait([&] { return owner.recv[s].size() == 2; }));
  EXPECT_EQ(owner.recv[s][0], m1);
  EXPECT_EQ(owner.recv[s][1], m2);
  {
    auto g = vci.Lock();
    ASSERT_EQ(vci.data.size(), 2u);
    EXPECT_EQ(vci.data[1], m2);
    EXPECT_EQ(vci.FramingErrors(), 0);
  }

  // A message the VCI sends on its own.
  uint16_t vciPair, node;
  {
    auto g = vci.Lock();
    vciPair = vci.pairs.begin()->first;
    node = vci.pairs.begin()->second;
  }
  vci.SendData(vciPair, node, {0xAA, 0xBB});
  ASSERT_TRUE(owner.Wait([&] { return owner.recv[s].size() == 3; }));
  EXPECT_EQ(owner.recv[s][2], (Bytes{0xAA, 0xBB}));

  // A local close tells the VCI.
  Xsock_Free(s, 5);
  ASSERT_TRUE(vci.WaitFor([&] { return !vci.km.empty() && vci.km.back().type == 2; }));
  {
    auto g = vci.Lock();
    EXPECT_EQ(vci.km.back().src, node);
    EXPECT_EQ(vci.km.back().dst, vciPair);
  }
  EXPECT_TRUE(owner.closes[s].empty());  // freeing is not a close notification
}

TEST_F(XsockTest, LinkLossIsReportedToTheOwnerOnce) {
  Xsock *s = Connected();
  ASSERT_NE(s, nullptr);
  Xsock_AddCloseHook(s, OnHook);
  PortDev *dev = Device();
  // What a driver does when its port dies: close it and tell the bus.
  PortDev_Close(dev);
  PortBus_Notify(sys->bus, dev, PORTBUS_EV_LINK_LOST);
  PortBus_Notify(sys->bus, dev, PORTBUS_EV_LINK_LOST);
  ASSERT_TRUE(owner.Wait([&] { return !owner.closes[s].empty(); }));
  EXPECT_EQ(owner.closes[s], std::vector<int>{XSOCK_REASON_LINK_LOST});
  EXPECT_EQ(owner.hooks[s], std::vector<int>{XSOCK_REASON_LINK_LOST});
  EXPECT_EQ(Xsock_GetCloseReason(s), XSOCK_REASON_LINK_LOST);
  EXPECT_EQ(Xsock_GetState(s), XSOCK_FAILED);
  // The socket stays usable as an object until its owner frees it.
  Bytes b = {1};
  PoolBufChain *c = ChainOf({&b});
  EXPECT_EQ(Xsock_Send(s, c), -3);
  PoolBufChain_Release(c);
  EXPECT_EQ(Xsock_Connect(s, 17), -3);
  Xsock_Free(s, Xsock_GetCloseReason(s));
}

TEST_F(XsockTest, DeviceRemovalFailsItsSockets) {
  Xsock *s = Connected();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(PortBus_RemoveDevice(sys->bus, Device()), 0);
  EXPECT_EQ(owner.closes[s], std::vector<int>{XSOCK_REASON_LINK_LOST});
  EXPECT_EQ(miscpeer::Get("vci0").closes, 1);
  Xsock_Free(s, 5);
}

TEST_F(XsockTest, RemoteCloseReachesTheOwner) {
  Xsock *s = Connected();
  ASSERT_NE(s, nullptr);
  uint16_t vciPair, node;
  {
    auto g = vci.Lock();
    vciPair = vci.pairs.begin()->first;
    node = vci.pairs.begin()->second;
  }
  vci.SendClose(vciPair, node);
  ASSERT_TRUE(owner.Wait([&] { return !owner.closes[s].empty(); }));
  EXPECT_EQ(owner.closes[s], std::vector<int>{4});
  EXPECT_EQ(Xsock_GetCloseReason(s), 4);
  size_t before;
  {
    auto g = vci.Lock();
    before = vci.km.size();
  }
  Xsock_Free(s, Xsock_GetCloseReason(s));
  // Closed by the other side: nothing more to tell it.
  auto g = vci.Lock();
  EXPECT_EQ(vci.km.size(), before);
}

TEST_F(XsockTest, RegistrationReusesDeviceAndStack) {
  Xsock *a = Register();
  Xsock *b = Register();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->stack, b->stack);
  EXPECT_EQ(a->dev, b->dev);
  EXPECT_EQ(Xsock_RegisterDevice(sys, XSOCK_MODE_PELKO_SESS, 17, "vci0", OnClose, OnEvent), nullptr);
  EXPECT_EQ(log.Count("W/SOCK: build stack failed."), 1);
  EXPECT_EQ(Xsock_RegisterDevice(sys, XSOCK_MODE_ICAP_KM4410T, 16, "nodrv", OnClose, OnEvent), nullptr);
  EXPECT_EQ(log.Count("I/SOCK: register device nodrv failed in sock,code 2."), 1);
  Xsock_Free(a, 5);
  Xsock_Free(b, 5);
}

// Two sockets share the stack's listen node and are told apart by their pair nodes.
TEST_F(XsockTest, SecondSocketReusesListenNodeAndSession) {
  vci.echo = true;
  Xsock *a = Connected();
  Xsock *b = Connected();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(log.Count("D/SOCK: reuse dummy listen node for new connection."), 1);
  EXPECT_EQ(ConsultRequests(), 1);
  Bytes pa = {0xA}, pb = {0xB};
  PoolBufChain *ca = ChainOf({&pa});
  PoolBufChain *cb = ChainOf({&pb});
  EXPECT_GT(Xsock_Send(b, cb), 0);
  EXPECT_GT(Xsock_Send(a, ca), 0);
  PoolBufChain_Release(ca);
  PoolBufChain_Release(cb);
  ASSERT_TRUE(owner.Wait([&] { return owner.recv[a].size() == 1 && owner.recv[b].size() == 1; }));
  EXPECT_EQ(owner.recv[a][0], pa);
  EXPECT_EQ(owner.recv[b][0], pb);

  // The session outlives a socket while the port stays open.
  Xsock_Free(a, 5);
  Xsock *c = Connected();
  EXPECT_EQ(ConsultRequests(), 1);
  Xsock_Free(b, 5);
  Xsock_Free(c, 5);
}

// A port closed and opened again starts a new session: the old one is gone on the VCI.
TEST_F(XsockTest, ReopenedPortRunsTheHandshakeAgain) {
  Xsock *a = Connected();
  ASSERT_NE(a, nullptr);
  PortDev *dev = Device();
  PortDev_Close(dev);
  PortBus_Notify(sys->bus, dev, PORTBUS_EV_LINK_LOST);
  Xsock_Free(a, 5);
  Xsock *b = Connected();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ConsultRequests(), 2);
  EXPECT_EQ(miscpeer::Get("vci0").opens, 2);
  Xsock_Free(b, 5);
}

// A connect the VCI never answered leaves the session in doubt: the next socket starts over.
TEST_F(XsockTest, UnansweredConnectResetsTheSession) {
  vci.silentConnect = true;
  Xsock *a = Register();
  ASSERT_EQ(Xsock_Connect(a, 17), 0);
  ASSERT_TRUE(vci.WaitFor([&] { return !vci.km.empty(); }));
  EXPECT_EQ(Xsock_GetState(a), XSOCK_CONNECTING);
  Xsock_Free(a, 2);  // what the owner does when its wait for the connect runs out
  {
    auto g = vci.Lock();
    vci.silentConnect = false;
  }
  Xsock *b = Connected();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ConsultRequests(), 2);
  Xsock_Free(b, 5);
}

TEST_F(XsockTest, ConnectFailures) {
  // No such port behind the misc hooks.
  miscpeer::SetOpenResult("vci0", 3);
  Xsock *s = Register();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Xsock_Connect(s, 17), -2);
  EXPECT_EQ(log.Count("I/MISC_DRV: open misc device vci0 failed,err 3."), 1);
  EXPECT_EQ(Xsock_GetState(s), XSOCK_FAILED);
  EXPECT_EQ(Xsock_Connect(s, 17), -3);
  Xsock_Free(s, 2);

  // The VCI has no listen node 18: the request goes out, the answer fails the socket.
  miscpeer::SetOpenResult("vci0", 0);
  Xsock *t = Register();
  ASSERT_EQ(Xsock_Connect(t, 18), 0);
  EXPECT_EQ(Xsock_Connect(t, 18), -3);  // connecting already (or failed by now)
  ASSERT_TRUE(vci.WaitFor([&] { return !vci.km.empty(); }));
  for (int i = 0; i < 500 && Xsock_GetState(t) != XSOCK_FAILED; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Xsock_GetState(t), XSOCK_FAILED);
  EXPECT_EQ(log.Count("connect failed,reason 1."), 1);
  EXPECT_TRUE(owner.events[t].empty());
  Xsock_Free(t, 2);

  EXPECT_EQ(Xsock_Connect(nullptr, 17), -1);
  EXPECT_EQ(Xsock_Send(nullptr, nullptr), -1);
  EXPECT_EQ(Xsock_GetState(nullptr), XSOCK_ERR_NO_SOCKET);
}

// Packets from several threads never interleave on the wire, even when the port takes a
// packet piece by piece.
TEST_F(XsockTest, ConcurrentSendersKeepPacketsWhole) {
  Xsock *a = Connected();
  Xsock *b = Connected();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const int kEach = 200;
  auto sender = [&](Xsock *s, uint8_t tag) {
    Bytes head = {tag, tag, tag}, body(100, tag);
    for (int i = 0; i < kEach; i++) {
      PoolBufChain *c = ChainOf({&head, &body});
      EXPECT_GT(Xsock_Send(s, c), 0);
      PoolBufChain_Release(c);
    }
  };
  std::thread ta(sender, a, 0xA1), tb(sender, b, 0xB2);
  ta.join();
  tb.join();
  ASSERT_TRUE(vci.WaitFor([&] { return vci.data.size() == 2 * kEach; }));
  {
    auto g = vci.Lock();
    EXPECT_EQ(vci.FramingErrors(), 0);
    for (const Bytes &d : vci.data) {
      ASSERT_EQ(d.size(), 103u);
      EXPECT_EQ(std::count(d.begin(), d.end(), d[0]), 103);
    }
  }
  Xsock_Free(a, 5);
  Xsock_Free(b, 5);
}

// The system goes first while a socket is still held: the socket is told and can still be
// freed afterwards.
TEST_F(XsockTest, SystemDestroyedBeforeItsSockets) {
  Xsock *s = Connected();
  ASSERT_NE(s, nullptr);
  ComSys_Destroy(sys);
  sys = nullptr;
  EXPECT_EQ(owner.closes[s], std::vector<int>{XSOCK_REASON_LINK_LOST});
  Xsock_Free(s, 5);
}

}  // namespace
