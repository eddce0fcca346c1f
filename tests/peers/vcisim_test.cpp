// The simulated VCI over each transport and its scripting, records and faults.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "simclient.h"
#include "vcisim.h"

namespace vcisim {
namespace {

using namespace std::chrono_literals;

// A per-test folder under the system's temporary folder.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vcisim-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

Bytes WithSum(Bytes b) {
  b.push_back(XorSum(b.data(), b.size()));
  return b;
}

// The handshake, byte for byte as the link description gives it, then a first request.
void ExpectHandshakeTrace(TestClient &c) {
  c.Write(WithSum(FromHex("80 00 11 01 00 01 01 00 FF FF FF FF 01 B7 74 00")));
  EXPECT_EQ(c.ReadBytes(19, 2s), WithSum(FromHex("80 00 13 01 00 01 02 00 FF FF FF FF 01 B7 74 00 00 00")));
  c.Write(WithSum(FromHex("80 00 09 01 00 02 03 30")));
  // Result 0, session 1 in the high nibble, the VCI's second packet.
  EXPECT_EQ(c.ReadBytes(9, 2s), WithSum(FromHex("80 00 09 01 00 12 06 00")));
  c.Write(WithSum(FromHex("80 00 08 01 00 13 07")));
  // Node 10001 asks listen node 17; the VCI's first pair node is 10001 too.
  c.Write(WithSum(FromHex("80 00 0F 01 00 14 45 27 11 00 00 00 00 11")));
  EXPECT_EQ(c.ReadBytes(14, 2s), WithSum(FromHex("80 00 0E 01 00 13 45 27 11 27 11 01 00")));
  // Service list: sid 87 cmd 7, empty.
  c.Write(WithSum(FromHex("80 00 12 01 00 15 45 27 11 27 11 40 57 07 00 00 00")));
  auto reply = c.ReadBytes(24, 2s);
  EXPECT_EQ(reply, WithSum(FromHex("80 00 18 01 00 14 45 27 11 27 11 40 57 07 00 00 06 57 59 5A 5D 60 62")));
}

TEST(VciSimTransport, HandshakeTraceInProcess) {
  VciSim sim;
  TestClient c(sim);
  ExpectHandshakeTrace(c);
  auto req = sim.WaitRequest(87, 7, 2s);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->payload.empty());
  EXPECT_TRUE(sim.Status().anomalies.empty());
}

TEST(VciSimTransport, HandshakeTraceOverUnixSocket) {
  TempDir dir;
  VciSim sim;
  std::string path = sim.ServePipe(dir.path() + "/pipes");
  ASSERT_EQ(path, dir.path() + "/pipes/pelko_kd305") << sim.LastError();
  TestClient c(TestClient::ConnectUnix(path));
  ExpectHandshakeTrace(c);
}

TEST(VciSimTransport, HandshakeTraceOverTcp) {
  VciSim sim;
  int port = sim.ServeTcp(0);
  ASSERT_GT(port, 0) << sim.LastError();
  TestClient c(TestClient::ConnectTcp(port));
  ExpectHandshakeTrace(c);
}

TEST(VciSimTransport, HandshakeTraceOverPty) {
  VciSim sim;
  std::string path = sim.ServePty();
  ASSERT_FALSE(path.empty()) << sim.LastError();
  int fd = TestClient::OpenPty(path);
  ASSERT_GE(fd, 0);
  TestClient c(fd);
  ExpectHandshakeTrace(c);
}

TEST(VciSimTransport, PullModePort) {
  VciSim sim;
  auto port = sim.OpenPort();
  port->Write(WithSum(FromHex("80 00 11 01 00 01 01 00 FF FF FF FF 01 B7 74 00")));
  Bytes got;
  uint8_t buf[64];
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (got.size() < 19 && std::chrono::steady_clock::now() < deadline) {
    int n = port->Read(buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    else std::this_thread::yield();
  }
  EXPECT_EQ(got.size(), 19u);
  sim.DropLinks();
  EXPECT_EQ(port->Read(buf, sizeof buf), -1);
  EXPECT_EQ(port->Write(got), -1);
}

}  // namespace
}  // namespace vcisim
