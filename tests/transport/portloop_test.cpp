// Port loop: calls onto the loop thread, pumped and polled devices; the misc driver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "icap_peer.h"
#include "misc_peer_hooks.h"
#include "support/log_capture.h"
#include "transport/stack/comsys.h"
#include "transport/port/miscdrv.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/port/portloop.h"
#include "transport/base/poolbuf.h"
#include "transport/base/procid.h"
#include "transport/stack/stkreg.h"
#include "transport/base/threadrole.h"
#include "transport/base/time.h"
#include "transport/port/uvcall.h"

namespace {

int Twice(void *arg) { return 2 * *static_cast<int *>(arg); }

struct Nested {
  PortLoop *loop;
  bool onLoop = false, roleSet = false;
  int inner = 0;
};
int CallsAgain(void *arg) {
  Nested *n = static_cast<Nested *>(arg);
  n->onLoop = PortLoop_IsLoopThread(n->loop);
  n->roleSet = ThreadRole_IsLoopThread();
  int x = 21;
  n->inner = PortLoop_Call(n->loop, Twice, &x);  // on the loop thread: runs at once
  return 7;
}

TEST(PortLoop, CallsRunOnTheLoopThread) {
  PortLoop *loop = PortLoop_Create();
  int x = 1;
  EXPECT_EQ(PortLoop_Call(loop, Twice, &x), -2);  // not running
  EXPECT_EQ(PortLoop_Call(nullptr, Twice, &x), -1);
  ASSERT_EQ(PortLoop_StartThread(loop), 0);
  ASSERT_EQ(PortLoop_StartThread(loop), 0);  // once

  Nested n{loop};
  EXPECT_EQ(PortLoop_Call(loop, CallsAgain, &n), 7);
  EXPECT_TRUE(n.onLoop);
  EXPECT_TRUE(n.roleSet);
  EXPECT_EQ(n.inner, 42);
  EXPECT_FALSE(PortLoop_IsLoopThread(loop));

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        int v = t * 1000 + i;
        ok += PortLoop_Call(loop, Twice, &v) == 2 * v;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(ok.load(), 8 * 200);
  PortLoop_Close(loop);
}

struct Gate {
  std::mutex m;
  std::atomic<bool> entered{false};
};
int WaitsAtTheGate(void *arg) {
  Gate *g = static_cast<Gate *>(arg);
  g->entered = true;
  std::lock_guard<std::mutex> hold(g->m);
  return 0;
}
int Counts(void *arg) { return ++*static_cast<std::atomic<int> *>(arg); }

// A call waits for a loop thread that does not serve it only until its deadline, and is then
// taken back for good; in a child of a fork, where no loop thread runs, a call answers at once.
TEST(PortLoop, CallsNeverWaitForALoopThreadThatDoesNotServeThem) {
  PortLoop *loop = PortLoop_Create();
  ASSERT_EQ(PortLoop_StartThread(loop), 0);
  Gate gate;
  gate.m.lock();
  std::thread stuck([&] { PortLoop_Call(loop, WaitsAtTheGate, &gate); });
  while (!gate.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  UvCall_SetDeadline(200);
  std::atomic<int> ran{0};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(PortLoop_Call(loop, Counts, &ran), UVCALL_NOT_RUNNING);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  UvCall_SetDeadline(0);
  gate.m.unlock();
  stuck.join();
  int x = 4;
  EXPECT_EQ(PortLoop_Call(loop, Twice, &x), 8);  // served again
  EXPECT_EQ(ran.load(), 0);                      // the call given up never ran

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);  // a call that waits ends the child instead of the test
    _exit(PortLoop_Call(loop, Twice, &x) == UVCALL_NOT_RUNNING ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  PortLoop_Close(loop);
}

// The id a fork check compares is kept in memory: the child of a fork has its own at once,
// so a record of the parent is told apart without asking the system.
TEST(ProcId, AChildOfAForkHasItsOwnId) {
  const pid_t parent = getpid();
  EXPECT_EQ(ProcId_Self(), parent);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(ProcId_Self() == getpid() && ProcId_Self() != parent ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ProcId_Self(), parent);
}

TEST(PortLoop, NeverStartedLoopCloses) {
  LogCapture log;
  PortLoop *loop = PortLoop_Create();
  PortLoop_Close(loop);
  EXPECT_EQ(log.Count("I/PORT_POLL: port loop closed."), 1);
}

// Ticks asked for from any thread: the loop's tick runs once at the earliest time asked for
// (later asks are folded into it), on the loop thread; an ask before the thread runs is kept.
struct Ticks {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> at;
  bool offLoop = false;
  PortLoop *loop = nullptr;
};
void CountTick(void *arg) {
  Ticks *t = static_cast<Ticks *>(arg);
  std::lock_guard<std::mutex> g(t->m);
  t->at.push_back(std::chrono::steady_clock::now());
  if (!PortLoop_IsLoopThread(t->loop)) t->offLoop = true;
  t->cv.notify_all();
}

TEST(PortLoop, TicksRunOnceAtTheEarliestTimeAskedFor) {
  using namespace std::chrono;
  Ticks t;
  PortLoop *loop = PortLoop_Create();
  t.loop = loop;
  loop->tick = CountTick;
  loop->tickArg = &t;
  PortLoop_TickAt(loop, Time_MonoUs() + 1000);  // before the thread runs
  ASSERT_EQ(PortLoop_StartThread(loop), 0);
  {
    std::unique_lock<std::mutex> g(t.m);
    ASSERT_TRUE(t.cv.wait_for(g, seconds(5), [&] { return t.at.size() == 1; }));
  }
  const auto asked = steady_clock::now();
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; i++)
    askers.emplace_back([&, i] { PortLoop_TickAt(loop, Time_MonoUs() + 60000 + 100000 * i); });
  for (auto &a : askers) a.join();
  {
    std::unique_lock<std::mutex> g(t.m);
    ASSERT_TRUE(t.cv.wait_for(g, seconds(5), [&] { return t.at.size() == 2; }));
    EXPECT_GE(t.at[1] - asked, milliseconds(55));
  }
  std::this_thread::sleep_for(milliseconds(450));  // past every later time asked for
  {
    std::lock_guard<std::mutex> g(t.m);
    EXPECT_EQ(t.at.size(), 2u);
    EXPECT_FALSE(t.offLoop);
  }
  // Asks from two threads meet the loop thread arming and running ticks.
  std::atomic<bool> stop{false};
  auto hammer = [&] {
    while (!stop) PortLoop_TickAt(loop, Time_MonoUs() + 500);
  };
  std::thread a(hammer), b(hammer);
  std::this_thread::sleep_for(milliseconds(50));
  stop = true;
  a.join();
  b.join();
  PortLoop_Close(loop);
  std::lock_guard<std::mutex> g(t.m);
  EXPECT_GT(t.at.size(), 2u);
  EXPECT_FALSE(t.offLoop);
}

// Two asks, one soon and one far off, in either order: the tick comes at the soon one. The
// asks are made on the loop thread, or by another thread while the loop thread is busy (so
// both wait for it together).
struct TwoAsks {
  PortLoop *loop;
  uint64_t first, second;  // monotonic times asked for, in this order
};
int AskBoth(void *arg) {
  TwoAsks *a = static_cast<TwoAsks *>(arg);
  PortLoop_TickAt(a->loop, a->first);
  PortLoop_TickAt(a->loop, a->second);
  return 0;
}
std::mutex g_busyLock;
std::condition_variable g_busyCv;
bool g_busy = false, g_release = false;
int HoldLoop(void *) {
  std::unique_lock<std::mutex> g(g_busyLock);
  g_busy = true;
  g_busyCv.notify_all();
  g_busyCv.wait(g, [] { return g_release; });
  return 0;
}

TEST(PortLoop, AnEarlierTickReplacesALaterOneNeverTheOtherWayRound) {
  using namespace std::chrono;
  const uint64_t kSoonUs = 50000, kFarUs = 60000000;
  struct Case {
    const char *what;
    bool onLoop;
    bool farFirst;
  } cases[] = {
      {"on the loop, far then soon", true, true},
      {"on the loop, soon then far", true, false},
      {"from another thread, far then soon", false, true},
      {"from another thread, soon then far", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Ticks t;
    PortLoop *loop = PortLoop_Create();
    t.loop = loop;
    loop->tick = CountTick;
    loop->tickArg = &t;
    ASSERT_EQ(PortLoop_StartThread(loop), 0);
    const uint64_t now = Time_MonoUs();
    TwoAsks a{loop, now + (c.farFirst ? kFarUs : kSoonUs), now + (c.farFirst ? kSoonUs : kFarUs)};
    const auto asked = steady_clock::now();
    if (c.onLoop) {
      ASSERT_EQ(PortLoop_Call(loop, AskBoth, &a), 0);
    } else {
      g_busy = g_release = false;
      std::thread holder([&] { PortLoop_Call(loop, HoldLoop, nullptr); });
      {
        std::unique_lock<std::mutex> g(g_busyLock);
        g_busyCv.wait(g, [] { return g_busy; });
      }
      AskBoth(&a);
      {
        std::lock_guard<std::mutex> g(g_busyLock);
        g_release = true;
      }
      g_busyCv.notify_all();
      holder.join();
    }
    {
      std::unique_lock<std::mutex> g(t.m);
      ASSERT_TRUE(t.cv.wait_for(g, seconds(10), [&] { return t.at.size() == 1; })) << "no tick at the soon time";
      EXPECT_GE(t.at[0] - asked, microseconds(kSoonUs - 5000));
      EXPECT_FALSE(t.offLoop);
    }
    PortLoop_Close(loop);
  }
}

// A device the pass reads: a scripted read operation and recorded deliveries.
struct Scripted {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> reads;  // what the next reads return
  std::vector<std::vector<uint8_t>> delivered;
  int readCalls = 0;
  PortLoop *loop = nullptr;
  bool detachInListener = false;
} *g_dev;

int ScriptedRead(PortDev *, uint8_t *buf, int cap) {
  std::lock_guard<std::mutex> g(g_dev->m);
  g_dev->readCalls++;
  g_dev->cv.notify_all();
  if (g_dev->reads.empty()) return 0;
  auto r = g_dev->reads.front();
  g_dev->reads.erase(g_dev->reads.begin());
  int n = std::min(cap, static_cast<int>(r.size()));
  if (n > 0) memcpy(buf, r.data(), static_cast<size_t>(n));
  return n;
}
int FdRead(PortDev *d, uint8_t *buf, int cap) {
  ssize_t n = read(static_cast<int>(reinterpret_cast<intptr_t>(d->priv)), buf, static_cast<size_t>(cap));
  return n > 0 ? static_cast<int>(n) : 0;
}
int Deliver(PortDev *dev, const uint8_t *b, int n) {
  bool detach;
  {
    std::lock_guard<std::mutex> g(g_dev->m);
    g_dev->delivered.emplace_back(b, b + n);
    detach = g_dev->detachInListener;
  }
  // A listener closing its own port (a link-loss path does): must not deadlock.
  if (detach) PortLoop_DetachDevice(g_dev->loop, dev);
  std::lock_guard<std::mutex> g(g_dev->m);
  g_dev->cv.notify_all();
  return n;
}
int Zero(PortDev *) { return 0; }
void Nop(PortDev *) {}
int Match(PortDev *, int) { return 0; }
int Info(PortDev *, int, void *) { return 0; }
int W(PortDev *, const uint8_t *, int n) { return n; }
int WB(PortDev *, PoolBufChain *) { return 0; }

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_dev = &script;
    loop = PortLoop_Create();
    script.loop = loop;
    ASSERT_EQ(PortLoop_StartThread(loop), 0);
    drv.type = 16;
    drv.ops = DrvOps{Zero, Nop, Nop, Zero, Zero, Match, Zero, Info, Zero, W, WB, ScriptedRead};
    dev = PortDev_Create("pumped", nullptr, 0, 16, nullptr);
    dev->drv = &drv;
    dev->state = PORTDEV_OPEN;
    PortDev_AddDataListener(dev, Deliver);
  }
  void TearDown() override {
    PortLoop_Close(loop);
    PortDev_Destroy(dev);
  }
  template <typename Pred>
  bool Wait(Pred p) {
    std::unique_lock<std::mutex> g(script.m);
    return script.cv.wait_for(g, std::chrono::seconds(5), p);
  }
  Scripted script;
  PortLoop *loop = nullptr;
  DrvType drv{};
  PortDev *dev = nullptr;
};

TEST_F(PumpTest, AddRefusesBadArguments) {
  EXPECT_EQ(PortLoop_AddDevice(loop, nullptr, 255), PORTLOOP_ADD_BAD_ARGS);
  EXPECT_EQ(PortLoop_AddDevice(loop, dev, 0), PORTLOOP_ADD_BAD_ARGS);
  PortLoop *idle = PortLoop_Create();
  EXPECT_EQ(PortLoop_AddDevice(idle, dev, 255), PORTLOOP_ADD_NOT_RUNNING);
  PortLoop_Close(idle);
}

TEST_F(PumpTest, PassDeliversReadsAndSkipsEmptyOnes) {
  {
    std::lock_guard<std::mutex> g(script.m);
    script.reads = {{1, 2, 3}, {}, {4}};
  }
  ASSERT_EQ(PortLoop_AddDevice(loop, dev, 255), 0);
  ASSERT_TRUE(Wait([&] { return script.delivered.size() == 2 && script.readCalls >= 4; }));
  EXPECT_EQ(script.delivered, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4}}));
  PortLoop_DetachDevice(loop, dev);
  // Detached: once the call returned, the pass does not read it again.
  int calls;
  {
    std::lock_guard<std::mutex> g(script.m);
    calls = script.readCalls;
  }
  int x = 1;
  PortLoop_Call(loop, Twice, &x);  // one more loop turn
  PortLoop_Call(loop, Twice, &x);
  std::lock_guard<std::mutex> g(script.m);
  EXPECT_EQ(script.readCalls, calls);
}

TEST_F(PumpTest, ListenerMayDetachItsOwnDevice) {
  {
    std::lock_guard<std::mutex> g(script.m);
    script.reads = {{9}, {9}, {9}};
    script.detachInListener = true;
  }
  ASSERT_EQ(PortLoop_AddDevice(loop, dev, 255), 0);
  ASSERT_TRUE(Wait([&] { return !script.delivered.empty(); }));
  int x = 1;
  PortLoop_Call(loop, Twice, &x);
  PortLoop_Call(loop, Twice, &x);
  std::lock_guard<std::mutex> g(script.m);
  EXPECT_EQ(script.delivered.size(), 1u);
}

TEST_F(PumpTest, PolledDeviceIsReadWhenReadable) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  drv.ops.read = FdRead;
  dev->priv = reinterpret_cast<void *>(static_cast<intptr_t>(fds[0]));
  dev->pumped = 0;
  ASSERT_EQ(PortLoop_AddDevice(loop, dev, fds[0]), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  ASSERT_TRUE(Wait([&] { return !script.delivered.empty(); }));
  EXPECT_EQ(script.delivered[0], (std::vector<uint8_t>{'a', 'b', 'c'}));
  PortLoop_DetachDevice(loop, dev);
  close(fds[0]);
  close(fds[1]);
}

// The misc driver: open goes through the hooks, and only a port that takes each piece
// whole counts as written.
int g_taken = 0;
int Open0(const char *) { return 0; }
void Close0(const char *) {}
int Read0(const char *, uint8_t *, int) { return 0; }
int WriteShort(const char *, const uint8_t *, int n) {
  g_taken += n;
  return n > 4 ? 4 : n;
}

TEST(MiscDrv, OpensOnlyThroughHooksAndRefusesPartialWrites) {
  LogCapture log;
  ComSys *sys = ComSys_Create(0, nullptr);
  ASSERT_EQ(ComSys_Start(sys), 0);
  PortDev *d = PortDev_Create("m0", nullptr, 0, 17, nullptr);
  ASSERT_EQ(PortBus_ProbeDevice(sys->bus, d), 0);
  EXPECT_STREQ(d->drv->name, "MISC");
  EXPECT_EQ(PortDev_Open(d), 1);
  EXPECT_EQ(log.Count("I/MISC_DRV: open misc device m0 failed,not support."), 1);

  MiscDevHooks hooks = {Open0, Close0, Read0, WriteShort};
  ASSERT_EQ(MiscHooks_Set(&hooks), 0);
  ASSERT_EQ(PortDev_Open(d), 0);
  EXPECT_EQ(PortDev_Open(d), 0);
  EXPECT_EQ(log.Count("I/MISC_DRV: misc device m0 has been opened."), 1);
  uint8_t a[3] = {1, 2, 3}, b[6] = {0};
  EXPECT_EQ(PortDev_Write(d, a, 3), 3);
  PoolBufChain *c = PoolBufChain_Create(3);
  c->bufs[0] = PoolBuf_New(a, 3);
  c->bufs[2] = PoolBuf_New(b, 6);
  EXPECT_EQ(PortDev_WriteBuf(d, c), 0);
  c->bufs[2]->length = 4;
  EXPECT_EQ(PortDev_WriteBuf(d, c), 7);
  PoolBufChain_Release(c);

  EXPECT_EQ(PortDev_Close(d), 0);
  EXPECT_EQ(d->state.load(), PORTDEV_CLOSED);
  EXPECT_EQ(PortDev_Write(d, a, 3), 0);
  EXPECT_EQ(log.Count("I/MISC_DRV: misc device m0 has been closed."), 1);
  PortDev_Destroy(d);
  ComSys_Destroy(sys);
  EXPECT_EQ(MiscHooks_Set(&hooks), MISCHOOKS_NO_TABLE);  // the table went with the bus
}

TEST(ComSys, StartsOnceAndDropsBytesWithoutStack) {
  LogCapture log;
  ComSys *sys = ComSys_Create(0, nullptr);
  EXPECT_EQ(ComSys_Start(sys), 0);
  PortLoop *loop = sys->loop;
  EXPECT_EQ(ComSys_Start(sys), 0);
  EXPECT_EQ(sys->loop.load(), loop);
  PortDev *d = PortDev_Create("bare", nullptr, 0, 17, nullptr);
  ASSERT_EQ(PortBus_ProbeDevice(sys->bus, d), 0);
  uint8_t b[3] = {0x80, 0, 8};
  EXPECT_EQ(ComSys_OnPortData(d, b, 3), COMSYS_DROPPED);
  EXPECT_EQ(log.Count("W/COM_SYS: msg lost,no stack bound on port bare."), 1);
  PortDev_Destroy(d);
  ComSys_Stop(sys);
  EXPECT_EQ(ComSys_Start(sys), -1);  // stopped for good
  ComSys_Destroy(sys);
}

}  // namespace

namespace {

bool WaitLog(const LogCapture &log, const char *text) {
  for (int i = 0; i < 500; i++) {
    if (log.Count(text) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::atomic<int> g_bound{0};
void OnDetect(PortDev *, StkEntry *) { g_bound++; }

// With detection on, a first packet that arrives in two reads is still recognised, and all
// of its bytes reach the stack that was bound.
TEST(ComSys, DetectionKeepsBytesOfASplitFirstPacket) {
  LogCapture log;
  peer::IcapPeer vci;
  ComSys *sys = ComSys_Create(1, OnDetect);
  ASSERT_EQ(ComSys_Start(sys), 0);
  miscpeer::Reset();
  miscpeer::Attach("det0", &vci);
  PortDev *d = PortDev_Create("det0", nullptr, 0, 17, nullptr);
  ASSERT_EQ(PortBus_ProbeDevice(sys->bus, d), 0);
  ASSERT_EQ(PortDev_Open(d), 0);

  // A client's consult request, as the port would carry it to a serving side.
  peer::Bytes req = peer::Frame(0x01, peer::ConsultRequest(), 0x01);
  vci.Push(peer::Bytes(req.begin(), req.begin() + 2));
  ASSERT_TRUE(WaitLog(log, "I/COM_SYS: continue detect for port det0 with data size 2."));
  vci.Push(peer::Bytes(req.begin() + 2, req.end()));
  ASSERT_TRUE(vci.WaitFor([&] { return !vci.packets.empty(); }));
  EXPECT_EQ(g_bound.load(), 1);
  EXPECT_EQ(log.Count("I/COM_SYS: detect icap stack bound on port det0."), 1);
  {
    auto g = vci.Lock();
    EXPECT_EQ(vci.packets[0].type, 0x02);  // the consult reply
    EXPECT_EQ(vci.packets[0].payload.size(), 11u);
  }
  ASSERT_NE(d->stack.load(), nullptr);
  EXPECT_EQ(d->stack.load()->ownerKind, STACK_OWNER_DETECT);
  PortDev_Destroy(d);
  ComSys_Destroy(sys);
  miscpeer::Reset();
}

}  // namespace

namespace {

// A port whose writes are carried out on the loop thread (as pipe writes are).
PortLoop *g_wloop = nullptr;
std::atomic<int> g_written{0};
int CountOnLoop(void *arg) {
  g_written += *static_cast<int *>(arg);
  return 0;
}
int LoopWrite(PortDev *, const uint8_t *, int n) { return PortLoop_Call(g_wloop, CountOnLoop, &n) == 0 ? n : 0; }

struct LoopWriteArgs {
  PortDev *dev;
};
int WriteFromLoop(void *arg) {
  uint8_t b[2] = {1, 2};
  return PortDev_Write(static_cast<LoopWriteArgs *>(arg)->dev, b, 2);
}

// One thread holds the packet lock while its write waits for the loop thread; the loop
// thread wants to write a packet too. Both must get through.
TEST(PortDev, WriteLockDoesNotDeadlockWithWritesThroughTheLoop) {
  g_wloop = PortLoop_Create();
  ASSERT_EQ(PortLoop_StartThread(g_wloop), 0);
  DrvType drv{};
  drv.type = 16;
  drv.ops = DrvOps{Zero, Nop, Nop, Zero, Zero, Match, Zero, Info, Zero, LoopWrite, WB, ScriptedRead};
  PortDev *dev = PortDev_Create("loopw", nullptr, 0, 16, nullptr);
  dev->drv = &drv;
  dev->state = PORTDEV_OPEN;
  const int kRounds = 2000;
  std::thread caller([&] {
    uint8_t b[3] = {0};
    for (int i = 0; i < kRounds; i++) EXPECT_EQ(PortDev_Write(dev, b, 3), 3);
  });
  LoopWriteArgs a{dev};
  for (int i = 0; i < kRounds; i++) EXPECT_EQ(PortLoop_Call(g_wloop, WriteFromLoop, &a), 2);
  caller.join();
  EXPECT_EQ(g_written.load(), kRounds * 5);
  PortLoop_Close(g_wloop);
  PortDev_Destroy(dev);
}

}  // namespace
