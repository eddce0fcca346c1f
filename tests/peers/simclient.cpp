/*
 * Drives the simulated VCI from a test as the client end of the link, over a descriptor or an
 * in-process port. Incoming bytes collect in buf_ through ReadSome. NextPacket frames ICAP packets
 * out of buf_, and NextKm and NextMessage unpack those into KM and service messages, parking
 * unwanted KM messages in kmOther. With a port, its callbacks hand bytes over through the shared
 * inbox, mutex and condition variable, and ReadSome drains them into buf_. Handshake sets session
 * and ConnectNode sets remoteNode, and later sends stamp these on each packet.
 */
#include "simclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace vcisim {

using Clock = std::chrono::steady_clock;

TestClient::TestClient(int fd) : fd_(fd) {}

TestClient::TestClient(VciSim &sim) {
  // The callbacks capture copies of the shared_ptrs rather than this, so the mutex, condition
  // variable, inbox and flag stay alive for as long as the port holds the callbacks.
  auto mu = mu_;
  auto cv = cv_;
  auto inbox = inbox_;
  auto closed = portClosed_;
  port_ = sim.OpenPort(
      [mu, cv, inbox](const uint8_t *p, size_t n) {
        std::lock_guard<std::mutex> g(*mu);
        inbox->insert(inbox->end(), p, p + n);
        cv->notify_all();
      },
      [mu, cv, closed] {
        std::lock_guard<std::mutex> g(*mu);
        *closed = true;
        cv->notify_all();
      });
}

TestClient::~TestClient() {
  if (fd_ >= 0) ::close(fd_);
  if (port_) port_->Close();
}

int TestClient::ConnectTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int TestClient::ConnectUnix(const std::string &path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying one byte short of sun_path's size keeps a terminating NUL in the zeroed address; a
  // longer path is cut off.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int TestClient::OpenPty(const std::string &path) {
  // O_NOCTTY stops the pty from becoming the process's controlling terminal, and raw mode stops
  // the line discipline from echoing or rewriting binary packets.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t;
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

void TestClient::Write(const Bytes &b) {
  if (port_) {
    port_->Write(b);
    return;
  }
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(fd_, b.data() + off, b.size() - off);
    // A zero write or any other error gives up silently with the rest unsent; on EAGAIN it waits
    // up to a second for POLLOUT and retries.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return;
    }
    off += static_cast<size_t>(n);
  }
}

bool TestClient::ReadSome(Clock::time_point deadline) {
  if (port_) {
    std::unique_lock<std::mutex> lk(*mu_);
    // Wakes when bytes arrive, the port closes or the deadline passes; the whole inbox then moves
    // into buf_ under the lock.
    cv_->wait_until(lk, deadline, [&] { return !inbox_->empty() || *portClosed_; });
    if (inbox_->empty()) {
      // eof_ is set only once nothing is pending, so bytes that arrived before the close are
      // delivered first.
      eof_ = *portClosed_;
      return false;
    }
    buf_.insert(buf_.end(), inbox_->begin(), inbox_->end());
    inbox_->clear();
    return true;
  }
  // A deadline already past polls with zero, which returns at once if nothing is readable.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 0) left = 0;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  uint8_t tmp[65536];
  ssize_t n = ::read(fd_, tmp, sizeof tmp);
  // Zero bytes and a read error both count as end of stream.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.insert(buf_.end(), tmp, tmp + n);
  return true;
}

Bytes TestClient::ReadBytes(size_t want, Ms timeout) {
  auto deadline = Clock::now() + timeout;
  // Returns fewer than want bytes, possibly none, on timeout or end of stream; bytes beyond want
  // stay in buf_.
  while (buf_.size() < want && Clock::now() < deadline && !eof_)
    if (!ReadSome(deadline) && Clock::now() >= deadline) break;
  size_t n = std::min(want, buf_.size());
  Bytes out(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::optional<IcapPacket> TestClient::NextPacket(Ms timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    while (!buf_.empty() && buf_[0] != kIcapHead) buf_.erase(buf_.begin());
    IcapPacket pkt;
    size_t total = 0;
    IcapResult r = buf_.empty() ? kIcapNeedMore : IcapDecode(buf_.data(), buf_.size(), &pkt, &total);
    if (r == kIcapOk) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
      return pkt;
    }
    // Only the leading head byte is dropped, so the scan resyncs on the next head byte, which may
    // start a real packet inside the bad one.
    if (r == kIcapBadSum || r == kIcapBadHead) {
      ++badPackets;
      buf_.erase(buf_.begin());
      continue;
    }
    // Any other result, such as kIcapNeedMore, reads more unless the stream ended or time is up.
    if (eof_ || Clock::now() >= deadline) return std::nullopt;
    ReadSome(deadline);
  }
}

void TestClient::SendIcap(uint8_t type, const Bytes &payload) {
  // The sequence advances before each send, so the first packet carries NextSeq(0).
  seq_ = NextSeq(seq_);
  Write(IcapEncode(0, session, seq_, type, payload));
}

void TestClient::SendKm(uint8_t type, const Bytes &body, uint16_t dst) {
  SendIcap(kIcapDataKm, KmEncode(localNode, dst, type, body));
}

int TestClient::Handshake(Ms timeout) {
  // Consult and accept go out on session 0; the end packet already carries the session taken from
  // the result.
  session = 0;
  SendIcap(kIcapConsultRequest, Bytes(kConsultPayload, kConsultPayload + 9));
  auto p = NextPacket(timeout);
  if (!p || p->type != kIcapConsultReply) return -1;
  SendIcap(kIcapAccept, Bytes{0x30});
  p = NextPacket(timeout);
  if (!p || p->type != kIcapResult || p->payload.size() != 1) return -1;
  // A nonzero result byte means the accept was refused.
  if (p->payload[0] != 0) return -1;
  session = p->Session();
  SendIcap(kIcapEnd, Bytes());
  return session;
}

int TestClient::ConnectNode(uint16_t listen, Ms timeout) {
  Bytes body;
  PutBe16(body, listen);
  SendKm(kKmConnect, body, 0);
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto p = NextPacket(std::chrono::duration_cast<Ms>(deadline - Clock::now()));
    if (!p) break;
    KmMsg m;
    // Non-data or undecodable packets are dropped; other KM messages, and replies with the wrong
    // body size, are kept in kmOther for NextKm.
    if (!p->IsData() || !KmDecode(p->payload.data(), p->payload.size(), &m)) continue;
    if (m.type != kKmConnectReply || m.body.size() != 1) {
      kmOther.push_back(m);
      continue;
    }
    remoteNode = m.src;
    return m.body[0];
  }
  return -1;
}

std::optional<KmMsg> TestClient::NextKm(Ms timeout) {
  // Parked messages are returned oldest first without reading anything.
  if (!kmOther.empty()) {
    KmMsg m = kmOther.front();
    kmOther.pop_front();
    return m;
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
    auto p = NextPacket(left.count() > 0 ? left : Ms(0));
    if (!p) return std::nullopt;
    KmMsg m;
    // Data messages met here are discarded rather than queued.
    if (p->IsData() && KmDecode(p->payload.data(), p->payload.size(), &m) && m.type != kKmData) return m;
  }
}

void TestClient::SendMessage(uint8_t sid, uint8_t cmd, const Bytes &payload) {
  for (const Bytes &u : Segment(sid, cmd, payload.data(), payload.size())) SendUnit(u);
}

std::optional<ClientMsg> TestClient::NextMessage(Ms timeout) {
  auto deadline = Clock::now() + timeout;
  ClientMsg acc;
  bool inProgress = false;
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
    auto p = NextPacket(left.count() > 0 ? left : Ms(0));
    // On timeout mid-message, the units gathered so far are discarded.
    if (!p) return std::nullopt;
    KmMsg m;
    if (!p->IsData() || !KmDecode(p->payload.data(), p->payload.size(), &m)) continue;
    if (m.type != kKmData) {
      kmOther.push_back(m);
      continue;
    }
    SegHead h;
    if (!SegDecode(m.body.data(), m.body.size(), &h)) continue;
    Bytes piece(m.body.begin() + static_cast<std::ptrdiff_t>(h.headLen), m.body.end());
    // The first unit fixes sid and cmd (from h.fid); later units only update flags and the unit
    // count.
    if (!inProgress) acc = ClientMsg{h.sid, h.fid, h.flags, 0, {}};
    acc.flags = h.flags;
    ++acc.units;
    acc.payload.insert(acc.payload.end(), piece.begin(), piece.end());
    // A segmented unit numbered below count keeps collecting: with count 3, number 2 continues and
    // number 3 returns. Units are appended in arrival order without checking their number or sid.
    if ((h.flags & kSegSegmented) && h.count > 1 && h.number < h.count) {
      inProgress = true;
      continue;
    }
    return acc;
  }
}

std::optional<ClientMsg> TestClient::Request(uint8_t sid, uint8_t cmd, const Bytes &payload, Ms timeout) {
  SendMessage(sid, cmd, payload);
  return NextMessage(timeout);
}

}  // namespace vcisim
