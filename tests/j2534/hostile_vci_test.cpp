// The driver against a VCI that stops answering, and against clients in more than one
// process: the built library loaded by path, the simulated VCI on a pipe of the test's own
// (or on TCP found by discovery). Every call must end within its bound with the code a
// client can act on; a second process on the VCI gets its answer (in use over the network,
// a link of its own over the pipe) without harm to the first; a child of a fork gets "not
// connected" on its parent's handles and, opening afresh, the second process's answer, while
// the parent's link goes on working.
//
// The cases run discovery, whose replies come back to one fixed local port: they hold the
// same CTest resource lock as the other cases that do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_api.h"
#include "client_fixture.h"
#include "pipe_relay.h"
#include "support/forkrun.h"
#include "support/scratch.h"
#include "vcisim.h"
#include "vcisimchild.h"

#if defined(__SANITIZE_ADDRESS__)
// The leak checker of this compiler misreads the dynamic TLS block that a thread of this
// program gets for the driver's thread-local variables (the library is loaded with dlopen) and
// its tracer crashes at exit. Thread-local storage is left out of the roots: that can only
// report more leaks, never fewer.
extern "C" const char *__lsan_default_options() { return "use_tls=0"; }
#endif

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// The driver's request time-out, and a margin for sanitizer builds on a busy machine.
constexpr milliseconds kTimeout(16000), kMargin(4000);
// What a call that need not wait for the VCI may take.
constexpr milliseconds kQuick(3000);

// Runs a call on its own thread; its result, or nothing when it did not end within the bound
// (the call is still waited for, so the test ends cleanly, but fails).
template <typename F>
bool Within(milliseconds bound, F call, long *rc) {
  auto f = std::async(std::launch::async, call);
  bool ended = f.wait_for(bound) == std::future_status::ready;
  *rc = f.get();
  return ended;
}

class HostileVci : public ClientFixture {
 protected:
  HostileVci() : ClientFixture(79) {}

  // On the VCI's driver port of our own loopback address, found by discovery (no pipe).
  void ServeTcpAndDiscovery() {
    world.UsePipe(false);
    ASSERT_GT(sim->ServeTcp(2021, world.host), 0) << sim->LastError();
    ASSERT_GT(sim->ServeUdp(vcisim::kDiscoveryPort, world.host), 0) << sim->LastError();
  }
  // A CAN frame out and its echo back.
  bool Echoes(unsigned long can) {
    PASSTHRU_MSG m = J2534Msg(CAN, {0x00, 0x00, 0x01, 0x23, 0x5A});
    unsigned long n = 1;
    if (Api().WriteMsgs(can, &m, &n, 1000) != STATUS_NOERROR) return false;
    auto end = Clock::now() + milliseconds(5000);
    while (Clock::now() < end) {
      PASSTHRU_MSG r;
      n = 1;
      long rc = Api().ReadMsgs(can, &r, &n, 100);
      if ((rc == STATUS_NOERROR || rc == ERR_TIMEOUT) && n == 1 && r.DataSize == 5 && r.Data[4] == 0x5A) return true;
      if (rc != STATUS_NOERROR && rc != ERR_TIMEOUT && rc != ERR_BUFFER_EMPTY) return false;
    }
    return false;
  }
  // The battery voltage: a request with a short time-out, which a silent VCI lets time out.
  void AskVoltage(unsigned long ch) {
    unsigned long mv = 0;
    Api().Ioctl(ch, READ_VBATT, nullptr, &mv);
  }
};

// A VCI that goes silent with two channels open: the disconnect waits for one time-out, not
// one per request (48 s before), and the close that follows does not wait again (48 s).
TEST_F(HostileVci, ASilentVciCostsADisconnectAndACloseOneTimeOut) {
  ServePipe();
  OpenDevice();
  unsigned long can = Connect(CAN), iso = Connect(ISO15765);
  ASSERT_TRUE(can && iso);
  sim->SetMuted(true);
  long rc = -1;
  EXPECT_TRUE(Within(kTimeout + kMargin, [&] { return Api().Disconnect(can); }, &rc)) << "disconnect";
  EXPECT_EQ(rc, STATUS_NOERROR);
  EXPECT_TRUE(Within(kQuick, [&] { return Api().Close(device); }, &rc)) << "close";
  EXPECT_EQ(rc, STATUS_NOERROR);
  device = 0;
}

// A VCI silent after a time-out for the idle limit counts as lost: calls say so, and the next
// open finds the VCI afresh once it answers again.
TEST_F(HostileVci, AVciSilentAfterATimeOutIsLostAndTheNextOpenFindsItAfresh) {
  ServePipe();
  OpenDevice();
  unsigned long can = Connect(CAN);
  ASSERT_NE(can, 0ul);
  sim->SetMuted(true);
  AskVoltage(can);
  std::this_thread::sleep_for(milliseconds(5500));
  char fw[80], dll[80], api[80];
  long rc = -1;
  EXPECT_TRUE(Within(kQuick, [&] { return Api().ReadVersion(device, fw, dll, api); }, &rc));
  EXPECT_EQ(rc, ERR_DEVICE_NOT_CONNECTED);
  PASSTHRU_MSG m = J2534Msg(CAN, {0x00, 0x00, 0x01, 0x23, 0x01});
  unsigned long n = 1;
  EXPECT_EQ(Api().WriteMsgs(can, &m, &n, 100), ERR_DEVICE_NOT_CONNECTED);

  sim->SetMuted(false);
  const unsigned long lost = device;
  device = 0;
  OpenDevice();
  EXPECT_GT(device, lost);
  unsigned long can2 = Connect(CAN);
  EXPECT_TRUE(Echoes(can2));
}

// A faulty VCI during a disconnect and a close, once a request has timed out: each call ends
// within its bound with the code a client can act on.
struct Fault {
  const char *name;
  long disconnectRc;  // what PassThruDisconnect returns
};

class FaultyVci : public HostileVci, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultyVci, DisconnectAndCloseEndWithinTheirBound) {
  const std::string fault = GetParam().name;
  std::unique_ptr<vcisim::VciSimChild> child;
  std::unique_ptr<PipeRelay> relay;
  scratch::TempDir upstream("pelko-upstream");
  if (fault == "stopped") {
    // The simulated VCI as a process of its own, stopped with SIGSTOP.
    child.reset(new vcisim::VciSimChild);
    child->Spawn({"--pipe-dir", world.pipes.path()});
    ASSERT_TRUE(child->SawLine("pelko_kd305", milliseconds(10000)));
  } else if (fault == "half-closed") {
    ASSERT_FALSE(sim->ServePipe(upstream.path()).empty()) << sim->LastError();
    relay.reset(new PipeRelay(world.pipes.path(), upstream.path() + "/pelko_kd305"));
    ASSERT_TRUE(relay->ok());
  } else {
    ServePipe();
  }
  OpenDevice();
  unsigned long can = Connect(CAN), iso = Connect(ISO15765);
  ASSERT_TRUE(can && iso);

  if (fault == "muted" || fault == "request in flight") {
    sim->SetMuted(true);
  } else if (fault == "stopped") {
    ASSERT_EQ(kill(child->pid, SIGSTOP), 0);
    // Stopped for sure: until then its threads may still answer.
    int st = 0;
    ASSERT_EQ(waitpid(child->pid, &st, WUNTRACED), child->pid);
    ASSERT_TRUE(WIFSTOPPED(st));
  } else if (fault == "half-closed") {
    relay->HalfClose();
  } else if (fault == "late replies") {
    // Every answer from here on comes after the voltage's time-out, and late enough that a
    // tear-down waiting for each would miss its bound.
    for (uint8_t cmd : {2, 5, 6, 7, 8}) sim->Script(93, cmd, vcisim::SimAction::Default(milliseconds(1500)));
    sim->Script(87, 27, vcisim::SimAction::Default(milliseconds(1500)));
  }
  if (fault != "half-closed") AskVoltage(iso);
  std::future<long> inFlight;
  if (fault == "request in flight") {
    // Another thread's request that the VCI will not answer either, still waiting when the
    // close comes.
    inFlight = std::async(std::launch::async, [iso] {
      SCONFIG rate{DATA_RATE, 250000};
      SCONFIG_LIST list{1, &rate};
      return Api().Ioctl(iso, SET_CONFIG, &list, nullptr);
    });
    sim->WaitRequest(93, 2, milliseconds(5000), 2);  // two went out with the connects
  }
  if (fault == "half-closed") {
    // The end of the VCI's stream reaches the driver on its own thread.
    // (A loaded machine may take a while to run that thread: the wait is for the event, and
    // the bounds below are for what the calls do once it is known.)
    char a[80], b[80], c[80];
    auto end = Clock::now() + milliseconds(15000);
    long seen = STATUS_NOERROR;
    while ((seen = Api().ReadVersion(device, a, b, c)) == STATUS_NOERROR && Clock::now() < end)
      std::this_thread::sleep_for(milliseconds(10));
    ASSERT_NE(seen, STATUS_NOERROR) << "the driver never saw the end of the VCI's stream";
  }

  long rc = -1;
  EXPECT_TRUE(Within(kQuick, [&] { return Api().Disconnect(can); }, &rc)) << fault << ": disconnect";
  EXPECT_EQ(rc, GetParam().disconnectRc) << fault;
  EXPECT_TRUE(Within(kQuick, [&] { return Api().Close(device); }, &rc)) << fault << ": close";
  EXPECT_EQ(rc, STATUS_NOERROR) << fault;
  device = 0;
  if (inFlight.valid()) {
    EXPECT_EQ(inFlight.wait_for(kQuick), std::future_status::ready) << fault << ": the request in flight";
    EXPECT_NE(inFlight.get(), STATUS_NOERROR);
  }
  // Replies still on their way find a closed driver.
  if (fault == "late replies") std::this_thread::sleep_for(milliseconds(1700));
  if (child) kill(child->pid, SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(Probes, FaultyVci,
                         ::testing::Values(Fault{"muted", STATUS_NOERROR}, Fault{"stopped", STATUS_NOERROR},
                                           Fault{"half-closed", ERR_DEVICE_NOT_CONNECTED},
                                           Fault{"late replies", STATUS_NOERROR},
                                           Fault{"request in flight", STATUS_NOERROR}),
                         [](const ::testing::TestParamInfo<Fault> &i) {
                           std::string n = i.param.name;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Two processes on one VCI. Over the network the second is told that the VCI is in use (the
// first holds its link); over the pipe each has a link of its own. Either way the first goes
// on undisturbed. The second process is this program run again.
struct Transport {
  const char *name;
  bool pipe;
  long secondOpenRc;  // also what a fresh open in a child of a fork gets
};

class TwoClients : public HostileVci, public ::testing::WithParamInterface<Transport> {
 protected:
  void Serve() {
    if (GetParam().pipe) {
      ServePipe();
    } else {
      ServeTcpAndDiscovery();
    }
  }
};

const auto kTransports = ::testing::Values(Transport{"OverThePipe", true, STATUS_NOERROR},
                                           Transport{"OverTcp", false, ERR_DEVICE_IN_USE});
std::string TransportName(const ::testing::TestParamInfo<Transport> &i) { return i.param.name; }

TEST_P(TwoClients, TheSecondGetsItsAnswerAndTheFirstWorksOn) {
  Serve();
  OpenDevice();
  unsigned long can = Connect(CAN);
  ASSERT_NE(can, 0ul);

  std::string cmd = "PELKO_SECOND_CLIENT=1 /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_filter=HostileVciSecond.Client 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[512];
  while (fgets(line, sizeof line, p)) out += line;
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("second open: " + std::to_string(GetParam().secondOpenRc) + "\n"), std::string::npos) << out;

  EXPECT_TRUE(Echoes(can));
  EXPECT_TRUE(sim->WaitStatus([](const vcisim::SimStatus &s) { return s.links == 1; }, milliseconds(5000)));
}

INSTANTIATE_TEST_SUITE_P(Processes, TwoClients, kTransports, TransportName);

// Run only as the second process of the case above, in the surroundings it inherits.
TEST(HostileVciSecond, Client) {
  if (!getenv("PELKO_SECOND_CLIENT")) GTEST_SKIP() << "the second process of another case";
  ASSERT_TRUE(Api().Load(PELKO_J2534_LIB)) << Api().error;
  unsigned long id = 0;
  long rc = Api().Open(nullptr, &id);
  printf("second open: %ld\n", rc);
  if (rc == STATUS_NOERROR) Api().Close(id);
}

// A fork after the open: in the child every call on the parent's handles answers "not
// connected" at once, a fresh open gives a second client's answer (a device of its own over the pipe;
// in use over the network, which the parent holds), and the parent's link is untouched.
class ForkedClient : public TwoClients {};

// What the child saw, one "name=rc" per line.
std::string ChildCalls(unsigned long device, unsigned long can) {
  J2534Client &api = Api();
  std::ostringstream out;
  auto t0 = Clock::now();
  char a[80], b[80], c[80];
  PASSTHRU_MSG m = J2534Msg(CAN, {0x00, 0x00, 0x01, 0x23, 0x01});
  unsigned long n = 1, id = 0, mv = 0;
  out << "version=" << api.ReadVersion(device, a, b, c) << "\n";
  out << "connect=" << api.Connect(device, ISO15765, 0, 500000, &id) << "\n";
  out << "write=" << api.WriteMsgs(can, &m, &n, 100) << "\n";
  n = 1;
  out << "read=" << api.ReadMsgs(can, &m, &n, 1000) << "\n";
  out << "ioctl=" << api.Ioctl(can, READ_VBATT, nullptr, &mv) << "\n";
  out << "filter=" << api.StartMsgFilter(can, PASS_FILTER, &m, &m, nullptr, &id) << "\n";
  out << "disconnect=" << api.Disconnect(can) << "\n";
  out << "close=" << api.Close(device) << "\n";
  auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
  out << "quick=" << (ms < kQuick.count() ? 1 : 0) << "\n";
  if (!scratch::kChildMayStartThreads) return out.str();
  unsigned long fresh = 0;
  long rc = api.Open(nullptr, &fresh);
  out << "fresh=" << rc << "\n";
  if (rc == STATUS_NOERROR) {
    out << "newid=" << (fresh != device ? 1 : 0) << "\n";
    unsigned long ch = 0;
    // Another VCI channel than the parent's: VCI channels are the VCI's, whoever opened them.
    out << "freshconnect=" << api.Connect(fresh, ISO15765, 0, 500000, &ch) << "\n";
    out << "freshclose=" << api.Close(fresh) << "\n";
  }
  return out.str();
}

TEST_P(ForkedClient, TheChildLeavesTheParentsLinkAlone) {
  Serve();
  OpenDevice();
  unsigned long can = Connect(CAN);
  ASSERT_NE(can, 0ul);

  int status = -1;
  std::string got = scratch::RunInChild([&] { return ChildCalls(device, can); }, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;

  const std::string nc = std::to_string(ERR_DEVICE_NOT_CONNECTED);
  std::string want = "version=" + nc + "\nconnect=" + nc + "\nwrite=" + nc + "\nread=" + nc + "\nioctl=" + nc +
                     "\nfilter=" + nc + "\ndisconnect=" + nc + "\nclose=" + nc + "\nquick=1\n";
  if (scratch::kChildMayStartThreads) want += "fresh=" + std::to_string(GetParam().secondOpenRc) + "\n";
  if (scratch::kChildMayStartThreads && GetParam().secondOpenRc == STATUS_NOERROR)
    want += "newid=1\nfreshconnect=0\nfreshclose=0\n";
  EXPECT_EQ(got, want);

  // The parent's device and channel work on.
  EXPECT_TRUE(Echoes(can));
  auto st = sim->Status();
  EXPECT_TRUE(st.channels[99].open && st.channels[99].channelId == can);
  EXPECT_TRUE(sim->WaitStatus([](const vcisim::SimStatus &s) { return s.links == 1; }, milliseconds(5000)));
}

INSTANTIATE_TEST_SUITE_P(Fork, ForkedClient, kTransports, TransportName);

}  // namespace
