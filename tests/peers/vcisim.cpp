/*
 * Simulates a VCI server over links that simendpoint::Server accepts: byte streams are cut into
 * ICAP packets, with 0x55 0xAA command frames optionally diverted to a callback. A consult, accept
 * and end handshake opens a session, after which KM4410T messages connect pair nodes and carry
 * segmented requests. Reassembled requests are recorded and answered either by a scripted action
 * or by the built-in Serve. Answers go back through SendMessage, Segment, SendKm, SendIcap and
 * Emit. Channel requests and DefaultVehicle schedule received frames on the server's timers, and a
 * UDP socket answers discovery requests from loopback senders. The public VciSim methods take the
 * Impl's mutex before touching this shared state.
 */
#include "vcisim.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>

#include "simendpoint.h"

namespace vcisim {

using simendpoint::Clock;
using simendpoint::Errno;

namespace {

// The buffer is emptied before a slice is appended whenever the two together would pass 0xA0000
// bytes. Since slices are at most 65536 bytes, l.in never exceeds this limit.
constexpr size_t kInBufMax = 0xA0000;  // as much as a driver buffers; beyond that it is garbage
// Once pairCounter reaches this value, every later connect request is refused with result 2. Ids
// only grow, so they are never reused.
constexpr uint16_t kPairIdMax = 65535;
// This is the socket file name that ServePipe joins to the given directory.
const char kPipeName[] = "pelko_kd305";

// Holds the segmented message in progress on one pair. next is the segment number expected next,
// data the payload so far, and the whole struct is reset whenever a message completes or breaks
// off.
struct Reassembly {
  bool active = false;
  uint8_t sid = 0, fid = 0;
  uint16_t count = 0, next = 0;
  Bytes data;
};

// remote is the driver's node id taken from its connect request and used as the destination of
// every reply on this pair. listen is the node it asked for.
struct Pair {
  uint16_t remote = 0;
  uint16_t listen = 0;
  Reassembly reasm;
};

using simendpoint::LinkKind;

// Extends the endpoint link with ICAP session state and the pair nodes opened over it.
struct Link : simendpoint::Link {
  // ICAP: the VCI answers the session handshake.
  uint8_t seq = 0;
  // The session number is written into every packet sent on this link. It is 0 until an accept
  // succeeds, then PickSession's value.
  uint8_t session = 0;
  int consult = 0;  // 0 idle or refused, 1 consulting, 2 accepted
  // This is set by the first end packet after an accepted consult. Data packets' session numbers
  // are checked against the link's only from then on, and SendUnsolicited skips links where it is
  // false.
  bool established = false;
  // KM4410T pair nodes of this link, by the VCI's node id.
  std::map<uint16_t, Pair> pairs;
  // This is the newest pair id, the target of received frames and unsolicited messages, with 0
  // meaning none. If that pair closes, the highest remaining id takes its place.
  uint16_t lastPair = 0;
};

// One PushRx stream: left counts the deliveries still due, spaced interval apart.
struct RxStream {
  uint8_t channel = 0;
  Bytes msg;
  int left = 0;
  Ms interval{0};
};

}  // namespace

// The weak self reference lets command-frame taps outlive this object and then do nothing.
struct VciSim::Impl : simendpoint::Server<Link> {
  std::weak_ptr<Impl> self;
  SimConfig cfg;

  // Stays -1 until ServeUdp succeeds. SourceFd hands it to the worker for polling.
  int udpFd = -1;
  // These are the addresses bound by ServeTcp, advertised in module information only when
  // cfg.addrs is empty.
  std::vector<ModuleAddr> tcpAddrs;

  // VCI state.
  uint16_t pairCounter = 0;
  // The last number PickSession handed out. It cycles through 1..15.
  uint8_t nextSession = 0;
  // Counts the outgoing ICAP packets and discovery replies whose last byte is still to be XORed
  // with 0x5A.
  int corruptLeft = 0;
  // operator[] in Serve creates an entry for any channel number a request names, open or not.
  std::map<uint8_t, SimChannel> channels;
  // Maps an ident from sid 90 cmd 6 to its channel number. sid 89 requests look channels up
  // through it.
  std::map<uint32_t, uint8_t> identToChannel;
  // Holds keys of sid 90 cmd 14 requests that switched periodic sending on. Only its size is
  // reported.
  std::set<Bytes> periodic;
  // Actions queued per (sid, cmd) pair, taken one per request by TakeAction.
  std::map<std::pair<uint8_t, uint8_t>, std::deque<SimAction>> script;
  std::map<uint8_t, Responder> responders;
  CommandFrameFn commandFrames;
  // Keyed by ids from nextStream, which start at 1 so that -1 stays free for PushRx failures.
  std::map<int, RxStream> streams;
  int nextStream = 1;

  // Records.
  std::vector<SimRequest> requests;
  // sessions counts handshakes that reached the end packet, and discoveryRequests counts requests
  // from loopback senders that were accepted.
  int sessions = 0;
  int discoveryRequests = 0;

  // ---- output -----------------------------------------------------------------------------
  void Emit(Link &l, Bytes bytes) {
    // Nothing is queued while muted, on a closed link, or for empty input.
    if (cfg.muted || l.closed || bytes.empty()) return;
    if (l.kind == LinkKind::Port) {
      // Port links bypass outq and its timing; ToPort gets the split flag instead.
      ToPort(l, std::move(bytes), cfg.splitOutput);
      return;
    }
    auto now = Clock::now();
    if (cfg.splitOutput) {
      // Split output queues each byte as its own chunk, each one cfg.splitGapUs after the
      // previous. The chain starts after the last chunk already queued, so gaps add up across
      // calls. With a 100 µs gap and an empty queue, three bytes are due at now+100, now+200 and
      // now+300.
      auto t = l.outq.empty() ? now : std::max(now, l.outq.back().notBefore);
      for (uint8_t b : bytes) {
        t += std::chrono::microseconds(cfg.splitGapUs);
        l.outq.push_back({Bytes{b}, t});
      }
    } else {
      l.outq.push_back({std::move(bytes), now});
    }
  }

  void SendIcap(Link &l, uint8_t type, const Bytes &payload) {
    // The sequence is advanced before encoding. ResetSession leaves seq alone, so numbering
    // carries on across sessions.
    l.seq = NextSeq(l.seq);
    Bytes pkt = IcapEncode(0, l.session, l.seq, type, payload);
    // Corruption is applied before any junk is prepended, so the flipped byte is the packet's own
    // checksum.
    if (corruptLeft > 0 && !pkt.empty()) {
      --corruptLeft;
      pkt.back() ^= 0x5A;
    }
    if (!cfg.junkBeforePackets.empty()) pkt.insert(pkt.begin(), cfg.junkBeforePackets.begin(), cfg.junkBeforePackets.end());
    Emit(l, std::move(pkt));
  }

  void SendKm(Link &l, uint16_t src, uint16_t dst, uint8_t type, const Bytes &body) {
    // Every KM4410T message travels as an ICAP data packet of type kIcapDataKm.
    SendIcap(l, kIcapDataKm, KmEncode(src, dst, type, body));
  }

  void SendMessage(Link &l, uint16_t pairId, uint8_t sid, uint8_t cmd, const Bytes &payload,
                   bool flowControl = false) {
    // A message for a pair that has since closed is dropped without notice.
    auto it = l.pairs.find(pairId);
    if (it == l.pairs.end()) return;
    if (log && !cfg.muted)
      Log("link %d <- sid=%u cmd=%u%s len=%zu: %s", l.id, sid, cmd, flowControl ? " flow-control" : "",
          payload.size(), ShortHex(payload).c_str());
    // A flow-control answer is a single unit made of a segment head with only kSegFlowControl set
    // and no payload.
    if (flowControl) {
      SegHead h;
      h.sid = sid;
      h.fid = cmd;
      h.flags = kSegFlowControl;
      SendKm(l, pairId, it->second.remote, kKmData, SegHeadEncode(h));
      return;
    }
    // cfg.segHeadAlways forces the 9-byte head even on a single unit. A payload too large for
    // Segment yields no units, and so nothing is sent.
    for (const Bytes &u : Segment(sid, cmd, payload.data(), payload.size(), cfg.segHeadAlways))
      SendKm(l, pairId, it->second.remote, kKmData, u);
  }

  // ---- input: ICAP stream -----------------------------------------------------------------
  // Large writes are taken in slices, so that only garbage can fill the receive buffer.
  void OnBytes(Link &l, const uint8_t *p, size_t n) override {
    // The loop stops as soon as a handler closes the link, leaving the remaining bytes unread.
    constexpr size_t kSlice = 65536;
    for (size_t off = 0; off < n && !l.closed; off += kSlice) OnSlice(l, p + off, std::min(kSlice, n - off));
  }

  void OnSlice(Link &l, const uint8_t *p, size_t n) {
    // The anomaly reports only what was already buffered; the new slice is then appended to the
    // emptied buffer.
    if (l.in.size() + n > kInBufMax) {
      Anomaly(l.id, "receive buffer full (%zu bytes without a complete packet), emptied", l.in.size());
      l.in.clear();
    }
    l.in.insert(l.in.end(), p, p + n);
    // pos marks the first unconsumed byte. skipped counts stray bytes so that they are reported
    // once per slice, not once per byte.
    size_t pos = 0, skipped = 0;
    while (pos < l.in.size() && !l.closed) {
      // Command frames are looked for only while a callback is set. A 0x55 that starts no frame
      // falls through to the ICAP checks below and is skipped there as a stray byte.
      if (commandFrames && l.in[pos] == 0x55) {
        size_t size = CommandFrameSize(l.in, pos);
        // A frame that is still incomplete holds up every byte after it until more input arrives.
        if (size == 0) break;
        if (size != kNoCommandFrame) {
          PassCommandFrame(l, Bytes(l.in.begin() + static_cast<std::ptrdiff_t>(pos),
                                    l.in.begin() + static_cast<std::ptrdiff_t>(pos + size)));
          pos += size;
          continue;
        }
      }
      if (l.in[pos] != kIcapHead) {
        ++pos;
        ++skipped;
        continue;
      }
      IcapPacket pkt;
      size_t total = 0;
      IcapResult r = IcapDecode(l.in.data() + pos, l.in.size() - pos, &pkt, &total);
      // An incomplete packet stays in l.in from pos onward, to be completed by the next slice.
      if (r == kIcapNeedMore) break;
      if (r == kIcapBadHead) {
        ++pos;
        ++skipped;
        continue;
      }
      if (r == kIcapBadSum) {
        Anomaly(l.id, "icap checksum error in a packet of %zu bytes", total);
        // Only the head byte is passed over, not the whole declared packet, so a real packet
        // inside the damaged bytes can still be found. These bytes are not counted in skipped.
        ++pos;
        continue;
      }
      pos += total;
      HandleIcap(l, pkt);
    }
    if (skipped) Anomaly(l.id, "%zu bytes outside any icap packet dropped", skipped);
    // On a closed link l.in is left as it was.
    if (!l.closed) l.in.erase(l.in.begin(), l.in.begin() + static_cast<std::ptrdiff_t>(pos));
  }

  // ---- input: command frames beside the ICAP stream ----------------------------------------
  static constexpr size_t kNoCommandFrame = static_cast<size_t>(-1);

  // The size of the command frame at pos; 0 when more bytes must come first; kNoCommandFrame
  // when pos starts none. When its length fields disagree, its head and what follows up to the
  // next byte that may start a packet or frame: the command side flags them as one fault.
  static size_t CommandFrameSize(const Bytes &in, size_t pos) {
    // A frame is 55 AA, two bytes, a big-endian length at offset 4 and its complement at offset 6,
    // then the length's bytes and one more. Length 3 with FF FC at offset 6 makes a 12-byte frame,
    // and 0 is returned until all 12 are buffered.
    size_t avail = in.size() - pos;
    if (avail < 2) return 0;
    if (in[pos + 1] != 0xAA) return kNoCommandFrame;
    if (avail < 8) return 0;
    uint16_t len = GetBe16(&in[pos + 4]);
    if (static_cast<uint16_t>(~GetBe16(&in[pos + 6])) != len) {
      // On a length mismatch the reach ends at the buffer's end if no later byte is kIcapHead or
      // 0x55. This result is at least 8, never the 0 that means wait.
      size_t end = pos + 8;
      while (end < in.size() && in[end] != kIcapHead && in[end] != 0x55) ++end;
      return end - pos;
    }
    return avail >= len + 9u ? len + 9u : 0;
  }

  // Queues the frame for the command callback through deliveries. The tap lets that callback
  // answer or drop the link later.
  void PassCommandFrame(Link &l, Bytes frame) {
    std::weak_ptr<Impl> w = self;
    int id = l.id;
    LinkTap tap;
    // The tap takes the mutex itself and looks the link up again by id, since the link may have
    // closed, or the Impl stopped, by the time it runs.
    tap.send = [w, id](Bytes b) {
      auto im = w.lock();
      if (!im) return;
      std::lock_guard<std::mutex> g(im->mu);
      if (im->stop) return;
      if (Link *lp = im->FindLink(id)) im->Emit(*lp, std::move(b));
      // Wake lets the worker flush what Emit queued.
      im->Wake();
    };
    tap.drop = [w, id] {
      auto im = w.lock();
      if (!im) return;
      std::lock_guard<std::mutex> g(im->mu);
      if (Link *lp = im->FindLink(id)) im->CloseLink(*lp, true, "dropped by the command side");
    };
    // The callback is copied now, so a later SetCommandFrames does not change deliveries already
    // queued.
    deliveries.push_back([fn = commandFrames, id, f = std::move(frame), tap = std::move(tap)] { fn(id, f, tap); });
    Wake();
  }

  uint8_t PickSession() {
    // A configured number is cut to its low four bits.
    if (cfg.sessionNumber) return cfg.sessionNumber & 15;
    // Numbers cycle 1..15: 0 gives 1, 14 gives 15, and 15 gives 15 % 15 + 1 = 1.
    nextSession = static_cast<uint8_t>(nextSession % 15 + 1);
    return nextSession;
  }

  // Pairs are forgotten without any close being sent to the driver.
  void ResetSession(Link &l) {
    l.session = 0;
    l.consult = 0;
    l.established = false;
    l.pairs.clear();
    l.lastPair = 0;
  }

  void HandleIcap(Link &l, const IcapPacket &pkt) {
    if (pkt.IsData()) {
      // Data is accepted as soon as the accept succeeds (consult 2), even before the end packet.
      if (l.consult != 2) {
        Anomaly(l.id, "data packet before a session (type 0x%02X)", pkt.type);
        return;
      }
      // A mismatched session number is only logged; the packet is still served.
      if (l.established && pkt.Session() != l.session)
        Anomaly(l.id, "data packet names session %u, the link's is %u", pkt.Session(), l.session);
      if (pkt.type != kIcapDataKm) {
        Anomaly(l.id, "data packet of type 0x%02X, expected 0x45", pkt.type);
        return;
      }
      HandleKm(l, pkt.payload);
      return;
    }
    switch (pkt.Code()) {
      case kIcapConsultRequest: {
        // A payload that differs from the expected one is logged but still answered.
        if (pkt.payload.size() != sizeof kConsultPayload ||
            !std::equal(pkt.payload.begin(), pkt.payload.end(), kConsultPayload))
          Anomaly(l.id, "consult request payload %s", Hex(pkt.payload).c_str());
        if (l.established) Log("link %d: session %u ended by a new consult request", l.id, l.session);
        // Any consult request restarts the handshake and discards the link's pairs, even in the
        // middle of an established session.
        ResetSession(l);
        l.consult = 1;
        // The reply echoes the expected consult payload, then two zero bytes.
        Bytes reply(kConsultPayload, kConsultPayload + sizeof kConsultPayload);
        reply.push_back(0);  // no extra bytes
        reply.push_back(0);
        SendIcap(l, kIcapConsultReply, reply);
        break;
      }
      case kIcapAccept: {
        if (l.consult != 1) Anomaly(l.id, "accept without a consult request");
        // The accept succeeds only when both bits 0x30 of the first payload byte are set and the
        // config does not refuse: 0x31 succeeds, 0x10 does not. An accept arriving without a prior
        // consult is still handled.
        bool ok = !pkt.payload.empty() && (pkt.payload[0] & 0x30) == 0x30 && !cfg.refuseSession;
        if (pkt.payload.size() != 1) Anomaly(l.id, "accept payload of %zu bytes", pkt.payload.size());
        if (ok) {
          l.session = PickSession();
          l.consult = 2;
        } else {
          l.session = 0;
          l.consult = 0;
        }
        // The result payload is 0 for a granted session and 1 for a refusal.
        SendIcap(l, kIcapResult, Bytes{static_cast<uint8_t>(ok ? 0 : 1)});
        break;
      }
      case kIcapEnd:
        // Only the first end packet after a granted accept opens the session and counts it.
        if (l.consult == 2 && !l.established) {
          if (pkt.Session() != l.session)
            Anomaly(l.id, "end packet names session %u, the result gave %u", pkt.Session(), l.session);
          l.established = true;
          ++sessions;
          Log("link %d: icap session %u established", l.id, l.session);
        } else if (l.consult != 2) {
          Log("link %d: session consulting ended without a session", l.id);
        } else {
          Anomaly(l.id, "second end packet in one session");
        }
        break;
      case kIcapConsultReply:
      case kIcapResult:
        // These codes travel only from this side to the driver, so receiving one is flagged.
        Anomaly(l.id, "control packet %u is the VCI's to send", pkt.Code());
        break;
      default:
        break;  // other control codes carry nothing for this side
    }
  }

  // ---- input: KM4410T ----------------------------------------------------------------------
  void HandleKm(Link &l, const Bytes &b) {
    KmMsg m;
    if (!KmDecode(b.data(), b.size(), &m)) {
      Anomaly(l.id, "km4410t message of %zu bytes", b.size());
      return;
    }
    switch (m.type) {
      case kKmConnect: {
        // A longer body is flagged but still served from its first two bytes. A shorter one is
        // dropped without a reply.
        if (m.body.size() != 2) Anomaly(l.id, "connect request of %zu bytes", b.size());
        if (m.body.size() < 2) return;
        if (m.dst != 0) Anomaly(l.id, "connect request to node %u, expected 0", m.dst);
        uint16_t listen = GetBe16(m.body.data());
        uint8_t result = 0;
        uint16_t id = listen;
        // The outcome is result 0 with a new id, 1 for a listen node not in cfg.listenNodes, and 2
        // once ids run out. On a refusal the reply's source is the listen node itself.
        if (std::find(cfg.listenNodes.begin(), cfg.listenNodes.end(), listen) == cfg.listenNodes.end()) {
          result = 1;
        } else if (pairCounter >= kPairIdMax) {
          result = 2;
        } else {
          // Pair ids come from pairCounter, shared across all links, so the first pair gets
          // cfg.pairIdStart + 1.
          id = ++pairCounter;
          Pair p;
          p.remote = m.src;
          p.listen = listen;
          l.pairs[id] = p;
          l.lastPair = id;
        }
        Log("link %d: connect from node %u to listen node %u: %s", l.id, m.src, listen,
            result == 0 ? ("pair node " + std::to_string(id)).c_str()
                        : (result == 1 ? "no such listen node" : "no free node id"));
        SendKm(l, id, m.src, kKmConnectReply, Bytes{result});
        break;
      }
      case kKmClose:
      case kKmNoNode: {
        // m.dst names this side's pair id, the one the driver was given in the connect reply.
        if (l.pairs.erase(m.dst) == 0) {
          Anomaly(l.id, "%s for unknown node %u", m.type == kKmClose ? "close" : "no-such-node", m.dst);
        } else {
          Log("link %d: pair node %u closed by the driver", l.id, m.dst);
        }
        // If the closed pair was lastPair, the highest remaining id takes its place, or 0 when
        // none are left.
        if (l.lastPair == m.dst) l.lastPair = l.pairs.empty() ? 0 : l.pairs.rbegin()->first;
        break;
      }
      case kKmData: {
        auto it = l.pairs.find(m.dst);
        if (it == l.pairs.end()) {
          Log("link %d: data for unknown node %u, answered no-such-node", l.id, m.dst);
          // The no-such-node reply uses the unknown id as its source, so the driver can tell which
          // node it addressed.
          SendKm(l, m.dst, m.src, kKmNoNode, Bytes());
          return;
        }
        // A foreign sender is flagged but its data is still served.
        if (it->second.remote != m.src)
          Anomaly(l.id, "data for node %u from node %u, its peer is %u", m.dst, m.src, it->second.remote);
        HandleUnit(l, m.dst, it->second, m.body);
        break;
      }
      case kKmConnectReply:
        Anomaly(l.id, "connect reply from the driver");
        break;
      default:
        break;
    }
  }

  // ---- input: segments ----------------------------------------------------------------------
  void HandleUnit(Link &l, uint16_t pairId, Pair &pair, const Bytes &u) {
    SegHead h;
    if (!SegDecode(u.data(), u.size(), &h)) {
      Anomaly(l.id, "segment of %zu bytes is shorter than its head", u.size());
      return;
    }
    // The bytes actually present are used; a disagreeing length field is only flagged.
    size_t plen = u.size() - h.headLen;
    if (h.length != plen) Anomaly(l.id, "segment length field %u, unit carries %zu", h.length, plen);
    if (plen > kSegMaxPayload) Anomaly(l.id, "segment of %zu payload bytes", plen);
    // Flow-control units are this side's to send, so one from the driver is ignored.
    if (h.flags & kSegFlowControl) {
      Anomaly(l.id, "flow-control unit from the driver");
      return;
    }
    Reassembly &r = pair.reasm;
    Bytes piece(u.begin() + static_cast<std::ptrdiff_t>(h.headLen), u.end());
    // Unsegmented units and count-1 messages are dispatched at once, abandoning any message being
    // reassembled on this pair.
    if (!(h.flags & kSegSegmented) || h.count <= 1) {
      if ((h.flags & kSegSegmented) && h.number > 1)
        Anomaly(l.id, "segment %u of a count-%u message", h.number, h.count);
      if (r.active) {
        Anomaly(l.id, "message %u/%u interrupted after segment %u", r.sid, r.fid, r.next - 1);
        r = Reassembly();
      }
      Dispatch(l, pairId, h.sid, h.fid, std::move(piece));
      return;
    }
    // Segment 1 always starts a fresh message, discarding any partial one.
    if (h.number == 1) {
      if (r.active) Anomaly(l.id, "message %u/%u interrupted after segment %u", r.sid, r.fid, r.next - 1);
      r = Reassembly();
      r.active = true;
      r.sid = h.sid;
      r.fid = h.fid;
      r.count = h.count;
      r.next = 1;
    } else if (!r.active || h.number != r.next || h.count != r.count || h.sid != r.sid || h.fid != r.fid) {
      Anomaly(l.id, "segment %u/%u of %u/%u out of order, message dropped", h.number, h.count, h.sid, h.fid);
      r = Reassembly();
      return;
    }
    // kMsgMaxPayload bounds the reassembled size, whatever the count promises.
    if (r.data.size() + piece.size() > kMsgMaxPayload) {
      Anomaly(l.id, "message %u/%u grows beyond %zu bytes, dropped", h.sid, h.fid, kMsgMaxPayload);
      r = Reassembly();
      return;
    }
    r.data.insert(r.data.end(), piece.begin(), piece.end());
    ++r.next;
    // For count 3, next goes 1→2→3→4 and the message is dispatched when segment 3 arrives.
    if (h.number == h.count) {
      Bytes msg = std::move(r.data);
      r = Reassembly();
      Dispatch(l, pairId, h.sid, h.fid, std::move(msg));
    }
  }

  // ---- services -----------------------------------------------------------------------------
  SimAction TakeAction(uint8_t sid, uint8_t cmd) {
    // The script's next action for this sid and cmd. Its Default kind leads to Serve.
    return simendpoint::TakeScripted(script, std::make_pair(sid, cmd));
  }

  void Dispatch(Link &l, uint16_t pairId, uint8_t sid, uint8_t cmd, Bytes payload) {
    if (log) Log("link %d -> sid=%u cmd=%u len=%zu: %s", l.id, sid, cmd, payload.size(), ShortHex(payload).c_str());
    // The request is recorded and waiters are woken before any answer, even a silent or delayed
    // one.
    requests.push_back({l.id, sid, cmd, payload});
    Trim(requests);
    cv.notify_all();
    SimAction a = TakeAction(sid, cmd);
    int linkId = l.id;
    // The answer looks the link up again by id, because a delayed answer may run after the link
    // has closed.
    auto answer = [this, linkId, pairId, sid, cmd, a, payload = std::move(payload)]() {
      Link *lp = FindLink(linkId);
      if (!lp) return;
      switch (a.kind) {
        case SimAction::Kind::Default: {
          std::optional<Bytes> r = Serve(*lp, sid, cmd, payload);
          if (r) SendMessage(*lp, pairId, sid, cmd, *r);
          break;
        }
        case SimAction::Kind::Reply:
          SendMessage(*lp, pairId, sid, cmd, a.data);
          break;
        case SimAction::Kind::Refuse:
          SendMessage(*lp, pairId, sid, cmd, Refusal(a.code));
          break;
        case SimAction::Kind::Silent:
          break;
        case SimAction::Kind::FlowControl:
          SendMessage(*lp, pairId, sid, cmd, Bytes(), true);
          break;
        case SimAction::Kind::DropLink:
          CloseLink(*lp, true, "dropped by script");
          break;
      }
    };
    if (a.delay.count() > 0) {
      // A delayed answer runs from the server's timers. Wake lets the worker see the new deadline.
      timers.emplace(Clock::now() + a.delay, std::move(answer));
      Wake();
    } else {
      answer();
    }
  }

  // Long runs keep the newest records only.
  template <typename T>
  void Trim(std::vector<T> &v) const {
    // Above the limit only the newest half is kept: with a limit of 1000 and 1001 records, 501 are
    // erased and 500 remain.
    if (cfg.recordLimit && v.size() > cfg.recordLimit)
      v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - cfg.recordLimit / 2));
  }

  // With resultLen 1 a result is one byte; otherwise it is two. Ok(3) is 03 00, and Refusal(5) is
  // 05 05.
  Bytes Refusal(uint8_t code) const { return cfg.resultLen == 1 ? Bytes{code} : Bytes{code, code}; }
  Bytes Ok(uint8_t first) const { return cfg.resultLen == 1 ? Bytes{0} : Bytes{first, 0}; }

  ModuleInfo ModuleInfoNow() const {
    ModuleInfo m;
    m.addrs = cfg.addrs;
    if (m.addrs.empty()) {
      m.addrs = tcpAddrs;
    }
    // Names longer than 16 characters are likewise cut below.
    if (m.addrs.size() > 14) m.addrs.resize(14);  // what one discovery packet holds
    m.v[0] = cfg.fwMajor;
    m.v[1] = cfg.fwMinor;
    m.v[2] = cfg.fwPatch;
    m.v[3] = cfg.hwMajor;
    m.v[4] = cfg.hwMinor;
    m.name = cfg.moduleName.substr(0, 16);
    m.tail = cfg.serialNumber;
    return m;
  }

  SimChannel *ChannelOfIdent(uint32_t ident) {
    auto it = identToChannel.find(ident);
    if (it == identToChannel.end()) return nullptr;
    // channels[] creates an entry when the mapped channel has none.
    return &channels[it->second];
  }

  // The built-in VCI. nullopt: no reply.
  std::optional<Bytes> Serve(Link &l, uint8_t sid, uint8_t cmd, const Bytes &p) {
    // Logs a payload shorter than need and reports true, which each caller turns into a refusal.
    auto bad = [&](size_t need) -> bool {
      if (p.size() >= need) return false;
      Anomaly(l.id, "sid %u cmd %u with %zu payload bytes, needs %zu", sid, cmd, p.size(), need);
      return true;
    };
    switch (sid) {
      case 87:
        switch (cmd) {
          // cmd 7 returns the configured service list as it is.
          case 7:
            return cfg.serviceList;
          case 8: {
            // The layout is 0, hardware major and minor, a big-endian 32-bit serial, firmware
            // major and minor, then a big-endian 16-bit patch.
            Bytes r{0, cfg.hwMajor, cfg.hwMinor};
            PutBe32(r, cfg.serialNumber);
            r.push_back(cfg.fwMajor);
            r.push_back(cfg.fwMinor);
            PutBe16(r, cfg.fwPatch);
            return r;
          }
          case 13:
            return ModuleInfoEncode(ModuleInfoNow());
          case 27: {
            Bytes r{0};
            PutBe32(r, cfg.batteryMv);
            return r;
          }
        }
        // An unknown cmd under a known sid falls out of its switch to the refusal at the end.
        break;
      case 93: {
        if (bad(1)) return Refusal(cfg.badRequestRefusal);
        // Every sid 93 request starts with the channel number, and operator[] creates the
        // channel's entry when missing.
        uint8_t chn = p[0];
        SimChannel &ch = channels[chn];
        switch (cmd) {
          case 1:
            if (bad(5)) return Refusal(cfg.badRequestRefusal);
            // Opening replaces the whole channel state, dropping its baud, filters and sent
            // records.
            ch = SimChannel();
            ch.open = true;
            ch.link = l.id;
            // The device id is the big-endian 32-bit value after the channel byte.
            ch.deviceId = GetBe32(p.data() + 1);
            Log("link %d: channel %u opened", l.id, chn);
            return Ok(chn);
          case 2: {
            if (bad(2)) return Refusal(cfg.badRequestRefusal);
            uint8_t param = p[1];
            // value is the payload after the channel and parameter bytes.
            Bytes value(p.begin() + 2, p.end());
            if (param == 1) {
              if (bad(6)) return Refusal(cfg.badRequestRefusal);
              uint32_t baud = GetBe32(p.data() + 2);
              // A zero baud is refused and leaves ch.baud unchanged.
              if (baud == 0) return Refusal(cfg.badRequestRefusal);
              ch.baud = baud;
            } else if (param == 2) {
              // Byte 5 of the table counts 13-byte entries after a 6-byte head. With 2 entries the
              // table must be exactly 32 bytes.
              if (value.size() < 6 || value.size() != 6 + 13u * value[5]) {
                Anomaly(l.id, "filter table of %zu bytes", value.size());
                return Refusal(cfg.badRequestRefusal);
              }
              ch.filterTable = value;
            } else {
              ch.params[param] = value;
            }
            return Ok(chn);
          }
          case 3: {
            MsgHeader h;
            // The packed header follows the channel byte, and the frame data follows the header.
            if (!MsgHeaderParse(p.data() + 1, p.size() - 1, &h)) {
              Anomaly(l.id, "transmit on channel %u with a malformed header", chn);
              return Refusal(cfg.badRequestRefusal);
            }
            Bytes data(p.begin() + 1 + static_cast<std::ptrdiff_t>(h.total), p.end());
            // Frames are recorded even on a closed channel, but only an open one gets a vehicle
            // reply.
            ch.sent.push_back(data);
            Trim(ch.sent);
            if (ch.open) {
              auto rit = responders.find(chn);
              std::vector<Bytes> frames =
                  rit != responders.end() ? rit->second(chn, data) : DefaultVehicle(chn, data);
              // All frames of one reply are delivered together after cfg.ecuDelayMs.
              if (!frames.empty()) ScheduleRx(chn, std::move(frames), Ms(cfg.ecuDelayMs));
            }
            return Ok(chn);
          }
          case 5:
            ch.bound = true;
            return Ok(chn);
          case 6:
            ch.bound = false;
            return Ok(chn);
          case 7:
            if (!ch.open) Log("link %d: close of channel %u that is not open", l.id, chn);
            // Closing is always accepted, and only logged for a channel that is not open.
            CloseChannel(chn);
            return Ok(chn);
          case 8:
            if (bad(4)) return Refusal(cfg.badRequestRefusal);
            // Here the payload starts with a big-endian ident, which is removed from the map. The
            // channel entry itself stays.
            identToChannel.erase(GetBe32(p.data()));
            return Ok(0);
        }
        break;
      }
      case 90:
        switch (cmd) {
          case 6: {
            // The ident is at offset 0, the protocol at 4, the channel at 5, and big-endian flags
            // at 6.
            if (bad(10)) return Refusal(cfg.badRequestRefusal);
            uint32_t ident = GetBe32(p.data());
            uint8_t chn = p[5];
            identToChannel[ident] = chn;
            SimChannel &ch = channels[chn];
            ch.channelId = ident;
            ch.protocol = p[4];
            ch.connectFlags = GetBe32(p.data() + 6);
            return Ok(0);
          }
          case 12:
            if (bad(11)) return Refusal(cfg.badRequestRefusal);
            // Bytes 8..10 are only checked and logged; the request is accepted either way.
            if (p[8] != 0x80 || p[9] != 0x03 || p[10] != 0x00)
              Anomaly(l.id, "timing block head %s", Hex(p.data() + 8, 3).c_str());
            return Ok(0);
          case 14: {
            if (bad(30)) return Refusal(cfg.badRequestRefusal);
            // The key is bytes 0..3 plus everything from offset 21. Byte 9 equal to 1 switches
            // sending on, and any other value switches it off.
            Bytes key(p.begin(), p.begin() + 4);
            key.insert(key.end(), p.begin() + 21, p.end());
            if (p[9] == 1)
              periodic.insert(key);
            else
              periodic.erase(key);
            return Ok(0);
          }
        }
        break;
      case 89:
        switch (cmd) {
          case 0: {
            if (bad(14)) return Refusal(cfg.badRequestRefusal);
            SimChannel *ch = ChannelOfIdent(GetBe32(p.data()));
            // An ident never mapped by sid 90 cmd 6 is refused.
            if (!ch) return Refusal(cfg.badRequestRefusal);
            // A StartCommunication positive response.
            ScheduleRx(static_cast<uint8_t>(identToChannel[GetBe32(p.data())]),
                       {Bytes{0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F}}, Ms(cfg.ecuDelayMs));
            return Ok(0);
          }
          case 1: {
            if (bad(9)) return Refusal(cfg.badRequestRefusal);
            SimChannel *ch = ChannelOfIdent(GetBe32(p.data()));
            if (!ch) return Refusal(cfg.badRequestRefusal);
            // Protocol 2 gets a different pair of bytes than every other protocol.
            Bytes keys = ch->protocol == 2 ? Bytes{0xE9, 0x8F} : Bytes{0x08, 0x08};
            ScheduleRx(identToChannel[GetBe32(p.data())], {keys}, Ms(cfg.ecuDelayMs));
            return Ok(0);
          }
          case 2:
            if (bad(4)) return Refusal(cfg.badRequestRefusal);
            return Ok(0);
          case 3: {
            MsgHeader h;
            if (!MsgHeaderParse(p.data(), p.size(), &h)) {
              Anomaly(l.id, "receive start with a malformed header");
              return Refusal(cfg.badRequestRefusal);
            }
            // An unknown ident is ignored, but the request is still acknowledged.
            if (SimChannel *ch = ChannelOfIdent(h.Unsigned(kTagChannelId, 0))) ch->rxStarted = true;
            return Ok(0);
          }
        }
        break;
    }
    Log("link %d: unknown request sid=%u cmd=%u refused", l.id, sid, cmd);
    // Both unknown sids and unknown commands end here.
    return Refusal(cfg.unknownRefusal);
  }

  // Closing keeps the entry along with its link, baud and parameters, and ends every stream on the
  // channel.
  void CloseChannel(uint8_t chn) {
    SimChannel &ch = channels[chn];
    ch.open = false;
    ch.bound = false;
    ch.rxStarted = false;
    ch.filterTable.clear();
    for (auto it = streams.begin(); it != streams.end();)
      it = it->second.channel == chn ? streams.erase(it) : std::next(it);
  }

  // ---- received frames ----------------------------------------------------------------------
  Bytes RxFrame(uint8_t chn, Bytes msg) const {
    // Marking sets the top bit of the first byte when the 29-bit id passes 0x7FF: for id
    // 0x18DAF110, 0x18 becomes 0x98.
    if (cfg.mark29BitRx && IsCanLikeChannel(chn) && msg.size() >= 4 &&
        (GetBe32(msg.data()) & 0x1FFFFFFF) > 0x7FF)
      msg[0] |= 0x80;
    // A frame is the channel byte, the low 32 bits of the clock in microseconds, four zero bytes,
    // then the message.
    Bytes f{chn};
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    PutBe32(f, static_cast<uint32_t>(us));
    PutBe32(f, 0);
    f.insert(f.end(), msg.begin(), msg.end());
    return f;
  }

  static bool FilterPasses(const Bytes &table, const Bytes &msg) {
    // Byte 5 counts 13-byte entries from offset 6, as checked in Serve. Each entry has one byte,
    // then 4 bytes of fc, 4 of mask and 4 of pattern, and a count of 0 passes everything.
    size_t n = table[5];
    if (n == 0) return true;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t *e = table.data() + 6 + 13 * i;
      const uint8_t *fc = e + 1, *mask = e + 5, *pattern = e + 9;
      bool passAll = true;
      for (int k = 0; k < 4; ++k) passAll &= fc[k] == 0xFF && mask[k] == 0xFF && pattern[k] == 0xFF;
      if (passAll) return true;  // the driver's "receive everything" entry
      if (msg.size() < 4) continue;
      bool match = true;
      // A frame matches when its first four bytes equal the pattern in every bit set in the mask.
      // Mask 1F FF FF FF with pattern 00 00 07 E8 passes id 0x7E8.
      for (int k = 0; k < 4; ++k) match &= ((msg[k] ^ pattern[k]) & mask[k]) == 0;
      if (match) return true;
    }
    return false;
  }

  // false when the channel is not open or the frame had nowhere to go.
  bool DeliverRx(uint8_t chn, const Bytes &msg) {
    auto cit = channels.find(chn);
    // Returns false for a closed or unknown channel, a vanished link, or a link without pairs,
    // which ends any stream feeding it.
    if (cit == channels.end() || !cit->second.open) return false;
    SimChannel &ch = cit->second;
    Link *l = FindLink(ch.link);
    // Frames go to the link that opened the channel, over its newest pair.
    if (!l || !l->lastPair) return false;
    // Filters name ids without the extended-id mark.
    if (cfg.filterRx && IsCanLikeChannel(chn) && !ch.filterTable.empty() &&
        !FilterPasses(ch.filterTable, msg.empty() ? msg : MaskTop(msg)))
      return true;
    SendMessage(*l, l->lastPair, 93, cfg.rxCmd, RxFrame(chn, msg));
    return true;
  }

  static Bytes MaskTop(Bytes msg) {
    // Clears the top three bits of the first byte, dropping any extended-id mark. The caller
    // passes only non-empty messages.
    msg[0] &= 0x1F;
    return msg;
  }

  void ScheduleRx(uint8_t chn, std::vector<Bytes> frames, Ms delay) {
    // The frames are delivered in order at one moment. Each delivery checks the channel again,
    // since it may close before the timer fires.
    timers.emplace(Clock::now() + delay, [this, chn, frames = std::move(frames)] {
      for (const Bytes &f : frames) DeliverRx(chn, f);
    });
    Wake();
  }

  void StreamTick(int id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    RxStream &s = it->second;
    // A stream with count 3 delivers at 0, one interval and two intervals, and ends early once a
    // delivery fails.
    if (!DeliverRx(s.channel, s.msg) || --s.left <= 0) {
      streams.erase(it);
      return;
    }
    timers.emplace(Clock::now() + s.interval, [this, id] { StreamTick(id); });
  }

  // ---- links ----------------------------------------------------------------------------------
  void OnLinkClosed(Link &l) override {
    // The link's channels close as well, which also stops their streams.
    l.pairs.clear();
    for (auto &c : channels)
      if (c.second.open && c.second.link == l.id) CloseChannel(c.first);
  }

  // ---- discovery ------------------------------------------------------------------------------
  void OnDiscovery(const uint8_t *p, size_t n, const sockaddr_in &from) {
    DiscPacket d;
    DiscResult r = DiscoveryParse(p, n, &d);
    if (r != kDiscOk) {
      Log("udp: %zu bytes that are no discovery packet (code %d) ignored", n, r);
      return;
    }
    // Replies are dropped here; only requests are answered.
    if (d.type != kDiscoveryRequest) return;  // replies of other VCIs
    // Answers go to loopback peers only.
    if ((ntohl(from.sin_addr.s_addr) >> 24) != 127) return;
    // The request is counted and waiters notified even when muted, so tests see it either way.
    ++discoveryRequests;
    cv.notify_all();
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    Log("udp: discovery request from %s:%u", ip, ntohs(from.sin_port));
    if (cfg.muted) return;
    Bytes info = ModuleInfoEncode(ModuleInfoNow());
    Bytes pkt = DiscoveryEncode(kDiscoveryReply, info.data(), info.size());
    if (corruptLeft > 0) {
      --corruptLeft;
      pkt.back() ^= 0x5A;
    }
    auto sendPart = [&](const uint8_t *b, size_t len) {
      ::sendto(udpFd, b, len, 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
    };
    // udpSplit sends two datagrams: a 51-byte reply goes as 25 bytes, then 26.
    if (cfg.udpSplit && pkt.size() > 1) {
      size_t half = pkt.size() / 2;
      sendPart(pkt.data(), half);
      sendPart(pkt.data() + half, pkt.size() - half);
    } else {
      sendPart(pkt.data(), pkt.size());
    }
  }

  // ---- the worker ---------------------------------------------------------------------------
  int SourceFd() const override { return udpFd; }

  // Reads until recvfrom fails, which on this nonblocking socket happens once the queue is empty.
  // recvfrom cuts longer datagrams to 2048 bytes.
  void OnSourceReady() override {
    uint8_t buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t r = ::recvfrom(udpFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      if (r < 0) break;
      OnDiscovery(buf, static_cast<size_t>(r), from);
    }
  }

  void CloseSources() override {
    if (udpFd >= 0) ::close(udpFd);
    udpFd = -1;
  }
};

// ---- VciSim ------------------------------------------------------------------------------------

VciSim::VciSim(SimConfig cfg) : impl_(std::make_shared<Impl>()) {
  // self is set before the worker starts, so any tap made later can lock it.
  impl_->self = impl_;
  impl_->cfg = std::move(cfg);
  // The first pair id handed out is pairIdStart + 1.
  impl_->pairCounter = impl_->cfg.pairIdStart;
  impl_->portCloser = "closed by the driver side";
  impl_->Start([impl = impl_.get()] { impl->Run(); });
}

VciSim::~VciSim() { impl_->StopServing(); }

std::string VciSim::LastError() const { return impl_->LastError(); }

// Creates each directory prefix in turn: for "/tmp/a" that is "/tmp", then "/tmp/a". mkdir's
// failures, such as an existing folder, are ignored, and i starts at 1 so that a leading '/' gives
// no empty name.
std::string VciSim::ServePipe(const std::string &dir) {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::string path = dir + "/" + kPipeName;
  // Create the folder and its parents (for a path the socket can take).
  if (path.size() < sizeof sockaddr_un{}.sun_path)
    for (size_t i = 1; i <= dir.size(); ++i)
      if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  return impl_->AddUnixListener(path);
}

// Returns the bound port, or -1. Each success adds that address to what module information
// advertises.
int VciSim::ServeTcp(uint16_t port, const std::string &host) {
  std::lock_guard<std::mutex> g(impl_->mu);
  int bound = impl_->AddTcpListener(host, port, "tcp", "");
  if (bound < 0) return -1;
  ModuleAddr ma;
  ParseAddrText(host + ":" + std::to_string(bound), &ma);
  impl_->tcpAddrs.push_back(ma);
  return bound;
}

// Only one discovery socket is allowed, and only on a loopback address.
int VciSim::ServeUdp(uint16_t port, const std::string &host) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->udpFd >= 0) {
    impl_->lastError = "udp: already serving";
    return -1;
  }
  sockaddr_in addr;
  if (!simendpoint::LoopbackAddr(host, port, &addr)) {
    impl_->lastError = "udp: not a loopback address: " + host;
    return -1;
  }
  // No address reuse: a port another test holds is an error, not a silent share.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof addr;
  // getsockname reads back the port actually bound, which matters when port 0 was asked for.
  if (fd < 0 ||
      ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
    impl_->lastError = Errno("udp");
    if (fd >= 0) ::close(fd);
    return -1;
  }
  impl_->udpFd = fd;
  // Wake makes the worker pick up the new descriptor from SourceFd.
  impl_->Wake();
  return ntohs(addr.sin_port);
}

std::string VciSim::ServePty() { return impl_->ServePty(); }

std::shared_ptr<SimPort> VciSim::OpenPort(DataFn onData, CloseFn onClose) {
  return std::make_shared<SimPort>(impl_, impl_->OpenPortLink(std::move(onData), std::move(onClose)));
}

void VciSim::SetLog(LogFn log) { impl_->SetLog(std::move(log)); }

void VciSim::UpdateConfig(const std::function<void(SimConfig &)> &change) {
  std::lock_guard<std::mutex> g(impl_->mu);
  change(impl_->cfg);
  impl_->Wake();
}

// Actions queue in order; each request of that sid and cmd takes the next one.
void VciSim::Script(uint8_t sid, uint8_t cmd, SimAction action) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->script[{sid, cmd}].push_back(std::move(action));
}

void VciSim::ClearScript() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->script.clear();
}

// An empty function removes the channel's responder, so DefaultVehicle answers again.
void VciSim::SetResponder(uint8_t channel, Responder r) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (r)
    impl_->responders[channel] = std::move(r);
  else
    impl_->responders.erase(channel);
}

void VciSim::SetCommandFrames(CommandFrameFn fn) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->commandFrames = std::move(fn);
}

// Returns -1 for a channel that is not open or a count below 1. The first delivery is due at once.
int VciSim::PushRx(uint8_t channel, Bytes msg, int count, Ms interval) {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->channels.find(channel);
  if (it == impl_->channels.end() || !it->second.open || count < 1) return -1;
  int id = impl_->nextStream++;
  impl_->streams[id] = RxStream{channel, std::move(msg), count, interval};
  Impl *impl = impl_.get();
  impl_->timers.emplace(Clock::now(), [impl, id] { impl->StreamTick(id); });
  impl_->Wake();
  return id;
}

// Erasing is enough: a pending tick finds no stream and stops.
void VciSim::StopRx(int stream) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->streams.erase(stream);
}

// A negative link means every link. Only established links with a pair receive the message, and
// the result tells whether any did.
bool VciSim::SendUnsolicited(uint8_t sid, uint8_t cmd, Bytes payload, int link) {
  std::lock_guard<std::mutex> g(impl_->mu);
  bool sent = false;
  for (auto &kv : impl_->links) {
    Link &l = *kv.second;
    if (l.closed || (link >= 0 && l.id != link) || !l.established || !l.lastPair) continue;
    impl_->SendMessage(l, l.lastPair, sid, cmd, payload);
    sent = true;
  }
  impl_->Wake();
  return sent;
}

// The bytes skip ICAP framing and are copied into each link's output as they are.
void VciSim::SendRaw(Bytes bytes, int link) {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (auto &kv : impl_->links) {
    Link &l = *kv.second;
    if (l.closed || (link >= 0 && l.id != link)) continue;
    impl_->Emit(l, bytes);
  }
  impl_->Wake();
}

void VciSim::DropLinks(int link) { impl_->DropLinks(link); }

// Replaces any count still pending instead of adding to it.
void VciSim::CorruptNextChecksums(int packets) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->corruptLeft = packets;
}

void VciSim::SetMuted(bool muted) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->cfg.muted = muted;
}

void VciSim::SetSplitOutput(bool split) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->cfg.splitOutput = split;
}

std::vector<SimRequest> VciSim::Requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->requests;
}

size_t VciSim::RequestCount(uint8_t sid, uint8_t cmd) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                           [&](const SimRequest &r) { return r.sid == sid && r.cmd == cmd; }));
}

// Uses the same sid and cmd match as RequestCount and takes the nth such record.
std::optional<SimRequest> VciSim::WaitRequest(uint8_t sid, uint8_t cmd, Ms timeout, size_t nth) const {
  auto match = [sid, cmd](const SimRequest &r) { return r.sid == sid && r.cmd == cmd; };
  return impl_->WaitNth(impl_->requests, match, timeout, nth);
}

void VciSim::ClearRequests() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->requests.clear();
}

// Both callers hold the mutex. Closed links add neither to links nor to pairs.
static SimStatus StatusOf(const VciSim::Impl &im) {
  SimStatus s;
  for (const auto &kv : im.links) {
    if (kv.second->closed) continue;
    ++s.links;
    s.pairs += static_cast<int>(kv.second->pairs.size());
  }
  s.sessions = im.sessions;
  s.requests = im.requests.size();
  s.discoveryRequests = im.discoveryRequests;
  s.periodicActive = static_cast<int>(im.periodic.size());
  s.channels = im.channels;
  s.anomalies = im.anomalies;
  return s;
}

SimStatus VciSim::Status() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return StatusOf(*impl_);
}

// The predicate is rechecked on each cv notification, such as those from Dispatch and OnDiscovery,
// until it holds or the timeout passes.
bool VciSim::WaitStatus(const std::function<bool(const SimStatus &)> &pred, Ms timeout) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return pred(StatusOf(*impl_)); });
}

// ---- the simulated vehicle -----------------------------------------------------------------------

bool IsCanLikeChannel(uint8_t c) { return c == 1 || c == 2 || c == 30 || c == 32 || (c >= 95 && c <= 100); }
// Every channel listed here is also CAN-like, so DefaultVehicle reaches this test only for those
// channels.
bool IsIsoTpChannel(uint8_t c) { return c == 1 || c == 97 || c == 98 || c == 100; }

namespace {

// Answer copies its 17 characters without the terminator.
const char kVin[] = "WPELKOSIM00000017";

// Positive answers start with the request's first byte plus 0x40, as 0x10 gives 0x50. Anything not
// listed gets 7F, the sid and 11, and req is never empty here because DefaultVehicle returns early
// on empty data.
Bytes Answer(const Bytes &req) {
  uint8_t sid = req[0];
  uint8_t sub = req.size() > 1 ? req[1] : 0;
  auto vin = [](Bytes head) {
    head.insert(head.end(), kVin, kVin + 17);
    return head;
  };
  switch (sid) {
    case 0x3E:
      return {0x7E, static_cast<uint8_t>(sub & 0x7F)};
    case 0x10:
      return {0x50, sub, 0x00, 0x32, 0x01, 0xF4};
    case 0x11:
      return {0x51, sub};
    case 0x14:
      return {0x54};
    case 0x19:
      return {0x59, sub, 0xFF};
    case 0x27:
      if (sub & 1) return {0x67, sub, 0x11, 0x22, 0x33, 0x44};
      return {0x67, sub};
    case 0x22:
      // Only F1 90 is readable: 22 F1 90 gets 62 F1 90 followed by the 17 characters.
      if (req.size() >= 3 && req[1] == 0xF1 && req[2] == 0x90) return vin({0x62, 0xF1, 0x90});
      return {0x7F, 0x22, 0x31};
    case 0x09:
      if (sub == 0x02) return vin({0x49, 0x02, 0x01});
      return {0x7F, 0x09, 0x12};
    case 0x01:
      switch (sub) {
        case 0x00: return {0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11};
        case 0x05: return {0x41, 0x05, 0x5A};
        case 0x0C: return {0x41, 0x0C, 0x0B, 0xB8};
        case 0x0D: return {0x41, 0x0D, 0x00};
      }
      return {0x7F, 0x01, 0x12};
  }
  return {0x7F, sid, 0x11};
}

}  // namespace

std::vector<Bytes> DefaultVehicle(uint8_t channel, const Bytes &sent) {
  // The first four bytes are a big-endian id whose bit 31 marks an extended id; the rest is the
  // data.
  if (!IsCanLikeChannel(channel) || sent.size() < 4) return {};
  uint32_t raw = GetBe32(sent.data());
  uint32_t id = raw & 0x1FFFFFFF;
  // An id above 0x7FF counts as extended even without the mark.
  bool ext = (raw & 0x80000000u) || id > 0x7FF;
  Bytes data(sent.begin() + 4, sent.end());
  Bytes out;
  if (channel == 30 || channel == 32) {
    // J1939 (id, destination, data): one engine answers a request for its temperatures.
    uint8_t pf = static_cast<uint8_t>(id >> 16), da = static_cast<uint8_t>(id >> 8);
    if (pf != 0xEA || data.size() < 4 || data[1] != 0xEE || data[2] != 0xFE || data[3] != 0x00) return {};
    // A da of 0xFF becomes 0x00 as the answering source.
    uint8_t src = da == 0xFF ? 0x00 : da;
    out = Bytes{0x18, 0xFE, 0xEE, src, 0xFF, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return {out};
  }
  // Any other frame comes back as sent, but with the mark bit cleared from its id.
  if (!IsIsoTpChannel(channel)) {  // a plain CAN bus: the frame comes back as it went
    PutBe32(out, id);
    out.insert(out.end(), data.begin(), data.end());
    return {out};
  }
  if (data.empty()) return {};
  uint32_t rid;
  if (!ext) {
    // 0x7DF is answered from 0x7E8, and 0x7E0..0x7E7 from id + 8, so 0x7E3 gives 0x7EB. Other ids
    // get nothing.
    if (id == 0x7DF)
      rid = 0x7E8;
    else if (id >= 0x7E0 && id <= 0x7E7)
      rid = id + 8;
    else
      return {};
  } else {
    uint32_t top = id & 0x1FFF0000;
    // An extended id that carries the mark but whose top bits are neither value, including one of
    // 0x7FF or below, gets no answer.
    if (top != 0x18DB0000 && top != 0x18DA0000) return {};
    uint32_t tester = id & 0xFF;
    uint32_t target = top == 0x18DB0000 ? 0x10 : (id >> 8) & 0xFF;
    // Tester and target swap in the reply: 0x18DA10F1 and 0x18DB33F1 both give 0x18DAF110. The
    // reply id carries no mark; RxFrame may add it.
    rid = 0x18DA0000 | tester << 8 | target;
  }
  PutBe32(out, rid);
  Bytes a = Answer(data);
  out.insert(out.end(), a.begin(), a.end());
  return {out};
}

}  // namespace vcisim
