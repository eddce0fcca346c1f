// The channel's transport against the simulated VCI over TCP loopback and over its pty: round
// trips, the five attempts of a silent VCI, a link that drops and comes back, a reply racing the
// time-out, resends whose replies come in pieces or late, one exchange at a time, and the
// connect timer with its waits.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "apptest.h"
#include "cmdsim.h"
#include "core/globals.h"
#include "fullqueue.h"
#include "vci/comchannel.h"
#include "vci/serialportmanager.h"

using namespace std::chrono_literals;
using cmdsim::CmdAction;

namespace {

std::string host() { return apptest::ownLoopback().toStdString(); }

// The first answer to a request goes wrong (a wrong checksum, or cut short in its result
// frame); the resend's answer comes in pieces, its first frame at once and the result frame
// 300 ms later. The exchange waits for the whole of the resend's reply, and the request after
// it does not go out while the VCI is still sending.
void resendWaitsForItsWholeReply(ComChannel &ch, cmdsim::CmdSim &sim) {
  const struct {
    const char *name;
    CmdAction first;
  } cases[] = {
      {"wrong checksum", CmdAction::Default().BadChecksum()},
      {"cut in its result frame", CmdAction::Default().Cut(20)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim.ClearRecords();
    sim.Script(cmdsim::kVersion, c.first.Times(1));
    sim.Script(cmdsim::kVersion, CmdAction::Default().Chunks(14, 300ms).Times(1));
    QString version, voltage;
    EXPECT_TRUE(ch.readVersion(version));
    EXPECT_EQ(version, "2.5");
    EXPECT_EQ(sim.RecordCount(cmdsim::kVersion), 2u);
    EXPECT_TRUE(ch.readVoltage(voltage));
    EXPECT_EQ(voltage, "12.6V");
    const auto st = sim.Status();
    EXPECT_TRUE(st.anomalies.empty()) << st.anomalies.front();
  }
}

// The first write's answer is late: it comes during the resend's wait, after the resend's own
// answer was taken, so it is still on its way when the next request goes out. It must not be
// read as the reply to that next request.
void lateAnswerIsNotTakenForTheNextRequest(ComChannel &ch, cmdsim::CmdSim &sim) {
  sim.Script(cmdsim::kVersion, CmdAction::Default().Delay(cmdsim::Ms(ComChannel::kReplyWaitMs + 300)).Times(1));
  QString version;
  ASSERT_TRUE(ch.readVersion(version));
  EXPECT_EQ(version, "2.5");
  ASSERT_EQ(sim.RecordCount(cmdsim::kVersion), 2u);

  // The VCI now runs another version and answers the next request after the late answer.
  sim.UpdateConfig([](cmdsim::CmdConfig &c) { c.version = {0x01, 0x00, 0x03, 0x00}; });
  sim.Script(cmdsim::kVersion, CmdAction::Default().Delay(600ms).Times(1));
  apptest::DebugCapture dbg;
  ASSERT_TRUE(ch.readVersion(version));
  EXPECT_EQ(version, "3.1");
  EXPECT_EQ(sim.RecordCount(cmdsim::kVersion), 3u);  // the wait went on past the late answer
  EXPECT_EQ(dbg.count("Late reply to an earlier request dropped"), 1);

  // The VCI did see that request while it still owed the late answer: a write given up on
  // after its wait may yet be answered, and nothing tells the program so in advance.
  const auto st = sim.Status();
  ASSERT_EQ(st.anomalies.size(), 1u);
  EXPECT_NE(st.anomalies[0].find("still owed"), std::string::npos) << st.anomalies[0];
  sim.ClearRecords();
  QString voltage;
  EXPECT_TRUE(ch.readVoltage(voltage));
  EXPECT_EQ(voltage, "12.6V");
}

// One request is written three times: the answers to its first two writes are both late and
// come while the next request waits, after the answer to its third write was taken. Both are
// let go; the next request takes its own reply, however its VCI's answer has changed.
void twoLateAnswersToOneRequestAreBothLetGo(ComChannel &ch, cmdsim::CmdSim &sim) {
  const int wait = ComChannel::kReplyWaitMs;
  sim.ClearRecords();
  // Writes at 0, 1 and 2 s: the first two are answered at 2.3 and 2.5 s, the third at once.
  sim.Script(cmdsim::kVersion, CmdAction::Default().Delay(cmdsim::Ms(2 * wait + 300)).Times(1));
  sim.Script(cmdsim::kVersion, CmdAction::Default().Delay(cmdsim::Ms(wait + 500)).Times(1));
  QString version;
  ASSERT_TRUE(ch.readVersion(version));
  EXPECT_EQ(version, "2.5");
  ASSERT_EQ(sim.RecordCount(cmdsim::kVersion), 3u);

  // The next request goes out at 2 s and is answered at 2.7 s, with the version the VCI now runs.
  sim.UpdateConfig([](cmdsim::CmdConfig &c) { c.version = {0x01, 0x00, 0x03, 0x00}; });
  sim.Script(cmdsim::kVersion, CmdAction::Default().Delay(cmdsim::Ms(wait * 7 / 10)).Times(1));
  apptest::DebugCapture dbg;
  ASSERT_TRUE(ch.readVersion(version));
  EXPECT_EQ(version, "3.1");
  EXPECT_EQ(sim.RecordCount(cmdsim::kVersion), 4u);  // written once
  EXPECT_EQ(dbg.count("Late reply to an earlier request dropped"), 2);
  sim.ClearRecords();  // the VCI saw that request while it owed the two late answers
  QString voltage;
  EXPECT_TRUE(ch.readVoltage(voltage));
  EXPECT_EQ(voltage, "12.6V");
}

// A channel on the TCP link to a simulated VCI at this process's own loopback address.
class TcpLink : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<cmdsim::CmdSim>();
    port = sim->ServeTcp(0, host());
    ASSERT_GT(port, 0) << sim->LastError();
    Globals &g = globals();
    g.link_awake = true;
    g.wifi_connect_flag = 1;
    g.port_connect_flag = 0;
    ch = std::make_unique<ComChannel>();
    ch->setVciAddress(apptest::ownLoopback(), quint16(port));
    ch->connectToVci();
    ASSERT_EQ(ch->socket()->state(), QAbstractSocket::ConnectedState);
  }
  void TearDown() override {
    ch.reset();
    if (sim) {
      auto st = sim->Status();
      EXPECT_TRUE(st.anomalies.empty()) << st.anomalies.front();
    }
  }

  std::unique_ptr<cmdsim::CmdSim> sim;
  int port = 0;
  std::unique_ptr<ComChannel> ch;
};

}  // namespace

TEST_F(TcpLink, RoundTripInPiecesWithItsLogLines) {
  sim->Script(cmdsim::kVersion, CmdAction::Default().Chunks(3, 2ms));
  QString version;
  ASSERT_TRUE(ch->readVersion(version));
  EXPECT_EQ(version, "2.5");
  EXPECT_EQ(ch->frame_seq, 1);
  auto rec = sim->Records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].seq, 0);
  EXPECT_EQ(rec[0].code, cmdsim::kVersion);

  EXPECT_EQ(apptest::fileLogCount("Sent data (wifi)--------------： 55 AA 00 00 00 05 FF FA 01 00 02 60 C0 "), 1);
  EXPECT_GE(apptest::fileLogCount("Received data(wifi)----------： "), 1);
}

TEST_F(TcpLink, SilentVciFailsAfterFiveAttempts) {
  apptest::DebugCapture dbg;
  sim->Script(cmdsim::kVoltage, CmdAction::Silent());
  QString voltage = "kept";
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(ch->readVoltage(voltage));
  const qint64 ms = t.elapsed();
  EXPECT_GE(ms, 5 * ComChannel::kReplyWaitMs - 50);
  EXPECT_LT(ms, 5 * ComChannel::kReplyWaitMs + 2000);
  EXPECT_EQ(voltage, "kept");
  EXPECT_FALSE(ch->isBusy());

  // Five writes of the very same frame: a resend is not a second request.
  auto rec = sim->Records();
  ASSERT_EQ(rec.size(), 5u);
  for (const auto &r : rec) EXPECT_EQ(r.frame, rec[0].frame);
  EXPECT_EQ(dbg.count("Wifi No response received, retrying... Attempt:"), 5);
  EXPECT_EQ(dbg.count("Failed to get a response after 5 retries."), 1);
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Wifi No response received, retrying... Attempt: %1").arg(i)), 1) << i;
  EXPECT_EQ(apptest::fileLogCount("fail to send wifi"), 1);
  EXPECT_TRUE(globals().rBuffer.isEmpty());
}

TEST_F(TcpLink, ALinkDroppedMidCommandIsReconnected) {
  // The VCI closes the link on the first request; the reconnect after the second attempt
  // brings it back and the third attempt gets the answer.
  apptest::DebugCapture dbg;
  sim->Script(cmdsim::kVersion, CmdAction::DropLink().Times(1));
  QString version;
  EXPECT_TRUE(ch->readVersion(version));
  EXPECT_EQ(version, "2.5");
  EXPECT_EQ(sim->RecordCount(cmdsim::kVersion), 2u);
  EXPECT_TRUE(dbg.has("Attempting to reconnect to server..."));
  EXPECT_TRUE(dbg.has("Reconnected successfully!"));
}

TEST_F(TcpLink, AWriteOnAConnectionTheConnectTimerReplacedIsNotOwedAnAnswer) {
  // Every reply carries the sequence of the first request (a VCI that does not echo it). The
  // VCI closes the link on that request; the connect timer's tick (run here at a known moment)
  // brings it back during the first wait, and the resend is answered. The first write went on a
  // connection that is gone: no answer to it can come, so the reply to the next request, with
  // the same sequence, is taken at once.
  sim->UpdateConfig([](cmdsim::CmdConfig &c) { c.replySeq = 0; });
  sim->Script(cmdsim::kVersion, CmdAction::DropLink().Times(1));
  Globals &g = globals();
  g.link_request = 2;
  g.tcp_connect_tried = true;
  QTimer::singleShot(ComChannel::kReplyWaitMs / 4, ch.get(), [this] { ch->connect_host(); });
  apptest::DebugCapture dbg;
  QString version, voltage;
  ASSERT_TRUE(ch->readVersion(version));
  g.link_request = 0;
  EXPECT_EQ(version, "2.5");
  EXPECT_EQ(sim->RecordCount(cmdsim::kVersion), 2u);
  EXPECT_FALSE(dbg.has("Attempting to reconnect to server..."));  // the timer's tick did it
  EXPECT_TRUE(ch->readVoltage(voltage));
  EXPECT_EQ(voltage, "12.6V");
  EXPECT_EQ(dbg.count("Late reply to an earlier request dropped"), 0);
  EXPECT_EQ(sim->RecordCount(cmdsim::kVoltage), 1u);
}

TEST_F(TcpLink, AVciGoneGivesFalseAndIsUsedAgainWhenBack) {
  apptest::DebugCapture dbg;
  sim.reset();  // the VCI goes away, its listener with it
  QString version = "kept";
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(ch->readVersion(version));
  EXPECT_LT(t.elapsed(), 20000);
  EXPECT_EQ(version, "kept");
  EXPECT_TRUE(dbg.has("Reconnection failed:"));

  sim = std::make_unique<cmdsim::CmdSim>();
  ASSERT_EQ(sim->ServeTcp(quint16(port), host()), port) << sim->LastError();
  EXPECT_TRUE(ch->readVersion(version));
  EXPECT_EQ(version, "2.5");
}

// The VCI's link closes and its address stops answering: connects get no answer at all (a full
// queue) or are refused (nothing listens). Either way a command fails in the time of a silent
// VCI's five attempts, not that plus every connect's wait; and it reaches the VCI once it is back.
TEST_F(TcpLink, AnAddressThatStopsAnsweringFailsInTheTimeOfASilentVci) {
  sim.reset();
  ASSERT_TRUE(apptest::waitFor([&] { return ch->socket()->state() != QAbstractSocket::ConnectedState; }, 3000));
  auto failsInFiveSeconds = [&](const char *name) {
    SCOPED_TRACE(name);
    apptest::DebugCapture dbg;
    const int retries = apptest::fileLogCount("Wifi No response received, retrying... Attempt:");
    const int fails = apptest::fileLogCount("fail to send wifi");
    QString version = "kept";
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(ch->readVersion(version));
    const qint64 ms = t.elapsed();
    EXPECT_GE(ms, 5 * ComChannel::kReplyWaitMs - 200);
    EXPECT_LT(ms, 5 * ComChannel::kReplyWaitMs + 2000);
    EXPECT_EQ(version, "kept");
    EXPECT_TRUE(dbg.has("Reconnection failed:"));
    EXPECT_EQ(apptest::fileLogCount("Wifi No response received, retrying... Attempt:") - retries, 5);
    EXPECT_EQ(apptest::fileLogCount("fail to send wifi") - fails, 1);
    EXPECT_FALSE(ch->isBusy());
  };
  {
    FullQueueListener dead{quint16(port)};
    ASSERT_EQ(dead.port(), port) << "the listener's queue could not be filled";
    failsInFiveSeconds("no answer (full queue)");
  }
  failsInFiveSeconds("refused");

  sim = std::make_unique<cmdsim::CmdSim>();
  ASSERT_EQ(sim->ServeTcp(quint16(port), host()), port) << sim->LastError();
  QString version;
  EXPECT_TRUE(ch->readVersion(version));
  EXPECT_EQ(version, "2.5");
}

TEST_F(TcpLink, AReplyRacingTheTimeOutIsTakenOnceAndTheLateOneIsNotReadAsTheNext) {
  // The answer comes as the wait of the first attempt ends: either attempt may take it. A
  // second answer (to the resend) may then come while no exchange waits.
  sim->Script(cmdsim::kVersion, CmdAction::Default().Delay(std::chrono::milliseconds(ComChannel::kReplyWaitMs)).Times(2));
  apptest::DebugCapture dbg;
  QString version;
  ASSERT_TRUE(ch->readVersion(version));
  EXPECT_EQ(version, "2.5");
  if (dbg.has("Wifi No response received")) {
    // The frame went out twice: let the second answer land while nothing waits.
    reply_ready = 0;
    ASSERT_TRUE(apptest::waitFor([] { return reply_ready == 1; }, 3000));
  }
  QString voltage;
  EXPECT_TRUE(ch->readVoltage(voltage));
  EXPECT_EQ(voltage, "12.6V");
}

TEST_F(TcpLink, AResendWaitsForTheWholeOfItsOwnReply) { resendWaitsForItsWholeReply(*ch, *sim); }

TEST_F(TcpLink, ALateAnswerToAnEarlierRequestIsNotTakenForTheNext) { lateAnswerIsNotTakenForTheNextRequest(*ch, *sim); }

TEST_F(TcpLink, TwoLateAnswersToOneRequestAreBothLetGo) { twoLateAnswersToOneRequestAreBothLetGo(*ch, *sim); }

TEST_F(TcpLink, AVciThatDoesNotEchoTheSequenceIsStillAnswered) {
  // Every reply carries the sequence of the first request, which is sent twice: the replies to
  // the requests after it look like the answer that may still come to its first write.
  sim->UpdateConfig([](cmdsim::CmdConfig &c) { c.replySeq = 0; });
  sim->Script(cmdsim::kVersion, CmdAction::Default().BadChecksum().Times(1));
  apptest::DebugCapture dbg;
  QString version, voltage, code;
  ASSERT_TRUE(ch->readVersion(version));
  EXPECT_TRUE(ch->readVoltage(voltage));
  EXPECT_EQ(voltage, "12.6V");
  EXPECT_TRUE(ch->readDeviceCode(code));
  EXPECT_EQ(code, "KD305A10017");
  // The voltage's first answer is let go as the late one (it costs a resend); its second is
  // taken, and from then on the VCI is known not to echo and nothing is let go.
  EXPECT_EQ(dbg.count("Late reply to an earlier request dropped"), 1);
  EXPECT_EQ(sim->RecordCount(cmdsim::kVoltage), 2u);
  EXPECT_EQ(sim->RecordCount(cmdsim::kDeviceCode), 1u);
}

TEST_F(TcpLink, AVciThatEchoesTheSequenceAgainHasItsLateAnswersLetGo) {
  // A VCI whose replies all carry the sequence 0: from its second reply on it is known not to
  // echo, and nothing is let go as late.
  sim->UpdateConfig([](cmdsim::CmdConfig &c) { c.replySeq = 0; });
  QString version, voltage;
  ASSERT_TRUE(ch->readVersion(version));
  ASSERT_TRUE(ch->readVoltage(voltage));
  // Another VCI that echoes it answers from now on: its echo is seen, and a late answer to one
  // of its requests is let go again.
  sim->UpdateConfig([](cmdsim::CmdConfig &c) { c.replySeq.reset(); });
  ASSERT_TRUE(ch->readVoltage(voltage));
  sim->ClearRecords();
  lateAnswerIsNotTakenForTheNextRequest(*ch, *sim);
}

TEST_F(TcpLink, ASecondCommandDuringAWaitIsRefused) {
  apptest::DebugCapture dbg;
  sim->Script(cmdsim::kVersion, CmdAction::Default().Delay(300ms));
  bool secondRan = false, secondResult = true;
  quint16 seqDuringWait = 0;
  QString voltage = "kept";
  QTimer::singleShot(50, ch.get(), [&] {
    seqDuringWait = ch->frame_seq;
    secondResult = ch->readVoltage(voltage);
    secondRan = true;
    EXPECT_EQ(ch->frame_seq, seqDuringWait);  // the refused send did not move the counter
  });
  QString version;
  ASSERT_TRUE(ch->readVersion(version));
  ASSERT_TRUE(secondRan);
  EXPECT_FALSE(secondResult);
  EXPECT_EQ(voltage, "kept");
  EXPECT_EQ(version, "2.5");  // the first exchange kept its reply
  EXPECT_TRUE(dbg.has("refused: another exchange with the VCI is still waiting for its reply"));
  EXPECT_EQ(sim->Records().size(), 1u);  // the VCI never saw the second request
  EXPECT_EQ(ch->frame_seq, 1);

  // Once the first is done, the next goes through.
  EXPECT_TRUE(ch->readVoltage(voltage));
  EXPECT_EQ(voltage, "12.6V");
}

TEST(TcpConnectTimer, RetriesEveryTickUntilTheVciListens) {
  // The default address: $PELKO_VCI_HOST (this process's loopback) on the VCI's port.
  Globals &g = globals();
  g.link_request = 2;
  g.tcp_connect_tried = false;
  g.tcp_connected = false;
  ComChannel ch;
  EXPECT_EQ(ch.vciHost(), apptest::ownLoopback());
  EXPECT_EQ(ch.vciPort(), 9999);
  ASSERT_TRUE(apptest::waitFor([&] { return g.tcp_connect_tried.load(); }, 3000));
  apptest::spin(1100);
  EXPECT_FALSE(g.tcp_connected);  // refused: not marked as connected

  cmdsim::CmdSim sim;
  ASSERT_EQ(sim.ServeTcp(cmdsim::kAppPort, host()), cmdsim::kAppPort) << sim.LastError();
  ASSERT_TRUE(apptest::waitFor([&] { return g.tcp_connected.load(); }, 4000));
  EXPECT_EQ(ch.socket()->state(), QAbstractSocket::ConnectedState);
  g.link_request = 0;
}

namespace {

// A loopback port where nothing listens: a connect is refused at once.
quint16 closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, apptest::ownLoopback().toLatin1().constData(), &a.sin_addr);
  socklen_t len = sizeof a;
  quint16 port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A stall the window may show: a blocking connect stalls it for a whole second on every attempt,
// while a window that never blocks stalls only for as long as the scheduler keeps it off a core
// (a few ms on a quiet machine, now and then over 100 ms on a machine running whole suites side by
// side). The bound sits well below the blocking second and well above that noise.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr qint64 kStallBoundMs = 400;
#else
constexpr qint64 kStallBoundMs = 250;
#endif

// The longest gap between the ticks of a 5 ms timer on the GUI thread while the event loop runs
// for ms.
qint64 longestStall(int ms) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, worst = 0;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    worst = std::max(worst, now - last);
    last = now;
  });
  probe.start(5);
  apptest::spin(ms);
  return std::max(worst, clock.elapsed() - last);
}

}  // namespace

TEST(TcpConnectTimer, ADeadOrRefusingAddressNeitherStallsTheWindowNorFloodsTheLog) {
  FullQueueListener dead;
  ASSERT_GT(dead.port(), 0) << "the listener's queue could not be filled";
  const quint16 refused = closedPort();
  ASSERT_GT(refused, 0);
  const struct {
    const char *name;
    quint16 port;
  } cases[] = {{"no answer (full queue)", dead.port()}, {"refused", refused}};
  Globals &g = globals();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int failedBefore = apptest::fileLogCount("Failed to connect to host:");
    const int codeBefore = apptest::fileLogCount("Detailed error code:");
    const int errorBefore = apptest::fileLogCount("Socket error:");
    g.link_request = 2;
    g.tcp_connect_tried = false;
    g.tcp_connected = false;
    ComChannel ch;
    ch.setVciAddress(apptest::ownLoopback(), c.port);
    // Some 8 ticks of the connect timer.
    EXPECT_LT(longestStall(8500), kStallBoundMs);
    EXPECT_TRUE(g.tcp_connect_tried);
    EXPECT_FALSE(g.tcp_connected);
    // Retries wait 1, 2, 4 ... s while the address stays dead (every tick would be 8).
    EXPECT_GE(ch.connectAttempts(), 2);
    EXPECT_LE(ch.connectAttempts(), 5);
    // The same failure is written once, not on every retry.
    EXPECT_EQ(apptest::fileLogCount("Failed to connect to host:") - failedBefore, 1);
    EXPECT_EQ(apptest::fileLogCount("Detailed error code:") - codeBefore, 1);
    EXPECT_EQ(apptest::fileLogCount("Socket error:") - errorBefore, 1);

    // The network checks choose the serial link: the timer stops trying.
    g.link_request = 1;
    const int attempts = ch.connectAttempts();
    apptest::spin(2500);
    EXPECT_EQ(ch.connectAttempts(), attempts);
  }
  g.link_request = 0;
}

TEST(TcpConnectTimer, AnAddressThatComesBackIsConnectedAndItsNextFailureLoggedAgain) {
  // A failure, a connection, then the same failure again: each change of state is logged, also
  // when the link ended without an error of its own (the program closed it) in between.
  Globals &g = globals();
  for (bool closedByProgram : {false, true}) {
    SCOPED_TRACE(closedByProgram ? "the program closes the link first" : "the VCI goes away");
    g.link_request = 2;
    g.tcp_connect_tried = false;
    g.tcp_connected = false;
    const int before = apptest::fileLogCount("Failed to connect to host:");
    ComChannel ch;
    const quint16 port = closedPort();
    ch.setVciAddress(apptest::ownLoopback(), port);
    ASSERT_TRUE(apptest::waitFor([&] { return ch.connectAttempts() >= 1; }, 3000));
    apptest::spin(200);
    {
      cmdsim::CmdSim sim;
      ASSERT_EQ(sim.ServeTcp(port, host()), port) << sim.LastError();
      ASSERT_TRUE(apptest::waitFor([&] { return g.tcp_connected.load(); }, 6000));
      if (closedByProgram) {
        g.link_request = 1;  // no retry while the VCI is still there
        ch.abortSocket();
      }
    }  // the VCI goes away
    g.link_request = 2;
    ASSERT_TRUE(apptest::waitFor([&] { return apptest::fileLogCount("Failed to connect to host:") - before >= 2; }, 6000));
    EXPECT_FALSE(g.tcp_connected);
  }
  g.link_request = 0;
}

TEST(TcpConnectTimer, AConnectThatWorkedStartsTheWaitsBetweenRetriesAfresh) {
  // Refusals in a row wait 1, 2, 4 s and so on between tries. A connection that worked ends the
  // run: when the VCI is lost afterwards, the first refused try waits 1 s again, so a VCI that
  // is back soon after is connected within a tick or two, not after 8 s.
  Globals &g = globals();
  g.link_request = 2;
  g.tcp_connect_tried = false;
  g.tcp_connected = false;
  g.link_awake = true;
  g.wifi_connect_flag = 1;
  g.port_connect_flag = 0;
  ComChannel ch;
  const quint16 port = closedPort();
  ASSERT_GT(port, 0);
  ch.setVciAddress(apptest::ownLoopback(), port);
  // Three refusals: the next try waits 4 s.
  ASSERT_TRUE(apptest::waitFor([&] { return ch.connectAttempts() >= 3; }, 10000));
  auto sim = std::make_unique<cmdsim::CmdSim>();
  ASSERT_EQ(sim->ServeTcp(port, host()), port) << sim->LastError();
  ASSERT_TRUE(apptest::waitFor([&] { return g.tcp_connected.load(); }, 10000));
  QString version;
  EXPECT_TRUE(ch.readVersion(version));

  // Lost: the next tick's try is refused.
  const int attempts = ch.connectAttempts();
  sim.reset();
  ASSERT_TRUE(apptest::waitFor([&] { return ch.connectAttempts() > attempts && !g.tcp_connected; }, 5000));
  apptest::spin(100);  // the refusal has come
  sim = std::make_unique<cmdsim::CmdSim>();
  ASSERT_EQ(sim->ServeTcp(port, host()), port) << sim->LastError();
  QElapsedTimer back;
  back.start();
  ASSERT_TRUE(apptest::waitFor([&] { return g.tcp_connected.load(); }, 12000));
  EXPECT_LT(back.elapsed(), 5000);
  version.clear();
  EXPECT_TRUE(ch.readVersion(version));
  EXPECT_EQ(version, "2.5");
  g.link_request = 0;
}

TEST(TcpConnectTimer, AConnectNobodyAnswersIsGivenUpAfterASecond) {
  // The window waits for a connect of its own for a second at most, not longer and not less.
  FullQueueListener dead;
  ASSERT_GT(dead.port(), 0) << "the listener's queue could not be filled";
  globals().link_request = 0;
  ComChannel ch;
  ch.setVciAddress(apptest::ownLoopback(), dead.port());
  QElapsedTimer t;
  t.start();
  ch.connectToVci();
  const qint64 ms = t.elapsed();
  EXPECT_GE(ms, 950);
  EXPECT_LT(ms, 2500);
  EXPECT_NE(ch.socket()->state(), QAbstractSocket::ConnectedState);
  EXPECT_EQ(ch.connectAttempts(), 1);
}

// ---- the USB serial port: the simulated VCI's pty, listed as the VCI's port -----------------

namespace {

// Lists one port, the VCI's pty, with the VCI's USB product id; the path can change.
class PtyLister : public SerialPortLister {
 public:
  explicit PtyLister(std::shared_ptr<QString> path) : m_path(std::move(path)) {}
  QList<SerialPortEntry> ports() const override {
    SerialPortEntry e;
    e.portName = e.systemLocation = *m_path;
    e.description = QStringLiteral("USB Serial");
    e.hasProductIdentifier = e.hasVendorIdentifier = true;
    e.productIdentifier = SerialPortManager::kVciProductId;
    e.vendorIdentifier = 0x4844;
    return {e};
  }

 private:
  std::shared_ptr<QString> m_path;
};

class SerialLink : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<cmdsim::CmdSim>();
    *path = QString::fromStdString(sim->ServePty());
    ASSERT_FALSE(path->isEmpty()) << sim->LastError();
    SerialPortManager::instance().setLister(std::make_unique<PtyLister>(path));
    Globals &g = globals();
    g.link_awake = true;
    g.wifi_connect_flag = 0;
    g.port_connect_flag = 1;
  }
  void TearDown() override {
    auto st = sim->Status();
    EXPECT_TRUE(st.anomalies.empty()) << st.anomalies.front();
  }

  std::shared_ptr<QString> path = std::make_shared<QString>();
  std::unique_ptr<cmdsim::CmdSim> sim;
  ComChannel &ch = ComChannel::instance();
};

}  // namespace

TEST_F(SerialLink, CommandsOverThePtyWithTheirLogLines) {
  // The port is closed: the first send opens it by the VCI's product id.
  QSignalSpy status(&ch, &ComChannel::statusChanged);
  sim->Script(cmdsim::kVersion, CmdAction::Default().Chunks(5, 3ms));  // a reply in pieces
  QString version, sn, type, code, voltage;
  ASSERT_TRUE(ch.readAllInfo(version, sn, type, code, voltage));
  EXPECT_EQ(version, "2.5");
  EXPECT_EQ(sn, "PK2305000017");
  EXPECT_EQ(voltage, "12.6V");
  EXPECT_TRUE(SerialPortManager::instance().isOpen());
  ASSERT_GE(status.size(), 2);
  EXPECT_FALSE(status[0][0].toBool());  // reopening
  EXPECT_TRUE(status[1][0].toBool());

  globals().serial_connect_failed = true;
  EXPECT_TRUE(ch.connectDevice(version, sn, type));  // closes and reopens the port first
  EXPECT_FALSE(globals().serial_connect_failed);

  EXPECT_EQ(apptest::fileLogCount("Sent data-------------------： 55 AA 00 00 00 05 FF FA 01 00 02 60 C0 "), 1);
  EXPECT_GE(apptest::fileLogCount("Received data---------------： "), 4);
}

TEST_F(SerialLink, AHungUpPortGivesFalseAndAVciThatComesBackIsUsedAgain) {
  // The port stays listed after the hang-up, so the channel's resends try its node again. A pty
  // number is free for any process once nothing holds the pty: another test's pty would then
  // answer at this path. A descriptor of it, open before the channel's, keeps the number taken.
  struct Keep {
    int fd;
    ~Keep() {
      if (fd >= 0) ::close(fd);
    }
  } keep{::open(path->toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK)};
  ASSERT_GE(keep.fd, 0) << strerror(errno);
  sim->Script(cmdsim::kVoltage, CmdAction::DropLink());
  QString voltage = "kept", version;
  ASSERT_TRUE(ch.readVersion(version));
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(ch.readVoltage(voltage));
  // Its five waits for a reply; the bound only catches a channel that hangs on the dead port.
  EXPECT_LT(t.elapsed(), 5 * ComChannel::kReplyWaitMs + 15000);
  EXPECT_EQ(voltage, "kept");

  // The VCI is back, on another node.
  sim = std::make_unique<cmdsim::CmdSim>();
  *path = QString::fromStdString(sim->ServePty());
  ASSERT_FALSE(path->isEmpty());
  EXPECT_TRUE(ch.readVoltage(voltage));
  EXPECT_EQ(voltage, "12.6V");
}

TEST_F(SerialLink, AResendWaitsForTheWholeOfItsOwnReply) { resendWaitsForItsWholeReply(ch, *sim); }

TEST_F(SerialLink, ALateAnswerToAnEarlierRequestIsNotTakenForTheNext) { lateAnswerIsNotTakenForTheNextRequest(ch, *sim); }

TEST_F(SerialLink, TwoLateAnswersToOneRequestAreBothLetGo) { twoLateAnswersToOneRequestAreBothLetGo(ch, *sim); }

TEST_F(SerialLink, ASilentVciCostsFiveWritesEachWithASecondsWait) {
  // A whole reply first: what it leaves behind must not end the next exchange's waits.
  QString version, voltage = "kept";
  ASSERT_TRUE(ch.readVersion(version));
  sim->ClearRecords();
  sim->Script(cmdsim::kVoltage, CmdAction::Silent().Times(5));
  apptest::DebugCapture dbg;
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(ch.readVoltage(voltage));
  const qint64 ms = t.elapsed();
  EXPECT_GE(ms, 4950);
  EXPECT_LT(ms, 9000);
  EXPECT_EQ(voltage, "kept");
  const auto rec = sim->Records();
  ASSERT_EQ(rec.size(), 5u);
  for (const auto &r : rec) EXPECT_EQ(r.frame, rec[0].frame);
  EXPECT_EQ(dbg.count("No response received, retrying... Attempt:"), 5);
  EXPECT_EQ(dbg.count("Failed to get a response after 5 retries."), 1);

  // The VCI answers again.
  EXPECT_TRUE(ch.readVoltage(voltage));
  EXPECT_EQ(voltage, "12.6V");
}

TEST(SerialLinkAbsent, NoVciPortFailsAtOnceWithNothingJudged) {
  apptest::DebugCapture dbg;
  SerialPortManager::instance().setLister(std::make_unique<PtyLister>(std::make_shared<QString>("/dev/null-vci")));
  Globals &g = globals();
  g.link_awake = true;
  g.wifi_connect_flag = 0;
  g.port_connect_flag = 1;
  g.rBuffer = QByteArray(28, '\0');  // an old reply that would pass as a DoIP success
  ComChannel &ch = ComChannel::instance();
  const quint16 seq = ch.frame_seq;
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(ch.doip_connect());
  EXPECT_LT(t.elapsed(), 1000);
  EXPECT_TRUE(dbg.has("write error3: "));
  EXPECT_TRUE(g.rBuffer.isEmpty());
  EXPECT_EQ(ch.frame_seq, seq);
  QString v, s, ty;
  EXPECT_FALSE(ch.connectDevice(v, s, ty));
  EXPECT_TRUE(g.serial_connect_failed);
  EXPECT_TRUE(dbg.has("串口连接失败!"));
  EXPECT_EQ(apptest::fileLogCount("Serial connection failed!"), 1);
}
