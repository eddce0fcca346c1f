#include "transport/stack/pelkoframe.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "transport/base/conlog.h"
#include "transport/port/portdev.h"
#include "transport/base/time.h"
#include "transport/base/util.h"

namespace {

const char *const kTag = "PELKO";
const uint8_t kReqHead[2] = {0x55, 0xAA};
const uint8_t kRspHead[2] = {0xAA, 0x55};

struct PelkoPriv {
  std::mutex lock;  // guards mode, id, resetPending
  int mode = PELKO_MODE_UNKNOWN;
  // Mode 2: the last id written; otherwise the id of the last frame read.
  uint16_t id = 0;
  bool resetPending = false;
  // Reader state: port-loop thread only.
  uint8_t buf[PELKO_FRAME_MAX];
  int fill = 0;
  int error = 0;  // frames dropped as bad since the link started
  uint64_t lastByteUs = 0;  // monotonic arrival time of the last bytes
  std::atomic<bool> tickAsked{false};  // a tick is asked for the gap of the buffered bytes
};

PelkoPriv *Priv(ProtoLayer *l) { return l ? static_cast<PelkoPriv *>(l->priv) : nullptr; }

uint16_t Be16(const uint8_t *b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }
void PutBe16(uint8_t *b, int v) {
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}

int ModeOf(PelkoPriv *p) {
  std::lock_guard<std::mutex> g(p->lock);
  return p->mode;
}

// Heads this reader accepts: both while the mode is not known yet, else the other side's.
bool IsHead(const uint8_t *b, int mode) {
  bool req = b[0] == kReqHead[0] && b[1] == kReqHead[1];
  bool rsp = b[0] == kRspHead[0] && b[1] == kRspHead[1];
  if (mode == PELKO_MODE_RESPONDER) return req;
  if (mode == PELKO_MODE_REQUESTER) return rsp;
  return req || rsp;
}

bool MayStartHead(uint8_t b, int mode) {
  if (mode == PELKO_MODE_RESPONDER) return b == kReqHead[0];
  if (mode == PELKO_MODE_REQUESTER) return b == kRspHead[0];
  return b == kReqHead[0] || b == kRspHead[0];
}

void LogInput(const uint8_t *bytes, int count) {
  std::string line = "pelko original data:";
  line.reserve(line.size() + static_cast<size_t>(count) * 2 + 1);
  char tmp[3];
  for (int i = 0; i < count; i++) {
    snprintf(tmp, sizeof tmp, "%02x", bytes[i]);
    line += tmp;
  }
  ConLog_PlainPrintf(CONLOG_DEBUG, "%s\n", line.c_str());
}

// Reads every frame buffered; what is left (the start of a frame, or a byte that may begin
// a head) moves to the front once at the end. Stale bytes have outlived the gap: the frame
// at the front is given up like a bad one, and whatever stays incomplete is dropped.
void ParseBuffered(ProtoLayer *layer, bool stale = false) {
  PelkoPriv *p = Priv(layer);
  int at = stale ? 1 : 0;  // first byte not consumed
  for (;;) {
    int mode = ModeOf(p);
    int pos = -1;
    for (int i = at; i + 1 < p->fill; i++) {
      if (IsHead(p->buf + i, mode)) {
        pos = i;
        break;
      }
    }
    if (pos < 0) {
      // No head in what is buffered: keep a last byte that may begin one.
      at = (p->fill > at && MayStartHead(p->buf[p->fill - 1], mode)) ? p->fill - 1 : p->fill;
      break;
    }
    at = pos;
    const uint8_t *f = p->buf + at;
    int avail = p->fill - at;
    if (avail < PELKO_HEAD_LEN) {
      if (!stale) break;
      at++;
      continue;
    }
    int len = Be16(f + 4);
    // A frame that fails a check gives up only its first byte: the scan for the next head
    // starts inside it, so a good frame behind a bad one (or behind garbage) is still read.
    if ((len ^ 0xFFFF) != Be16(f + 6)) {
      ConLog_PlainPrintf(CONLOG_INFO, "recv an error pelko package.\n");
      p->error++;
      at++;
      continue;
    }
    if (len > PELKO_PAYLOAD_MAX) {
      ConLog_PlainPrintf(CONLOG_INFO, "pelko attack,pack size %d larger than %d.\n", len + PELKO_OVERHEAD,
                         PELKO_FRAME_MAX);
      ConLog_PlainPrintf(CONLOG_INFO, "recv an error pelko package.\n");
      p->error++;
      at++;
      continue;
    }
    int total = len + PELKO_OVERHEAD;
    if (avail < total) {
      if (stale) {
        at++;
        continue;
      }
      ConLog_PlainPrintf(CONLOG_DEBUG, "pelko parse data not enough,continue recv...\n");
      break;
    }
    if (Util_XorSum(f, 0, static_cast<size_t>(total - 1)) != f[total - 1]) {
      ConLog_PlainPrintf(CONLOG_INFO, "recv an error pelko package.\n");
      p->error++;
      at++;
      continue;
    }
    {
      // The first good frame tells which side this is.
      std::lock_guard<std::mutex> g(p->lock);
      if (p->mode == PELKO_MODE_UNKNOWN) p->mode = f[0] == kReqHead[0] ? PELKO_MODE_RESPONDER : PELKO_MODE_REQUESTER;
      if (p->mode == PELKO_MODE_RESPONDER) p->id = Be16(f + 2);
    }
    ProtoLayer *upper = layer->upper;
    if (upper && upper->recv) upper->recv(upper, f + PELKO_HEAD_LEN, len);
    at += total;
    if (at < p->fill) ConLog_PlainPrintf(CONLOG_DEBUG, "pelko parse: there are more than one pack in buf.\n");
  }
  if (stale || at >= p->fill) {
    p->fill = 0;
  } else if (at > 0) {
    memmove(p->buf, p->buf + at, static_cast<size_t>(p->fill - at));
    p->fill -= at;
  }
}

// Reader thread: empties the buffer of a link that was reset, and gives up a frame that
// has waited out the gap.
void CheckBuffered(ProtoLayer *layer, uint64_t now) {
  PelkoPriv *p = Priv(layer);
  {
    std::lock_guard<std::mutex> g(p->lock);
    if (p->resetPending) {
      p->fill = 0;
      p->resetPending = false;
    }
  }
  if (p->fill > 0 && now - p->lastByteUs >= static_cast<uint64_t>(PELKO_GAP_MS) * 1000) {
    LOGW(kTag, PELKO_GIVEN_UP_TEXT " after %d ms,%d bytes given up.\n", PELKO_GAP_MS, p->fill);
    ParseBuffered(layer, true);
  }
}

// Reader thread: bytes stay buffered, so the gap must be checked even if no byte follows. The
// loop is asked once; the tick asks again for what is still buffered then.
void AskTick(ProtoLayer *layer) {
  PelkoPriv *p = Priv(layer);
  if (p->fill <= 0 || p->tickAsked.exchange(true)) return;
  if (!StkEntry_TickAt(layer->owner, p->lastByteUs + static_cast<uint64_t>(PELKO_GAP_MS) * 1000)) p->tickAsked = false;
}

void PelkoFrame_Event(ProtoLayer *layer, int code) {
  PelkoPriv *p = Priv(layer);
  if (p && code == PROTO_EVENT_TICK) {
    p->tickAsked = false;
    CheckBuffered(layer, Time_MonoUs());
    AskTick(layer);
  }
  if (!p || code != PROTO_EVENT_LINK_RESET) return;
  // A new link: its peer tells its side afresh; the reader drops old bytes on its thread.
  std::lock_guard<std::mutex> g(p->lock);
  p->mode = PELKO_MODE_UNKNOWN;
  p->id = 0;
  p->resetPending = true;
  p->tickAsked = false;
}

}  // namespace

const ProtoOps kPelkoFrameOps = {"PELKO",         PELKO_LAYER_TYPE,  PelkoFrame_Parse,     PelkoFrame_Send,
                                 PelkoFrame_Init, PelkoFrame_Deinit, PelkoFrame_SetOption, PelkoFrame_Event};

ProtoLayer *PelkoFrame_Create() { return ProtoLayer_New(&kPelkoFrameOps, nullptr); }

int PelkoFrame_Init(ProtoLayer *layer) {
  if (!layer) return PELKO_ERR_NO_STATE;
  PelkoPriv *p = new (std::nothrow) PelkoPriv();
  if (!p) return PELKO_ERR_NO_STATE;
  layer->priv = p;
  return PELKO_OK;
}

void PelkoFrame_Deinit(ProtoLayer *layer) {
  PelkoPriv *p = Priv(layer);
  if (!p) return;
  LOGI(kTag, "pelko protocol deinit.\n");
  delete p;
  layer->priv = nullptr;
}

int PelkoFrame_SetOption(ProtoLayer *layer, int id, void *value) {
  PelkoPriv *p = Priv(layer);
  if (!p || id != PELKO_OPT_HEAD_MODE || !value) return PELKO_OPT_UNKNOWN;
  int mode = *static_cast<int *>(value);
  if (mode < PELKO_MODE_UNKNOWN || mode > PELKO_MODE_REQUESTER) return PELKO_OPT_UNKNOWN;
  std::lock_guard<std::mutex> g(p->lock);
  p->mode = mode;
  return PELKO_OK;
}

int PelkoFrame_HeadMode(ProtoLayer *layer) {
  PelkoPriv *p = Priv(layer);
  return p ? ModeOf(p) : PELKO_ERR_NO_STATE;
}

int PelkoFrame_Probe(const uint8_t *bytes, int count) {
  if (!bytes || count < PELKO_HEAD_LEN) return PELKO_PROBE_NEED_MORE;
  if (bytes[0] != kReqHead[0] || bytes[1] != kReqHead[1]) return PELKO_PROBE_NO_MATCH;
  int len = Be16(bytes + 4);
  if ((len ^ 0xFFFF) != Be16(bytes + 6) || len > PELKO_PAYLOAD_MAX) return PELKO_PROBE_NO_MATCH;
  return PELKO_PROBE_MATCH;
}

int PelkoFrame_Send(ProtoLayer *layer, const uint8_t *payload, int len) {
  PelkoPriv *p = Priv(layer);
  if (len < 0 || (len > 0 && !payload) || len + PELKO_OVERHEAD > PELKO_FRAME_MAX) {
    return PELKO_ERR_TOO_LONG;
  }
  if (!p) return PELKO_NOT_SENT;
  PortDev *dev = StkEntry_GetDev(layer->owner);
  if (!dev) return PELKO_NOT_SENT;
  int total = len + PELKO_OVERHEAD;
  std::vector<uint8_t> out(static_cast<size_t>(total));
  PutBe16(out.data() + 4, len);
  PutBe16(out.data() + 6, len ^ 0xFFFF);
  if (len) memcpy(out.data() + PELKO_HEAD_LEN, payload, static_cast<size_t>(len));
  // Ids are taken and written under the packet lock, so they reach the wire in order.
  PortDev_LockWrite(dev);
  {
    std::lock_guard<std::mutex> g(p->lock);
    const uint8_t *head = kRspHead;
    if (p->mode == PELKO_MODE_REQUESTER) {
      p->id = static_cast<uint16_t>(p->id >= 0xFFFF ? 1 : p->id + 1);
      head = kReqHead;
    }
    out[0] = head[0];
    out[1] = head[1];
    PutBe16(out.data() + 2, p->id);
  }
  out[static_cast<size_t>(total - 1)] = Util_XorSum(out.data(), 0, static_cast<size_t>(total - 1));
  int r = PortDev_Write(dev, out.data(), total);
  PortDev_UnlockWrite(dev);
  PortDev_Destroy(dev);
  if (r <= 0) return r;
  return len;
}

int PelkoFrame_Parse(ProtoLayer *layer, const uint8_t *bytes, int count) {
  PelkoPriv *p = Priv(layer);
  if (!p || !bytes || count <= 0) return count;
  LogInput(bytes, count);
  uint64_t now = Time_MonoUs();
  CheckBuffered(layer, now);
  p->lastByteUs = now;
  // Input is taken in pieces that fit. What the reader leaves buffered is always shorter
  // than the longest frame, so a good stream never overruns the buffer or loses a frame.
  int off = 0;
  while (off < count) {
    if (p->fill >= PELKO_FRAME_MAX) {
      LOGW(kTag, "pelko recv buf full, %d bytes dropped.\n", p->fill);
      p->fill = 0;
    }
    int take = std::min(PELKO_FRAME_MAX - p->fill, count - off);
    memcpy(p->buf + p->fill, bytes + off, static_cast<size_t>(take));
    p->fill += take;
    off += take;
    ParseBuffered(layer);
  }
  AskTick(layer);
  return count;
}
