// The simulated VCI's command-frame side: request frames, the two reply frames as the application
// reads them, every command, the flash personality, scripts, anomalies and the ways it is served.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <filesystem>
#include <fstream>

#include "cmdsim.h"
#include "simclient.h"
#include "support/scratch.h"
#include "vcisim.h"
#include "vcisimchild.h"

namespace cmdsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vcisim::FromHex;
using vcisim::TestClient;
using vcisim::VciSimChild;

// ---- the application's side, as its own developer reads the link ---------------------------

// The reply parser: L of the next valid reply frame from pos on (pos moves past what it read),
// 0 when there is none; the frame's sequence in *seq.
uint16_t ParseReplyFrame(const Bytes &b, size_t &pos, uint16_t *seq = nullptr) {
  // Reads one byte and moves pos past it; false at the end of the buffer, so every exhausted read
  // below makes the parser return 0 with pos at the end.
  auto next = [&](uint8_t &v) {
    if (pos >= b.size()) return false;
    v = b[pos++];
    return true;
  };
  uint8_t v = 0;
  // Scans for the head AA 55, skipping anything before it. An AA followed by any other byte uses
  // up both bytes, so garbage such as 00 AA 12 55 is passed over: AA takes 12 with it, 55 is not
  // AA, and the scan goes on to the real head.
  for (;;) {
    if (!next(v)) return 0;
    if (v != 0xAA) continue;
    if (!next(v)) return 0;
    if (v == 0x55) break;
  }
  // The six header bytes after the head: sequence, L and ~L, each two bytes, big-endian.
  uint8_t h[6];
  for (uint8_t &x : h)
    if (!next(x)) return 0;
  uint16_t len = static_cast<uint16_t>(h[2] << 8 | h[3]);
  uint16_t inv = static_cast<uint16_t>(h[4] << 8 | h[5]);
  // L must be the complement of its inverse (L 00 05 needs FF FA); otherwise there is no frame and
  // the result is 0.
  if (static_cast<uint16_t>(~inv) != len) return 0;
  if (seq) *seq = static_cast<uint16_t>(h[0] << 8 | h[1]);
  // The XOR covers the head, the six header bytes and the L payload bytes; the trailing byte must
  // equal it. A sound frame yields its L, so a 14-byte acknowledgement gives 5 (9 bytes of frame
  // around a 5-byte payload).
  uint8_t sum = 0xAA ^ 0x55;
  for (uint8_t x : h) sum ^= x;
  for (uint16_t i = 0; i < len; ++i) {
    if (!next(v)) return 0;
    sum ^= v;
  }
  if (!next(v)) return 0;
  return v == sum ? len : 0;
}

// Both frames must parse one after the other from the start; garbage before the first head is
// skipped by the scan, and bytes after the second frame are ignored.
bool CompleteReply(const Bytes &b) {
  size_t pos = 0;
  return ParseReplyFrame(b, pos) != 0 && ParseReplyFrame(b, pos) != 0;
}

// The reverse mode of the byte scrambler.
void Descramble(uint32_t key, uint8_t *buf, int n) {
  // Empty or negative lengths leave the buffer untouched.
  if (n < 1) return;
  // The key's four bytes, k3 the highest: k3 and k0 act as the fixed neighbours at the two ends,
  // k1 and k2 are XORed into the passes.
  uint8_t k3 = key >> 24, k2 = key >> 16 & 0xFF, k1 = key >> 8 & 0xFF, k0 = key & 0xFF;
  // Working copy with one extra byte at each end, so the first and last bytes have a neighbour to
  // subtract in both passes.
  std::vector<uint8_t> w(static_cast<size_t>(n) + 2);
  w[0] = k3;
  std::copy(buf, buf + n, w.begin() + 1);
  w[static_cast<size_t>(n) + 1] = k0;
  // First pass, front to back: each byte is XORed with k1, then the next byte (still the scrambled
  // value, or k0 at the end) is subtracted, modulo 256.
  for (int j = 1; j <= n; ++j) w[j] = static_cast<uint8_t>((w[j] ^ k1) - w[j + 1]);
  // Second pass, back to front: XOR with k2, then the previous byte is subtracted; that byte still
  // holds its first-pass value, or k3 at the front. The test further down checks that Scramble
  // followed by this restores any buffer.
  for (int j = n; j >= 1; --j) w[j] = static_cast<uint8_t>((w[j] ^ k2) - w[j - 1]);
  std::copy(w.begin() + 1, w.begin() + 1 + n, buf);
}

// The results start at offset 25. B0..B3 are read as two little-endian 16-bit numbers, B2 B3 the
// part before the dot. Default 05 00 02 00 gives 2 and 5, "2.5"; 01 02 03 04 gives 4*256+3 = 1027
// and 2*256+1 = 513, "1027.513".
std::string VersionText(const Bytes &r) {
  return std::to_string(r[25 + 3] * 256 + r[25 + 2]) + "." + std::to_string(r[25 + 1] * 256 + r[25]);
}

// Big-endian two bytes as decimal text, cut after the third digit: 31 38 is 12600, "12.6V"; 12345
// gives "12.3V".
std::string VoltageText(const Bytes &r) {
  std::string w = std::to_string(r[25] * 256 + r[26]);
  return w.substr(0, 2) + "." + w.substr(2, 1) + "V";
}

// Serial number and type text from the 16 result bytes.
std::pair<std::string, std::string> SerialText(const Bytes &r) {
  Bytes b(r.begin() + 25, r.begin() + 41);
  Descramble(kSnKey1, b.data(), 16);
  Descramble(kSnKey2, b.data(), 16);
  std::string sn(b.begin(), std::find(b.begin(), b.begin() + 15, 0));
  char type[8];
  std::snprintf(type, sizeof type, "%X", b[15]);
  return {sn, std::string("VCI-") + type};
}

// ---- links of a test -------------------------------------------------------------------------

// An in-process link whose replies arrive through the port's callback, each piece noted.
class PortClient {
 public:
  // The state is shared with the port's callbacks, which hold their own reference to it; the
  // callbacks run on the simulator's worker thread, and each takes the mutex before it touches the
  // buffer.
  explicit PortClient(CmdSim &sim)
      : st_(std::make_shared<State>()) {
    auto st = st_;
    port_ = sim.OpenPort(
        [st](const uint8_t *p, size_t n) {
          std::lock_guard<std::mutex> g(st->mu);
          st->in.insert(st->in.end(), p, p + n);
          st->pieces.push_back({Clock::now(), n});
          st->cv.notify_all();
        },
        [st] {
          std::lock_guard<std::mutex> g(st->mu);
          st->closed = true;
          st->cv.notify_all();
        });
  }
  int Write(const Bytes &b) { return port_->Write(b); }
  // Waits until want bytes are buffered, the link closes or the timeout passes, then takes at most
  // want bytes. It can return fewer, or none on a timeout; anything beyond want stays for the next
  // read.
  Bytes ReadBytes(size_t want, Ms timeout) {
    std::unique_lock<std::mutex> lk(st_->mu);
    st_->cv.wait_for(lk, timeout, [&] { return st_->in.size() >= want || st_->closed; });
    size_t n = std::min(want, st_->in.size());
    Bytes out(st_->in.begin(), st_->in.begin() + static_cast<std::ptrdiff_t>(n));
    st_->in.erase(st_->in.begin(), st_->in.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  // Sends a request and takes the 26 + n bytes of its reply.
  Bytes Ask(const Bytes &request, size_t n) {
    Write(request);
    return ReadBytes(26 + n, 2s);
  }
  // True only if the close callback has run within the timeout.
  bool WaitClosed(Ms timeout) {
    std::unique_lock<std::mutex> lk(st_->mu);
    return st_->cv.wait_for(lk, timeout, [&] { return st_->closed; });
  }
  // A copy taken under the lock, so the caller can read it while more pieces arrive.
  std::vector<std::pair<Clock::time_point, size_t>> Pieces() {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->pieces;
  }
  CmdPort &port() { return *port_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Bytes in;
    std::vector<std::pair<Clock::time_point, size_t>> pieces;
    bool closed = false;
  };
  std::shared_ptr<State> st_;
  std::shared_ptr<CmdPort> port_;
};

// Returns the connected socket or -1 when connect fails; the caller owns the descriptor.
int ConnectTo(const std::string &host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string OwnHost() { return scratch::OwnLoopback(83); }

// The reply's frames: both valid, the first of 14 bytes, both with the request's sequence, the
// results at offset 25 and the total 26 + n.
void ExpectReplyShape(const Bytes &r, uint16_t seq, size_t n) {
  ASSERT_EQ(r.size(), 26 + n);
  size_t pos = 0;
  uint16_t s1 = 0, s2 = 0;
  EXPECT_EQ(ParseReplyFrame(r, pos, &s1), 5);
  EXPECT_EQ(pos, 14u);
  EXPECT_EQ(ParseReplyFrame(r, pos, &s2), n + 3);
  EXPECT_EQ(pos, r.size());
  EXPECT_EQ(s1, seq);
  EXPECT_EQ(s2, seq);
}

// The bytes from offset 25 up to the result frame's final checksum byte; empty when the reply has
// no results (26 bytes or fewer).
Bytes Results(const Bytes &r) { return r.size() > 26 ? Bytes(r.begin() + 25, r.end() - 1) : Bytes(); }

// ---- frames ------------------------------------------------------------------------------------

TEST(CmdFrames, RequestFramesByteForByte) {
  // Layout: 55 AA, sequence, L 00 05, ~L FF FA, payload 01 (request type), inner length 00 02 (the
  // code alone), code 60 C9. The checksum is the XOR of all bytes before it, head included:
  // 55^AA^05^FF^FA^01^02^60^C9 = 55.
  EXPECT_EQ(BuildRequest(0, kEnterApp), FromHex("55 AA 00 00 00 05 FF FA 01 00 02 60 C9 55"));
  // The inner length 00 0A is the code, address and data (2 + 4 + 4); L 00 0D is 3 more. The frame
  // is 8 + 13 + 1 = 22 bytes.
  Bytes a = BuildAddressRequest(0x1234, kFirmwareBlock, 0x08004000, {1, 2, 3, 4});
  ASSERT_EQ(a.size(), 22u);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 21),
            FromHex("55 AA 12 34 00 0D FF F2 01 00 0A 60 CA 08 00 40 00 01 02 03 04"));
  EXPECT_EQ(a.back(), vcisim::XorSum(a.data(), 21));
}

// ---- commands ----------------------------------------------------------------------------------

TEST(CmdSimCommands, EveryCommandsReplyLengthAndOffsets) {
  // The order of the cases matters: each mode query reports the state the jump or entry before it
  // left behind.
  struct Case {
    uint16_t code;
    Bytes data;
    size_t n;
    Bytes results;  // empty: not fixed here
  };
  const Case cases[] = {
      {kVersion, {}, 4, {0x05, 0x00, 0x02, 0x00}},
      {kSerialNumber, {}, 16, {}},
      {kDeviceCode, {}, 11, {'K', 'D', '3', '0', '5', 'A', '1', '0', '0', '1', '7'}},
      {kVoltage, {}, 2, {0x31, 0x38}},
      {kDoipChange, {0x1A, 0x01}, 2, {0, 0}},
      {kDoipSpecial, {0x00, 0x8C, 0x64}, 2, {0, 0}},
      {kDoipChange2, {0x00}, 2, {0, 0}},
      {kDoipConnect, {0x01}, 2, {0, 0}},
      {kDoipConnect, {0x00}, 2, {0, 0}},
      {kQueryMode, {}, 1, {1}},
      {kJumpToBoot, {}, 2, {0, 0}},
      {kQueryMode, {}, 1, {0}},
      {kEnterApp, {}, 2, {0, 0}},
      {kQueryMode, {}, 1, {1}},
      {kToken, {0, 0, 0, 0, 0, 0, 0x30, 0x39}, 32, TokenFor(12345)},
      {0x6FFF, {}, 2, {0x00, 0x01}},  // unknown: refused
  };
  CmdSim sim;
  PortClient c(sim);
  // Sixteen cases from 0xFFF0 bring the counter to 0x10000, which wraps to 0 for the firmware
  // block after the loop.
  uint16_t seq = 0xFFF0;  // the counter wraps on the way
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << k.code);
    // The token request's data 00..30 39 is 12345 as an 8-byte big-endian number. The unknown code
    // 0x6FFF gets 00 01, the default unknownRefusal in the refusal place.
    Bytes r = c.Ask(BuildRequest(seq, k.code, k.data), k.n);
    ExpectReplyShape(r, seq, k.n);
    if (!k.results.empty()) {
      EXPECT_EQ(Results(r), k.results);
    }
    ++seq;
  }
  // A firmware block is answered with one byte (refused here: not in the boot loader).
  ExpectReplyShape(c.Ask(BuildAddressRequest(seq, kFirmwareBlock, 0, {0xFF}), 1), seq, 1);
  EXPECT_EQ(sim.Status().lastTokenNumber, 12345u);
  EXPECT_TRUE(sim.Status().anomalies.empty());
  auto recs = sim.Records();
  // One record per case plus the firmware block; the fifth record (index 4) is the DoIP change,
  // sent at 0xFFF4.
  ASSERT_EQ(recs.size(), std::size(cases) + 1);
  EXPECT_EQ(recs[4].seq, 0xFFF4);
  EXPECT_EQ(recs[4].code, kDoipChange);
  EXPECT_EQ(recs[4].data, Bytes({0x1A, 0x01}));
  EXPECT_EQ(recs.back().seq, static_cast<uint16_t>(0xFFF0 + std::size(cases)));
  EXPECT_TRUE(recs.back().addressed);
}

TEST(CmdSimCommands, IdentityAsTheApplicationShowsIt) {
  CmdSim sim;
  PortClient c(sim);
  sim.UpdateConfig([](CmdConfig &cfg) {
    cfg.version = {0x01, 0x02, 0x03, 0x04};
    cfg.voltage = 12345;
    cfg.serialNumber = "PK2305000017";
    cfg.deviceType = 0x3A;
    cfg.deviceCode = "ABC";
  });
  // Identity values traced: 01 02 03 04 gives "1027.513", and 12345 gives "12.3V".
  EXPECT_EQ(VersionText(c.Ask(BuildRequest(1, kVersion), 4)), "1027.513");
  EXPECT_EQ(VoltageText(c.Ask(BuildRequest(2, kVoltage), 2)), "12.3V");
  // A device code shorter than 11 bytes is zero-padded to 11.
  EXPECT_EQ(Results(c.Ask(BuildRequest(3, kDeviceCode), 11)), Bytes({'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0}));
  Bytes sn = c.Ask(BuildRequest(4, kSerialNumber), 16);
  EXPECT_EQ(SerialText(sn), std::make_pair(std::string("PK2305000017"), std::string("VCI-3A")));
  // The scrambled bytes must differ from the plain text, so the serial number never goes out
  // readable.
  EXPECT_NE(Bytes(sn.begin() + 25, sn.begin() + 37), Bytes({'P', 'K', '2', '3', '0', '5', '0', '0', '0', '0', '1', '7'}));

  // Eight FF bytes read as a big-endian number give UINT64_MAX, the largest token input.
  Bytes top(8, 0xFF);
  Bytes t = c.Ask(BuildRequest(5, kToken, top), 32);
  EXPECT_EQ(Results(t), TokenFor(UINT64_MAX));
  EXPECT_EQ(sim.Status().lastTokenNumber, UINT64_MAX);
  EXPECT_NE(TokenFor(UINT64_MAX), TokenFor(UINT64_MAX - 1));
}

TEST(CmdSimCommands, SerialNumberUndoneByTheReverseMode) {
  CmdSim sim;
  PortClient c(sim);
  struct Case {
    std::string text;
    uint8_t type;
    std::string sn, typeText;
  };
  // An empty text gives 15 zero bytes and an empty number; 0x00 shows as "VCI-0". Texts of 15
  // bytes or more fill the field with no zero, and anything after byte 15 is dropped.
  const Case cases[] = {
      {"", 0x00, "", "VCI-0"},
      {"ABCDEFGHIJKLMNO", 0xFF, "ABCDEFGHIJKLMNO", "VCI-FF"},   // all 15 bytes, no zero
      {"ABCDEFGHIJKLMNOPQ", 0x05, "ABCDEFGHIJKLMNO", "VCI-5"},  // longer texts are cut
  };
  uint16_t seq = 0;
  for (const Case &k : cases) {
    sim.UpdateConfig([&](CmdConfig &cfg) {
      cfg.serialNumber = k.text;
      cfg.deviceType = k.type;
    });
    EXPECT_EQ(SerialText(c.Ask(BuildRequest(seq++, kSerialNumber), 16)), std::make_pair(k.sn, k.typeText));
  }
  // The two modes undo each other for any key and buffer, a single byte included.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    uint32_t key = rng();
    Bytes b(1 + rng() % 40);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    Bytes s = b;
    Scramble(key, s.data(), s.size());
    Descramble(key, s.data(), static_cast<int>(s.size()));
    ASSERT_EQ(s, b) << "key " << key;
  }
}

TEST(CmdSimCommands, RequestsOfTheWrongShapeAreRefused) {
  CmdSim sim;
  PortClient c(sim);
  struct Case {
    uint16_t code;
    Bytes data;
    Bytes results;
  };
  // Each wrong shape is answered with badRequestRefusal (0x02), in the normal reply size for the
  // code; a token request with only 7 data bytes gets two bytes back instead of 32.
  const Case cases[] = {
      {kDoipChange, {0x1A, 0x02}, {0x00, 0x02}},
      {kDoipSpecial, {0x00, 0x8C}, {0x00, 0x02}},
      {kDoipConnect, {0x02}, {0x00, 0x02}},
      {kDoipChange2, {}, {0x00, 0x02}},
      {kEnterApp, {0x00}, {0x00, 0x02}},
      {kQueryMode, {0x00}, {0x02}},
      {kToken, {1, 2, 3, 4, 5, 6, 7}, {0x00, 0x02}},  // a short reply: the application sees no token
  };
  uint16_t seq = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << k.code);
    Bytes r = c.Ask(BuildRequest(seq, k.code, k.data), k.results.size());
    ExpectReplyShape(r, seq++, k.results.size());
    EXPECT_EQ(Results(r), k.results);
  }
  // The refusals left the state alone: DoIP stays disconnected and no token number is noted.
  EXPECT_FALSE(sim.Status().doipConnected);
  EXPECT_FALSE(sim.Status().lastTokenNumber);
  // The DoIP chain then the disconnect.
  for (auto [code, data] : std::vector<std::pair<uint16_t, Bytes>>{
           {kEnterApp, {}}, {kDoipChange, {0x1A, 0x01}}, {kDoipSpecial, {0x00, 0x8C, 0x64}}, {kDoipChange2, {0x00}},
           {kDoipConnect, {0x01}}})
    EXPECT_EQ(c.Ask(BuildRequest(seq++, code, data), 2)[26], 0);
  EXPECT_TRUE(sim.Status().doipConnected);
  EXPECT_EQ(c.Ask(BuildRequest(seq++, kDoipConnect, {0x00}), 2)[26], 0);
  EXPECT_FALSE(sim.Status().doipConnected);
}

// ---- flash -------------------------------------------------------------------------------------

TEST(CmdSimFlash, BootLoaderKeepsBlocksAndTheNewImageStarts) {
  CmdSim sim;
  PortClient c(sim);
  sim.UpdateConfig([](CmdConfig &cfg) { cfg.newImageVersion = {0x09, 0x00, 0x03, 0x00}; });
  uint16_t seq = 0;
  // Outside the boot loader a block is refused and kept nowhere.
  Bytes r = c.Ask(BuildAddressRequest(seq++, kFirmwareBlock, 0x08004000, Bytes(8, 0x11)), 1);
  // A firmware block outside the boot loader gets the one-byte refusal notInBootRefusal (0x03) and
  // is not kept.
  EXPECT_EQ(r[25], 0x03);
  EXPECT_TRUE(sim.FlashBlocks().empty());
  // Boot loader, then start again without a new image: the version stays.
  c.Ask(BuildRequest(seq++, kJumpToBoot), 2);
  c.Ask(BuildRequest(seq++, kEnterApp), 2);
  // Without any block written, newImageVersion stays unused and the old version reports "2.5".
  EXPECT_EQ(VersionText(c.Ask(BuildRequest(seq++, kVersion), 4)), "2.5");

  // The update: boot loader, three blocks of 8 (the last padded with FF), back to the application.
  EXPECT_EQ(c.Ask(BuildRequest(seq++, kJumpToBoot), 2)[26], 0);
  EXPECT_EQ(c.Ask(BuildRequest(seq++, kQueryMode), 1)[25], 0);
  Bytes file;
  for (int i = 0; i < 20; ++i) file.push_back(static_cast<uint8_t>(i));
  // 20 bytes in 8-byte blocks at 0x08004000, +8 and +16; the last block carries 4 bytes of FF
  // padding.
  for (uint32_t off = 0; off < file.size(); off += 8) {
    Bytes block(8, 0xFF);
    std::copy(file.begin() + off, file.begin() + std::min<size_t>(file.size(), off + 8), block.begin());
    EXPECT_EQ(c.Ask(BuildAddressRequest(seq++, kFirmwareBlock, 0x08004000 + off, block), 1)[25], 0);
  }
  EXPECT_EQ(sim.FlashBlocks().size(), 3u);
  uint32_t base = 0;
  // The image runs from the lowest address over all three blocks, 24 bytes, with base set to that
  // address.
  Bytes image = sim.FlashImage(&base);
  EXPECT_EQ(base, 0x08004000u);
  ASSERT_EQ(image.size(), 24u);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 20), file);
  EXPECT_EQ(Bytes(image.begin() + 20, image.end()), Bytes(4, 0xFF));
  EXPECT_EQ(VersionText(c.Ask(BuildRequest(seq++, kVersion), 4)), "2.5");  // the old one runs still
  EXPECT_EQ(c.Ask(BuildRequest(seq++, kEnterApp), 2)[26], 0);
  EXPECT_EQ(c.Ask(BuildRequest(seq++, kQueryMode), 1)[25], 1);
  // The new image takes effect only on entering the application: 09 00 03 00 shows "3.9".
  EXPECT_EQ(VersionText(c.Ask(BuildRequest(seq++, kVersion), 4)), "3.9");
  EXPECT_FALSE(sim.Status().inBootLoader);
  // Recorded with their addresses and data.
  auto blk = sim.WaitRecord(kFirmwareBlock, 1s, 3);
  ASSERT_TRUE(blk);
  EXPECT_EQ(blk->address, 0x08004010u);
  EXPECT_EQ(blk->data, Bytes({16, 17, 18, 19, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// ---- scripts -----------------------------------------------------------------------------------

TEST(CmdSimScripts, ResultsRefusalsAndUseCounts) {
  CmdSim sim;
  PortClient c(sim);
  // Actions with a use count serve that many requests; after that the code falls back to the
  // built-in answer.
  sim.Script(kVoltage, CmdAction::Reply({0x00, 0x00}).Times(1));
  sim.Script(kDoipConnect, CmdAction::Refuse(0x07).Times(2));
  sim.Script(kEnterApp, CmdAction::Refuse(0x05));
  sim.Script(kQueryMode, CmdAction::Refuse(0x09).Times(1));
  uint16_t seq = 0;
  EXPECT_EQ(Results(c.Ask(BuildRequest(seq++, kVoltage), 2)), Bytes({0, 0}));
  // The one scripted reply is used up; the built-in voltage 31 38 (12600) is back.
  EXPECT_EQ(Results(c.Ask(BuildRequest(seq++, kVoltage), 2)), Bytes({0x31, 0x38}));  // used up
  for (int i = 0; i < 2; ++i) EXPECT_EQ(c.Ask(BuildRequest(seq++, kDoipConnect, {1}), 2)[26], 0x07);
  EXPECT_FALSE(sim.Status().doipConnected);  // a refusal changes nothing
  EXPECT_EQ(c.Ask(BuildRequest(seq++, kDoipConnect, {1}), 2)[26], 0x00);
  EXPECT_TRUE(sim.Status().doipConnected);
  c.Ask(BuildRequest(seq++, kJumpToBoot), 2);
  // Enter-application is refused for ever, so the VCI stays in the boot loader; the one refused
  // mode query (0x09) is followed by a true one that reports 0.
  EXPECT_EQ(c.Ask(BuildRequest(seq++, kEnterApp), 2)[26], 0x05);
  EXPECT_EQ(c.Ask(BuildRequest(seq++, kQueryMode), 1)[25], 0x09);
  EXPECT_EQ(c.Ask(BuildRequest(seq++, kQueryMode), 1)[25], 0x00);  // still in the boot loader
  sim.ClearScript();
  // With the scripts cleared, the built-in answer runs again and the VCI enters the application.
  EXPECT_EQ(c.Ask(BuildRequest(seq++, kEnterApp), 2)[26], 0x00);
}

TEST(CmdSimScripts, DelayChunksAndGarbage) {
  CmdSim sim;
  PortClient c(sim);
  // The 30-byte reply goes out after 100 ms in pieces of 10 bytes, 30 ms apart: three pieces, at
  // 100, 130 and 160 ms or later.
  sim.Script(kVersion, CmdAction::Default().Delay(100ms).Chunks(10, 30ms).Times(1));
  sim.Script(kVoltage, CmdAction::Default().Garbage({0x00, 0xAA, 0x12, 0x55}).Times(1));
  auto t0 = Clock::now();
  Bytes r = c.Ask(BuildRequest(1, kVersion), 4);
  ExpectReplyShape(r, 1, 4);
  auto pieces = c.Pieces();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].second, 10u);
  EXPECT_EQ(pieces[2].second, 10u);
  EXPECT_GE(pieces[0].first - t0, 100ms);
  EXPECT_GE(pieces[1].first - t0, 130ms);
  EXPECT_GE(pieces[2].first - t0, 160ms);
  // Each piece but the last leaves the reply incomplete to the application.
  EXPECT_FALSE(CompleteReply(Bytes(r.begin(), r.begin() + 20)));
  // Twenty bytes end inside the result frame, and 29 lack the checksum byte, so neither parses as
  // a complete reply.
  EXPECT_FALSE(CompleteReply(Bytes(r.begin(), r.end() - 1)));

  // Garbage before the first head: the parser skips it, the buffer is longer by it.
  Bytes g = c.Ask(BuildRequest(2, kVoltage), 2 + 4);
  EXPECT_EQ(Bytes(g.begin(), g.begin() + 4), Bytes({0x00, 0xAA, 0x12, 0x55}));
  EXPECT_TRUE(CompleteReply(g));
  ExpectReplyShape(Bytes(g.begin() + 4, g.end()), 2, 2);
}

TEST(CmdSimScripts, WrongChecksumSilenceAndDrop) {
  CmdSim sim;
  PortClient c(sim);
  // The bad checksum is used once and the silence once; the delayed drop applies to every
  // device-code request.
  sim.Script(kVersion, CmdAction::Default().BadChecksum().Times(1));
  sim.Script(kVoltage, CmdAction::Silent().Times(1));
  sim.Script(kDeviceCode, CmdAction::DropLink().Delay(20ms));
  Bytes bad = c.Ask(BuildRequest(1, kVersion), 4);
  // A wrong checksum keeps the full 30-byte length; only the result frame fails to parse.
  ASSERT_EQ(bad.size(), 30u);
  EXPECT_FALSE(CompleteReply(bad));
  size_t pos = 0;
  EXPECT_EQ(ParseReplyFrame(bad, pos), 5);  // the first frame is sound
  EXPECT_TRUE(CompleteReply(c.Ask(BuildRequest(2, kVersion), 4)));
  // Silence: the next bytes are the reply to the request after it.
  c.Write(BuildRequest(3, kVoltage));
  ExpectReplyShape(c.Ask(BuildRequest(4, kSerialNumber), 16), 4, 16);
  EXPECT_EQ(sim.RecordCount(kVoltage), 1u);
  // Drop: the link closes, nothing is answered.
  c.Write(BuildRequest(5, kDeviceCode));
  // The drop closes the link after its 20 ms delay; no bytes come before the close, and later
  // writes return -1.
  EXPECT_TRUE(c.WaitClosed(2s));
  EXPECT_EQ(c.ReadBytes(1, 0ms).size(), 0u);
  EXPECT_EQ(c.Write(BuildRequest(6, kVersion)), -1);
  // Neither the silenced request nor the dropped link counts as a fault of the application.
  EXPECT_TRUE(sim.Status().anomalies.empty());
}

TEST(CmdSimScripts, CutReplyAndAVciWithASequenceOfItsOwn) {
  CmdSim sim;
  PortClient c(sim);
  sim.Script(kVersion, CmdAction::Default().Cut(20).Times(1));
  c.Write(BuildRequest(1, kVersion));
  // The 30 bytes asked for never all come, so this read waits out the full 300 ms. The 20 bytes
  // are the 14-byte acknowledgement and the result frame's head, sequence and L.
  Bytes cut = c.ReadBytes(30, 300ms);
  ASSERT_EQ(cut.size(), 20u);  // the first frame and the head of the result frame
  EXPECT_FALSE(CompleteReply(cut));
  size_t pos = 0;
  EXPECT_EQ(ParseReplyFrame(cut, pos), 5);
  ExpectReplyShape(c.Ask(BuildRequest(2, kVersion), 4), 2, 4);  // used up: whole again

  // replySeq overrides the request's sequence in both reply frames and is not flagged as a fault.
  sim.UpdateConfig([](CmdConfig &cfg) { cfg.replySeq = 0x7777; });
  ExpectReplyShape(c.Ask(BuildRequest(3, kVersion), 4), 0x7777, 4);
  EXPECT_TRUE(sim.Status().anomalies.empty());
}

// ---- anomalies ---------------------------------------------------------------------------------

TEST(CmdSimRequests, MalformedRequestsAreFlaggedAndNotAnswered) {
  CmdSim sim;
  PortClient c(sim);
  Bytes badSum = BuildRequest(1, kVersion);
  badSum.back() ^= 1;
  // Flips the low byte of ~L, so L and ~L disagree.
  Bytes badInv = BuildRequest(2, kVersion);
  badInv[7] ^= 1;
  // A payload type other than the request type; the checksum is fixed by XOR with 01^02 = 03, so
  // the type alone is wrong.
  Bytes badType = BuildRequest(3, kVersion);
  badType[8] = 0x02;
  badType.back() ^= 0x03;
  // The inner length goes from 00 02 to 00 03 and the checksum is fixed with 02^03 = 01.
  Bytes badLen = BuildRequest(4, kVersion);  // the inner length disagrees with L
  badLen[10] = 0x03;
  badLen.back() ^= 0x01;
  // A firmware block with 3 data bytes cannot hold the 4-byte address.
  Bytes noAddr = BuildRequest(5, kFirmwareBlock, {1, 2, 3});
  int n = 0;
  for (const Bytes &b : {badSum, badInv, badType, badLen, noAddr}) {
    c.Write(b);
    // The count is read straight after each Write with no wait, so each anomaly must already be
    // counted when Status returns.
    EXPECT_EQ(sim.Status().anomalies.size(), static_cast<size_t>(++n)) << vcisim::Hex(b);
  }
  // Garbage, then a sound request split in two writes: answered, the garbage flagged.
  Bytes good = BuildRequest(6, kVersion);
  // Three stray bytes with no head make the sixth anomaly; the sound request after them is split
  // across two writes and still has to be joined and answered.
  c.Write(FromHex("01 55 02"));
  c.Write(Bytes(good.begin(), good.begin() + 5));
  c.Write(Bytes(good.begin() + 5, good.end()));
  ExpectReplyShape(c.ReadBytes(30, 2s), 6, 4);
  EXPECT_EQ(c.ReadBytes(1, 20ms).size(), 0u);  // nothing for the bad ones
  auto st = sim.Status();
  EXPECT_EQ(st.anomalies.size(), 6u);
  // Malformed frames are not recorded; only the sound request is.
  EXPECT_EQ(sim.Records().size(), 1u);
}

TEST(CmdSimRequests, OverlapIsFlaggedButAResendIsNot) {
  CmdSim sim;
  PortClient c(sim);
  // Both version replies are delayed, so a reply is still owed when the other requests arrive.
  sim.Script(kVersion, CmdAction::Default().Delay(200ms).Times(2));
  Bytes req = BuildRequest(1, kVersion);
  c.Write(req);
  // The same bytes sent again while the reply is owed count as a resend, not an overlap.
  c.Write(req);  // the application's next attempt: the same bytes
  EXPECT_TRUE(sim.Status().anomalies.empty());
  c.Write(BuildRequest(2, kVoltage));  // another request while the version is owed
  auto st = sim.Status();
  ASSERT_EQ(st.anomalies.size(), 1u);
  // The anomaly text names the overlapping command's code in hex.
  EXPECT_NE(st.anomalies[0].find("0x6020"), std::string::npos) << st.anomalies[0];
  // The voltage first, then the version twice.
  ExpectReplyShape(c.ReadBytes(28, 2s), 2, 2);
  ExpectReplyShape(c.ReadBytes(30, 2s), 1, 4);
  ExpectReplyShape(c.ReadBytes(30, 2s), 1, 4);
  // All paid: a new request is no overlap.
  c.Ask(BuildRequest(3, kVoltage), 2);
  EXPECT_EQ(sim.Status().anomalies.size(), 1u);
  // The resend is recorded as a request of its own.
  EXPECT_EQ(sim.RecordCount(kVersion), 2u);
}

// ---- serving -----------------------------------------------------------------------------------

TEST(CmdSimServing, TcpOnTheApplicationsPortAndPty) {
  CmdSim sim;
  std::string host = OwnHost();
  // A non-loopback host is refused with -1.
  EXPECT_EQ(sim.ServeTcp(kAppPort, "10.0.0.1"), -1);
  int port = sim.ServeTcp(kAppPort, host);
  ASSERT_EQ(port, kAppPort) << sim.LastError();
  {
    TestClient t(ConnectTo(host, port));
    t.Write(BuildRequest(7, kVersion));
    ExpectReplyShape(t.ReadBytes(30, 2s), 7, 4);
    // A reply in pieces over TCP arrives whole in the end.
    sim.Script(kSerialNumber, CmdAction::Default().Chunks(5, 5ms).Times(1));
    t.Write(BuildRequest(8, kSerialNumber));
    ExpectReplyShape(t.ReadBytes(42, 2s), 8, 16);
    sim.Script(kVoltage, CmdAction::DropLink());
    t.Write(BuildRequest(9, kVoltage));
    // After the drop the socket gives no bytes and reads as closed.
    EXPECT_EQ(t.ReadBytes(1, 2s).size(), 0u);
    EXPECT_TRUE(t.closed());
  }
  std::string path = sim.ServePty();
  ASSERT_FALSE(path.empty()) << sim.LastError();
  TestClient p(TestClient::OpenPty(path));
  p.Write(BuildRequest(10, kQueryMode));
  ExpectReplyShape(p.ReadBytes(27, 2s), 10, 1);
  // WaitRecord with the default nth 0 finds the query that came in over the pty.
  EXPECT_TRUE(sim.WaitRecord(kQueryMode, 1s));
}

TEST(CmdSimServing, PtyCarriesBothProtocols) {
  vcisim::VciSim drivers;
  CmdSim sim;
  // The drivers' pty then carries command frames as well as the drivers' protocol.
  sim.ServeBeside(drivers);
  std::string path = drivers.ServePty();
  ASSERT_FALSE(path.empty());
  TestClient c(TestClient::OpenPty(path));
  // A command frame before any ICAP session, then the drivers' session and a service.
  c.Write(BuildRequest(1, kVersion));
  ExpectReplyShape(c.ReadBytes(30, 2s), 1, 4);
  ASSERT_EQ(c.Handshake(), 1);
  ASSERT_EQ(c.ConnectNode(), 0);
  auto svc = c.Request(87, 27, {});
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->payload, FromHex("00 00 00 31 38"));

  // Both back to back: each side answers its own.
  Bytes reply = BuildReply(2, kVoltage, {0x31, 0x38});
  // The drivers' message and the command frame go out back to back; their replies may come in
  // either order or interleaved only as whole replies, which the loop below tests.
  c.SendMessage(87, 27, {});
  c.Write(BuildRequest(2, kVoltage));
  Bytes got;
  auto deadline = Clock::now() + 2s;
  bool done = false;
  while (!done && Clock::now() < deadline) {
    Bytes b = c.ReadBytes(1, 200ms);
    got.insert(got.end(), b.begin(), b.end());
    // The exact command reply is looked for anywhere in the bytes read so far. What is left after
    // taking it out must decode as exactly one ICAP packet that fills the whole rest.
    auto at = std::search(got.begin(), got.end(), reply.begin(), reply.end());
    if (at == got.end()) continue;
    Bytes rest(got.begin(), at);
    rest.insert(rest.end(), at + static_cast<std::ptrdiff_t>(reply.size()), got.end());
    vcisim::IcapPacket pkt;
    size_t total = 0;
    done = vcisim::IcapDecode(rest.data(), rest.size(), &pkt, &total) == vcisim::kIcapOk && total == rest.size();
  }
  EXPECT_TRUE(done) << vcisim::Hex(got);
  EXPECT_EQ(sim.RecordCount(kVersion), 1u);
  EXPECT_EQ(sim.RecordCount(kVoltage), 1u);
  // Two service requests: the Request above and the SendMessage here.
  EXPECT_EQ(drivers.RequestCount(87, 27), 2u);
  EXPECT_TRUE(drivers.Status().anomalies.empty());
  EXPECT_TRUE(sim.Status().anomalies.empty());

  // A command frame whose lengths disagree is the command side's fault to flag.
  Bytes bad = BuildRequest(3, kVersion);
  // Corrupting ~L must be flagged by the command side; the pty is read on another thread, so the
  // test waits for the status.
  bad[7] ^= 0x10;
  c.Write(bad);
  EXPECT_TRUE(sim.WaitStatus([](const CmdStatus &s) { return s.anomalies.size() == 1; }, 2s));
  EXPECT_TRUE(drivers.Status().anomalies.empty());
  // A sound request after the faulty one is still answered.
  c.Write(BuildRequest(4, kQueryMode));
  ExpectReplyShape(c.ReadBytes(27, 2s), 4, 1);
}

// ---- vci-sim -----------------------------------------------------------------------------------

TEST(CmdSimProgram, ServesCommandFramesOnTcpAndBesideTheDriversOnThePty) {
  std::string host = OwnHost();
  {
    VciSimChild help;
    help.Spawn({"--help"});
    std::string text;
    for (std::string s; !(s = help.Line(5s)).empty();) text += s + "\n";
    EXPECT_NE(text.find("--cmd-tcp [PORT]"), std::string::npos) << text;
    EXPECT_NE(text.find("--cmd "), std::string::npos) << text;
    EXPECT_NE(text.find("--cmd-type TYPE"), std::string::npos) << text;
    EXPECT_EQ(help.Wait(5s), 0);
  }
  // Each of these is refused with exit code 2: more than a byte, negative, trailing characters, or
  // empty.
  for (const char *bad : {"0x100", "-1", "6x", ""}) {
    VciSimChild refused;
    refused.Spawn({"--cmd", "--cmd-type", bad});
    EXPECT_EQ(refused.Wait(5s), 2) << bad;
  }
  {
    VciSimChild dflt;
    // --cmd-tcp without a port serves the default 9999; SIGTERM then ends the program with exit
    // code 0.
    dflt.Spawn({"--host", host, "--cmd-tcp"});
    EXPECT_EQ(dflt.Line(5s), "cmd-tcp " + host + ":9999");
    ::kill(dflt.pid, SIGTERM);
    EXPECT_EQ(dflt.Wait(5s), 0);
  }
  VciSimChild c;
  // Port 0 picks a free port. The program prints three lines in order: the pty, the command side
  // on that pty, then the TCP address.
  c.Spawn({"--host", host, "--cmd-tcp", "0", "--cmd", "--cmd-type", "0x06", "-v"});
  std::string ptyLine = c.Line(5s), cmdPtyLine = c.Line(5s), tcpLine = c.Line(5s);
  ASSERT_EQ(ptyLine.rfind("pty /dev/", 0), 0u) << ptyLine;
  EXPECT_EQ(cmdPtyLine, "cmd " + ptyLine);
  std::string prefix = "cmd-tcp " + host + ":";
  ASSERT_EQ(tcpLine.rfind(prefix, 0), 0u) << tcpLine;
  int port = std::atoi(tcpLine.c_str() + prefix.size());
  {
    TestClient t(ConnectTo(host, port));
    Bytes req = BuildRequest(0x0102, kVersion);
    t.Write(req);
    Bytes r = t.ReadBytes(30, 2s);
    ExpectReplyShape(r, 0x0102, 4);
    // With -v each frame received is logged as "-> " and each frame sent as "<- ", both in hex.
    EXPECT_TRUE(c.SawLine("-> " + vcisim::Hex(req), 2s));
    EXPECT_TRUE(c.SawLine("<- " + vcisim::Hex(r), 2s));
    // The type byte asked for on the command line.
    t.Write(BuildRequest(0x0103, kSerialNumber));
    // --cmd-type 0x06 becomes the type byte, shown as "VCI-6".
    EXPECT_EQ(SerialText(t.ReadBytes(42, 2s)).second, "VCI-6");
  }
  {
    // substr(4) drops the "pty " prefix, leaving the device path; that pty answers command frames
    // and the drivers' handshake alike.
    TestClient p(TestClient::OpenPty(ptyLine.substr(4)));
    p.Write(BuildRequest(3, kQueryMode));
    ExpectReplyShape(p.ReadBytes(27, 2s), 3, 1);
    EXPECT_EQ(p.Handshake(), 1);
  }
  ::close(c.in);
  c.in = -1;
  EXPECT_EQ(c.Wait(5s), 0);
}

TEST(CmdSimProgram, SysfsTreeListsThePtyAsTheVcisPort) {
  scratch::TempDir dir("cmdsim-sysfs");
  std::string root = dir.path() + "/sys";
  VciSimChild c;
  c.Spawn({"--sysfs", root});
  std::string ptyLine = c.Line(5s);
  ASSERT_EQ(ptyLine.rfind("pty /dev/pts/", 0), 0u) << ptyLine;
  EXPECT_EQ(c.Line(5s), "sysfs " + root);
  EXPECT_EQ(c.Line(5s), "export PELKO_SYSFS_ROOT=" + root);
  // class/tty/<name>/device leads to the USB device with the VCI's ids; DEVNAME is the pty.
  namespace fs = std::filesystem;
  std::vector<fs::path> ttys;
  // Exactly one tty entry must exist under the tree.
  for (const auto &e : fs::directory_iterator(root + "/class/tty")) ttys.push_back(e.path());
  ASSERT_EQ(ttys.size(), 1u);
  auto slurp = [](const fs::path &p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The tty's device link, resolved, leads into the USB device directory, whose id files the two
  // checks below read.
  fs::path usb = fs::canonical(ttys[0] / "device").parent_path();
  EXPECT_EQ(slurp(usb / "idVendor"), "4844\n");
  EXPECT_EQ(slurp(usb / "idProduct"), "0094\n");
  // substr(9) drops "pty /dev/", so DEVNAME holds the pty's path under /dev, for example "pts/3".
  EXPECT_NE(slurp(ttys[0] / "uevent").find("DEVNAME=" + ptyLine.substr(9) + "\n"), std::string::npos);
  ::close(c.in);
  c.in = -1;
  EXPECT_EQ(c.Wait(5s), 0);
}

}  // namespace
}  // namespace cmdsim
