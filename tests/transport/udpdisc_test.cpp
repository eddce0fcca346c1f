// UDP discovery: loop calls, the endpoint's results, the reply cache's recovery, and
// discovery end to end against the simulated VCI on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/scratch.h"
#include "detect_fixture.h"
#include "support/log_capture.h"
#include "transport/port/loopcall.h"
#include "transport/detect/moddet.h"
#include "transport/detect/udpdet.h"
#include "vcisim.h"

using namespace detect_test;

namespace {

// A loop run by a thread of the test, taking calls like the detection system's.
struct TestLoop {
  // The loop lives inside the struct and the thread closes it after both runs end, so a TestLoop
  // must outlive its thread; the destructor's Stop keeps that order.
  uv_loop_t loop;
  LoopRef ref;
  std::thread thread;
  // Written by the loop thread as it starts and read by the test thread, so it is atomic; tests
  // compare it with the thread a call ran on.
  std::atomic<std::thread::id> loopThread{};

  TestLoop() {
    uv_loop_init(&loop);
    ref.loop = &loop;
    // The call queue is opened before the thread exists, so calls can be queued from the test
    // thread at once; it is closed on the loop thread at shutdown but freed only in the
    // destructor, after the join.
    ref.calls = UvCall_Open(&loop);
    thread = std::thread([this] {
      loopThread = std::this_thread::get_id();
      // Entered before uv_run and left with nullptr only after the loop is closed; the nested call
      // in the LoopCall test depends on the loop thread being known here.
      LoopCall_EnterThread(&ref);
      uv_run(&loop, UV_RUN_DEFAULT);
      // After uv_stop ends the first run, the queue is closed and every remaining handle goes to
      // UdpDrv_CloseLoopHandle; the second uv_run lets their close callbacks finish, which
      // uv_loop_close needs, since it fails while handles remain.
      UvCall_Close(ref.calls.load());
      uv_walk(&loop, [](uv_handle_t *h, void *) { UdpDrv_CloseLoopHandle(h); }, nullptr);
      uv_run(&loop, UV_RUN_DEFAULT);
      uv_loop_close(&loop);
      LoopCall_EnterThread(nullptr);
    });
  }
  // Stop can be called twice: after the join the thread is no longer joinable, so the destructor's
  // call returns at once. The stop itself is queued as a loop call, so uv_stop runs on the loop
  // thread.
  void Stop() {
    if (!thread.joinable()) return;
    LoopCall_Run(&ref, [](void *l) { uv_stop(static_cast<uv_loop_t *>(l)); return 0; }, &loop);
    thread.join();
  }
  ~TestLoop() {
    Stop();
    // Freed only here, after the thread has closed the queue, so no call can reach freed memory.
    UvCall_Free(ref.calls.load());
  }
};

// Three outcomes: no loop at all, a loop with no call queue (refused with LOOPCALL_NO_LOOP instead
// of blocking forever), and a stopped loop (LOOPCALL_FAILED).
TEST(LoopCall, RunsOnTheLoopThreadAndNeverWaitsForALoopThatWillNotRun) {
  LoopRef none;
  none.loop = nullptr;
  EXPECT_EQ(LoopCall_Run(&none, [](void *) { return 5; }, nullptr), LOOPCALL_NO_LOOP);
  uv_loop_t idle;
  uv_loop_init(&idle);
  LoopRef notRunning;
  notRunning.loop = &idle;  // no call queue: nothing runs it
  EXPECT_EQ(LoopCall_Run(&notRunning, [](void *) { return 5; }, nullptr), LOOPCALL_NO_LOOP);
  uv_loop_close(&idle);

  TestLoop tl;
  struct Arg {
    TestLoop *tl;
    std::thread::id ranOn;
    int nested = 0;
  } arg{&tl, {}, 0};
  // LoopCall_Run blocks until the callback has run on the loop thread and hands back its own
  // return value, here 42.
  int r = LoopCall_Run(
      &tl.ref,
      [](void *p) {
        Arg *a = static_cast<Arg *>(p);
        a->ranOn = std::this_thread::get_id();
        // A call made on the loop thread runs at once instead of waiting for itself.
        a->nested = LoopCall_Run(&a->tl->ref, [](void *) { return 7; }, nullptr);
        return 42;
      },
      &arg);
  EXPECT_EQ(r, 42);
  EXPECT_EQ(arg.ranOn, tl.loopThread.load());
  EXPECT_EQ(arg.nested, 7);
  // Post only queues the call: 0 means it was accepted, and the callback's -9 never reaches the
  // caller.
  EXPECT_EQ(LoopCall_Post(&tl.ref, [](void *) { return -9; }, nullptr), 0);
  tl.Stop();
  // After Stop the queue is closed but still allocated, so the call is refused instead of waiting
  // for a loop that no longer runs.
  EXPECT_EQ(LoopCall_Run(&tl.ref, [](void *) { return 5; }, nullptr), LOOPCALL_FAILED);
}

// Builds a broadcast config with a fixed loopback remote on port 9; only the local address and
// local port vary between the open tests.
UdpCfg Cfg(const char *local, uint16_t localPort) {
  UdpCfg c{};
  c.kind = UDP_KIND_BROADCAST;
  snprintf(c.remote, sizeof c.remote, "127.0.0.1");
  snprintf(c.local, sizeof c.local, "%s", local);
  c.remotePort = 9;
  c.localPort = localPort;
  return c;
}

// UdpDrv_Open is run through LoopCall_Run so it executes on the loop thread and its result code
// comes back to the test.
int OpenOnLoop(TestLoop &tl, UdpEp *ep) {
  return LoopCall_Run(&tl.ref, [](void *p) { return UdpDrv_Open(static_cast<UdpEp *>(p)); }, ep);
}

TEST(UdpDrv, OpenResults) {
  LogCapture log;
  TestLoop tl;
  // The checks come in order: a null endpoint, then an empty local address (found before any loop
  // is needed, so the endpoint has none), then local port 0.
  EXPECT_EQ(UdpDrv_Open(nullptr), UDPDRV_NO_ENDPOINT);
  UdpCfg noAddr = Cfg("", 5000);
  UdpEp *ep = UdpDrv_CreateEndpoint(&noAddr, nullptr, nullptr, nullptr, nullptr);  // no loop to touch
  EXPECT_EQ(UdpDrv_Open(ep), UDPDRV_NO_ADDRESS);
  UdpDrv_FreeEndpoint(ep);
  UdpCfg noPort = Cfg("127.0.0.1", 0);
  ep = UdpDrv_CreateEndpoint(&noPort, &tl.ref, nullptr, nullptr, nullptr);
  EXPECT_EQ(OpenOnLoop(tl, ep), UDPDRV_NO_PORT);
  UdpDrv_FreeEndpoint(ep);

  // The port is held by a socket that does not share it: the bind fails, and the
  // endpoint stays closed instead of listening on some other port.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into a for the
  // endpoint's config.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
  UdpCfg taken = Cfg("127.0.0.1", ntohs(a.sin_port));
  ep = UdpDrv_CreateEndpoint(&taken, &tl.ref, nullptr, nullptr, nullptr);
  EXPECT_EQ(OpenOnLoop(tl, ep), UDPDRV_UV_FAILED);
  EXPECT_EQ(log.Count("I/UDP: start upd error "), 1);
  EXPECT_EQ(log.Count("has been opened"), 0);
  uint8_t req[7];
  // The endpoint failed to open; a request built into a 7-byte buffer is written to it and the
  // call returns 1.
  EXPECT_EQ(UdpDrv_Write(ep, req, UdpDet_BuildRequest(req)), 1);
  close(holder);
  // Free now: a later open works, and a second open of an open endpoint is no error.
  EXPECT_EQ(OpenOnLoop(tl, ep), UDPDRV_OK);
  EXPECT_EQ(OpenOnLoop(tl, ep), UDPDRV_OK);
  EXPECT_EQ(log.Count("I/UDP: udp bind on 127.0.0.1:" + std::to_string(taken.localPort) + " has been opened.\r\n"), 1);
  tl.Stop();  // the loop's end closes the endpoint's handle
  // The flag is cleared by the shutdown walk over the loop's handles, not by any close call from
  // the test.
  EXPECT_EQ(ep->open.load(), 0);
  UdpDrv_FreeEndpoint(ep);
}

// Each refused text leaves the previous address in both the detector's config and its endpoint's
// copy, and every refusal logs one warning, which the count at the end checks.
TEST(UdpDet, BindAddressMustBeADottedIpv4) {
  LogCapture log;
  UdpDet *det = UdpDet_Create(nullptr, nullptr, nullptr, 0);
  ASSERT_NE(det, nullptr);
  // With the last Create argument 0 the remote port is 59861 and the local 59862; with 1 they are
  // swapped, as the second detector shows.
  EXPECT_EQ(det->cfg.remotePort, 59861);
  EXPECT_EQ(det->cfg.localPort, 59862);
  struct Case {
    const char *text;
    const char *local;
  } cases[] = {
      {"192.168.4.2", "192.168.4.2"},
      {"999.1.1.1", "192.168.4.2"},
      {"10.1.2.3 ", "192.168.4.2"},
      {"esp0", "192.168.4.2"},
      {"1234567890123456789012345678901", "192.168.4.2"},  // as long as the ini allows
      {"", "192.168.4.2"},
      {"255.255.255.254", "255.255.255.254"},
  };
  int warned = 0;
  for (const Case &c : cases) {
    // A zero result means accepted; each nonzero result is counted as one expected warning line.
    bool ok = UdpDet_SetBindIp(det, c.text) == 0;
    warned += !ok;
    EXPECT_STREQ(det->cfg.local, c.local) << c.text;
    EXPECT_STREQ(det->ep->cfg.local, c.local) << c.text;
  }
  EXPECT_EQ(log.Count("W/UDPDET: "), warned);
  UdpDet_Destroy(det);

  UdpDet *swapped = UdpDet_Create(nullptr, nullptr, nullptr, 1);
  EXPECT_EQ(swapped->cfg.remotePort, 59862);
  EXPECT_EQ(swapped->cfg.localPort, 59861);
  EXPECT_STREQ(swapped->cfg.remote, "255.255.255.255");  // the default, never sent in tests
  UdpDet_Destroy(swapped);
}

// Frames a payload: six header bytes whose last is the payload length, then the payload, then the
// XOR of every earlier byte. A 2-byte payload gives a 9-byte packet; the length byte only holds
// payloads up to 255 bytes.
Bytes Packet(const Bytes &payload) {
  Bytes p = {0x19, 0x87, 0x01, 0x29, 0xFE, static_cast<uint8_t>(payload.size())};
  p.insert(p.end(), payload.begin(), payload.end());
  uint8_t x = 0;
  for (uint8_t b : p) x ^= b;
  p.push_back(x);
  return p;
}

// Collects a copy of each reply payload handed to the reply callback, in arrival order.
struct Replies {
  std::vector<Bytes> got;
  static void Cb(UdpDet *, uint32_t, uint16_t, const uint8_t *p, size_t n, void *ctx) {
    static_cast<Replies *>(ctx)->got.emplace_back(p, p + n);
  }
};

// The receive path is driven directly, without a socket; a delivered reply is the payload alone,
// bytes 6 to size minus 1, with header and checksum stripped.
TEST(UdpDetRecv, AStaleFragmentNeverBlocksThePeersNextReplies) {
  LogCapture log;
  Replies rep;
  UdpDetRecv recv;
  recv.replyCb = Replies::Cb;
  recv.replyCtx = &rep;
  Bytes a = Packet(ModuleRecord({{1, 0, 0, 127, 0xE5, 0x07}}, "A"));
  Bytes b = Packet(ModuleRecord({{2, 0, 0, 127, 0xE5, 0x07}}, "B"));
  const uint32_t peer = htonl(0x7F000001);

  // The second half of a is lost; a whole reply b follows.
  UdpDet_OnRecv(nullptr, &recv, peer, 7000, a.data(), 20);
  // A whole reply on the same peer and port is delivered by itself rather than appended to a's
  // stale fragment, and the cache is left empty.
  UdpDet_OnRecv(nullptr, &recv, peer, 7000, b.data(), b.size());
  ASSERT_EQ(rep.got.size(), 1u);
  EXPECT_EQ(rep.got[0], Bytes(b.begin() + 6, b.end() - 1));
  EXPECT_TRUE(recv.cache.empty());

  // The second half lost again, and the next reply also comes in two parts.
  UdpDet_OnRecv(nullptr, &recv, peer, 7000, a.data(), 20);
  UdpDet_OnRecv(nullptr, &recv, peer, 7000, b.data(), 20);
  UdpDet_OnRecv(nullptr, &recv, peer, 7000, b.data() + 20, b.size() - 20);
  ASSERT_EQ(rep.got.size(), 2u);
  EXPECT_EQ(rep.got[1], Bytes(b.begin() + 6, b.end() - 1));
  EXPECT_TRUE(recv.cache.empty());

  // Garbage after a fragment drops the entry.
  UdpDet_OnRecv(nullptr, &recv, peer, 7000, a.data(), 20);
  Bytes junk(a.size() - 20, 0x00);
  // The zero bytes do not complete a valid packet, so the cached fragment is dropped and nothing
  // is delivered.
  UdpDet_OnRecv(nullptr, &recv, peer, 7000, junk.data(), junk.size());
  EXPECT_TRUE(recv.cache.empty());
  EXPECT_EQ(rep.got.size(), 2u);

  // Fragments from many ports: the cache keeps the newest ones only.
  for (uint16_t port = 1; port <= 100; port++) UdpDet_OnRecv(nullptr, &recv, peer, port, a.data(), 10);
  EXPECT_EQ(recv.cache.size(), static_cast<size_t>(UDPDET_CACHE_MAX));
  UdpDet_OnRecv(nullptr, &recv, peer, 100, a.data() + 10, a.size() - 10);
  EXPECT_EQ(rep.got.size(), 3u);
}

// ---------------------------------------------------------------------------------------
// End to end: the detection system finds the simulated VCI by UDP discovery on loopback.

class UdpDiscovery : public ::testing::Test {
 protected:
  // The simulator advertises two module addresses and serves UDP on a loopback port chosen by the
  // system (0 asks for any); simPort keeps it for DetSys_SetUdpPorts.
  void SetUp() override {
    vcisim::SimConfig cfg;
    cfg.moduleName = "KD305";
    vcisim::ModuleAddr a1, a2;
    a1.ip[0] = 127, a1.ip[1] = 0, a1.ip[2] = 0, a1.ip[3] = 10, a1.port = 2969;
    a2.ip[0] = 127, a2.ip[1] = 0, a2.ip[2] = 0, a2.ip[3] = 1, a2.port = 2021;
    cfg.addrs = {a1, a2};
    sim.reset(new vcisim::VciSim(cfg));
    int port = sim->ServeUdp(0, "127.0.0.1");
    ASSERT_GT(port, 0) << sim->LastError();
    simPort = static_cast<uint16_t>(port);
  }
  // Tests that close ds themselves set it to nullptr before TearDown runs.
  void TearDown() override { DetSys_Close(ds); }

  // Points the remote port at the simulator and takes a free local reply port, with the bind
  // address on loopback.
  DetSys *Make() {
    ds = owner.Create(0, 1, 0);
    DetSys_SetUdpPorts(ds, simPort, scratch::FreeUdpPort());
    DetSys_SetBindIp(ds, "127.0.0.1");
    return ds;
  }

  // Sets the discovery address variable to loopback for the whole fixture, so requests reach the
  // simulator.
  EnvVar discovery{"PELKO_DISCOVERY_ADDR", "127.0.0.1"};
  std::unique_ptr<vcisim::VciSim> sim;
  uint16_t simPort = 0;
  Owner owner;
  DetSys *ds = nullptr;
};

// The online event names the first advertised address and the interface change the second; both
// come only once, however many passes run.
TEST_F(UdpDiscovery, TheVciComesOnlineOnceWithBothAddresses) {
  LogCapture log;
  Make();
  ASSERT_EQ(DetSys_Start(ds), 0);
  DetSys_Poll(ds);
  ASSERT_TRUE(owner.WaitEvents(1));
  ASSERT_TRUE(owner.WaitIfChanges(1));
  auto ev = owner.Events();
  EXPECT_EQ(ev[0].event, DET_MODULE_ONLINE);
  EXPECT_EQ(ev[0].type, 1987u);
  EXPECT_EQ(ev[0].kind, 3u);
  EXPECT_EQ(ev[0].name, "127.0.0.10:2969");
  EXPECT_EQ(ev[0].module, "KD305");
  EXPECT_NE(ev[0].thread, std::this_thread::get_id());  // the work thread
  auto ifc = owner.IfChanges();
  EXPECT_EQ(ifc[0].flag, 1);
  EXPECT_EQ(ifc[0].name, "127.0.0.1:2021");

  // Later passes find the same module: no second report.
  DetSys_Poll(ds);
  // Waits until the simulator has seen a second request, so a later pass surely ran before the
  // counts are checked.
  ASSERT_TRUE(sim->WaitStatus([](const vcisim::SimStatus &s) { return s.discoveryRequests >= 2; },
                              std::chrono::seconds(10)));
  DetSys_Close(ds);
  ds = nullptr;
  EXPECT_EQ(owner.Events().size(), 1u);
  EXPECT_EQ(owner.IfChanges().size(), 1u);
  EXPECT_EQ(owner.closes, 1);
  EXPECT_EQ(log.Count(" has been opened.\r\n"), 1);
  EXPECT_EQ(log.Count(" has been closed.\r\n"), 1);
  EXPECT_EQ(log.Count("I/DETSYS: work thread end!\r\n"), 1);
}

TEST_F(UdpDiscovery, AReplyInTwoDatagramsIsDeliveredOnce) {
  sim->UpdateConfig([](vcisim::SimConfig &c) { c.udpSplit = true; });
  Make();
  ASSERT_EQ(DetSys_Start(ds), 0);
  DetSys_Poll(ds);
  ASSERT_TRUE(owner.WaitEvents(1));
  EXPECT_EQ(owner.Events()[0].name, "127.0.0.10:2969");
}

TEST_F(UdpDiscovery, StopFromTheOnlineCallbackOnTheWorkThreadThenClose) {
  LogCapture log;
  owner.stopOnOnline = true;
  Make();
  ASSERT_EQ(DetSys_Start(ds), 0);
  DetSys_Poll(ds);
  ASSERT_TRUE(owner.WaitEvents(1));
  // The stop ran on the work thread, which ends by itself; close joins it.
  ASSERT_TRUE(log.Count("I/DETSYS: work thread end!") <= 1);
  DetSys_Close(ds);
  ds = nullptr;
  EXPECT_EQ(log.Count("I/DETSYS: work thread end!\r\n"), 1);
  EXPECT_EQ(owner.Events().size(), 1u);
}

// A socket holds the reply port, so the endpoint cannot open; Start still returns 0, the polls
// send nothing, and the simulator counts no requests.
TEST_F(UdpDiscovery, DiscoveryDoesNotStartWhenTheReplyPortIsTaken) {
  LogCapture log;
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
  ds = owner.Create(0, 1, 0);
  DetSys_SetUdpPorts(ds, simPort, ntohs(a.sin_port));
  DetSys_SetBindIp(ds, "127.0.0.1");
  ASSERT_EQ(DetSys_Start(ds), 0);
  DetSys_Poll(ds);  // sends nothing on an endpoint that did not open
  DetSys_Poll(ds);
  EXPECT_EQ(log.Count("I/UDP: start upd error "), 1);
  EXPECT_EQ(sim->Status().discoveryRequests, 0);
  close(holder);
}

// A fake USB device and a pipe socket make every detection part start alongside UDP, and a second
// thread polls without pause while the test stops and closes; these must return without hanging.
TEST_F(UdpDiscovery, CloseWhileEveryPartRuns) {
  TempDir pipes;
  EnvVar pipeEnv("PELKO_PIPE_DIR", pipes.path());
  FakeUsbBus bus;
  FakeUsbBus::Set({{0x2207, 0x1005, "9-9"}});
  PipeSocket pipe(pipes.path() + "/pelko_kd305");  // no link factory: the open fails
  ds = owner.Create(1, 1, 1);
  DetSys_SetUdpPorts(ds, simPort, scratch::FreeUdpPort());
  DetSys_SetBindIp(ds, "127.0.0.1");
  ASSERT_EQ(DetSys_Start(ds), 0);
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done.load() && DetSys_IsActive(ds)) DetSys_Poll(ds);
  });
  ASSERT_TRUE(owner.WaitEvents(1));
  // Stop runs while the poller may be inside DetSys_Poll; done is set after it, so the poller also
  // ends if DetSys_IsActive still reports true.
  DetSys_Stop(ds);
  done = true;
  poller.join();
  DetSys_Close(ds);
  ds = nullptr;
}

// Start, Stop and Start again: two opened lines show the endpoint reopened after the stop, and
// only one work-thread end is logged while the second run is still going.
TEST_F(UdpDiscovery, RestartAfterStopOpensTheEndpointAgain) {
  LogCapture log;
  Make();
  ASSERT_EQ(DetSys_Start(ds), 0);
  DetSys_Stop(ds);
  ASSERT_EQ(DetSys_Start(ds), 0);
  DetSys_Poll(ds);
  ASSERT_TRUE(owner.WaitEvents(1));
  EXPECT_EQ(log.Count(" has been opened.\r\n"), 2);
  EXPECT_EQ(log.Count("I/DETSYS: work thread end!\r\n"), 1);
}

}  // namespace
