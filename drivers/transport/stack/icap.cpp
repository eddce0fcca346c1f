/*
 * ICAP framing layer: bytes from the port loop are copied by Icap_Parse into a receive buffer,
 * where ParseBuffered finds head flags and decodes packets, and HandlePacket passes data packets
 * up or feeds control packets to the handshake in HandleControl. Icap_Connect runs on a caller
 * thread: it sends a consult request and waits on the condition variable until a RESULT, END or
 * reset moves the session state. Every framed send goes through the device write lock, where its
 * sequence number is taken, so numbering follows wire order. Handshake fields are shared under the
 * state mutex, while the parser buffer is touched only on the port-loop thread; tick events give
 * up packets that stay incomplete past the gap.
 */
#include "transport/stack/icap.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "transport/base/conlog.h"
#include "transport/base/poolbuf.h"
#include "transport/port/portdev.h"
#include "transport/base/threadrole.h"
#include "transport/base/time.h"
#include "transport/base/util.h"

namespace {

const char *const kTag = "ICAP";

// 00, FFFFFFFF, 28,800,000: flags, then the two consult words.
const uint8_t kConsult[9] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xB7, 0x74, 0x00};
// The bits an accept must carry; the client sends exactly these in its ACCEPT, and the server
// checks that both are set.
const uint8_t kAcceptBits = 0x30;

// Per-layer state hung on layer->priv by Icap_Init and freed by Icap_Deinit; the fields above the
// parser part are shared with caller threads, the parser part is not.
struct IcapPriv {
  std::mutex lock;  // guards sess, sessNum, agreed, refused, resetPending
  // Icap_Connect waits on this; a RESULT, an END and Icap_ResetLink notify it.
  std::condition_variable cv;
  IcapSession sess;
  int sessNum = 0;
  bool agreed = false;   // the handshake reached agreement: data packets are passed up
  bool refused = false;  // the last handshake step was a result that refused the session
  bool resetPending = false;
  // Sequence number shared by every sender of the layer; taken by NextSeq.
  std::atomic<int> seq{0};
  // Parser state: port-loop thread only.
  uint8_t *buf = nullptr;
  // Count of valid bytes at the start of buf, from 0 to ICAP_RECV_BUF.
  int fill = 0;
  // Set when the buffer ends in a packet that is not complete yet, cleared when a packet decodes
  // or the stale bytes are dropped.
  int needMore = 0;
  uint64_t lastByteUs = 0;  // monotonic arrival time of the last bytes
  std::atomic<bool> tickAsked{false};  // a tick is asked for the gap of the buffered bytes
};

IcapPriv *Priv(ProtoLayer *l) { return l ? static_cast<IcapPriv *>(l->priv) : nullptr; }

// Compare-and-swap loop so concurrent callers each get a distinct number; it runs 1..255 and wraps
// to 1, never 0: 254 gives 255, 255 gives 1.
int NextSeq(IcapPriv *p) {
  int v = p->seq.load();
  int nv;
  do {
    nv = v >= 255 ? 1 : v + 1;
  } while (!p->seq.compare_exchange_weak(v, nv));
  return nv;
}

// What a packet's head takes from the session: byte 4 and the session number.
struct HeadValues {
  uint8_t paramByte;
  int sessNum;
};

// Snapshot under the lock: sessionBits 7 gives (7 & 3) << 1 = 6, the two low bits placed at bits
// 1-2.
HeadValues ReadHead(IcapPriv *p) {
  std::lock_guard<std::mutex> g(p->lock);
  return HeadValues{static_cast<uint8_t>((p->sess.param.sessionBits & 3u) << 1), p->sessNum};
}

// Numbers and writes one packet while holding the device's write lock, so the sequence
// goes out in order and no other packet lands inside this one.
int WritePacket(ProtoLayer *layer, uint8_t type, const uint8_t *payload, int len, HeadValues hv) {
  IcapPriv *p = Priv(layer);
  PortDev *dev = StkEntry_GetDev(layer->owner);
  if (!dev) return ICAP_NOT_SENT;
  // Room for the payload plus the packet overhead.
  std::vector<uint8_t> out(static_cast<size_t>(len) + ICAP_OVERHEAD);
  IcapPack pk{ICAP_VERSION, hv.paramByte, 0, type, payload, static_cast<uint16_t>(len)};
  PortDev_LockWrite(dev);
  pk.sessSeq = IcapPack_SessSeq(hv.sessNum, NextSeq(p));
  int total = IcapPack_Encode(&pk, out.data(), static_cast<int>(out.size()));
  // A failed encode (0 or less) is reported as not sent without touching the port.
  int r = total > 0 ? PortDev_Write(dev, out.data(), total) : ICAP_NOT_SENT;
  PortDev_UnlockWrite(dev);
  // Releases the device reference StkEntry_GetDev returned.
  PortDev_Destroy(dev);
  return r;
}

int SendControl(ProtoLayer *layer, int code, const uint8_t *payload, int len) {
  return WritePacket(layer, Icap_TypeByte(ICAP_CLASS_CONTROL, code), payload, len, ReadHead(Priv(layer)));
}

// Logs at most the first 100 bytes as hex; tmp holds two digits and the terminator.
void Dump(const uint8_t *b, int n) {
  std::string hex;
  int m = std::min(n, 100);
  char tmp[4];
  for (int i = 0; i < m; i++) {
    snprintf(tmp, sizeof tmp, "%02x", b[i]);
    hex += tmp;
  }
  LOGI(kTag, "icap pack:%s\n", hex.c_str());
}

// Removes n bytes from the front; n at or past fill just empties the buffer.
void Drop(IcapPriv *p, int n) {
  if (n >= p->fill) {
    p->fill = 0;
    return;
  }
  memmove(p->buf, p->buf + n, static_cast<size_t>(p->fill - n));
  p->fill -= n;
}

void NotifyOpen(IcapPriv *p, IcapSessionOpenCb cb, int result) {
  if (cb) cb(&p->sess, result);
}

// Both handshake sides: the server answers CONSULT_REQ with a reply, the client answers that with
// ACCEPT, the server checks it and sends RESULT (0 agreed, 1 refused), the client answers with END
// and adopts the session, and the server settles on END.
void HandleControl(ProtoLayer *layer, const IcapPack &pk) {
  IcapPriv *p = Priv(layer);
  int code = pk.type & 0x3F;
  switch (code) {
    case ICAP_CTRL_CONSULT_REQ: {
      {
        std::lock_guard<std::mutex> g(p->lock);
        p->agreed = false;
        p->refused = false;
        p->sess.state = ICAP_SESS_CONSULTING;
      }
      // The nine consult bytes followed by two zero bytes.
      uint8_t reply[11];
      memcpy(reply, kConsult, sizeof kConsult);
      reply[9] = 0;
      reply[10] = 0;
      SendControl(layer, ICAP_CTRL_CONSULT_REPLY, reply, sizeof reply);
      break;
    }
    case ICAP_CTRL_CONSULT_REPLY: {
      {
        std::lock_guard<std::mutex> g(p->lock);
        p->agreed = false;
        p->refused = false;
      }
      SendControl(layer, ICAP_CTRL_ACCEPT, &kAcceptBits, 1);
      break;
    }
    case ICAP_CTRL_ACCEPT: {
      // An accept without its byte is no accept.
      bool ok = pk.len >= 1 && (pk.payload[0] & kAcceptBits) == kAcceptBits;
      {
        std::lock_guard<std::mutex> g(p->lock);
        p->refused = false;
        p->agreed = ok;
      }
      uint8_t result = ok ? 0 : 1;
      SendControl(layer, ICAP_CTRL_RESULT, &result, 1);
      break;
    }
    case ICAP_CTRL_RESULT: {
      {
        std::lock_guard<std::mutex> g(p->lock);
        p->agreed = false;
        p->refused = false;
      }
      // The peer's session number is the part of sessSeq above its low 4 bits.
      int peerSess = pk.sessSeq >> 4;
      HeadValues hv = ReadHead(p);
      hv.sessNum = peerSess;
      // END carries the peer's number before the local sessNum is changed below.
      WritePacket(layer, Icap_TypeByte(ICAP_CLASS_CONTROL, ICAP_CTRL_END), nullptr, 0, hv);
      bool ok = pk.len >= 1 && pk.payload[0] == 0;  // a result without its byte is a refusal
      IcapSessionOpenCb cb;
      {
        std::lock_guard<std::mutex> g(p->lock);
        if (ok) {
          p->agreed = true;
          p->sessNum = peerSess;
          p->sess.state = ICAP_SESS_ESTABLISHED;
        } else {
          p->agreed = false;
          p->refused = true;
          p->sessNum = 0;
          p->sess.state = ICAP_SESS_NONE;
        }
        // The callback is taken under the lock and run after it is released, so it may call back
        // into this layer without blocking on the mutex.
        cb = p->sess.onOpen;
        p->cv.notify_all();
      }
      NotifyOpen(p, cb, ok ? 0 : -1);
      if (ok) LOGI(kTag, "client icap session estublished ok,sess %d.\n", peerSess);
      else LOGI(kTag, "client icap session estublished failed.\n");
      break;
    }
    case ICAP_CTRL_END: {
      bool ok;
      IcapSessionOpenCb cb;
      {
        std::lock_guard<std::mutex> g(p->lock);
        // On the server side agreed was set by the ACCEPT check.
        ok = p->agreed;
        p->sess.state = ok ? ICAP_SESS_ESTABLISHED : ICAP_SESS_NONE;
        cb = p->sess.onOpen;
        p->cv.notify_all();
      }
      if (ok) LOGI(kTag, "session consulting end,established success.\n");
      NotifyOpen(p, cb, ok ? 0 : -1);
      if (!ok) LOGI(kTag, "session consulting end,established failed.\n");
      break;
    }
    default:
      break;
  }
}

void HandlePacket(ProtoLayer *layer, const IcapPack &pk) {
  IcapPriv *p = Priv(layer);
  // Class is the top two bits; classes other than data and control are ignored.
  int cls = pk.type >> 6;
  if (cls == ICAP_CLASS_DATA) {
    bool up;
    {
      std::lock_guard<std::mutex> g(p->lock);
      // Data is passed up only after the handshake agreed; the upper layer is called outside the
      // lock.
      up = p->agreed;
    }
    if (!up) {
      LOGI(kTag, "no icap session exists.\n");
      return;
    }
    ProtoLayer *upper = layer->upper;
    if (upper && upper->recv) upper->recv(upper, pk.payload, pk.len);
  } else if (cls == ICAP_CLASS_CONTROL) {
    HandleControl(layer, pk);
  }
}

// Each pass either returns to wait for bytes or removes at least one byte, so the loop ends.
// Example: fill 10 with the flag at 4 drops 4 bytes and decodes from the remaining 6.
void ParseBuffered(ProtoLayer *layer) {
  IcapPriv *p = Priv(layer);
  for (;;) {
    // Fewer than 3 bytes cannot be judged, as in Icap_Probe.
    if (p->fill < 3) {
      p->needMore = 1;
      return;
    }
    uint8_t *head = static_cast<uint8_t *>(memchr(p->buf, ICAP_HEAD_FLAG, static_cast<size_t>(p->fill)));
    if (!head) {
      LOGW(kTag, "icap attack,no head flag found.\n");
      // No flag anywhere: the whole buffer goes and the upper layer is told the stream broke.
      p->fill = 0;
      if (layer->upper && layer->upper->event) layer->upper->event(layer->upper, PROTO_EVENT_STREAM_BROKEN);
      return;
    }
    int pos = static_cast<int>(head - p->buf);
    if (pos > 0) {
      Dump(p->buf, p->fill);
      Drop(p, pos);
      LOGI(kTag, "icap buf has invalid data in front,flag at %d.\n", pos);
    }
    // Dropping leading bytes may have left too few again.
    if (p->fill < 3) {
      p->needMore = 1;
      return;
    }
    IcapPack pk;
    int code = IcapPack_Decode(p->buf, 0, p->fill, &pk);
    if (code == ICAP_DECODE_SHORT) {
      p->needMore = 1;
      return;
    }
    if (code == ICAP_DECODE_OK) {
      p->needMore = 0;
      // The packet occupies its payload plus ICAP_OVERHEAD bytes: a 5-byte payload removes 5 +
      // ICAP_OVERHEAD.
      int total = pk.len + ICAP_OVERHEAD;
      HandlePacket(layer, pk);
      Drop(p, total);
      continue;
    }
    // A stray 0x80 or a corrupted packet: give up only its head byte and look again, so a
    // real packet that starts inside it is still found.
    if (code == ICAP_DECODE_BAD_XOR) LOGW(kTag, "crc error.\n");
    // Reached for every decode result other than short and OK.
    Drop(p, 1);
  }
}

// The buffered bytes have outlived the gap: the packet they start will not be completed.
// Resynchronise as for a corrupted packet: give up the head byte and take every whole
// packet further on. What stays incomplete after that is just as old and goes too.
void DropStale(ProtoLayer *layer) {
  // Scans in place from offset 1, skipping the stale head byte, and hands each whole packet found
  // to HandlePacket; then the whole buffer is cleared. Example: a flag at 6 decoding a 2-byte
  // payload moves the scan to 6 + 2 + ICAP_OVERHEAD.
  IcapPriv *p = Priv(layer);
  LOGW(kTag, ICAP_GIVEN_UP_TEXT " after %d ms,%d bytes given up.\n", ICAP_GAP_MS, p->fill);
  int at = 1;
  while (at < p->fill) {
    const void *head = memchr(p->buf + at, ICAP_HEAD_FLAG, static_cast<size_t>(p->fill - at));
    if (!head) break;
    int pos = static_cast<int>(static_cast<const uint8_t *>(head) - p->buf);
    IcapPack pk;
    if (IcapPack_Decode(p->buf, pos, p->fill - pos, &pk) == ICAP_DECODE_OK) {
      HandlePacket(layer, pk);
      at = pos + pk.len + ICAP_OVERHEAD;
    } else {
      at = pos + 1;
    }
  }
  p->fill = 0;
  p->needMore = 0;
}

// Parser thread: empties the buffer of a link that was reset, and gives up a packet that
// has waited out the gap.
void CheckBuffered(ProtoLayer *layer, uint64_t now) {
  // Icap_ResetLink only marks the reset under the lock; it is applied here so buf and fill stay on
  // the parser thread.
  IcapPriv *p = Priv(layer);
  {
    std::lock_guard<std::mutex> g(p->lock);
    if (p->resetPending) {
      p->fill = 0;
      p->needMore = 0;
      p->resetPending = false;
    }
  }
  // Called by Icap_Parse before lastByteUs is updated, so old bytes are judged by the previous
  // arrival; 500 ms is compared as 500000 microseconds.
  if (p->fill > 0 && now - p->lastByteUs >= static_cast<uint64_t>(ICAP_GAP_MS) * 1000) DropStale(layer);
}

// Parser thread: bytes stay buffered, so the gap must be checked even if no byte follows. The
// loop is asked once; the tick asks again for what is still buffered then.
void AskTick(ProtoLayer *layer) {
  // The exchange keeps one request outstanding; when the entry refuses the tick the flag is
  // cleared so the next bytes or tick ask again. The deadline is the last arrival plus the gap.
  IcapPriv *p = Priv(layer);
  if (p->fill <= 0 || p->tickAsked.exchange(true)) return;
  if (!StkEntry_TickAt(layer->owner, p->lastByteUs + static_cast<uint64_t>(ICAP_GAP_MS) * 1000)) p->tickAsked = false;
}

// A tick clears tickAsked first, so AskTick can ask again for bytes still buffered after the
// check.
void Icap_Event(ProtoLayer *layer, int code) {
  if (code == PROTO_EVENT_LINK_RESET) Icap_ResetLink(layer);
  if (code == PROTO_EVENT_TICK && Priv(layer)) {
    Priv(layer)->tickAsked = false;
    CheckBuffered(layer, Time_MonoUs());
    AskTick(layer);
  }
}

// Writes the bytes as given: no framing, no sequence number, no write lock.
int Icap_RawSend(ProtoLayer *layer, const uint8_t *bytes, int count) {
  PortDev *dev = StkEntry_GetDev(layer->owner);
  if (!dev) return ICAP_NOT_SENT;
  int r = PortDev_Write(dev, bytes, count);
  PortDev_Destroy(dev);
  return r;
}

}  // namespace

// Control codes 1..10 keep class 0 in bits 6-7; data codes 1..5 and 63 get 0x40, so data code 3
// gives 0x43; anything else gives ICAP_TYPE_NONE.
uint8_t Icap_TypeByte(int cls, int code) {
  if (cls == ICAP_CLASS_CONTROL && code >= 1 && code <= 10) return static_cast<uint8_t>(code);
  if (cls == ICAP_CLASS_DATA && ((code >= 1 && code <= 5) || code == 63)) return static_cast<uint8_t>(0x40 | code);
  return ICAP_TYPE_NONE;
}

const ProtoOps kIcapOps = {"ICAP",      ICAP_LAYER_TYPE, Icap_Parse,      Icap_RawSend,
                          Icap_Init,   Icap_Deinit,     Icap_SetOption,  Icap_Event};

ProtoLayer *Icap_Create() { return ProtoLayer_New(&kIcapOps, nullptr); }

// On any failure layer->priv is left unset. The session starts with 0xFFFF as maximum packet size
// and second limit and no state.
int Icap_Init(ProtoLayer *layer) {
  if (!layer) return ICAP_ERR_NO_STATE;
  IcapPriv *p = new (std::nothrow) IcapPriv();
  if (!p) return ICAP_ERR_NO_STATE;
  p->buf = static_cast<uint8_t *>(malloc(ICAP_RECV_BUF));
  if (!p->buf) {
    delete p;
    return ICAP_ERR_NO_STATE;
  }
  p->sess = IcapSession{0, nullptr, 0xFFFF, 0xFFFF, {0, 0}, nullptr, ICAP_SESS_NONE};
  layer->priv = p;
  return ICAP_OK;
}

void Icap_Deinit(ProtoLayer *layer) {
  IcapPriv *p = Priv(layer);
  if (!p) return;
  free(p->buf);
  delete p;
  layer->priv = nullptr;
}

// Checked in order: no state gives 1, ids 11..14 succeed without a value, ids outside 1..6 give 1,
// and a null value is refused except for option 6, which stores the pointer itself.
int Icap_SetOption(ProtoLayer *layer, int id, void *value) {
  IcapPriv *p = Priv(layer);
  if (!p) return ICAP_OPT_UNKNOWN;
  if (id >= ICAP_OPT_IGNORED_FIRST && id <= ICAP_OPT_IGNORED_LAST) return ICAP_OK;
  if (id < ICAP_OPT_USER_WORD || id > ICAP_OPT_USER_DATA) return ICAP_OPT_UNKNOWN;
  if (!value && id != ICAP_OPT_USER_DATA) return ICAP_OPT_UNKNOWN;
  std::lock_guard<std::mutex> g(p->lock);
  switch (id) {
    case ICAP_OPT_USER_WORD: p->sess.userWord = *static_cast<uint32_t *>(value); break;
    case ICAP_OPT_MAX_PACKET: p->sess.maxPacket = *static_cast<uint16_t *>(value); break;
    case ICAP_OPT_SECOND_LIMIT: p->sess.secondLimit = *static_cast<uint16_t *>(value); break;
    case ICAP_OPT_PARAM: p->sess.param = *static_cast<IcapParam *>(value); break;
    case ICAP_OPT_ON_OPEN: p->sess.onOpen = *static_cast<IcapSessionOpenCb *>(value); break;
    case ICAP_OPT_USER_DATA: p->sess.userData = value; break;
  }
  return ICAP_OK;
}

int Icap_Probe(const uint8_t *bytes, int count) {
  if (!bytes || count < 3) return ICAP_PROBE_NEED_MORE;
  return bytes[0] == ICAP_HEAD_FLAG ? ICAP_PROBE_MATCH : ICAP_PROBE_NO_MATCH;
}

// Null or non-positive input is returned unchanged. Bytes are copied in chunks that fit the
// buffer, each chunk parsed before the next is copied.
int Icap_Parse(ProtoLayer *layer, const uint8_t *bytes, int count) {
  IcapPriv *p = Priv(layer);
  if (!p || !bytes || count <= 0) return count;
  uint64_t now = Time_MonoUs();
  CheckBuffered(layer, now);
  p->lastByteUs = now;
  int off = 0;
  while (off < count) {
    int room = ICAP_RECV_BUF - p->fill;
    // Only reached when parsing left a full buffer that still holds no whole packet.
    if (room == 0) {
      p->fill = 0;  // full: start over rather than overrun
      room = ICAP_RECV_BUF;
    }
    int take = std::min(room, count - off);
    memcpy(p->buf + p->fill, bytes + off, static_cast<size_t>(take));
    p->fill += take;
    off += take;
    ParseBuffered(layer);
  }
  AskTick(layer);
  return count;
}

int Icap_Connect(ProtoLayer *layer, int timeoutMs) {
  IcapPriv *p = Priv(layer);
  if (!p) return ICAP_ERR_LINK;
  {
    std::lock_guard<std::mutex> g(p->lock);
    if (p->sess.state == ICAP_SESS_ESTABLISHED) return ICAP_OK;
  }
  // The answer is parsed on the loop thread, so waiting there could never see it.
  if (ThreadRole_IsLoopThread()) {
    LOGE(kTag, "icap connect can not wait on the port loop thread.\n");
    return ICAP_ERR_TIMEOUT;
  }
  if (timeoutMs <= 0) timeoutMs = ICAP_DEFAULT_CONNECT_MS;
  {
    std::lock_guard<std::mutex> g(p->lock);
    p->sess.param = IcapParam{0, 0};
    p->sess.state = ICAP_SESS_CONSULTING;
    p->agreed = false;
    p->refused = false;
  }
  // The state is set before the request goes out, so an answer that arrives before this
  // thread waits is still seen by the predicate below.
  int w = SendControl(layer, ICAP_CTRL_CONSULT_REQ, kConsult, sizeof kConsult);
  std::unique_lock<std::mutex> g(p->lock);
  if (w <= 0) {
    // A fast answer may already have moved the state; only a state still consulting is reverted.
    if (p->sess.state == ICAP_SESS_CONSULTING) {
      p->sess.state = ICAP_SESS_NONE;
      p->agreed = false;
    }
    return ICAP_ERR_LINK;
  }
  // Refused is set only by a refusing RESULT; a reset leaves the state at none with refused false,
  // so the wait goes on until the timeout.
  auto done = [&] { return p->sess.state == ICAP_SESS_ESTABLISHED || p->refused; };
  if (p->cv.wait_for(g, std::chrono::milliseconds(timeoutMs), done)) {
    return p->sess.state == ICAP_SESS_ESTABLISHED ? ICAP_OK : ICAP_ERR_REFUSED;
  }
  // No answer: the link's session state is unknown, start clean next time.
  p->sess.state = ICAP_SESS_NONE;
  p->agreed = false;
  p->sessNum = 0;
  g.unlock();
  LOGI(kTag, "connect timeout for %d.\n", timeoutMs);
  return ICAP_ERR_TIMEOUT;
}

static bool SessionReady(IcapPriv *p) {
  std::lock_guard<std::mutex> g(p->lock);
  if (p->sess.state == ICAP_SESS_ESTABLISHED) return true;
  LOGW(kTag, "no icap session yet,state %d,sess %d.\n", p->sess.state, p->sessNum);
  return false;
}

int Icap_SendCtrl(ProtoLayer *layer, int code, const uint8_t *bytes, int len) {
  IcapPriv *p = Priv(layer);
  if (!p) {
    LOGW(kTag, "no icap session yet.\n");
    return ICAP_NOT_SENT;
  }
  if (!SessionReady(p)) return ICAP_NOT_SENT;
  // The limit counts the overhead too: the payload plus ICAP_OVERHEAD must fit in maxPacket.
  if (len < 0 || len + ICAP_OVERHEAD > p->sess.maxPacket) return ICAP_ERR_TOO_LONG;
  int r = WritePacket(layer, Icap_TypeByte(ICAP_CLASS_DATA, code), bytes, len, ReadHead(p));
  return r <= 0 ? ICAP_NOT_SENT : len;
}

// Checks the session and length, then that the middle slots add up to len (slots 10 and 6 bytes
// need len 16); the first and last slots are replaced by a fresh head and tail before the chain is
// written.
int Icap_SendData(ProtoLayer *layer, int code, PoolBufChain *chain, int len) {
  IcapPriv *p = Priv(layer);
  if (!p) {
    LOGW(kTag, "no icap session yet.\n");
    return ICAP_NOT_SENT;
  }
  if (!SessionReady(p)) return ICAP_NOT_SENT;
  if (len < 0 || len + ICAP_OVERHEAD > p->sess.maxPacket) {
    LOGW(kTag, "send buf full %d - %d.\n", len + ICAP_OVERHEAD, p->sess.maxPacket);
    return ICAP_ERR_TOO_LONG;
  }
  if (!chain || chain->count < 2) return ICAP_NOT_SENT;
  uint32_t last = chain->count - 1;
  size_t middle = 0;
  for (uint32_t i = 1; i < last; i++) middle += chain->bufs[i] ? chain->bufs[i]->length : 0;
  if (middle != static_cast<size_t>(len)) return ICAP_NOT_SENT;  // the length field would lie
  PortDev *dev = StkEntry_GetDev(layer->owner);
  if (!dev) return ICAP_NOT_SENT;
  PoolBuf *head = PoolBuf_Alloc(ICAP_HEAD_LEN);
  PoolBuf *tail = PoolBuf_Alloc(1);
  if (!head || !tail) {
    PoolBuf_Release(head);
    PoolBuf_Release(tail);
    PortDev_Destroy(dev);
    return ICAP_NOT_SENT;
  }
  // The caller's first and last buffers are released; the chain now holds the new ones.
  PoolBuf_Release(chain->bufs[0]);
  PoolBuf_Release(chain->bufs[last]);
  chain->bufs[0] = head;
  chain->bufs[last] = tail;
  // The length fits: len + ICAP_OVERHEAD is within the 16-bit maximum packet size.
  HeadValues hv = ReadHead(p);
  IcapPack pk{ICAP_VERSION, hv.paramByte, 0, Icap_TypeByte(ICAP_CLASS_DATA, code), nullptr, static_cast<uint16_t>(len)};
  PortDev_LockWrite(dev);
  pk.sessSeq = IcapPack_SessSeq(hv.sessNum, NextSeq(p));
  IcapPack_EncodeHead(&pk, head->data);
  // The checksum byte is the XOR of the head and of every middle slot.
  uint8_t x = Util_XorSum(head->data, 0, ICAP_HEAD_LEN);
  for (uint32_t i = 1; i < last; i++) {
    PoolBuf *b = chain->bufs[i];
    if (b && b->length) x ^= Util_XorSum(b->data, 0, b->length);
  }
  tail->data[0] = x;
  // The whole chain goes out under the same write lock that numbered it.
  int r = PortDev_WriteBuf(dev, chain);
  PortDev_UnlockWrite(dev);
  PortDev_Destroy(dev);
  return r <= 0 ? ICAP_NOT_SENT : len;
}

// May run on any thread: the buffer is left alone here and emptied by CheckBuffered at the next
// bytes or tick. A waiting Icap_Connect is woken but keeps waiting, as neither established nor
// refused is set.
void Icap_ResetLink(ProtoLayer *layer) {
  IcapPriv *p = Priv(layer);
  if (!p) return;
  std::lock_guard<std::mutex> g(p->lock);
  p->sess.state = ICAP_SESS_NONE;
  p->agreed = false;
  p->refused = false;
  p->sessNum = 0;
  p->resetPending = true;  // the parser empties its buffer on its own thread
  p->tickAsked = false;
  p->cv.notify_all();
}

int Icap_SessionState(ProtoLayer *layer) {
  IcapPriv *p = Priv(layer);
  if (!p) return ICAP_ERR_NO_STATE;
  std::lock_guard<std::mutex> g(p->lock);
  return p->sess.state;
}

int Icap_SessionNumber(ProtoLayer *layer) {
  IcapPriv *p = Priv(layer);
  if (!p) return ICAP_NO_SESSION;
  std::lock_guard<std::mutex> g(p->lock);
  return p->sessNum;
}
