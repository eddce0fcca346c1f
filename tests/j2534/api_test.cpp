/*
 * Drives the exported PassThru functions end to end against the ApiTest fixture, whose fake
 * detection system, fake links and scripted VCI record every call and request. Each test calls the
 * API as a client would and checks the returned code, the last-error text, the requests the VCI
 * received and, in the last test, the trace text. Open runs discovery and opens one link. Connect,
 * filters, writes, reads, periodic messages and Ioctl then go out as VCI requests keyed by two
 * numbers, and Close drops the process-wide manager. Because the manager, the last error, the id
 * counters and the trace step counter outlive single calls, tests clear the VCI's request log
 * (Vci().Clear()) before the step they inspect, and restore the settings they change.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "j2534.h"
#include "j2534/j2534devmgr.h"
#include "support/log_capture.h"

namespace {

using api::ApiTest;
using peer::Be32;
using peer::Cat;

// A connection-table row in ESTABLISHED state. When it is in NetStat() and the host variable is
// unset, Open treats the VCI's address as already taken. When the variable names another host, the
// same row no longer matches.
const char kInUseLine[] =
    "  TCP    192.168.4.2:51234      16.56.4.254:2021       ESTABLISHED     4242\n";

// Keeps the order of the recorded detection calls but drops every "poll", so the sequence check
// holds however many polls discovery needed.
std::vector<std::string> NonPoll(const std::vector<std::string> &calls) {
  std::vector<std::string> out;
  for (auto &c : calls)
    if (c != "poll") out.push_back(c);
  return out;
}

// ------------------------------------------------------------------------------------
// The road of a client

TEST_F(ApiTest, TheWholeRoadFromOpenToClose) {
  // Open() is the fixture's successful PassThruOpen; 0 would mean it failed.
  unsigned long dev = Open();
  ASSERT_NE(dev, 0u);
  // Discovery as the detection system expects to be driven; the VCI found opens on a socket.
  EXPECT_EQ(NonPoll(detect.Calls()), (std::vector<std::string>{"create", "list 1", "usb 4844:0094", "usb 0483:5740",
                                                               "start", "stop", "close"}));
  // Discovery stops at the poll that reports a module, here the first one.
  EXPECT_EQ(detect.Count("poll"), 1);
  EXPECT_NE(detect.comSys, nullptr);
  ASSERT_EQ(links.Count(), 1u);
  EXPECT_EQ(links.At(0).drvType, 14);  // TCP
  EXPECT_EQ(links.At(0).name, "127.0.0.1:2021");
  EXPECT_EQ(LastError(), "Function completed successfully");

  char fw[80], dll[80], api[80];
  ASSERT_EQ(PassThruReadVersion(dev, fw, dll, api), STATUS_NOERROR);
  EXPECT_STREQ(fw, "v1.2.772");
  EXPECT_STREQ(dll, "v1.2");
  EXPECT_STREQ(api, "04.04");

  // Cleared so that reqs[0..3] are the requests of this connect alone.
  Vci().Clear();
  unsigned long ch = 0;
  ASSERT_EQ(PassThruConnect(dev, ISO15765, 0, 500000, &ch), STATUS_NOERROR);
  ASSERT_NE(ch, 0u);
  // The VCI payloads carry the channel id as 32 bits, so the expected bytes are built from the
  // truncated value.
  const uint32_t cid = static_cast<uint32_t>(ch);
  auto reqs = Vci().Requests();
  ASSERT_GE(reqs.size(), 4u);
  // Connect sends four requests in order. First it opens VCI channel 100 with the device id, then
  // it sets the rate on that channel, then it sends the bare channel number. Last, it binds the
  // client channel id to channel 100.
  EXPECT_EQ(reqs[0].payload, Cat({{100}, Be32(static_cast<uint32_t>(dev))}));  // open VCI channel 100
  EXPECT_EQ(reqs[1].payload, Cat({{100, 1}, Be32(500000)}));
  EXPECT_EQ(reqs[2].payload, Bytes{100});
  EXPECT_EQ(reqs[3].payload, Cat({Be32(cid), {3, 100}, Be32(0)}));

  PASSTHRU_MSG mask = peer::Msg(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG pat = peer::Msg(ISO15765, {0x00, 0x00, 0x07, 0xE8});
  PASSTHRU_MSG fc = peer::Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0});
  unsigned long filter = 0;
  Vci().Clear();
  ASSERT_EQ(PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pat, &fc, &filter), STATUS_NOERROR);
  // Filter ids carry 3 in their top byte. The "unknown filter" case below uses an id with 1 there.
  EXPECT_EQ(filter >> 24, 3u);
  ASSERT_EQ(Vci().Requests(93, 2).size(), 1u);
  // The filter request lists the flow-control message first, then the mask, then the pattern,
  // which is not the order the client passed them in.
  EXPECT_EQ(Vci().Requests(93, 2)[0].payload,
            Cat({{100, 2, 0}, Be32(cid), {1, 11}, {0, 0, 7, 0xE0}, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 7, 0xE8}}));

  PASSTHRU_MSG req = peer::Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x10, 0x03});
  unsigned long n = 1;
  Vci().Clear();
  ASSERT_EQ(PassThruWriteMsgs(ch, &req, &n, 100), STATUS_NOERROR);
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(Vci().Requests(93, 3).size(), 1u);
  // The write goes out as request 93/3: the VCI channel, a header built from cid, then the
  // client's data bytes unchanged.
  EXPECT_EQ(Vci().Requests(93, 3)[0].payload,
            Cat({{100}, peer::Header(cid, 0, 1000, 0, 1, -2, 0), {0x00, 0x00, 0x07, 0xE0, 0x10, 0x03}}));

  // The answer: first the transmit-done indication of the request, then the message.
  Vci().PushFrame(100, {0x00, 0x00, 0x07, 0xE8, 0x50, 0x03, 0x00, 0x32});
  // Room for two, so the indication and the reply arrive in one read.
  PASSTHRU_MSG rx[2];
  n = 2;
  ASSERT_EQ(PassThruReadMsgs(ch, rx, &n, 200), STATUS_NOERROR);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(rx[0].RxStatus, static_cast<unsigned long>(TX_MSG_TYPE | TX_DONE));
  // The transmit-done indication echoes only the four id bytes of the request, not its service
  // bytes.
  EXPECT_EQ(peer::DataOf(rx[0]), (Bytes{0x00, 0x00, 0x07, 0xE0}));
  EXPECT_EQ(rx[1].RxStatus, 0u);
  EXPECT_EQ(rx[1].ProtocolID, static_cast<unsigned long>(ISO15765));
  EXPECT_EQ(peer::DataOf(rx[1]), (Bytes{0x00, 0x00, 0x07, 0xE8, 0x50, 0x03, 0x00, 0x32}));

  PASSTHRU_MSG tp = peer::Msg(ISO15765, {0x00, 0x00, 0x07, 0xDF, 0x3E, 0x80});
  unsigned long pid = 0;
  Vci().Clear();
  ASSERT_EQ(PassThruStartPeriodicMsg(ch, &tp, &pid, 2000), STATUS_NOERROR);
  EXPECT_EQ(pid, 1987u);
  ASSERT_EQ(Vci().Requests(90, 14).size(), 1u);
  // Byte 9 of request 90/14 tells start (1) from stop (0).
  EXPECT_EQ(Vci().Requests(90, 14)[0].payload[9], 1);  // start

  // The scripted answer to request 87/27 is what READ_VBATT turns into millivolts; its last two
  // bytes, 0x31 0x9C, read big-endian give 12700.
  Vci().Script(87, 27, Bytes{0x00, 0x00, 0x00, 0x31, 0x9C});
  unsigned long mv = 0;
  ASSERT_EQ(PassThruIoctl(ch, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
  EXPECT_EQ(mv, 12700u);

  SCONFIG set[2] = {{ISO15765_BS, 8}, {LOOPBACK, 1}};
  SCONFIG_LIST setList{2, set};
  // Both parameters travel in a single 90/12 request.
  ASSERT_EQ(PassThruIoctl(ch, SET_CONFIG, &setList, nullptr), STATUS_NOERROR);
  EXPECT_EQ(Vci().Requests(90, 12).size(), 1u);
  SCONFIG get[2] = {{ISO15765_BS, 0}, {TIDLE, 0}};
  SCONFIG_LIST getList{2, get};
  ASSERT_EQ(PassThruIoctl(ch, GET_CONFIG, &getList, nullptr), STATUS_NOERROR);
  EXPECT_EQ(get[0].Value, 8u);
  // TIDLE was never set; 300 is what the channel holds for it without a SET_CONFIG.
  EXPECT_EQ(get[1].Value, 300u);

  Vci().Clear();
  EXPECT_EQ(PassThruStopPeriodicMsg(ch, pid), STATUS_NOERROR);
  EXPECT_EQ(Vci().Requests(90, 14)[0].payload[9], 0);  // stop
  EXPECT_EQ(PassThruStopMsgFilter(ch, filter), STATUS_NOERROR);
  // Stopping a filter sends request 93/2 again, with 1, 29 and twelve 0xFF bytes in place of the
  // filter's messages.
  EXPECT_EQ(Vci().Requests(93, 2).back().payload, Cat({{100, 2, 0}, Be32(cid), {1, 29}, Bytes(12, 0xFF)}));
  Vci().Clear();
  EXPECT_EQ(PassThruDisconnect(ch), STATUS_NOERROR);
  EXPECT_EQ(Vci().Requests(93, 7).size(), 1u);
  // Disconnect sends one 93/7 request, and a 93/8 request whose payload is only the channel id.
  EXPECT_EQ(Vci().Requests(93, 8)[0].payload, Be32(cid));
  // The id was removed by the first disconnect, so a second one names nothing.
  EXPECT_EQ(PassThruDisconnect(ch), ERR_INVALID_CHANNEL_ID);

  EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
  // Closing the only device drops the manager and frees its link once.
  EXPECT_EQ(J2534DevMgr_Get(), nullptr);
  EXPECT_EQ(Link().freeCalls.load(), 1);
  EXPECT_EQ(LastError(), "Function completed successfully");
  EXPECT_EQ(PassThruClose(dev), ERR_INVALID_DEVICE_ID);
}

// What a client reads back: the rate its channel was connected at, and received messages
// whose payload ends at ExtraDataIndex. Indications keep their own layout (transmit-done and
// start-of-message: ExtraDataIndex 0; loopback: ExtraDataIndex = DataSize).
TEST_F(ApiTest, ClientsReadTheConnectRateAndFindReceivedPayloadsByExtraDataIndex) {
  unsigned long dev = Open();
  ASSERT_NE(dev, 0u);
  // Each protocol receives on its own VCI channel (CAN 99, ISO15765 100, ISO14230 13), and
  // PushFrame must target that channel for the client channel to see the frame.
  struct Row {
    unsigned long protocol, rate;
    int vciChannel;
  };
  for (const Row &r : {Row{CAN, 500000, 99}, Row{ISO15765, 250000, 100}, Row{ISO14230, 10400, 13}}) {
    SCOPED_TRACE(r.protocol);
    unsigned long ch = 0;
    ASSERT_EQ(PassThruConnect(dev, r.protocol, 0, r.rate, &ch), STATUS_NOERROR);
    // 0xDEAD is a sentinel: any other value proves GET_CONFIG wrote the field.
    SCONFIG get{DATA_RATE, 0xDEAD};
    SCONFIG_LIST getList{1, &get};
    ASSERT_EQ(PassThruIoctl(ch, GET_CONFIG, &getList, nullptr), STATUS_NOERROR);
    EXPECT_EQ(get.Value, r.rate);
    if (r.protocol == ISO15765) {  // a write owes its transmit-done indication first
      PASSTHRU_MSG req = peer::Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x3E, 0x00});
      unsigned long n = 1;
      ASSERT_EQ(PassThruWriteMsgs(ch, &req, &n, 100), STATUS_NOERROR);
      PASSTHRU_MSG ind;
      ASSERT_EQ(PassThruReadMsgs(ch, &ind, &n, 0), STATUS_NOERROR);
      EXPECT_EQ(ind.RxStatus, static_cast<unsigned long>(TX_MSG_TYPE | TX_DONE));
      // Four bytes: the indication holds the CAN id only.
      EXPECT_EQ(ind.DataSize, 4u);
      EXPECT_EQ(ind.ExtraDataIndex, 0u);
    }
    const Bytes frame{0x00, 0x00, 0x07, 0xE8, 0x7E, 0x00};
    Vci().PushFrame(r.vciChannel, frame);
    PASSTHRU_MSG rx;
    unsigned long n = 1;
    // ISO14230 first yields a START_OF_MESSAGE indication with one data byte, so it is read and
    // checked before the message itself.
    if (r.protocol == ISO14230) {
      ASSERT_EQ(PassThruReadMsgs(ch, &rx, &n, 200), STATUS_NOERROR);
      ASSERT_EQ(n, 1u);
      EXPECT_EQ(rx.RxStatus, static_cast<unsigned long>(START_OF_MESSAGE));
      EXPECT_EQ(rx.DataSize, 1u);
      EXPECT_EQ(rx.ExtraDataIndex, 0u);
    }
    ASSERT_EQ(PassThruReadMsgs(ch, &rx, &n, 200), STATUS_NOERROR);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(rx.RxStatus, 0u);
    // For a received message ExtraDataIndex equals DataSize, so the whole Data is payload, as the
    // frame comparison checks.
    EXPECT_EQ(rx.ExtraDataIndex, rx.DataSize);
    EXPECT_EQ(Bytes(rx.Data, rx.Data + rx.ExtraDataIndex), frame);

    get.Value = 0xDEAD;  // a rate set later is the one read back
    SCONFIG set{DATA_RATE, 125000};
    SCONFIG_LIST setList{1, &set};
    ASSERT_EQ(PassThruIoctl(ch, SET_CONFIG, &setList, nullptr), STATUS_NOERROR);
    ASSERT_EQ(PassThruIoctl(ch, GET_CONFIG, &getList, nullptr), STATUS_NOERROR);
    EXPECT_EQ(get.Value, 125000u);
    EXPECT_EQ(PassThruDisconnect(ch), STATUS_NOERROR);
  }
  EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
}

TEST_F(ApiTest, ASecondOpenGivesTheOpenDeviceAndIdsKeepCountingAfterAReopen) {
  unsigned long dev = Open();
  unsigned long ch = 0;
  ASSERT_EQ(PassThruConnect(dev, CAN, 0, 500000, &ch), STATUS_NOERROR);
  // Our own link is listed as established now: the open device answers before that test.
  NetStat() = kInUseLine;
  // Sentinel: the second open must overwrite it with the device already open.
  unsigned long again = 0xDEAD;
  EXPECT_EQ(PassThruOpen(nullptr, &again), STATUS_NOERROR);
  EXPECT_EQ(again, dev);
  // No second discovery: the open device is returned before the in-use check runs.
  EXPECT_EQ(detect.Count("create"), 1);

  // Emptied so the reopen below is not refused as in use.
  NetStat() = "";
  ASSERT_EQ(PassThruClose(dev), STATUS_NOERROR);
  unsigned long dev2 = Open();
  EXPECT_EQ(detect.Count("create"), 2);  // a new manager, a new discovery
  // Device ids keep rising across managers, so an id from a closed manager is never handed out
  // again.
  EXPECT_GT(dev2, dev);
  unsigned long ch2 = 0;
  ASSERT_EQ(PassThruConnect(dev2, CAN, 0, 500000, &ch2), STATUS_NOERROR);
  EXPECT_GT(ch2, ch);
  EXPECT_EQ(PassThruDisconnect(ch), ERR_INVALID_CHANNEL_ID);  // the stale id names nothing
}

// ------------------------------------------------------------------------------------
// Open

TEST_F(ApiTest, AnEstablishedLinkToTheVciMeansInUse) {
  // text table, host override and the code the open must return for each.
  struct Case {
    const char *table;
    const char *host;  // $PELKO_VCI_HOST, null: unset
    long expect;
  } cases[] = {
      {kInUseLine, nullptr, ERR_DEVICE_IN_USE},
      {"  TCP    192.168.4.2:51234      16.56.4.254:2021       TIME_WAIT       0\n", nullptr, STATUS_NOERROR},
      {"  TCP    192.168.4.2:51234      16.56.4.254:20210      ESTABLISHED     1\n", nullptr, STATUS_NOERROR},
      {"  TCP    192.168.4.2:51234      116.56.4.254:2021      ESTABLISHED     1\n", nullptr, STATUS_NOERROR},
      {"  TCP    127.0.0.1:40000        127.0.0.9:2021         ESTABLISHED     7\r\n", "127.0.0.9", ERR_DEVICE_IN_USE},
      {kInUseLine, "127.0.0.9", STATUS_NOERROR},
  };
  for (const Case &c : cases) {
    // The same header lines precede every row, so only the row decides. The row ending in "\r\n"
    // shows that both line endings are parsed.
    NetStat() = std::string("Active Connections\n\n  Proto  Local Address          Foreign Address        State           PID\n") +
                c.table;
    // The host variable sets the address the table is compared against. Unsetting it makes the
    // earlier cases independent of the process environment.
    if (c.host)
      setenv("PELKO_VCI_HOST", c.host, 1);
    else
      unsetenv("PELKO_VCI_HOST");
    unsigned long dev = 0;
    long rc = PassThruOpen(nullptr, &dev);
    EXPECT_EQ(rc, c.expect) << c.table;
    // A successful open is closed again so the next case starts without a device.
    if (rc == STATUS_NOERROR) {
      EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
    } else {
      // A refused open sets this text and leaves dev at 0.
      EXPECT_EQ(LastError(), "Device is currently in use");
      EXPECT_EQ(dev, 0u);
    }
  }
  // Four of the six cases opened, each running its own discovery; the two in-use cases ran none.
  EXPECT_EQ(detect.Count("create"), 4);  // never asked while in use
}

TEST_F(ApiTest, DiscoveryThatFindsNothingEndsAfterTenPolls) {
  // No poll reports a module, so discovery runs to its limit.
  detect.reportOnPoll = 0;
  unsigned long dev = 0xDEAD;
  // Nine whole pauses between the ten polls; the upper bound only catches a hang.
  J2534DevMgr_SetDiscoveryInterval(20);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(PassThruOpen(nullptr, &dev), ERR_DEVICE_NOT_CONNECTED);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Restores the short interval the other tests rely on.
  J2534DevMgr_SetDiscoveryInterval(5);
  EXPECT_GE(took, std::chrono::milliseconds(9 * 20));
  EXPECT_LT(took, std::chrono::seconds(20));
  // On failure the caller's id is left untouched.
  EXPECT_EQ(dev, 0xDEADu);
  EXPECT_EQ(detect.Count("poll"), 10);
  // The detection system is still closed once when nothing was found.
  EXPECT_EQ(detect.Count("close"), 1);
  EXPECT_EQ(LastError(), "PassThru device is not connected to the PC");
  EXPECT_EQ(links.Count(), 0u);
}

TEST_F(ApiTest, DiscoveryTakesOnlyTheFirstModuleAndBindsToTheIniAddress) {
  // The ini names the address discovery binds to. J2534Ini_Reset makes the next read load this new
  // file.
  TestDir::Write(dir / "Apps/Pelko J2534.ini", "[wifi]\nBINDIP = 127.0.0.5\n");
  J2534Ini_Reset();
  // The module appears on the third poll, together with a second one added by detect.Module. Only
  // the first is kept: one device, and its link uses the first module's name.
  detect.reportOnPoll = 3;
  detect.Module(1987, 6, "pelko_kd305");
  unsigned long dev = Open();
  EXPECT_NE(dev, 0u);
  EXPECT_EQ(detect.Count("bindip 127.0.0.5"), 1);
  EXPECT_EQ(detect.Count("poll"), 3);
  EXPECT_EQ(J2534DevMgr_DeviceCount(J2534DevMgr_Get().get()), 1u);
  EXPECT_EQ(links.At(0).name, "127.0.0.1:2021");
}

TEST_F(ApiTest, ModulesOpenWithTheDriverOfTheirInterface) {
  // Module kind, name and the link driver type the open must pick.
  struct Case {
    uint32_t kind;
    const char *name;
    int drvType;
  } cases[] = {
      {2, "/dev/ttyACM0", 10},  // USB: its COM port
      {3, "127.0.0.1:2021", 14},
      {5, "misc0", 17},
      {6, "pelko_kd305", 19},  // a pipe opens as a pipe
  };
  for (const Case &c : cases) {
    // Cleared so that each case's module is the only one discovery reports.
    detect.modules.clear();
    detect.names.clear();
    detect.Module(1987, c.kind, c.name);
    unsigned long dev = Open();
    ASSERT_NE(dev, 0u) << c.name;
    // The link opens with the module's name as given.
    EXPECT_EQ(links.Last().drvType, c.drvType) << c.name;
    EXPECT_EQ(links.Last().name, c.name);
    EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
  }
}

TEST_F(ApiTest, AFailedOpenDropsTheDeviceAndTheNextOpenFindsItAgain) {
  LogCapture log;
  // Only the first link open fails, which is logged and leaves no device behind.
  links.failNext = 1;
  unsigned long dev = 0;
  EXPECT_EQ(PassThruOpen(nullptr, &dev), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(log.Count("I/DEVICE: establish J2534 raw sock failed.\r\n"), 1);
  EXPECT_EQ(J2534DevMgr_DeviceCount(J2534DevMgr_Get().get()), 0u);

  // A VCI that never lists its services: no service object.
  links.setup = [](peer::Vci &v) { v.SetDefault(87, 7, std::nullopt); };
  EXPECT_EQ(PassThruOpen(nullptr, &dev), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(log.Count("I/DEVICE: create mvci failed.\r\n"), 1);
  EXPECT_EQ(links.Last().link->freeCalls.load(), 1);

  links.setup = nullptr;
  // Three opens, each a fresh discovery, because a failed open keeps nothing.
  EXPECT_EQ(PassThruOpen(nullptr, &dev), STATUS_NOERROR);
  EXPECT_EQ(detect.Count("create"), 3);
}

// The caller's time-out reaches the channel in milliseconds: an empty read waits it out, and
// the half second after it, before it says the buffer is empty.
TEST_F(ApiTest, AnEmptyReadWaitsItsWholeTimeOut) {
  unsigned long dev = Open();
  unsigned long ch = 0;
  ASSERT_EQ(PassThruConnect(dev, CAN, 0, 500000, &ch), STATUS_NOERROR);
  PASSTHRU_MSG m;
  unsigned long n = 1;
  const auto t0 = std::chrono::steady_clock::now();
  // 250 ms plus the half second the channel adds, hence at least 750 ms before ERR_BUFFER_EMPTY. n
  // is set to 0 on the way out.
  EXPECT_EQ(PassThruReadMsgs(ch, &m, &n, 250), ERR_BUFFER_EMPTY);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(n, 0u);
  EXPECT_GE(took, std::chrono::milliseconds(750));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(ApiTest, ALostLinkFailsLaterCallsAndTheNextOpenFindsTheVciAgain) {
  unsigned long dev = Open();
  unsigned long ch = 0;
  ASSERT_EQ(PassThruConnect(dev, CAN, 0, 500000, &ch), STATUS_NOERROR);
  // A reader blocked on the channel wakes with the loss.
  auto reader = std::async(std::launch::async, [&] {
    PASSTHRU_MSG m;
    unsigned long n = 1;
    return PassThruReadMsgs(ch, &m, &n, 5000);
  });
  // Lost(3) breaks the fixture link under the open channel.
  Link().Lost(3);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(reader.get(), ERR_DEVICE_NOT_CONNECTED);

  PASSTHRU_MSG m = peer::Msg(CAN, {0, 0, 7, 0xDF, 1});
  unsigned long n = 1;
  // After the loss, every call on that device or its channels reports not connected instead of
  // reaching the VCI.
  EXPECT_EQ(PassThruWriteMsgs(ch, &m, &n, 100), ERR_DEVICE_NOT_CONNECTED);
  unsigned long ch2 = 0;
  EXPECT_EQ(PassThruConnect(dev, ISO15765, 0, 500000, &ch2), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(LastError(), "PassThru device is not connected to the PC");
  char fw[80], dll[80], api[80];
  EXPECT_EQ(PassThruReadVersion(dev, fw, dll, api), ERR_DEVICE_NOT_CONNECTED);

  // The stale record is dropped, the VCI found again under a new id.
  unsigned long dev2 = Open();
  EXPECT_GT(dev2, dev);
  EXPECT_EQ(J2534DevMgr_DeviceCount(J2534DevMgr_Get().get()), 1u);
  // A second link was opened for the rediscovered VCI.
  EXPECT_EQ(links.Count(), 2u);
  EXPECT_EQ(PassThruConnect(dev2, CAN, 0, 500000, &ch2), STATUS_NOERROR);
}

TEST_F(ApiTest, ConcurrentFirstOpensShareOneManagerAndOneDevice) {
  std::vector<std::future<std::pair<long, unsigned long>>> calls;
  // Four threads open at once. All must get the same id from one discovery and one link, so first
  // opens cannot race into separate managers.
  for (int i = 0; i < 4; i++)
    calls.push_back(std::async(std::launch::async, [] {
      unsigned long id = 0;
      long rc = PassThruOpen(nullptr, &id);
      return std::make_pair(rc, id);
    }));
  std::vector<unsigned long> ids;
  for (auto &c : calls) {
    auto r = c.get();
    EXPECT_EQ(r.first, STATUS_NOERROR);
    ids.push_back(r.second);
  }
  for (unsigned long id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(detect.Count("create"), 1);
  EXPECT_EQ(links.Count(), 1u);
}

// ------------------------------------------------------------------------------------
// Bad input: every export returns its code, and the last error tells it

TEST_F(ApiTest, EveryExportRefusesBadInputWithItsCode) {
  unsigned long dev = Open();
  unsigned long ch = 0;
  ASSERT_EQ(PassThruConnect(dev, ISO15765, 0, 500000, &ch), STATUS_NOERROR);
  PASSTHRU_MSG m = peer::Msg(ISO15765, {0, 0, 7, 0xE0, 0x3E});
  PASSTHRU_MSG msgs[2] = {m, m};
  unsigned long n = 1, id = 0;
  char fw[80], dll[80], api[80];
  unsigned long mv = 0;

  // Each case is a label, the call, its code and the last error text; cases run in table order and
  // share n, id and msgs.
  struct Case {
    const char *what;
    std::function<long()> call;
    long expect;
    const char *text;  // the last error's text, null: not looked at
  } cases[] = {
      {"open, null id", [] { return PassThruOpen(nullptr, nullptr); }, ERR_NULL_PARAMETER, "err 4"},
      {"close, unknown", [] { return PassThruClose(12345); }, ERR_INVALID_DEVICE_ID,
       "PassThru device identifier is not recognized"},
      {"connect, unknown device", [&] { return PassThruConnect(12345, CAN, 0, 500000, &id); },
       ERR_DEVICE_NOT_CONNECTED, "PassThru device is not connected to the PC"},
      {"connect, protocol", [&] { return PassThruConnect(dev, 0x77, 0, 500000, &id); }, ERR_INVALID_PROTOCOL_ID,
       "err 3"},
      {"connect, null id", [&] { return PassThruConnect(dev, CAN, 0, 500000, nullptr); }, ERR_NULL_PARAMETER, "err 4"},
      {"connect, same VCI channel", [&] { return PassThruConnect(dev, ISO15765, 0, 500000, &id); },
       ERR_CHANNEL_IN_USE, "Channel number is currently connected"},
      {"disconnect, 0", [] { return PassThruDisconnect(0); }, ERR_INVALID_CHANNEL_ID,
       "Channel Identifier or handle is not recognized"},
      {"read, null msgs", [&] { return PassThruReadMsgs(ch, nullptr, &n, 0); }, ERR_NULL_PARAMETER, "err 4"},
      {"read, null count", [&] { return PassThruReadMsgs(ch, &m, nullptr, 0); }, ERR_NULL_PARAMETER, "err 4"},
      {"read, unknown channel", [&] { return PassThruReadMsgs(ch + 1000, &m, &n, 0); }, ERR_INVALID_CHANNEL_ID,
       nullptr},
      {"read, nothing there", [&] { n = 1; return PassThruReadMsgs(ch, &m, &n, 0); }, ERR_BUFFER_EMPTY,
       "PassThru device could not read any messages from the vehicle network"},
      {"write, null msgs", [&] { return PassThruWriteMsgs(ch, nullptr, &n, 0); }, ERR_NULL_PARAMETER, "err 4"},
      {"write, null count", [&] { return PassThruWriteMsgs(ch, &m, nullptr, 0); }, ERR_NULL_PARAMETER, "err 4"},
      {"write, other protocol",
       [&] {
         PASSTHRU_MSG o = peer::Msg(CAN, {0, 0, 7, 0xE0});
         n = 1;
         return PassThruWriteMsgs(ch, &o, &n, 0);
       },
       ERR_MSG_PROTOCOL_ID, "err 21"},
      {"write, mixed flags",
       [&] {
         // Messages in one write must share TxFlags; differing flags are refused as an invalid
         // message.
         msgs[0].TxFlags = ISO15765_FRAME_PAD;
         msgs[1].TxFlags = 0;
         n = 2;
         return PassThruWriteMsgs(ch, msgs, &n, 0);
       },
       ERR_INVALID_MSG, "err 10"},
      {"write, oversized",
       [&] {
         PASSTHRU_MSG o = m;
         // One byte past the message buffer is refused before anything is sent.
         o.DataSize = PASSTHRU_MSG_DATA_SIZE + 1;
         n = 1;
         return PassThruWriteMsgs(ch, &o, &n, 0);
       },
       ERR_INVALID_MSG, "err 10"},
      {"filter, null mask", [&] { return PassThruStartMsgFilter(ch, PASS_FILTER, nullptr, &m, nullptr, &id); },
       ERR_NULL_PARAMETER, "err 4"},
      {"filter, null id", [&] { return PassThruStartMsgFilter(ch, PASS_FILTER, &m, &m, nullptr, nullptr); },
       ERR_NULL_PARAMETER, "err 4"},
      {"filter, flow control without its message",
       [&] { return PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &m, &m, nullptr, &id); }, ERR_NULL_PARAMETER,
       nullptr},
      {"stop filter, channel 0", [] { return PassThruStopMsgFilter(0, 5); }, ERR_INVALID_CHANNEL_ID, nullptr},
      {"stop filter, unknown", [&] { return PassThruStopMsgFilter(ch, 0x01000001); }, ERR_INVALID_FILTER_ID,
       "err 22"},
      {"periodic, null msg", [&] { return PassThruStartPeriodicMsg(ch, nullptr, &id, 100); }, ERR_NULL_PARAMETER,
       "err 4"},
      {"periodic, null id", [&] { return PassThruStartPeriodicMsg(ch, &m, nullptr, 100); }, ERR_NULL_PARAMETER,
       "err 4"},
      {"periodic, 9 ms", [&] { return PassThruStartPeriodicMsg(ch, &m, &id, 9); }, ERR_NOT_SUPPORTED, "err 1"},
      {"periodic, 65536 ms", [&] { return PassThruStartPeriodicMsg(ch, &m, &id, 65536); }, ERR_INVALID_TIME_INTERVAL,
       "err 11"},
      {"stop periodic, 0", [&] { return PassThruStopPeriodicMsg(ch, 0); }, ERR_INVALID_MSG_ID, "err 13"},
      {"stop periodic, unknown channel", [&] { return PassThruStopPeriodicMsg(ch + 1000, 1987); },
       ERR_INVALID_CHANNEL_ID, nullptr},
      {"voltage, unknown device", [] { return PassThruSetProgrammingVoltage(12345, 12, VOLTAGE_OFF); },
       ERR_DEVICE_NOT_CONNECTED, nullptr},
      {"voltage, on", [&] { return PassThruSetProgrammingVoltage(dev, 12, 5000); }, ERR_NOT_SUPPORTED, "err 1"},
      {"version, device 0", [&] { return PassThruReadVersion(0, fw, dll, api); }, ERR_INVALID_DEVICE_ID,
       "PassThru device identifier is not recognized"},
      {"version, unknown device", [&] { return PassThruReadVersion(12345, fw, dll, api); },
       ERR_DEVICE_NOT_CONNECTED, nullptr},
      {"version, null text", [&] { return PassThruReadVersion(dev, fw, nullptr, api); }, ERR_NULL_PARAMETER,
       "err 4"},
      {"ioctl, channel 0", [&] { return PassThruIoctl(0, READ_VBATT, nullptr, &mv); }, ERR_INVALID_CHANNEL_ID,
       nullptr},
      {"ioctl, unknown channel", [&] { return PassThruIoctl(ch + 1000, GET_CONFIG, nullptr, nullptr); },
       ERR_INVALID_CHANNEL_ID, nullptr},
      {"ioctl, unknown id", [&] { return PassThruIoctl(ch, 0x99, nullptr, nullptr); }, ERR_INVALID_IOCTL_ID, "err 15"},
      {"ioctl, null config", [&] { return PassThruIoctl(ch, SET_CONFIG, nullptr, nullptr); }, ERR_NULL_PARAMETER,
       "err 4"},
      {"ioctl, unknown parameter",
       [&] {
         SCONFIG c{0x4242, 1};
         SCONFIG_LIST l{1, &c};
         return PassThruIoctl(ch, GET_CONFIG, &l, nullptr);
       },
       ERR_INVALID_IOCTL_PARAM_ID, "Invalid IOCTL Parameter ID (either in the reserved range or not appropriate for"},
      {"ioctl, vbatt null", [&] { return PassThruIoctl(ch, READ_VBATT, nullptr, nullptr); }, ERR_NULL_PARAMETER,
       "err 4"},
      {"ioctl, fast init on CAN-like", [&] { return PassThruIoctl(ch, FAST_INIT, nullptr, nullptr); },
       ERR_INVALID_IOCTL_ID, "err 15"},
      {"last error, null", [] { return PassThruGetLastError(nullptr); }, ERR_NULL_PARAMETER, nullptr},
  };
  // Runs the table in order; some cases change n and msgs, and later cases depend on that.
  for (const Case &c : cases) {
    EXPECT_EQ(c.call(), c.expect) << c.what;
    if (c.text) {
      EXPECT_EQ(LastError(), c.text) << c.what;
    }
  }
  // The refused writes counted nothing.
  n = 1;
  PASSTHRU_MSG o = peer::Msg(CAN, {0, 0, 7, 0xE0});
  EXPECT_EQ(PassThruWriteMsgs(ch, &o, &n, 0), ERR_MSG_PROTOCOL_ID);
  EXPECT_EQ(n, 0u);
  // Still working after all that.
  n = 1;
  // None of the refusals left the channel unusable.
  EXPECT_EQ(PassThruWriteMsgs(ch, &m, &n, 100), STATUS_NOERROR);
}

TEST_F(ApiTest, CallsThatLeaveTheLastErrorAlone) {
  unsigned long dev = Open();
  unsigned long ch = 0;
  ASSERT_EQ(PassThruConnect(dev, CAN, 0, 500000, &ch), STATUS_NOERROR);
  // The invalid protocol sets "err 3". The four calls that follow fail or succeed without touching
  // it.
  ASSERT_EQ(PassThruConnect(dev, 0x77, 0, 0, &ch), ERR_INVALID_PROTOCOL_ID);
  EXPECT_EQ(PassThruStopMsgFilter(ch, 0), ERR_INVALID_FILTER_ID);
  EXPECT_EQ(PassThruSetProgrammingVoltage(0, 12, VOLTAGE_OFF), ERR_INVALID_DEVICE_ID);
  EXPECT_EQ(PassThruSetProgrammingVoltage(dev, 5, VOLTAGE_OFF), ERR_PIN_INVALID);
  EXPECT_EQ(PassThruReset(), STATUS_NOERROR);
  EXPECT_EQ(LastError(), "err 3");
  EXPECT_EQ(LastError(), "err 3");  // reading it changes nothing
  // A successful voltage-off call does set the success text, unlike Reset.
  EXPECT_EQ(PassThruSetProgrammingVoltage(dev, 12, VOLTAGE_OFF), STATUS_NOERROR);
  EXPECT_EQ(LastError(), "Function completed successfully");
}

TEST_F(ApiTest, ConnectFailuresLeaveTheirOwnText) {
  unsigned long dev = Open();
  unsigned long ch = 0xDEAD;
  // Each Script makes one step of connect fail (93/1, 93/2, 93/5), and each step maps to its own
  // code and text.
  Vci().Script(93, 1, Bytes{0x31});  // the VCI cannot open the channel
  EXPECT_EQ(PassThruConnect(dev, CAN, 0, 500000, &ch), ERR_FAILED);
  EXPECT_EQ(LastError(), "Open mvci resource failed.");
  Vci().Script(93, 2, Bytes{0x31});  // nor take the baud rate
  EXPECT_EQ(PassThruConnect(dev, CAN, 0, 12345, &ch), ERR_INVALID_BAUDRATE);
  EXPECT_EQ(LastError(), "err 25");
  Vci().Script(93, 5, Bytes{0x31});  // nor bind its reception
  EXPECT_EQ(PassThruConnect(dev, CAN, 0, 500000, &ch), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(LastError(), "PassThru device is not connected to the PC");
  // No failed connect writes the caller's channel id.
  EXPECT_EQ(ch, 0xDEADu);
  // The failed attempts left nothing holding the VCI channel, so a plain connect now succeeds.
  EXPECT_EQ(PassThruConnect(dev, CAN, 0, 500000, &ch), STATUS_NOERROR);  // nothing left behind
}

TEST_F(ApiTest, VersionWithoutAnswerAndFastInitWithoutAnswer) {
  // Without setup the version request gets a bare result, so ReadVersion fails with ERR_FAILED.
  links.setup = nullptr;  // the VCI answers the version request with a bare result
  unsigned long dev = Open();
  char fw[80], dll[80], api[80];
  EXPECT_EQ(PassThruReadVersion(dev, fw, dll, api), ERR_FAILED);
  EXPECT_EQ(LastError(), "err 7");

  unsigned long ch = 0;
  ASSERT_EQ(PassThruConnect(dev, ISO14230, 0, 10400, &ch), STATUS_NOERROR);
  PASSTHRU_MSG in = peer::Msg(ISO14230, {0xC1, 0x33, 0xF1, 0x81}), out{};
  // FAST_INIT gets no answer and fails with its own text.
  EXPECT_EQ(PassThruIoctl(ch, FAST_INIT, &in, &out), ERR_FAILED);
  EXPECT_EQ(LastError(), "Failed to initiate a fast initialization sequence");
  // The detail belongs to that failure only.
  PASSTHRU_MSG bad = peer::Msg(ISO14230, {0x01});
  Vci().Script(93, 3, Bytes{0x31});
  unsigned long n = 1;
  EXPECT_EQ(PassThruWriteMsgs(ch, &bad, &n, 100), ERR_FAILED);
  // The next failure shows the generic text again, not the fast-init one.
  EXPECT_EQ(LastError(), "err 7");
}

TEST_F(ApiTest, NoDeviceMeansNotConnected) {
  PASSTHRU_MSG m{};
  unsigned long n = 1, id = 0, mv = 0;
  // Without any open, channel calls report not connected, while Close reports an invalid device
  // id.
  EXPECT_EQ(PassThruDisconnect(1), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(PassThruReadMsgs(1, &m, &n, 0), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(PassThruWriteMsgs(1, &m, &n, 0), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(PassThruStartPeriodicMsg(1, &m, &id, 100), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(PassThruStopPeriodicMsg(1, 1987), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(PassThruStartMsgFilter(1, PASS_FILTER, &m, &m, nullptr, &id), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(PassThruStopMsgFilter(1, 5), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(PassThruIoctl(1, READ_VBATT, nullptr, &mv), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(PassThruConnect(1, CAN, 0, 500000, &id), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(PassThruClose(1), ERR_INVALID_DEVICE_ID);
  EXPECT_EQ(J2534DevMgr_Get(), nullptr);  // nothing of this created a manager
}

// ------------------------------------------------------------------------------------
// Trace

TEST_F(ApiTest, TraceShowsStepsAndExitsButNotEmptyPollsAndComesBackAfterAReopen) {
  EnableTrace();
  unsigned long dev = 0;
  // The refused open is traced as step 0, with error code 0x4.
  ASSERT_EQ(PassThruOpen(nullptr, nullptr), ERR_NULL_PARAMETER);
  ASSERT_EQ(PassThruOpen(nullptr, &dev), STATUS_NOERROR);
  unsigned long ch = 0;
  ASSERT_EQ(PassThruConnect(dev, CAN, CAN_29BIT_ID, 500000, &ch), STATUS_NOERROR);
  std::string t = TraceText();
  // Steps count for the life of the process: numbers relative to the first one seen.
  size_t at = t.find("/T Step=");
  ASSERT_NE(at, std::string::npos);
  const unsigned long s0 = std::stoul(t.substr(at + 8));
  auto step = [&](unsigned long k) { return "/T Step=" + std::to_string(s0 + k) + ",F=<"; };
  EXPECT_NE(t.find(step(0) + "PassThruOpen(pDeviceID=(null), DLL VERSION=May 22 2025 20:24:48)>\r\n"),
            std::string::npos);
  EXPECT_NE(t.find("\r\n.....errorcode=0x4.....\r\n\r\n"), std::string::npos);
  EXPECT_NE(t.find(step(1) + "PassThruOpen(pDeviceID=0, DLL VERSION=May 22 2025 20:24:48)>\r\n"), std::string::npos);
  EXPECT_NE(t.find("J2534/T *pDeviceID =" + std::to_string(dev) + "\n"), std::string::npos);
  EXPECT_NE(t.find("EXIT FUNC=<PassThruOpen,"), std::string::npos);
  // CAN is traced as 5 and CAN_29BIT_ID as 0x100.
  EXPECT_NE(t.find(step(2) + "PassThruConnect(" + std::to_string(dev) + ",5,0x100,500000,0)>\r\n"),
            std::string::npos);
  EXPECT_NE(t.find("ChannelID=" + std::to_string(ch) + "\n"), std::string::npos);
  EXPECT_EQ(t.find("EXIT FUNC=<PassThruConnect,"), std::string::npos);  // returns straight from the connect

  size_t before = TraceText().size();
  PASSTHRU_MSG m;
  unsigned long n = 1;
  ASSERT_EQ(PassThruReadMsgs(ch, &m, &n, 0), ERR_BUFFER_EMPTY);
  EXPECT_EQ(TraceText().size(), before);  // polling leaves no trace
  SCONFIG c{0x4242, 1};
  SCONFIG_LIST l{1, &c};
  ASSERT_EQ(PassThruIoctl(ch, SET_CONFIG, &l, nullptr), ERR_INVALID_IOCTL_PARAM_ID);
  t = TraceText();
  // The empty read used step 3 but wrote nothing, so the Ioctl is step 4.
  EXPECT_NE(t.find(step(4) + "PassThruIoctl(" + std::to_string(ch) + ",2)>"), std::string::npos);  // 3: the read
  // The unknown parameter is traced first, then its refusal.
  EXPECT_NE(t.find("IOCTL/T Parameter[0] No=0x4242, Value=0x1\n"), std::string::npos);
  EXPECT_NE(t.find("IOCTL/T not support Parameter[0] No=0x4242, Value=0x1\n"), std::string::npos);

  ASSERT_EQ(PassThruClose(dev), STATUS_NOERROR);
  // Close turns tracing off; the next open reads the setting again and turns it back on.
  EXPECT_FALSE(J2534Trace_IsEnabled());
  // The ini did not change, yet the next open traces again.
  ASSERT_EQ(PassThruOpen(nullptr, &dev), STATUS_NOERROR);
  EXPECT_TRUE(J2534Trace_IsEnabled());
}

}  // namespace
