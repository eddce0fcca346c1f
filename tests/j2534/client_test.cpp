// The driver's whole road as a client application walks it: the built library loaded by path,
// the simulated VCI found on its pipe or by UDP discovery on loopback and its TCP endpoint,
// then open, versions, channels, filters, messages, periodic messages, ioctls and close;
// every export's refusals of bad input with their last-error texts; a VCI that drops the link.
//
// Every case runs discovery, whose replies come back to the fixed local port 59862: the cases
// hold one CTest resource lock so that no two of them listen there at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_api.h"
#include "client_fixture.h"
#include "support/scratch.h"
#include "vcisim.h"

namespace {

using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// VCI channel numbers and protocol codes the driver gives CAN and ISO 15765.
constexpr uint8_t kCanChannel = 99, kIsoTpChannel = 100;
constexpr uint8_t kCanProtocol = 14, kIsoTpProtocol = 3;

// Whether this process has read a voltage yet: the driver keeps the last one for the process.
bool g_voltageRead = false;

std::string Hex(const Bytes &b) {
  static const char k[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += k[c >> 4];
    s += k[c & 15];
  }
  return s;
}

// The VCI on its pipe (ServePipe): discovery's requests go to our own loopback address, where
// nobody answers.
class Road : public ClientFixture {
 protected:
  Road() : ClientFixture(77) {}

  // The VCI on TCP, found by UDP discovery on our own loopback address.
  void ServeTcpAndDiscovery() {
    ASSERT_GT(sim->ServeTcp(0, host), 0) << sim->LastError();
    ASSERT_GT(sim->ServeUdp(vcisim::kDiscoveryPort, host), 0) << sim->LastError();
  }

  // The device opened over the pipe with a CAN channel: the channel, 0 when it failed.
  unsigned long OpenCanOverThePipe() {
    ServePipe();
    OpenDevice();
    return Connect(CAN);
  }

  void ExpectNoAnomalies() {
    auto anomalies = sim->Status().anomalies;
    EXPECT_TRUE(anomalies.empty()) << ::testing::PrintToString(anomalies);
  }

  // Reads one message at a time until `want` messages came or the time is up.
  std::vector<PASSTHRU_MSG> ReadSome(unsigned long ch, size_t want, milliseconds within = milliseconds(5000)) {
    std::vector<PASSTHRU_MSG> got;
    auto end = Clock::now() + within;
    while (got.size() < want && Clock::now() < end) {
      PASSTHRU_MSG m;
      unsigned long n = 1;
      long rc = Api().ReadMsgs(ch, &m, &n, 100);
      if ((rc == STATUS_NOERROR || rc == ERR_TIMEOUT) && n == 1) got.push_back(m);
      else if (rc != ERR_BUFFER_EMPTY && rc != ERR_TIMEOUT) break;
    }
    return got;
  }

  vcisim::SimChannel SimCh(uint8_t chn) {
    auto st = sim->Status();
    auto it = st.channels.find(chn);
    return it == st.channels.end() ? vcisim::SimChannel() : it->second;
  }

  bool WaitSim(const std::function<bool(const vcisim::SimStatus &)> &pred) {
    return sim->WaitStatus(pred, milliseconds(5000));
  }

  void WalkTheRoad();

  const std::string &host = world.host;
};

// The road of a typical exchange, from an open device to its close.
void Road::WalkTheRoad() {
  J2534Client &api = Api();
  vcisim::VciSim &sim = *this->sim;
  // Versions: the VCI's firmware, the driver's own and the API's.
  char fw[80] = {0}, dll[80] = {0}, apiVer[80] = {0};
  ASSERT_EQ(api.ReadVersion(device, fw, dll, apiVer), STATUS_NOERROR);
  EXPECT_STREQ(fw, "v2.1.7");
  EXPECT_STREQ(dll, "v1.2");
  EXPECT_STREQ(apiVer, "04.04");
  EXPECT_EQ(api.LastErrorText(), "Function completed successfully");

  // ISO 15765 and CAN side by side, each on its own VCI channel.
  unsigned long iso = 0, can = 0;
  ASSERT_EQ(api.Connect(device, ISO15765, 0, 500000, &iso), STATUS_NOERROR) << api.LastErrorText();
  ASSERT_EQ(api.Connect(device, CAN, 0, 500000, &can), STATUS_NOERROR) << api.LastErrorText();
  EXPECT_NE(iso, can);
  {
    auto st = sim.Status();
    const auto &i = st.channels[kIsoTpChannel];
    const auto &c = st.channels[kCanChannel];
    EXPECT_TRUE(i.open && i.bound);
    EXPECT_EQ(i.baud, 500000u);
    EXPECT_EQ(i.protocol, kIsoTpProtocol);
    EXPECT_EQ(i.channelId, iso);
    EXPECT_EQ(i.deviceId, device);
    EXPECT_TRUE(c.open && c.bound);
    EXPECT_EQ(c.protocol, kCanProtocol);
    EXPECT_EQ(c.channelId, can);
  }

  // A flow-control filter: answers from 7E8, flow control sent as 7E0. The VCI gets one table.
  PASSTHRU_MSG mask = J2534Msg(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG pattern = J2534Msg(ISO15765, {0x00, 0x00, 0x07, 0xE8});
  PASSTHRU_MSG flow = J2534Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0});
  unsigned long filter = 0;
  ASSERT_EQ(api.StartMsgFilter(iso, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter), STATUS_NOERROR);
  EXPECT_EQ(filter >> 24, 3u);
  Bytes table = {0x00, static_cast<unsigned char>(iso >> 24), static_cast<unsigned char>(iso >> 16),
                 static_cast<unsigned char>(iso >> 8), static_cast<unsigned char>(iso), 1, 11, 0x00, 0x00, 0x07,
                 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x07, 0xE8};
  EXPECT_EQ(Hex(SimCh(kIsoTpChannel).filterTable), Hex(table));
  // The same pattern again is not unique.
  unsigned long again = 0;
  EXPECT_EQ(api.StartMsgFilter(iso, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &again), ERR_NOT_UNIQUE);

  // A request on ISO 15765 (vehicle speed) and its answer: first the transmit-done indication.
  PASSTHRU_MSG req = J2534Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x01, 0x0D});
  unsigned long n = 1;
  ASSERT_EQ(api.WriteMsgs(iso, &req, &n, 1000), STATUS_NOERROR) << api.LastErrorText();
  EXPECT_EQ(n, 1ul);
  auto got = ReadSome(iso, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].RxStatus, static_cast<unsigned long>(TX_MSG_TYPE | TX_DONE));
  EXPECT_EQ(Hex(J2534Data(got[0])), "00 00 07 E0");
  EXPECT_EQ(got[1].ProtocolID, static_cast<unsigned long>(ISO15765));
  EXPECT_EQ(got[1].RxStatus, 0ul);
  EXPECT_EQ(Hex(J2534Data(got[1])), "00 00 07 E8 41 0D 00");
  ASSERT_FALSE(SimCh(kIsoTpChannel).sent.empty());
  EXPECT_EQ(Hex(SimCh(kIsoTpChannel).sent.back()), "00 00 07 E0 01 0D");

  // A longer answer (the VIN) comes whole.
  req = J2534Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x09, 0x02});
  n = 1;
  ASSERT_EQ(api.WriteMsgs(iso, &req, &n, 1000), STATUS_NOERROR);
  got = ReadSome(iso, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].DataSize, 4u + 3u + 17u);
  EXPECT_EQ(Hex(Bytes(got[1].Data, got[1].Data + 7)), "00 00 07 E8 49 02 01");

  // CAN: a pass filter for 123, a frame out and its echo back; a 29-bit frame comes back marked.
  PASSTHRU_MSG cmask = J2534Msg(CAN, {0x00, 0x00, 0x00, 0x00});
  PASSTHRU_MSG cpattern = J2534Msg(CAN, {0x00, 0x00, 0x00, 0x00});
  unsigned long passAll = 0;
  ASSERT_EQ(api.StartMsgFilter(can, PASS_FILTER, &cmask, &cpattern, nullptr, &passAll), STATUS_NOERROR);
  PASSTHRU_MSG frames[2] = {J2534Msg(CAN, {0x00, 0x00, 0x01, 0x23, 0x11, 0x22, 0x33}),
                            J2534Msg(CAN, {0x18, 0xDB, 0x33, 0xF1, 0x02, 0x01, 0x00}, CAN_29BIT_ID)};
  n = 1;
  ASSERT_EQ(api.WriteMsgs(can, &frames[0], &n, 1000), STATUS_NOERROR);
  got = ReadSome(can, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].RxStatus, 0ul);
  EXPECT_EQ(Hex(J2534Data(got[0])), "00 00 01 23 11 22 33");
  n = 1;
  ASSERT_EQ(api.WriteMsgs(can, &frames[1], &n, 1000), STATUS_NOERROR);
  got = ReadSome(can, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].RxStatus, static_cast<unsigned long>(CAN_29BIT_ID));
  // The id's top three bits are the VCI's: a VCI may mark an extended id there, and the frame's
  // bytes reach the client as the VCI sent them.
  got[0].Data[0] &= 0x1F;
  EXPECT_EQ(Hex(J2534Data(got[0])), "18 DB 33 F1 02 01 00");

  // A periodic message runs on the VCI until it is stopped.
  PASSTHRU_MSG tester = J2534Msg(CAN, {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x80});
  unsigned long periodic = 0;
  ASSERT_EQ(api.StartPeriodicMsg(can, &tester, &periodic, 2000), STATUS_NOERROR);
  EXPECT_TRUE(WaitSim([](const vcisim::SimStatus &s) { return s.periodicActive == 1; }));
  EXPECT_EQ(api.StopPeriodicMsg(can, periodic), STATUS_NOERROR);
  EXPECT_TRUE(WaitSim([](const vcisim::SimStatus &s) { return s.periodicActive == 0; }));
  EXPECT_EQ(api.StopPeriodicMsg(can, periodic), ERR_INVALID_MSG_ID);

  // Battery voltage in millivolts, on a channel and on the device alone.
  unsigned long mv = 0;
  ASSERT_EQ(api.Ioctl(can, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
  EXPECT_EQ(mv, 12600ul);
  mv = 0;
  EXPECT_EQ(api.Ioctl(can + iso + 1000, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
  EXPECT_EQ(mv, 12600ul);
  g_voltageRead = true;

  // Configuration: the data rate goes to the VCI, loopback stays in the driver and shows in reads.
  SCONFIG set[2] = {{DATA_RATE, 250000}, {LOOPBACK, 1}};
  SCONFIG_LIST setList = {2, set};
  ASSERT_EQ(api.Ioctl(can, SET_CONFIG, &setList, nullptr), STATUS_NOERROR);
  EXPECT_EQ(SimCh(kCanChannel).baud, 250000u);
  SCONFIG get[3] = {{DATA_RATE, 0}, {LOOPBACK, 0}, {TIDLE, 0}};
  SCONFIG_LIST getList = {3, get};
  ASSERT_EQ(api.Ioctl(can, GET_CONFIG, &getList, nullptr), STATUS_NOERROR);
  EXPECT_EQ(get[0].Value, 250000ul);
  EXPECT_EQ(get[1].Value, 1ul);
  EXPECT_EQ(get[2].Value, 300ul);
  n = 1;
  ASSERT_EQ(api.WriteMsgs(can, &frames[0], &n, 1000), STATUS_NOERROR);
  got = ReadSome(can, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].RxStatus, static_cast<unsigned long>(TX_MSG_TYPE));
  EXPECT_EQ(Hex(J2534Data(got[0])), "00 00 01 23 11 22 33");
  EXPECT_EQ(got[1].RxStatus, 0ul);

  // ISO 15765 block size and separation time go to the VCI as one timing block.
  size_t before = sim.RequestCount(90, 12);
  SCONFIG tp[2] = {{ISO15765_BS, 8}, {ISO15765_STMIN, 20}};
  SCONFIG_LIST tpList = {2, tp};
  ASSERT_EQ(api.Ioctl(iso, SET_CONFIG, &tpList, nullptr), STATUS_NOERROR);
  EXPECT_EQ(sim.RequestCount(90, 12), before + 1);

  // Clearing: the receive queue empties, the filters go and the VCI is told to pass all again.
  EXPECT_EQ(api.Ioctl(iso, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
  EXPECT_EQ(api.Ioctl(can, CLEAR_MSG_FILTERS, nullptr, nullptr), STATUS_NOERROR);
  Bytes passAllTable = {0x00, static_cast<unsigned char>(can >> 24), static_cast<unsigned char>(can >> 16),
                        static_cast<unsigned char>(can >> 8), static_cast<unsigned char>(can), 1, 29};
  passAllTable.insert(passAllTable.end(), 12, 0xFF);
  EXPECT_EQ(Hex(SimCh(kCanChannel).filterTable), Hex(passAllTable));
  EXPECT_EQ(api.StopMsgFilter(iso, filter), STATUS_NOERROR);

  // Tear down in reverse order: both VCI channels close, then the link.
  EXPECT_EQ(api.Disconnect(can), STATUS_NOERROR);
  EXPECT_EQ(api.Disconnect(iso), STATUS_NOERROR);
  EXPECT_FALSE(SimCh(kCanChannel).open);
  EXPECT_FALSE(SimCh(kIsoTpChannel).open);
  EXPECT_EQ(api.Disconnect(can), ERR_INVALID_CHANNEL_ID);
  EXPECT_EQ(api.Close(device), STATUS_NOERROR);
  device = 0;
  EXPECT_TRUE(WaitSim([](const vcisim::SimStatus &s) { return s.links == 0; }));
  ExpectNoAnomalies();
}

TEST_F(Road, OverThePipe) {
  ServePipe();
  OpenDevice();
  WalkTheRoad();
}

TEST_F(Road, OverTcpFoundByUdpDiscovery) {
  ServeTcpAndDiscovery();
  OpenDevice();
  EXPECT_GE(sim->Status().discoveryRequests, 1);
  WalkTheRoad();
}

// Every export refuses what it cannot use with its code, and the last-error text follows.
TEST_F(Road, EveryExportRefusesBadInputWithItsCodeAndText) {
  J2534Client &api = Api();
  unsigned long can = OpenCanOverThePipe();
  ASSERT_NE(can, 0ul);
  const unsigned long noDevice = device + 1000, noChannel = can + 1000;

  PASSTHRU_MSG msg = J2534Msg(CAN, {0x00, 0x00, 0x01, 0x23, 0x01});
  PASSTHRU_MSG iso = J2534Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x01});
  PASSTHRU_MSG big = J2534Msg(CAN, {0x00, 0x00, 0x01, 0x23});
  big.DataSize = PASSTHRU_MSG_DATA_SIZE + 1;
  PASSTHRU_MSG shortCan = J2534Msg(CAN, {0x01, 0x23});
  PASSTHRU_MSG mask13 = J2534Msg(CAN, Bytes(13, 0xFF)), pattern13 = J2534Msg(CAN, Bytes(13, 0x00));
  PASSTHRU_MSG mask4 = J2534Msg(CAN, {0xFF, 0xFF, 0xFF, 0xFF}), pattern5 = J2534Msg(CAN, {0, 0, 1, 0x23, 0});
  PASSTHRU_MSG periodic102 = J2534Msg(CAN, Bytes(102, 0x01));
  PASSTHRU_MSG out;
  unsigned long id = 0, n = 1, value = 0;
  char a[80], b[80], c[80];
  SCONFIG unknown = {0x7777, 1};
  SCONFIG_LIST unknownList = {1, &unknown}, nullPairs = {2, nullptr};
  PASSTHRU_MSG twoMsgs[2] = {msg, iso};

  const std::string kNullText = "err 4";
  const std::string kDevice = "PassThru device identifier is not recognized";
  const std::string kNotConnected = "PassThru device is not connected to the PC";
  const std::string kChannel = "Channel Identifier or handle is not recognized";
  const std::string kEmpty = "PassThru device could not read any messages from the vehicle network";
  const std::string kParam = "Invalid IOCTL Parameter ID (either in the reserved range or not appropriate for";
  struct Case {
    const char *what;
    std::function<long()> call;
    long code;
    std::string text;  // empty: the text is not the call's (it stores no last error)
  };
  const std::vector<Case> cases = {
      {"Open null id", [&] { return api.Open(nullptr, nullptr); }, ERR_NULL_PARAMETER, kNullText},
      {"Close unknown", [&] { return api.Close(noDevice); }, ERR_INVALID_DEVICE_ID, kDevice},
      {"Close 0", [&] { return api.Close(0); }, ERR_INVALID_DEVICE_ID, kDevice},
      {"Connect unknown device", [&] { return api.Connect(noDevice, CAN, 0, 500000, &id); },
       ERR_DEVICE_NOT_CONNECTED, kNotConnected},
      {"Connect unsupported protocol", [&] { return api.Connect(device, SCI_A_ENGINE, 0, 500000, &id); },
       ERR_INVALID_PROTOCOL_ID, "err 3"},
      {"Connect protocol 0x1234", [&] { return api.Connect(device, 0x1234, 0, 500000, &id); },
       ERR_INVALID_PROTOCOL_ID, "err 3"},
      {"Connect null id", [&] { return api.Connect(device, ISO15765, 0, 500000, nullptr); }, ERR_NULL_PARAMETER,
       kNullText},
      {"Connect CAN twice", [&] { return api.Connect(device, CAN, 0, 500000, &id); }, ERR_CHANNEL_IN_USE,
       "Channel number is currently connected"},
      {"Disconnect unknown", [&] { return api.Disconnect(noChannel); }, ERR_INVALID_CHANNEL_ID, kChannel},
      {"Disconnect 0", [&] { return api.Disconnect(0); }, ERR_INVALID_CHANNEL_ID, kChannel},
      {"Read null msgs", [&] { n = 1; return api.ReadMsgs(can, nullptr, &n, 0); }, ERR_NULL_PARAMETER, kNullText},
      {"Read null count", [&] { return api.ReadMsgs(can, &out, nullptr, 0); }, ERR_NULL_PARAMETER, kNullText},
      {"Read unknown channel", [&] { n = 1; return api.ReadMsgs(noChannel, &out, &n, 0); }, ERR_INVALID_CHANNEL_ID,
       kChannel},
      {"Read nothing there", [&] { n = 1; return api.ReadMsgs(can, &out, &n, 0); }, ERR_BUFFER_EMPTY, kEmpty},
      {"Write null msgs", [&] { n = 1; return api.WriteMsgs(can, nullptr, &n, 100); }, ERR_NULL_PARAMETER,
       kNullText},
      {"Write null count", [&] { return api.WriteMsgs(can, &msg, nullptr, 100); }, ERR_NULL_PARAMETER, kNullText},
      {"Write unknown channel", [&] { n = 1; return api.WriteMsgs(noChannel, &msg, &n, 100); },
       ERR_INVALID_CHANNEL_ID, kChannel},
      {"Write other protocol", [&] { n = 2; return api.WriteMsgs(can, twoMsgs, &n, 100); }, ERR_MSG_PROTOCOL_ID,
       "err 21"},
      {"Write oversized", [&] { n = 1; return api.WriteMsgs(can, &big, &n, 100); }, ERR_INVALID_MSG, "err 10"},
      {"Write CAN without its id", [&] { n = 1; return api.WriteMsgs(can, &shortCan, &n, 100); }, ERR_INVALID_MSG,
       "err 10"},
      {"Filter null mask", [&] { return api.StartMsgFilter(can, PASS_FILTER, nullptr, &msg, nullptr, &id); },
       ERR_NULL_PARAMETER, kNullText},
      {"Filter null id", [&] { return api.StartMsgFilter(can, PASS_FILTER, &mask4, &mask4, nullptr, nullptr); },
       ERR_NULL_PARAMETER, kNullText},
      {"Flow control without its message",
       [&] { return api.StartMsgFilter(can, FLOW_CONTROL_FILTER, &mask4, &mask4, nullptr, &id); },
       ERR_NULL_PARAMETER, kNullText},
      {"Pass filter with a flow-control message",
       [&] { return api.StartMsgFilter(can, PASS_FILTER, &mask4, &mask4, &mask4, &id); }, ERR_INVALID_FILTER_ID,
       "err 22"},
      {"Filter sizes differ", [&] { return api.StartMsgFilter(can, PASS_FILTER, &mask4, &pattern5, nullptr, &id); },
       ERR_INVALID_MSG, "err 10"},
      {"Filter oversized", [&] { return api.StartMsgFilter(can, PASS_FILTER, &mask13, &pattern13, nullptr, &id); },
       ERR_INVALID_MSG, "err 10"},
      {"Filter unknown channel",
       [&] { return api.StartMsgFilter(noChannel, PASS_FILTER, &mask4, &mask4, nullptr, &id); },
       ERR_INVALID_CHANNEL_ID, kChannel},
      {"Stop filter 0", [&] { return api.StopMsgFilter(can, 0); }, ERR_INVALID_FILTER_ID, ""},
      {"Stop filter on channel 0", [&] { return api.StopMsgFilter(0, 0x01000001); }, ERR_INVALID_CHANNEL_ID,
       kChannel},
      {"Periodic null msg", [&] { return api.StartPeriodicMsg(can, nullptr, &id, 100); }, ERR_NULL_PARAMETER,
       kNullText},
      {"Periodic null id", [&] { return api.StartPeriodicMsg(can, &msg, nullptr, 100); }, ERR_NULL_PARAMETER,
       kNullText},
      {"Periodic 4 ms", [&] { return api.StartPeriodicMsg(can, &msg, &id, 4); }, ERR_INVALID_TIME_INTERVAL,
       "err 11"},
      {"Periodic 9 ms", [&] { return api.StartPeriodicMsg(can, &msg, &id, 9); }, ERR_NOT_SUPPORTED, "err 1"},
      {"Periodic 65536 ms", [&] { return api.StartPeriodicMsg(can, &msg, &id, 65536); }, ERR_INVALID_TIME_INTERVAL,
       "err 11"},
      {"Periodic other protocol", [&] { return api.StartPeriodicMsg(can, &iso, &id, 100); }, ERR_MSG_PROTOCOL_ID,
       "err 21"},
      {"Periodic oversized", [&] { return api.StartPeriodicMsg(can, &periodic102, &id, 100); }, ERR_INVALID_MSG,
       "err 10"},
      {"Stop periodic 0", [&] { return api.StopPeriodicMsg(can, 0); }, ERR_INVALID_MSG_ID, "err 13"},
      {"Stop periodic unknown", [&] { return api.StopPeriodicMsg(can, 4242); }, ERR_INVALID_MSG_ID, "err 13"},
      {"Voltage device 0", [&] { return api.SetProgrammingVoltage(0, 12, 5000); }, ERR_INVALID_DEVICE_ID, ""},
      {"Voltage unknown device", [&] { return api.SetProgrammingVoltage(noDevice, 12, 5000); },
       ERR_DEVICE_NOT_CONNECTED, kNotConnected},
      {"Voltage invalid pin", [&] { return api.SetProgrammingVoltage(device, 5, 5000); }, ERR_PIN_INVALID, ""},
      {"Voltage on", [&] { return api.SetProgrammingVoltage(device, 12, 5000); }, ERR_NOT_SUPPORTED, "err 1"},
      {"Version device 0", [&] { return api.ReadVersion(0, a, b, c); }, ERR_INVALID_DEVICE_ID, kDevice},
      {"Version unknown device", [&] { return api.ReadVersion(noDevice, a, b, c); }, ERR_DEVICE_NOT_CONNECTED,
       kNotConnected},
      {"Version null text", [&] { return api.ReadVersion(device, a, nullptr, c); }, ERR_NULL_PARAMETER, kNullText},
      {"Last error null", [&] { return api.GetLastError(nullptr); }, ERR_NULL_PARAMETER, ""},
      {"Ioctl channel 0", [&] { return api.Ioctl(0, READ_VBATT, nullptr, &value); }, ERR_INVALID_CHANNEL_ID,
       kChannel},
      {"Ioctl unknown channel", [&] { return api.Ioctl(noChannel, GET_CONFIG, &unknownList, nullptr); },
       ERR_INVALID_CHANNEL_ID, kChannel},
      {"Ioctl 6", [&] { return api.Ioctl(can, 6, nullptr, nullptr); }, ERR_INVALID_IOCTL_ID, "err 15"},
      {"Ioctl 0x99", [&] { return api.Ioctl(can, 0x99, nullptr, nullptr); }, ERR_INVALID_IOCTL_ID, "err 15"},
      {"Get config null", [&] { return api.Ioctl(can, GET_CONFIG, nullptr, nullptr); }, ERR_NULL_PARAMETER,
       kNullText},
      {"Set config null pairs", [&] { return api.Ioctl(can, SET_CONFIG, &nullPairs, nullptr); }, ERR_NULL_PARAMETER,
       kNullText},
      {"Get config unknown id", [&] { return api.Ioctl(can, GET_CONFIG, &unknownList, nullptr); },
       ERR_INVALID_IOCTL_PARAM_ID, kParam},
      {"Set config unknown id", [&] { return api.Ioctl(can, SET_CONFIG, &unknownList, nullptr); },
       ERR_INVALID_IOCTL_PARAM_ID, kParam},
      {"Battery null output", [&] { return api.Ioctl(can, READ_VBATT, nullptr, nullptr); }, ERR_NULL_PARAMETER,
       kNullText},
      {"Fast init on CAN", [&] { return api.Ioctl(can, FAST_INIT, &msg, &out); }, ERR_INVALID_IOCTL_ID, "err 15"},
      {"Lookup table on CAN", [&] { return api.Ioctl(can, CLEAR_FUNCT_MSG_LOOKUP_TABLE, nullptr, nullptr); },
       ERR_INVALID_IOCTL_ID, "err 15"},
  };
  for (const Case &k : cases) {
    // A success first, so that a call that stores nothing leaves its text.
    ASSERT_EQ(api.Reset(), STATUS_NOERROR);
    SCONFIG rate = {DATA_RATE, 0};
    SCONFIG_LIST rateList = {1, &rate};
    ASSERT_EQ(api.Ioctl(can, GET_CONFIG, &rateList, nullptr), STATUS_NOERROR);
    EXPECT_EQ(k.call(), k.code) << k.what;
    EXPECT_EQ(api.LastErrorText(), k.text.empty() ? "Function completed successfully" : k.text) << k.what;
    EXPECT_EQ(api.LastErrorText(), k.text.empty() ? "Function completed successfully" : k.text)
        << k.what << " (a second read of the text)";
  }

  // A refused write sends nothing and counts nothing.
  n = 2;
  EXPECT_EQ(api.WriteMsgs(can, twoMsgs, &n, 100), ERR_MSG_PROTOCOL_ID);
  EXPECT_EQ(n, 0ul);
  EXPECT_TRUE(SimCh(kCanChannel).sent.empty());

  // A second open while the device is open succeeds and names the open device.
  unsigned long second = 0;
  EXPECT_EQ(api.Open(nullptr, &second), STATUS_NOERROR);
  EXPECT_EQ(second, device);
  EXPECT_EQ(api.SetProgrammingVoltage(device, 12, VOLTAGE_OFF), STATUS_NOERROR);

  // After the close nothing of the device is left to use.
  EXPECT_EQ(api.Close(device), STATUS_NOERROR);
  const unsigned long closed = device;
  device = 0;
  n = 1;
  EXPECT_EQ(api.WriteMsgs(can, &msg, &n, 100), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(api.LastErrorText(), kNotConnected);
  EXPECT_EQ(api.ReadVersion(closed, a, b, c), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(api.Close(closed), ERR_INVALID_DEVICE_ID);
  ExpectNoAnomalies();
}

// The VCI drops the link: calls report it lost, and the next open finds it again.
TEST_F(Road, AVciThatDropsTheLinkIsReportedLostAndFoundAgain) {
  J2534Client &api = Api();
  unsigned long can = OpenCanOverThePipe();
  ASSERT_NE(can, 0ul);

  // A reader waiting for frames is woken by the loss, long before its time-out.
  long readerRc = -1;
  std::thread reader([&] {
    PASSTHRU_MSG m;
    unsigned long n = 1;
    readerRc = api.ReadMsgs(can, &m, &n, 20000);
  });
  std::this_thread::sleep_for(milliseconds(100));
  sim->DropLinks();
  reader.join();
  EXPECT_EQ(readerRc, ERR_DEVICE_NOT_CONNECTED);  // its time-out would have given 16

  PASSTHRU_MSG m = J2534Msg(CAN, {0x00, 0x00, 0x01, 0x23, 0x01});
  unsigned long n = 1;
  EXPECT_EQ(api.WriteMsgs(can, &m, &n, 100), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(api.LastErrorText(), "PassThru device is not connected to the PC");
  char a[80], b[80], c[80];
  EXPECT_EQ(api.ReadVersion(device, a, b, c), ERR_DEVICE_NOT_CONNECTED);
  unsigned long mv = 0;
  EXPECT_EQ(api.Ioctl(can, READ_VBATT, nullptr, &mv), ERR_DEVICE_NOT_CONNECTED);

  // The next open runs discovery again and gets a new device; the old handles name nothing.
  const unsigned long lost = device;
  device = 0;
  OpenDevice();
  EXPECT_GT(device, lost);
  EXPECT_EQ(api.Disconnect(can), ERR_INVALID_CHANNEL_ID);
  unsigned long can2 = Connect(CAN);
  EXPECT_GT(can2, can);
  n = 1;
  EXPECT_EQ(api.WriteMsgs(can2, &m, &n, 1000), STATUS_NOERROR);
  auto got = ReadSome(can2, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Hex(J2534Data(got[0])), "00 00 01 23 01");
  ExpectNoAnomalies();
}

// A read or write that fails before it reaches the channel counts no message: the caller's
// count never comes back as if that many were read or written.
TEST_F(Road, CallsThatFindNoChannelCountNoMessages) {
  J2534Client &api = Api();
  unsigned long can = OpenCanOverThePipe();
  ASSERT_NE(can, 0ul);
  std::vector<PASSTHRU_MSG> msgs(4, J2534Msg(CAN, {0x00, 0x00, 0x01, 0x23, 0x01}));

  auto expectNone = [&](unsigned long ch, long rc, const char *when) {
    unsigned long n = msgs.size();
    EXPECT_EQ(api.ReadMsgs(ch, msgs.data(), &n, 100), rc) << when;
    EXPECT_EQ(n, 0ul) << "read, " << when;
    n = msgs.size();
    EXPECT_EQ(api.WriteMsgs(ch, msgs.data(), &n, 100), rc) << when;
    EXPECT_EQ(n, 0ul) << "write, " << when;
  };
  expectNone(can + 1000, ERR_INVALID_CHANNEL_ID, "an unknown channel");
  sim->DropLinks();
  // The loss reaches the driver on its own thread: wait until the device is gone.
  auto end = Clock::now() + milliseconds(5000);
  char a[80], b[80], c[80];
  while (api.ReadVersion(device, a, b, c) == STATUS_NOERROR && Clock::now() < end)
    std::this_thread::sleep_for(milliseconds(10));
  for (int i = 0; i < 50; i++) {
    unsigned long n = 0;
    if (api.ReadMsgs(can, msgs.data(), &n, 0) == ERR_DEVICE_NOT_CONNECTED) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  expectNone(can, ERR_DEVICE_NOT_CONNECTED, "a lost device");
  device = 0;
}

// Another client holding the VCI's network link: the open refuses and opens nothing.
TEST_F(Road, AVciHeldByAnotherClientIsInUse) {
  J2534Client &api = Api();
  ServePipe();
  int srv = socket(AF_INET, SOCK_STREAM, 0), cli = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(2021);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  int one = 1;
  setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(srv, 1), 0);
  ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

  unsigned long id = 0;
  EXPECT_EQ(api.Open(nullptr, &id), ERR_DEVICE_IN_USE);
  EXPECT_EQ(api.LastErrorText(), "Device is currently in use");
  EXPECT_EQ(sim->Status().sessions, 0);
  close(cli);
  close(srv);

  // Once the link is let go the VCI opens.
  OpenDevice();
}

// The same road while the VCI uses conventions the driver must not depend on: one-byte results,
// another command for received frames with marked 29-bit ids, long segment heads, the last
// session number and pair ids that wrap, and every byte written on its own.
struct Convention {
  const char *name;
  std::function<void(vcisim::SimConfig &)> apply;
};

class RoadUnderConvention : public Road, public ::testing::WithParamInterface<Convention> {
 protected:
  void SetUp() override {
    GetParam().apply(cfg);
    Road::SetUp();
  }
};

TEST_P(RoadUnderConvention, OverThePipe) {
  ServePipe();
  OpenDevice();
  WalkTheRoad();
}

INSTANTIATE_TEST_SUITE_P(
    Vci, RoadUnderConvention,
    ::testing::Values(Convention{"OneByteResults", [](vcisim::SimConfig &c) { c.resultLen = 1; }},
                      Convention{"OtherRxCommandAndMarked29BitIds",
                                 [](vcisim::SimConfig &c) {
                                   c.rxCmd = 255;
                                   c.mark29BitRx = true;
                                 }},
                      Convention{"LongSegmentHeads", [](vcisim::SimConfig &c) { c.segHeadAlways = true; }},
                      Convention{"LastSessionAndWrappingPairIds",
                                 [](vcisim::SimConfig &c) {
                                   c.sessionNumber = 15;
                                   c.pairIdStart = 65533;
                                 }},
                      Convention{"SplitOutput",
                                 [](vcisim::SimConfig &c) {
                                   c.splitOutput = true;
                                   c.splitGapUs = 20;
                                 }},
                      Convention{"SlowVehicle", [](vcisim::SimConfig &c) { c.ecuDelayMs = 300; }}),
    [](const ::testing::TestParamInfo<Convention> &i) { return std::string(i.param.name); });

// The same road with garbage in front of every packet the VCI sends: before the first reply,
// between replies and received frames, and between the segments of one message. The driver
// skips it and takes every packet.
INSTANTIATE_TEST_SUITE_P(
    Garbage, RoadUnderConvention,
    ::testing::Values(
        Convention{"JunkWithoutHeads",
                   [](vcisim::SimConfig &c) { c.junkBeforePackets = {0x00, 0x11, 0x55, 0xAA, 0xFF, 0x7F}; }},
        // Lengths below 8 and a version other than 1: heads that are none.
        Convention{"StrayHeads",
                   [](vcisim::SimConfig &c) { c.junkBeforePackets = {0x80, 0x00, 0x03, 0x80, 0x00, 0x09, 0x02}; }},
        // A whole packet whose checksum is wrong.
        Convention{"CorruptedPacket",
                   [](vcisim::SimConfig &c) {
                     c.junkBeforePackets = {0x80, 0x00, 0x09, 0x01, 0x00, 0x31, 0x45, 0x77, 0x00};
                   }}),
    [](const ::testing::TestParamInfo<Convention> &i) { return std::string(i.param.name); });

// A head that announces 0xFFFF bytes, and not one byte more of its packet: the replies that
// come behind it are taken once the link has been quiet for the gap, and the link stays
// clean after.
TEST_F(Road, ALongLengthHeadIsGivenUpAfterTheGap) {
  J2534Client &api = Api();
  ServePipe();
  OpenDevice();
  unsigned long can = Connect(CAN);
  ASSERT_NE(can, 0ul);
  sim->SendRaw({0x80, 0xFF, 0xFF, 0x01, 0x00, 0x31, 0x45});
  auto start = Clock::now();
  SCONFIG rate = {DATA_RATE, 250000};
  SCONFIG_LIST list = {1, &rate};
  EXPECT_EQ(api.Ioctl(can, SET_CONFIG, &list, nullptr), STATUS_NOERROR) << api.LastErrorText();
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  EXPECT_EQ(SimCh(kCanChannel).baud, 250000u);

  // Writes and reads go on as before.
  PASSTHRU_MSG zero = J2534Msg(CAN, {0x00, 0x00, 0x00, 0x00});
  unsigned long filter = 0;
  ASSERT_EQ(api.StartMsgFilter(can, PASS_FILTER, &zero, &zero, nullptr, &filter), STATUS_NOERROR);
  PASSTHRU_MSG frame = J2534Msg(CAN, {0x00, 0x00, 0x01, 0x23, 0x11, 0x22, 0x33});
  unsigned long n = 1;
  ASSERT_EQ(api.WriteMsgs(can, &frame, &n, 1000), STATUS_NOERROR);
  auto got = ReadSome(can, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Hex(J2534Data(got[0])), "00 00 01 23 11 22 33");
  EXPECT_EQ(api.Disconnect(can), STATUS_NOERROR);
  ExpectNoAnomalies();
}

// K-line initialisations answered by the VCI, and a battery that does not answer.
TEST_F(Road, KLineInitsAndASilentBattery) {
  J2534Client &api = Api();
  ServePipe();
  OpenDevice();

  // The VCI says nothing: with no voltage ever read the device is not reachable; later the last
  // voltage read stands.
  unsigned long kwp = Connect(ISO14230);
  ASSERT_NE(kwp, 0ul);
  unsigned long mv = 7;
  for (int round = 0; round < 2; round++) {
    sim->Script(87, 27, vcisim::SimAction::Silent().Times(1));
    if (g_voltageRead) {
      EXPECT_EQ(api.Ioctl(kwp, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
      EXPECT_EQ(mv, 12600ul);
    } else {
      EXPECT_EQ(api.Ioctl(kwp, READ_VBATT, nullptr, &mv), ERR_DEVICE_NOT_CONNECTED);
      EXPECT_EQ(api.LastErrorText(), "PassThru device is not connected to the PC");
    }
    EXPECT_EQ(api.Ioctl(kwp, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
    EXPECT_EQ(mv, 12600ul);
    g_voltageRead = true;
  }

  // Fast init: the StartCommunication answer comes back as the output message.
  PASSTHRU_MSG start = J2534Msg(ISO14230, {0xC1, 0x33, 0xF1, 0x81});
  PASSTHRU_MSG answer;
  memset(&answer, 0xEE, sizeof answer);
  ASSERT_EQ(api.Ioctl(kwp, FAST_INIT, &start, &answer), STATUS_NOERROR) << api.LastErrorText();
  EXPECT_EQ(answer.ProtocolID, static_cast<unsigned long>(ISO14230));
  EXPECT_EQ(answer.RxStatus, 0ul);
  EXPECT_EQ(Hex(J2534Data(answer)), "83 F1 10 C1 EF 8F");
  // A fast init that nobody answers fails with its own text.
  sim->Script(89, 0, vcisim::SimAction::Reply({0, 0}).Times(1));
  EXPECT_EQ(api.Ioctl(kwp, FAST_INIT, &start, &answer), ERR_FAILED);
  EXPECT_EQ(api.LastErrorText(), "Failed to initiate a fast initialization sequence");
  EXPECT_EQ(api.Disconnect(kwp), STATUS_NOERROR);

  // Five-baud init on ISO 9141: the key bytes, never more than the caller's buffer holds.
  unsigned long k = Connect(ISO9141);
  ASSERT_NE(k, 0ul);
  unsigned char address = 0x33;
  SBYTE_ARRAY in = {1, &address};
  unsigned char keys[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  SBYTE_ARRAY out = {0, keys};
  ASSERT_EQ(api.Ioctl(k, FIVE_BAUD_INIT, &in, &out), STATUS_NOERROR) << api.LastErrorText();
  EXPECT_EQ(out.NumOfBytes, 2ul);
  EXPECT_EQ(Hex(Bytes(keys, keys + 4)), "08 08 AA AA");
  keys[0] = keys[1] = 0xAA;
  out = {1, keys};
  ASSERT_EQ(api.Ioctl(k, FIVE_BAUD_INIT, &in, &out), STATUS_NOERROR);
  EXPECT_EQ(out.NumOfBytes, 1ul);
  EXPECT_EQ(Hex(Bytes(keys, keys + 2)), "08 AA");
  EXPECT_EQ(api.Ioctl(k, FIVE_BAUD_INIT, nullptr, &out), ERR_NULL_PARAMETER);
  EXPECT_EQ(api.Ioctl(k, FIVE_BAUD_INIT, &in, nullptr), ERR_NULL_PARAMETER);
  ExpectNoAnomalies();
}

}  // namespace
