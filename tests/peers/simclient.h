// The driver's side of the link, just enough to drive the simulated VCI from a test: the client
// half of the ICAP handshake, a KM4410T pair node and service messages. It reads from a socket,
// a pty or an in-process port, always with a deadline.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "vcisim.h"

namespace vcisim {

struct ClientMsg {
  uint8_t sid = 0;
  uint8_t cmd = 0;
  uint8_t flags = 0;  // flags of the last unit (kSegFlowControl for a flow-control unit)
  uint16_t units = 0;
  Bytes payload;
};

class TestClient {
 public:
  // Takes the descriptor (closed with the client).
  explicit TestClient(int fd);
  // An in-process port of sim, its bytes arriving through the port's callback.
  explicit TestClient(VciSim &sim);
  ~TestClient();

  static int ConnectTcp(int port);
  static int ConnectUnix(const std::string &path);
  static int OpenPty(const std::string &path);  // raw mode

  void Write(const Bytes &b);
  // Raw bytes as they arrive, up to want bytes or until the deadline.
  Bytes ReadBytes(size_t want, Ms timeout);
  // The next whole ICAP packet; bad ones are counted in badPackets and skipped.
  std::optional<IcapPacket> NextPacket(Ms timeout);
  bool closed() const { return eof_; }
  int badPackets = 0;

  // The client half: consult, accept, end. Returns the session number, or -1.
  int Handshake(Ms timeout = Ms(2000));
  // Connects a pair node to the VCI's listen node; returns the connect reply's result.
  int ConnectNode(uint16_t listen = 17, Ms timeout = Ms(2000));
  uint16_t localNode = 10001;
  uint16_t remoteNode = 0;

  void SendIcap(uint8_t type, const Bytes &payload);
  void SendKm(uint8_t type, const Bytes &body, uint16_t dst);
  void SendUnit(const Bytes &unit) { SendKm(kKmData, unit, remoteNode); }
  void SendMessage(uint8_t sid, uint8_t cmd, const Bytes &payload);
  // The next service message (reassembled); KM messages of other types go to kmOther.
  std::optional<ClientMsg> NextMessage(Ms timeout);
  std::optional<ClientMsg> Request(uint8_t sid, uint8_t cmd, const Bytes &payload, Ms timeout = Ms(2000));
  // The next KM4410T message that is not data (data packets before it are skipped).
  std::optional<KmMsg> NextKm(Ms timeout);
  std::deque<KmMsg> kmOther;
  uint8_t session = 0;

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::shared_ptr<SimPort> port_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> cv_ = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::deque<uint8_t>> inbox_ = std::make_shared<std::deque<uint8_t>>();
  std::shared_ptr<bool> portClosed_ = std::make_shared<bool>(false);
  Bytes buf_;
  bool eof_ = false;
  uint8_t seq_ = 0;
};

}  // namespace vcisim
