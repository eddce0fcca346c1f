// The simulated VCI: the far end of a driver's link. It answers the ICAP session handshake,
// keeps KM4410T listen node 17 and its pair nodes, reassembles and segments service messages,
// answers service requests from a script, records every request, pushes received frames to open
// channels, answers UDP discovery and injects faults on demand.
//
// It serves in-process (OpenPort: bytes in, bytes out through a callback or a pull buffer), on a
// Unix socket, TCP loopback and a pty. One worker thread does all protocol work, so replies and
// pushed frames always leave in the order they were made; calls from other threads are queued to
// it. Callbacks of in-process ports run on that thread, without any lock of the simulator held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simendpoint.h"
#include "simwire.h"

namespace vcisim {

using Ms = std::chrono::milliseconds;

// One service request as the VCI received it.
struct SimRequest {
  int link = 0;
  uint8_t sid = 0;
  uint8_t cmd = 0;
  Bytes payload;
};

// What the VCI does with a request of one (sid, cmd). Default runs the built-in VCI behaviour.
struct SimAction {
  enum class Kind {
    Default,      // the built-in answer
    Reply,        // reply with data as it stands
    Refuse,       // reply with the refusal byte (no state changes)
    Silent,       // record it, answer nothing
    FlowControl,  // answer with a flow-control unit of the same sid and cmd, no reply
    DropLink,     // close the link that carried it
  };
  Kind kind = Kind::Default;
  Bytes data;
  uint8_t code = 0;
  Ms delay{0};     // the answer leaves this much later; other requests are served meanwhile
  int times = -1;  // uses left; -1: for ever

  static SimAction Default(Ms delay = Ms(0)) { return {Kind::Default, {}, 0, delay, -1}; }
  static SimAction Reply(Bytes d, Ms delay = Ms(0)) { return {Kind::Reply, std::move(d), 0, delay, -1}; }
  static SimAction Refuse(uint8_t code, Ms delay = Ms(0)) { return {Kind::Refuse, {}, code, delay, -1}; }
  static SimAction Silent() { return {Kind::Silent, {}, 0, Ms(0), -1}; }
  static SimAction FlowControl(Ms delay = Ms(0)) { return {Kind::FlowControl, {}, 0, delay, -1}; }
  static SimAction DropLink(Ms delay = Ms(0)) { return {Kind::DropLink, {}, 0, delay, -1}; }
  SimAction Times(int n) const {
    SimAction a = *this;
    a.times = n;
    return a;
  }
};

// Frames a channel receives after the driver sent one on it: each is message data as the driver
// sees it (for CAN-like channels the 4-byte id first, most significant byte first).
using Responder = std::function<std::vector<Bytes>(uint8_t channel, const Bytes &sent)>;

struct SimConfig {
  // Identity of the simulated VCI.
  std::string moduleName = "KD305";
  uint32_t serialNumber = 230500017;
  uint8_t hwMajor = 1, hwMinor = 0;
  uint8_t fwMajor = 2, fwMinor = 1;
  uint16_t fwPatch = 7;
  uint32_t batteryMv = 12600;
  Bytes serviceList = {87, 89, 90, 93, 96, 98};
  // Addresses that module information and discovery replies carry; empty: the TCP endpoints served.
  std::vector<ModuleAddr> addrs;

  // Conventions the driver must not depend on.
  uint8_t rxCmd = 4;            // cmd of unsolicited received frames (sid 93)
  bool mark29BitRx = false;     // set bit 31 of a received 29-bit id
  uint8_t sessionNumber = 0;    // ICAP session number given; 0: 1..15 in turn
  std::vector<uint16_t> listenNodes = {17};
  uint16_t pairIdStart = 10000;  // the first pair node id is this + 1
  int resultLen = 2;            // 1: replies are one result byte; 2: {channel or 0, result}
  bool segHeadAlways = false;   // 9-byte heads (count 1) even for short messages
  uint8_t unknownRefusal = 0x01;  // refusal byte for requests the VCI does not know
  uint8_t badRequestRefusal = 0x02;  // refusal byte for a malformed payload
  bool filterRx = true;         // apply the channel's filter table to frames it receives
  uint32_t ecuDelayMs = 0;      // delay of the answers of the simulated vehicle
  size_t recordLimit = 0;       // requests and sent messages kept; 0: all (a long run sets one)

  // Faults that hold from the start.
  bool refuseSession = false;   // answer the ICAP accept with result 1
  bool splitOutput = false;     // write every byte on its own
  int splitGapUs = 300;         // pause between split bytes on sockets and ptys
  bool udpSplit = false;        // discovery replies in two datagrams
  bool muted = false;           // receive and record, answer nothing
  Bytes junkBeforePackets;      // written in front of every ICAP packet (so also between segments)
};

// State of one VCI channel (by VCI channel number).
struct SimChannel {
  bool open = false;
  bool bound = false;
  bool rxStarted = false;
  int link = 0;              // link that opened it
  uint32_t deviceId = 0;     // from the open
  uint32_t channelId = 0;    // from the announcement
  uint8_t protocol = 0;      // from the announcement
  uint32_t connectFlags = 0;
  uint32_t baud = 0;
  Bytes filterTable;         // last filter table (parameter 2), as received
  std::map<uint8_t, Bytes> params;  // last value of each other parameter
  std::vector<Bytes> sent;   // message data the driver transmitted (after the header)
};

struct SimStatus {
  size_t links = 0;
  int sessions = 0;          // ICAP sessions established so far
  int pairs = 0;             // pair nodes open now
  size_t requests = 0;
  int discoveryRequests = 0;
  int periodicActive = 0;
  std::map<uint8_t, SimChannel> channels;
  std::vector<std::string> anomalies;  // protocol faults seen on the driver's side
};

// An in-process link to the simulated VCI.
using SimPort = simendpoint::Port;

// The far end of one link, for a second personality that shares it (the command frames of the
// application on the one serial port of a VCI).
struct LinkTap {
  std::function<void(Bytes)> send;  // bytes out on the link, after what is queued there
  std::function<void()> drop;       // close the link
};
// A command frame (head 55 AA) cut whole out of a link's stream (or, when its length fields
// disagree, its head and the bytes after it up to a possible next head), with the link it came
// on and the way back.
using CommandFrameFn = std::function<void(int link, Bytes frame, const LinkTap &tap)>;

class VciSim {
 public:
  using DataFn = std::function<void(const uint8_t *data, size_t n)>;
  using CloseFn = std::function<void()>;
  using LogFn = std::function<void(const std::string &line)>;

  explicit VciSim(SimConfig cfg = SimConfig());
  ~VciSim();
  VciSim(const VciSim &) = delete;
  VciSim &operator=(const VciSim &) = delete;

  // Endpoints. Failures return "" or -1 and leave the reason in LastError().
  std::string ServePipe(const std::string &dir);  // Unix socket DIR/pelko_kd305
  // TCP and UDP serve a loopback address (127.0.0.0/8 only), so that tests running side by side
  // can each have their own discovery port 59861. Port 0: any free port.
  int ServeTcp(uint16_t port, const std::string &host = "127.0.0.1");
  int ServeUdp(uint16_t port, const std::string &host = "127.0.0.1");  // discovery
  std::string ServePty();                         // the path of the pty's terminal side
  // An in-process link. With onData the VCI's bytes go to it; without, SimPort::Read pulls them.
  std::shared_ptr<SimPort> OpenPort(DataFn onData = DataFn(), CloseFn onClose = CloseFn());
  std::string LastError() const;

  void SetLog(LogFn log);  // requests and replies in hex, link events, anomalies
  void UpdateConfig(const std::function<void(SimConfig &)> &change);

  // Scripting.
  void Script(uint8_t sid, uint8_t cmd, SimAction action);  // appended after earlier actions
  void ClearScript();
  void SetResponder(uint8_t channel, Responder r);  // an empty function restores the default
  // Frames that start 55 AA go to fn instead of being dropped as bytes outside any ICAP packet,
  // on every link. fn runs on the worker thread without any lock of the simulator held.
  void SetCommandFrames(CommandFrameFn fn);

  // Traffic and faults.
  int PushRx(uint8_t channel, Bytes msg, int count = 1, Ms interval = Ms(0));  // -1: not open
  void StopRx(int stream);
  bool SendUnsolicited(uint8_t sid, uint8_t cmd, Bytes payload, int link = -1);
  void SendRaw(Bytes bytes, int link = -1);  // bytes as they stand (garbage, hand-made frames)
  void DropLinks(int link = -1);
  void CorruptNextChecksums(int packets);
  void SetMuted(bool muted);
  void SetSplitOutput(bool split);

  // Records.
  std::vector<SimRequest> Requests() const;
  size_t RequestCount(uint8_t sid, uint8_t cmd) const;
  // Waits until the nth (from 0) request of (sid, cmd) has arrived.
  std::optional<SimRequest> WaitRequest(uint8_t sid, uint8_t cmd, Ms timeout, size_t nth = 0) const;
  void ClearRequests();
  SimStatus Status() const;
  bool WaitStatus(const std::function<bool(const SimStatus &)> &pred, Ms timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Channel numbers whose messages start with a 4-byte CAN id.
bool IsCanLikeChannel(uint8_t channel);
// Channels that carry ISO 15765.
bool IsIsoTpChannel(uint8_t channel);
// The built-in vehicle: diagnostic answers on ISO 15765 channels, echo on plain CAN channels, an
// engine that answers a J1939 request for PGN 65262 on the J1939 channels; nothing elsewhere.
std::vector<Bytes> DefaultVehicle(uint8_t channel, const Bytes &sent);

}  // namespace vcisim
