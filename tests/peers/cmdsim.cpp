/*
 * Simulates a command-protocol VCI for tests. Bytes arrive from a TCP or pty stream, an in-process
 * port, or frames a VciSim passes along from its own links. OnBytes cuts them into checksummed
 * request frames, and OnFrame records each one and picks either the next scripted CmdAction for
 * its code or the built-in answer from Serve. BuildReply wraps the result, and SendReply sends it
 * at once or through timers in delayed pieces. Boot-loader mode, flashed blocks, the last token
 * and the records live in Impl and are shared between the serving thread and the test thread; most
 * CmdSim accessors take the server's mutex before touching them.
 */
#include "cmdsim.h"

#include <algorithm>
#include <deque>

#include "simendpoint.h"
#include "vcisim.h"

namespace cmdsim {

using simendpoint::Clock;
using vcisim::GetBe16;
using vcisim::GetBe32;
using vcisim::Hex;
using vcisim::PutBe16;
using vcisim::PutBe32;
using vcisim::XorSum;

// ---- wire ------------------------------------------------------------------------------------

namespace {

// Layout: two head bytes, 16-bit sequence, 16-bit payload length and its complement, payload, then
// one XOR byte over everything before it, so a frame is always payload + 9 bytes long.
Bytes Frame(const uint8_t head[2], uint16_t seq, const Bytes &payload) {
  Bytes f = {head[0], head[1]};
  PutBe16(f, seq);
  uint16_t len = static_cast<uint16_t>(payload.size());
  PutBe16(f, len);
  PutBe16(f, static_cast<uint16_t>(~len));
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(XorSum(f.data(), f.size()));
  return f;
}

// The length field counts the code plus the body, so OnFrame's check that it equals the payload
// length minus 3 holds. For a 2-byte body the payload is 7 bytes and the field says 4.
Bytes RequestPayload(uint16_t code, const Bytes &body) {
  Bytes p = {kCommandType};
  PutBe16(p, static_cast<uint16_t>(body.size() + 2));
  PutBe16(p, code);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

}  // namespace

Bytes BuildRequest(uint16_t seq, uint16_t code, const Bytes &data) {
  return Frame(kRequestHead, seq, RequestPayload(code, data));
}

// The 4-byte big-endian address goes before the data, which is the shape OnFrame strips off for
// commands that IsAddressCommand accepts.
Bytes BuildAddressRequest(uint16_t seq, uint16_t code, uint32_t address, const Bytes &data) {
  Bytes body;
  PutBe32(body, address);
  body.insert(body.end(), data.begin(), data.end());
  return Frame(kRequestHead, seq, RequestPayload(code, body));
}

Bytes BuildReplyFrame(uint16_t seq, const Bytes &payload) { return Frame(kReplyHead, seq, payload); }

// The acknowledgement: its type, the length of what follows and the command code. The result
// frame: its type, the number of result bytes, the results.
Bytes BuildReply(uint16_t seq, uint16_t code, const Bytes &results) {
  // Worked size: with 4 result bytes the ack payload is 5 bytes (a 14-byte frame) and the result
  // payload is 7 (a 16-byte frame), so 30 bytes go out with the same sequence number twice.
  Bytes ack = {kAckType, 0x00, 0x02};
  PutBe16(ack, code);
  Bytes res = {kResultType};
  PutBe16(res, static_cast<uint16_t>(results.size()));
  res.insert(res.end(), results.begin(), results.end());
  Bytes out = BuildReplyFrame(seq, ack);
  Bytes second = BuildReplyFrame(seq, res);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// Rounds forward over a row framed by the key's top and bottom bytes, then backward; the
// application's reverse mode undoes the backward round first.
void Scramble(uint32_t key, uint8_t *buf, size_t n) {
  // The row is n+2 bytes wide, so neighbours exist at both ends. Each pass feeds a byte into the
  // next one, so a change in one input byte alters every byte after it in the forward pass and
  // every byte before it in the backward pass.
  if (n < 1) return;
  uint8_t k3 = static_cast<uint8_t>(key >> 24), k2 = static_cast<uint8_t>(key >> 16);
  uint8_t k1 = static_cast<uint8_t>(key >> 8), k0 = static_cast<uint8_t>(key);
  Bytes w(n + 2);
  w[0] = k3;
  std::copy(buf, buf + n, w.begin() + 1);
  w[n + 1] = k0;
  for (size_t j = 1; j <= n; ++j) w[j] = static_cast<uint8_t>((w[j - 1] + w[j]) ^ k2);
  for (size_t j = n; j >= 1; --j) w[j] = static_cast<uint8_t>((w[j + 1] + w[j]) ^ k1);
  std::copy(w.begin() + 1, w.begin() + 1 + static_cast<std::ptrdiff_t>(n), buf);
}

// The text is cut to 15 bytes and zero-padded, the type goes in byte 15, and the 16 bytes are
// scrambled under kSnKey2 first and then kSnKey1. The order matters because each pass depends on
// the previous output.
Bytes SerialNumberBytes(const std::string &text, uint8_t type) {
  Bytes b(16, 0);
  std::copy_n(text.begin(), std::min<size_t>(text.size(), 15), b.begin());
  b[15] = type;
  Scramble(kSnKey2, b.data(), b.size());
  Scramble(kSnKey1, b.data(), b.size());
  return b;
}

// Four rounds, each yielding 8 bytes, give the 32 bytes that ResultSize promises for kToken. The
// output depends only on the number, so a test can compute the expected token from the number it
// sent.
Bytes TokenFor(uint64_t number) {
  Bytes t;
  uint64_t x = number;
  for (int i = 0; i < 4; ++i) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    PutBe32(t, static_cast<uint32_t>(z >> 32));
    PutBe32(t, static_cast<uint32_t>(z));
  }
  return t;
}

// Only firmware blocks carry an address before their data.
bool IsAddressCommand(uint16_t code) { return code == kFirmwareBlock; }

// The length of each command's result field. Unknown codes give 0, which makes Refusal answer them
// with two bytes.
size_t ResultSize(uint16_t code) {
  switch (code) {
    case kVersion: return 4;
    case kSerialNumber: return 16;
    case kDeviceCode: return 11;
    case kQueryMode:
    case kFirmwareBlock: return 1;
    case kToken: return 32;
    case kVoltage:
    case kJumpToBoot:
    case kEnterApp:
    case kDoipSpecial:
    case kDoipChange:
    case kDoipConnect:
    case kDoipChange2: return 2;
  }
  return 0;
}

// ---- the simulator ---------------------------------------------------------------------------

namespace {

using simendpoint::LinkKind;

// Per-link parse state on top of the generic server link.
struct Link : simendpoint::Link {
  vcisim::LinkTap tap;  // links of a VciSim
  bool discarding = false;  // after a head that could not be trusted: up to the next head
  // Keyed by the whole request frame, so a resend of the same frame is not reported as overlapping
  // its own pending reply.
  std::map<Bytes, int> owed;  // request frames whose replies have not gone out in full
};

// Two big-endian halves, high word first.
uint64_t GetBe64(const uint8_t *p) { return static_cast<uint64_t>(GetBe32(p)) << 32 | GetBe32(p + 4); }

}  // namespace

// The mutable VCI state below is read by the accessors under the server's mutex and changed by the
// frame handlers.
struct CmdSim::Impl : simendpoint::Server<Link> {
  CmdConfig cfg;
  // Lets later frames from the same VciSim link reuse one Beside link; OnReaped forgets entries
  // whose link is gone.
  std::map<int, int> besideLinks;  // VciSim link id -> our link id

  // VCI state.
  std::map<uint16_t, std::deque<CmdAction>> script;
  bool doipConnected = false;
  bool flashedSinceBoot = false;
  std::optional<uint64_t> lastToken;
  std::map<uint32_t, Bytes> flash;

  // Records.
  std::vector<CmdRecord> records;

  // ---- links ------------------------------------------------------------------------------
  void OnLinkClosed(Link &l) override {
    // A closing Beside link queues the tap's drop callback. Pending replies are forgotten, but
    // timers already queued are skipped later because FindLink no longer returns the link.
    if (l.kind == LinkKind::Beside && l.tap.drop) deliveries.push_back(l.tap.drop);
    l.owed.clear();
  }

  void OnReaped() override {
    // Removing stale mappings means the next frame from that VciSim link gets a fresh Beside link
    // instead of a pointer to a reaped one.
    for (auto it = besideLinks.begin(); it != besideLinks.end();)
      it = links.count(it->second) ? std::next(it) : besideLinks.erase(it);
  }

  // ---- output -----------------------------------------------------------------------------
  void Emit(Link &l, Bytes bytes) {
    // Closed links and empty pieces are dropped silently. An empty piece cannot occur from
    // chunking, but a cut of 0 is skipped earlier, so this guards scripted Reply data of zero
    // length only after framing.
    if (l.closed || bytes.empty()) return;
    Log("cmd link %d <- %s", l.id, ShortHex(bytes).c_str());
    switch (l.kind) {
      case LinkKind::Port:
        ToPort(l, std::move(bytes), false);
        break;
      case LinkKind::Beside:
        // Beside output is queued as a delivery carrying the tap's send function, not called here.
        deliveries.push_back([fn = l.tap.send, b = std::move(bytes)]() mutable { fn(std::move(b)); });
        break;
      case LinkKind::Stream:
      case LinkKind::Pty:
        // One queue entry, written as far as the socket takes it.
        if (l.outq.empty())
          l.outq.push_back({std::move(bytes), Clock::now()});
        else
          l.outq.back().data.insert(l.outq.back().data.end(), bytes.begin(), bytes.end());
        break;
    }
    // The serving loop has to wake to flush the output or run the delivery.
    Wake();
  }

  // The reply goes out after the action's delay, in pieces when the action asks for them; until
  // its last piece has left, the VCI owes it.
  void SendReply(Link &l, const Bytes &request, Bytes reply, const CmdAction &a) {
    std::vector<Bytes> pieces;
    // Example: a 20-byte reply with chunk 8 becomes pieces of 8, 8 and 4, sent at delay, delay+gap
    // and delay+2×gap.
    if (a.chunk == 0 || a.chunk >= reply.size()) {
      pieces.push_back(std::move(reply));
    } else {
      for (size_t off = 0; off < reply.size(); off += a.chunk)
        pieces.emplace_back(reply.begin() + static_cast<std::ptrdiff_t>(off),
                            reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), off + a.chunk)));
    }
    // An immediate single-piece reply is never owed, so it cannot trigger the overlap anomaly.
    if (a.delay.count() == 0 && pieces.size() == 1) {
      Emit(l, std::move(pieces[0]));
      return;
    }
    ++l.owed[request];
    int id = l.id;
    auto at = Clock::now() + a.delay;
    for (size_t i = 0; i < pieces.size(); ++i, at += a.gap) {
      bool last = i + 1 == pieces.size();
      // The timer holds the link id, not a reference, so a link closed before the piece is due is
      // simply skipped.
      timers.emplace(at, [this, id, last, request, p = std::move(pieces[i])]() mutable {
        Link *lp = FindLink(id);
        if (!lp) return;
        Emit(*lp, std::move(p));
        if (last) {
          auto it = lp->owed.find(request);
          // The count drops only when the last piece leaves. Two pending replies to the same frame
          // keep it owed until both are done.
          if (it != lp->owed.end() && --it->second == 0) lp->owed.erase(it);
        }
      });
    }
    Wake();
  }

  // ---- input --------------------------------------------------------------------------------
  void OnBytes(Link &l, const uint8_t *p, size_t n) override {
    l.in.insert(l.in.end(), p, p + n);
    size_t pos = 0, skipped = 0;
    while (pos < l.in.size() && !l.closed) {
      // Scans for the two-byte request head. A lone first head byte at the end of the buffer waits
      // for more input instead of being skipped.
      bool head = l.in[pos] == kRequestHead[0];
      if (head && l.in.size() - pos < 2) break;
      if (!head || l.in[pos + 1] != kRequestHead[1]) {
        ++pos;
        // Bytes after an untrusted head are expected rubbish and are not counted as dropped.
        if (!l.discarding) ++skipped;
        continue;
      }
      l.discarding = false;
      if (l.in.size() - pos < 8) break;
      uint16_t len = GetBe16(&l.in[pos + 4]);
      uint16_t inv = GetBe16(&l.in[pos + 6]);
      if (static_cast<uint16_t>(~inv) != len) {
        // The head cannot tell where the frame ends: what follows up to the next head is its rest.
        Anomaly(l.id, "request head %s: length %04X and its complement %04X disagree, not answered",
                Hex(&l.in[pos], 8).c_str(), len, inv);
        // Only the 8 head bytes are consumed, so a real head inside the bad frame's body is still
        // found.
        pos += 8;
        l.discarding = true;
        continue;
      }
      size_t total = len + 9u;
      // An incomplete frame stays in the buffer from pos and is completed by the next call.
      if (l.in.size() - pos < total) break;
      Bytes frame(l.in.begin() + static_cast<std::ptrdiff_t>(pos),
                  l.in.begin() + static_cast<std::ptrdiff_t>(pos + total));
      pos += total;
      if (skipped) {
        Anomaly(l.id, "%zu bytes outside any request frame dropped", skipped);
        skipped = 0;
      }
      OnFrame(l, frame);
    }
    // Reports bytes skipped after the last whole frame, or when no frame was found at all.
    if (skipped) Anomaly(l.id, "%zu bytes outside any request frame dropped", skipped);
    // A link closed by a DropLink action keeps its buffer untouched, since nothing more will be
    // parsed from it.
    if (!l.closed) l.in.erase(l.in.begin(), l.in.begin() + static_cast<std::ptrdiff_t>(pos));
  }

  void OnFrame(Link &l, const Bytes &frame) {
    // OnBytes guarantees at least 9 bytes, so the payload length cannot underflow.
    size_t len = frame.size() - 9;
    const uint8_t *pl = frame.data() + 8;
    uint16_t seq = GetBe16(&frame[2]);
    if (XorSum(frame.data(), frame.size() - 1) != frame.back()) {
      Anomaly(l.id, "request seq %u: checksum %02X, %02X expected, not answered: %s", seq, frame.back(),
              XorSum(frame.data(), frame.size() - 1), ShortHex(frame).c_str());
      return;
    }
    // At least 5 payload bytes are needed for the type, length and code. The inner length must
    // equal the payload length minus the 3 bytes of type and length.
    if (len < 5 || pl[0] != kCommandType || GetBe16(pl + 1) != len - 3) {
      Anomaly(l.id, "request seq %u: payload is no command (%s), not answered", seq, ShortHex(frame).c_str());
      return;
    }
    CmdRecord r;
    r.link = l.id;
    r.seq = seq;
    r.code = GetBe16(pl + 3);
    r.frame = frame;
    const uint8_t *body = pl + 5, *end = pl + len;
    if (IsAddressCommand(r.code)) {
      if (end - body < 4) {
        Anomaly(l.id, "request seq %u: address frame 0x%04X without an address, not answered", seq, r.code);
        return;
      }
      r.addressed = true;
      r.address = GetBe32(body);
      body += 4;
    }
    r.data.assign(body, end);
    Log("cmd link %d -> %s", l.id, ShortHex(frame).c_str());
    // Reports a new request sent while a different reply is still in flight, meaning the client
    // did not wait for its answer.
    if (!l.owed.empty() && !l.owed.count(frame))
      Anomaly(l.id, "request 0x%04X seq %u while the reply to an earlier request is still owed", r.code, seq);
    records.push_back(r);
    // Trimming halves the list rather than dropping one record at a time. With a limit of 16, the
    // 17th record causes 9 to be erased, leaving 8.
    if (cfg.recordLimit && records.size() > cfg.recordLimit)
      records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - cfg.recordLimit / 2));
    cv.notify_all();

    // Requests are recorded before the action is taken, so Silent and DropLink requests still show
    // in Records.
    CmdAction a = TakeAction(r.code);
    Bytes results;
    switch (a.kind) {
      case CmdAction::Kind::Default:
        results = Serve(r);
        break;
      case CmdAction::Kind::Reply:
        results = a.data;
        break;
      case CmdAction::Kind::Refuse:
        results = Refusal(r.code, a.code);
        break;
      case CmdAction::Kind::Silent:
        return;
      case CmdAction::Kind::DropLink: {
        if (a.delay.count() == 0) {
          CloseLink(l, true, "dropped by script");
          return;
        }
        int id = l.id;
        timers.emplace(Clock::now() + a.delay, [this, id] {
          if (Link *lp = FindLink(id)) CloseLink(*lp, true, "dropped by script");
        });
        Wake();
        return;
      }
    }
    Bytes reply = BuildReply(cfg.replySeq.value_or(seq), r.code, results);
    // Flipping bits of the last byte breaks the XOR checksum while keeping the length.
    if (a.badChecksum) reply.back() ^= 0x5A;
    reply.insert(reply.begin(), a.garbage.begin(), a.garbage.end());
    // The cut applies after garbage has been prepended, so its count includes the garbage bytes.
    if (a.cut && a.cut < reply.size()) reply.resize(a.cut);
    SendReply(l, frame, std::move(reply), a);
  }

  CmdAction TakeAction(uint16_t code) { return simendpoint::TakeScripted(script, code); }

  // A refusal keeps the size of the command's answer where it has a status byte; commands
  // without one answer 00 and the refusal byte.
  static Bytes Refusal(uint16_t code, uint8_t byte) {
    // Status-byte commands refuse with the single byte. All others, unknown codes included, answer
    // 00 followed by the refusal byte.
    if (ResultSize(code) == 1) return {byte};
    return {0x00, byte};
  }

  // The built-in VCI.
  Bytes Serve(const CmdRecord &r) {
    auto refuse = [&](uint8_t byte) { return Refusal(r.code, byte); };
    auto dataIs = [&](std::initializer_list<uint8_t> want) { return r.data == Bytes(want); };
    switch (r.code) {
      case kVersion:
      case kSerialNumber:
      case kDeviceCode:
      case kVoltage:
      case kJumpToBoot:
      case kEnterApp:
      case kQueryMode:
        // These commands take no data; any data is refused before the command runs.
        if (!r.data.empty()) return refuse(cfg.badRequestRefusal);
        break;
    }
    switch (r.code) {
      case kVersion: {
        Bytes v = cfg.version;
        v.resize(4, 0);
        return v;
      }
      case kSerialNumber:
        return SerialNumberBytes(cfg.serialNumber, cfg.deviceType);
      case kDeviceCode: {
        Bytes c(cfg.deviceCode.begin(), cfg.deviceCode.end());
        c.resize(11, 0);
        return c;
      }
      case kVoltage: {
        Bytes v;
        PutBe16(v, cfg.voltage);
        return v;
      }
      case kJumpToBoot:
        // Entering boot from the application starts a new flash session. A repeated jump while
        // already in boot keeps the blocks flashed so far counted.
        if (!cfg.inBootLoader) flashedSinceBoot = false;
        cfg.inBootLoader = true;
        return {0x00, 0x00};
      case kEnterApp:
        // The new version is adopted only when leaving boot after at least one block was flashed
        // in this session and a new image version is configured.
        if (cfg.inBootLoader && flashedSinceBoot && !cfg.newImageVersion.empty()) cfg.version = cfg.newImageVersion;
        cfg.inBootLoader = false;
        flashedSinceBoot = false;
        return {0x00, 0x00};
      case kQueryMode:
        return {static_cast<uint8_t>(cfg.inBootLoader ? 0 : 1)};
      case kFirmwareBlock:
        if (r.data.empty()) return refuse(cfg.badRequestRefusal);
        if (!cfg.inBootLoader) return refuse(cfg.notInBootRefusal);
        flash[r.address] = r.data;
        flashedSinceBoot = true;
        return {0x00};
      case kDoipSpecial:
        return dataIs({0x00, 0x8C, 0x64}) ? Bytes{0, 0} : refuse(cfg.badRequestRefusal);
      case kDoipChange:
        return dataIs({0x1A, 0x01}) ? Bytes{0, 0} : refuse(cfg.badRequestRefusal);
      case kDoipChange2:
        return dataIs({0x00}) ? Bytes{0, 0} : refuse(cfg.badRequestRefusal);
      case kDoipConnect:
        if (!dataIs({0x01}) && !dataIs({0x00})) return refuse(cfg.badRequestRefusal);
        // Data 01 connects and 00 disconnects; anything else was refused above.
        doipConnected = r.data[0] == 1;
        return {0, 0};
      case kToken:
        // The 8-byte number is kept for Status and answered with its 32-byte token.
        if (r.data.size() != 8) return refuse(cfg.badRequestRefusal);
        lastToken = GetBe64(r.data.data());
        return TokenFor(*lastToken);
    }
    return refuse(cfg.unknownRefusal);
  }

  // Frames a VciSim cut out of its link's stream.
  void OnBeside(int simLink, const Bytes &frame, const vcisim::LinkTap &tap) {
    // Frames arriving after the server stopped are ignored, so no new link is made during
    // teardown.
    if (stop) return;
    Link *l = nullptr;
    auto it = besideLinks.find(simLink);
    if (it != besideLinks.end()) l = FindLink(it->second);
    if (!l) {
      // The first frame from a VciSim link creates the Beside link and keeps that link's tap for
      // output and drop notices.
      l = &NewLink(LinkKind::Beside, -1, "beside the drivers' protocol on their link " + std::to_string(simLink));
      l->tap = tap;
      besideLinks[simLink] = l->id;
    }
    OnBytes(*l, frame.data(), frame.size());
  }

  CmdStatus StatusNow() const {
    CmdStatus s;
    for (const auto &kv : links)
      if (!kv.second->closed) ++s.links;
    s.records = records.size();
    s.inBootLoader = cfg.inBootLoader;
    s.doipConnected = doipConnected;
    s.version = cfg.version;
    s.lastTokenNumber = lastToken;
    s.anomalies = anomalies;
    return s;
  }
};

// ---- CmdSim ------------------------------------------------------------------------------------

CmdSim::CmdSim(CmdConfig cfg) : impl_(std::make_shared<Impl>()) {
  impl_->cfg = std::move(cfg);
  impl_->notifyAnomalies = true;
  impl_->linkWord = "cmd link";
  impl_->portCloser = "closed by the application side";
  // The serving thread gets the raw Impl pointer, and the destructor's StopServing ends it while
  // impl_ still holds the Impl.
  impl_->Start([impl = impl_.get()] { impl->Run(); });
}

CmdSim::~CmdSim() { impl_->StopServing(); }

std::string CmdSim::LastError() const { return impl_->LastError(); }

int CmdSim::ServeTcp(uint16_t port, const std::string &host) {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->AddTcpListener(host, port, "tcp " + host, "connected over tcp");
}

std::string CmdSim::ServePty() { return impl_->ServePty(); }

std::shared_ptr<CmdPort> CmdSim::OpenPort(DataFn onData, CloseFn onClose) {
  return std::make_shared<CmdPort>(impl_, impl_->OpenPortLink(std::move(onData), std::move(onClose)));
}

void CmdSim::ServeBeside(vcisim::VciSim &sim) {
  std::shared_ptr<Impl> impl = impl_;
  // The callback holds its own shared_ptr, so the Impl outlives this CmdSim for as long as the
  // VciSim keeps the callback.
  sim.SetCommandFrames([impl](int link, vcisim::Bytes frame, const vcisim::LinkTap &tap) {
    std::lock_guard<std::mutex> g(impl->mu);
    impl->OnBeside(link, frame, tap);
  });
}

void CmdSim::SetLog(LogFn log) { impl_->SetLog(std::move(log)); }

void CmdSim::UpdateConfig(const std::function<void(CmdConfig &)> &change) {
  std::lock_guard<std::mutex> g(impl_->mu);
  change(impl_->cfg);
}

void CmdSim::Script(uint16_t code, CmdAction action) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->script[code].push_back(std::move(action));
}

void CmdSim::ClearScript() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->script.clear();
}

void CmdSim::DropLinks(int link) { impl_->DropLinks(link); }

std::vector<CmdRecord> CmdSim::Records() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->records;
}

size_t CmdSim::RecordCount(uint16_t code) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return static_cast<size_t>(std::count_if(impl_->records.begin(), impl_->records.end(),
                                           [&](const CmdRecord &r) { return r.code == code; }));
}

std::optional<CmdRecord> CmdSim::WaitRecord(uint16_t code, Ms timeout, size_t nth) const {
  // Waits for the nth record with the code, counting from the records still kept, so trimmed
  // records no longer count.
  return impl_->WaitNth(impl_->records, [code](const CmdRecord &r) { return r.code == code; }, timeout, nth);
}

void CmdSim::ClearRecords() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->records.clear();
  // Anomalies go too, so a test can check for anomalies of one phase alone.
  impl_->anomalies.clear();
}

CmdStatus CmdSim::Status() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->StatusNow();
}

bool CmdSim::WaitStatus(const std::function<bool(const CmdStatus &)> &pred, Ms timeout) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  // The predicate is re-checked on a fresh status at each notification, for example after every
  // recorded request.
  return impl_->cv.wait_for(lk, timeout, [&] { return pred(impl_->StatusNow()); });
}

std::map<uint32_t, Bytes> CmdSim::FlashBlocks() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->flash;
}

Bytes CmdSim::FlashImage(uint32_t *base) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  const auto &flash = impl_->flash;
  if (base) *base = flash.empty() ? 0 : flash.begin()->first;
  if (flash.empty()) return {};
  // Example: 4 bytes at 0x100 and 4 at 0x102 give lo 0x100 and hi 0x106, a 6-byte image whose
  // bytes 2 and 3 come from the second block. Gaps between blocks stay 0xFF.
  uint64_t lo = flash.begin()->first, hi = lo;
  for (const auto &kv : flash) hi = std::max<uint64_t>(hi, kv.first + kv.second.size());
  Bytes image(static_cast<size_t>(hi - lo), 0xFF);
  // In address order: where two blocks overlap, the one at the higher address wins.
  for (const auto &kv : flash)
    std::copy(kv.second.begin(), kv.second.end(), image.begin() + static_cast<std::ptrdiff_t>(kv.first - lo));
  return image;
}

void CmdSim::ClearFlash() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->flash.clear();
}

}  // namespace cmdsim
