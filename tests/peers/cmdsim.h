// The simulated VCI for the application: the far end of its command frames. It answers each
// request frame (head 55 AA) with the VCI's two reply frames (head AA 55): a 14-byte
// acknowledgement, then the result frame, so that the results start at offset 25 of the two
// together. It keeps the VCI's identity (version, serial number, device type, device code,
// voltage), the boot loader / application mode, the DoIP switch and a flash image written by
// firmware address frames; it answers from a script per command, records every frame and flags
// protocol faults of the application's side.
//
// It serves in-process (OpenPort), on TCP loopback (the application's port 9999 by default), on
// its own pty, and beside the drivers' protocol on the links of a VciSim (ServeBeside), as the
// one serial port of a real VCI carries both. One worker thread does all protocol work; calls
// from other threads are queued to it. Callbacks of in-process ports run on that thread, without
// any lock of the simulator held.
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
class VciSim;
}

namespace cmdsim {

using vcisim::Bytes;
using Ms = std::chrono::milliseconds;

// ---- wire ------------------------------------------------------------------------------------
constexpr uint16_t kAppPort = 9999;
constexpr uint8_t kRequestHead[2] = {0x55, 0xAA};
constexpr uint8_t kReplyHead[2] = {0xAA, 0x55};
constexpr uint8_t kCommandType = 0x01;   // payload type of a request
constexpr uint8_t kAckType = 0x02;       // payload type of the first reply frame
constexpr uint8_t kResultType = 0x03;    // payload type of the result frame
constexpr size_t kResultOffset = 25;     // where the results start in the two reply frames

enum Command : uint16_t {
  kDoipSpecial = 0x6001,     // data 00 8C 64
  kDoipChange = 0x6005,      // data 1A 01
  kVoltage = 0x6020,         // 2 bytes, big-endian
  kDoipConnect = 0x6119,     // data 01 connect, 00 disconnect
  kDoipChange2 = 0x6122,     // data 00
  kVersion = 0x60C0,         // 4 bytes
  kSerialNumber = 0x60C1,    // 16 scrambled bytes
  kDeviceCode = 0x60C2,      // 11 bytes
  kJumpToBoot = 0x60C8,
  kEnterApp = 0x60C9,
  kFirmwareBlock = 0x60CA,   // address frames
  kQueryMode = 0x60CB,       // 1 byte: 0 boot loader, 1 application
  kToken = 0x6501,           // 8-byte number in, 32 bytes out
};

// The serial number's two keys, in the order the application undoes them.
constexpr uint32_t kSnKey1 = 0x5E3A91C7;
constexpr uint32_t kSnKey2 = 0x2B7D4F08;

// Request frames as the application builds them (tests and the fuzzing of the simulator use them).
Bytes BuildRequest(uint16_t seq, uint16_t code, const Bytes &data = {});
Bytes BuildAddressRequest(uint16_t seq, uint16_t code, uint32_t address, const Bytes &data);
// One reply frame: AA 55, sequence, L, ~L, payload, XOR.
Bytes BuildReplyFrame(uint16_t seq, const Bytes &payload);
// The two frames of a reply carrying results.
Bytes BuildReply(uint16_t seq, uint16_t code, const Bytes &results);

// The VCI's side of the byte scrambler (the application undoes it with the reverse mode).
void Scramble(uint32_t key, uint8_t *buf, size_t n);
// The 16 bytes of the serial-number command: the text zero-padded to 15 bytes (longer texts are
// cut), the device type, scrambled under the second key and then the first.
Bytes SerialNumberBytes(const std::string &text, uint8_t type);
// The VCI's token for a number: 32 bytes, a fixed function of the number.
Bytes TokenFor(uint64_t number);

bool IsAddressCommand(uint16_t code);
// How many result bytes the VCI gives for a command; 0 for a code it does not know.
size_t ResultSize(uint16_t code);

// ---- scripting --------------------------------------------------------------------------------

// One request frame as the VCI received it.
struct CmdRecord {
  int link = 0;
  uint16_t seq = 0;
  uint16_t code = 0;
  bool addressed = false;   // an address frame
  uint32_t address = 0;
  Bytes data;               // the command data (after the address in an address frame)
  Bytes frame;              // the frame as it came
};

// What the VCI does with a request of one command. Default runs the built-in VCI behaviour.
// Delay, chunks, garbage, a wrong checksum and a cut shape any reply; a use count limits the action.
struct CmdAction {
  enum class Kind {
    Default,   // the built-in answer
    Reply,     // these result bytes, as they stand
    Refuse,    // the refusal byte in the success byte's place; no state changes
    Silent,    // record it, answer nothing
    DropLink,  // close the link that carried it
  };
  Kind kind = Kind::Default;
  Bytes data;
  uint8_t code = 0;
  Ms delay{0};          // the reply (or the drop) comes this much later
  size_t chunk = 0;     // 0: the reply in one piece; else pieces of this many bytes...
  Ms gap{0};            // ...this far apart
  Bytes garbage;        // bytes sent before the reply
  bool badChecksum = false;  // the result frame's checksum is wrong
  size_t cut = 0;       // 0: the whole reply; else only its first this many bytes go out
  int times = -1;       // uses left; -1: for ever

  static CmdAction Default() { return {}; }
  static CmdAction Reply(Bytes results) {
    CmdAction a;
    a.kind = Kind::Reply;
    a.data = std::move(results);
    return a;
  }
  static CmdAction Refuse(uint8_t code) {
    CmdAction a;
    a.kind = Kind::Refuse;
    a.code = code;
    return a;
  }
  static CmdAction Silent() {
    CmdAction a;
    a.kind = Kind::Silent;
    return a;
  }
  static CmdAction DropLink() {
    CmdAction a;
    a.kind = Kind::DropLink;
    return a;
  }
  CmdAction Delay(Ms d) const {
    CmdAction a = *this;
    a.delay = d;
    return a;
  }
  CmdAction Chunks(size_t bytes, Ms pause) const {
    CmdAction a = *this;
    a.chunk = bytes;
    a.gap = pause;
    return a;
  }
  CmdAction Garbage(Bytes prefix) const {
    CmdAction a = *this;
    a.garbage = std::move(prefix);
    return a;
  }
  CmdAction BadChecksum() const {
    CmdAction a = *this;
    a.badChecksum = true;
    return a;
  }
  // The VCI stops in the middle of its reply (garbage before it counts as sent).
  CmdAction Cut(size_t bytes) const {
    CmdAction a = *this;
    a.cut = bytes;
    return a;
  }
  CmdAction Times(int n) const {
    CmdAction a = *this;
    a.times = n;
    return a;
  }
};

struct CmdConfig {
  // Identity of the simulated VCI.
  Bytes version = {0x05, 0x00, 0x02, 0x00};  // B0..B3: the application shows "2.5"
  std::string serialNumber = "PK2305000017";  // at most 15 bytes go out
  uint8_t deviceType = 0x35;                  // the application shows "VCI-35"
  std::string deviceCode = "KD305A10017";     // 11 bytes, zero-padded
  uint16_t voltage = 12600;                   // the application shows "12.6V"
  Bytes newImageVersion;  // the version after a flashed image starts; empty: unchanged
  bool inBootLoader = false;

  uint8_t unknownRefusal = 0x01;     // a command the VCI does not know
  uint8_t badRequestRefusal = 0x02;  // data of the wrong size or value
  uint8_t notInBootRefusal = 0x03;   // a firmware block outside the boot loader
  size_t recordLimit = 0;            // records kept; 0: all (a long run sets one)
  // The sequence that both reply frames carry; unset: the request's own.
  std::optional<uint16_t> replySeq;
};

struct CmdStatus {
  size_t links = 0;
  size_t records = 0;
  bool inBootLoader = false;
  bool doipConnected = false;
  Bytes version;                        // what the version command reports now
  std::optional<uint64_t> lastTokenNumber;
  std::vector<std::string> anomalies;   // faults seen on the application's side
};

// An in-process link to the simulated VCI.
using CmdPort = simendpoint::Port;

class CmdSim {
 public:
  using DataFn = std::function<void(const uint8_t *data, size_t n)>;
  using CloseFn = std::function<void()>;
  using LogFn = std::function<void(const std::string &line)>;

  explicit CmdSim(CmdConfig cfg = CmdConfig());
  ~CmdSim();
  CmdSim(const CmdSim &) = delete;
  CmdSim &operator=(const CmdSim &) = delete;

  // Endpoints. Failures return -1 or "" and leave the reason in LastError().
  // TCP on a loopback address (127.0.0.0/8 only). Port 0: any free port.
  int ServeTcp(uint16_t port = kAppPort, const std::string &host = "127.0.0.1");
  std::string ServePty();  // the path of the pty's terminal side
  // An in-process link. With onData the VCI's bytes go to it; without, CmdPort::Read pulls them.
  std::shared_ptr<CmdPort> OpenPort(DataFn onData = DataFn(), CloseFn onClose = CloseFn());
  // Answers the command frames that arrive on sim's links beside its own protocol (its pty
  // above all). Once per VciSim; the VciSim may outlive this simulator or die before it.
  void ServeBeside(vcisim::VciSim &sim);
  std::string LastError() const;

  void SetLog(LogFn log);  // frames received and sent in hex, link events, anomalies
  void UpdateConfig(const std::function<void(CmdConfig &)> &change);

  // Scripting, per command code; appended after earlier actions of that code.
  void Script(uint16_t code, CmdAction action);
  void ClearScript();
  void DropLinks(int link = -1);

  // Records.
  std::vector<CmdRecord> Records() const;
  size_t RecordCount(uint16_t code) const;
  // Waits until the nth (from 0) request of code has arrived.
  std::optional<CmdRecord> WaitRecord(uint16_t code, Ms timeout, size_t nth = 0) const;
  void ClearRecords();
  CmdStatus Status() const;
  bool WaitStatus(const std::function<bool(const CmdStatus &)> &pred, Ms timeout) const;

  // The flash personality: blocks written in the boot loader, by address, and the image they
  // make from the lowest address on (gaps read 0xFF).
  std::map<uint32_t, Bytes> FlashBlocks() const;
  Bytes FlashImage(uint32_t *base = nullptr) const;
  void ClearFlash();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace cmdsim
