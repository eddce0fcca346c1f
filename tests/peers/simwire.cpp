/*
 * Builds and parses the byte layouts the simulated VCI exchanges with drivers: ICAP frames closed
 * by an XOR checksum, KM4410T node messages, segment heads, discovery packets, module information
 * records and tag-length-value message headers. Encoders append to a fresh Bytes through the
 * big-endian PutBe helpers. Decoders check the length they need before reading fixed offsets, so a
 * short buffer gives false or a need-more result instead of an out-of-range read. Encoders that
 * meet a length limit return an empty Bytes or vector, which callers can test for. XorSum both
 * closes outgoing ICAP and discovery frames and checks incoming ones.
 */
#include "simwire.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace vcisim {

const uint8_t kConsultPayload[9] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xB7, 0x74, 0x00};
const uint8_t kDiscoveryMagic[4] = {0x19, 0x87, 0x01, 0x29};

// Running XOR of the n bytes, so a whole frame including its trailing checksum XORs to 0 when
// intact; a null pointer gives 0.
uint8_t XorSum(const uint8_t *p, size_t n) {
  uint8_t x = 0;
  if (!p) return 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

// Upper-case pairs joined by single spaces with no trailing space: {0x80, 0x0A} gives "80 0A";
// three bytes reserved per input byte cover pair plus separator.
std::string Hex(const uint8_t *p, size_t n) {
  std::string s;
  s.reserve(n * 3);
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

Bytes FromHex(const std::string &text) {
  Bytes out;
  int nib = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else {
      // A lone digit before a separator becomes a byte by itself: "8 0A" gives 08 then 0A, while
      // "800A" gives 80 0A.
      if (nib >= 0) out.push_back(static_cast<uint8_t>(nib));
      nib = -1;
      continue;
    }
    if (nib < 0) {
      nib = v;
    } else {
      out.push_back(static_cast<uint8_t>(nib << 4 | v));
      nib = -1;
    }
  }
  // A final unpaired digit also stands alone: "80A" gives 80 then 0A.
  if (nib >= 0) out.push_back(static_cast<uint8_t>(nib));
  return out;
}

// Reads exactly two (or four) bytes most significant first; the caller must make sure they are
// there.
uint16_t GetBe16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t GetBe32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void PutBe16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void PutBe32(Bytes &b, uint32_t v) {
  PutBe16(b, static_cast<uint16_t>(v >> 16));
  PutBe16(b, static_cast<uint16_t>(v));
}

// ---- ICAP ----------------------------------------------------------------------------------

Bytes IcapEncode(uint8_t byte4, uint8_t session, uint8_t seq, uint8_t type, const uint8_t *payload,
                 size_t n) {
  Bytes b;
  // total counts the head, the payload and the checksum byte: 3 payload bytes give 11, written
  // into the big-endian length field.
  size_t total = n + kIcapMinLen;
  if (total > kIcapMaxLen) return b;
  b.reserve(total);
  b.push_back(kIcapHead);
  PutBe16(b, static_cast<uint16_t>(total));
  b.push_back(1);
  b.push_back(byte4);
  // Only the low four bits of session and seq survive: session 2 with seq 0x1C gives 0x2C.
  b.push_back(static_cast<uint8_t>((session & 15) << 4 | (seq & 15)));
  b.push_back(type);
  if (n) b.insert(b.end(), payload, payload + n);
  // The checksum covers every byte before it, the head flag included.
  b.push_back(XorSum(b.data(), b.size()));
  return b;
}

bool IcapTypeValid(uint8_t type) {
  // Top two bits are the class, low six the code; 0x45 is class 1 code 5 and passes, while classes
  // 2 and 3 never pass.
  uint8_t cls = type >> 6, code = type & 0x3F;
  if (cls == 0) return code >= 1 && code <= 10;
  if (cls == 1) return (code >= 1 && code <= 5) || code == 63;
  return false;
}

IcapResult IcapDecode(const uint8_t *buf, size_t avail, IcapPacket *out, size_t *total) {
  if (avail < 1 || buf[0] != kIcapHead) return kIcapNoHead;
  if (avail < 3) return kIcapNeedMore;
  size_t t = GetBe16(buf + 1);
  if (t < kIcapMinLen) return kIcapBadHead;
  // Version and type are checked as soon as their bytes arrive, before the full length is in, so a
  // stray 0x80 in a stream is refused early instead of waiting on a bogus length.
  if (avail >= 4 && buf[3] != 1) return kIcapBadHead;
  if (avail >= kIcapHeadLen && !IcapTypeValid(buf[6])) return kIcapBadHead;
  if (avail < t) return kIcapNeedMore;
  // On a bad sum total still reports the frame's length so the caller can skip the whole frame;
  // out is left untouched.
  if (XorSum(buf, t - 1) != buf[t - 1]) {
    if (total) *total = t;
    return kIcapBadSum;
  }
  if (out) {
    out->version = buf[3];
    out->byte4 = buf[4];
    out->byte5 = buf[5];
    out->type = buf[6];
    // The payload excludes the 7-byte head and the final checksum byte.
    out->payload.assign(buf + kIcapHeadLen, buf + t - 1);
  }
  if (total) *total = t;
  return kIcapOk;
}

// ---- KM4410T --------------------------------------------------------------------------------

Bytes KmEncode(uint16_t src, uint16_t dst, uint8_t type, const uint8_t *body, size_t n) {
  Bytes b;
  b.reserve(kKmHeadLen + n);
  PutBe16(b, src);
  PutBe16(b, dst);
  b.push_back(type);
  if (n) b.insert(b.end(), body, body + n);
  return b;
}

bool KmDecode(const uint8_t *p, size_t n, KmMsg *out) {
  // Everything after the 5-byte head becomes the body; out must not be null.
  if (n < kKmHeadLen) return false;
  out->src = GetBe16(p);
  out->dst = GetBe16(p + 2);
  out->type = p[4];
  out->body.assign(p + kKmHeadLen, p + n);
  return true;
}

// ---- Segments -------------------------------------------------------------------------------

Bytes SegHeadEncode(const SegHead &h) {
  Bytes b;
  b.push_back(h.sid);
  b.push_back(h.fid);
  b.push_back(h.flags);
  PutBe16(b, h.length);
  // Only segmented heads carry count and number, making them 9 bytes instead of 5.
  if (h.flags & kSegSegmented) {
    PutBe16(b, h.count);
    PutBe16(b, h.number);
  }
  return b;
}

bool SegDecode(const uint8_t *p, size_t n, SegHead *h) {
  if (n < 5) return false;
  h->sid = p[0];
  h->fid = p[1];
  h->flags = p[2];
  h->length = GetBe16(p + 3);
  h->count = h->number = 0;
  h->headLen = 5;
  if (h->flags & kSegSegmented) {
    if (n < 9) return false;
    h->count = GetBe16(p + 5);
    h->number = GetBe16(p + 7);
    h->headLen = 9;
  }
  return true;
}

std::vector<Bytes> Segment(uint8_t sid, uint8_t fid, const uint8_t *data, size_t n, bool forceHead) {
  std::vector<Bytes> units;
  if (n > kMsgMaxPayload) return units;
  // An empty message still yields one unit, a head with no piece. With n = 65514, count is 2: unit
  // 1 carries 65513 bytes, unit 2 carries 1, and both get 9-byte heads numbered 1 and 2.
  size_t count = n ? (n + kSegMaxPayload - 1) / kSegMaxPayload : 1;
  bool segmented = forceHead || count > 1;
  for (size_t i = 0; i < count; ++i) {
    size_t off = i * kSegMaxPayload;
    size_t len = (i + 1 == count) ? n - off : kSegMaxPayload;
    SegHead h;
    h.sid = sid;
    h.fid = fid;
    h.flags = segmented ? kSegSegmented : 0;
    h.length = static_cast<uint16_t>(len);
    h.count = static_cast<uint16_t>(count);
    h.number = static_cast<uint16_t>(i + 1);
    Bytes u = SegHeadEncode(h);
    if (len) u.insert(u.end(), data + off, data + off + len);
    units.push_back(std::move(u));
  }
  return units;
}

// ---- Discovery ------------------------------------------------------------------------------

Bytes DiscoveryEncode(uint8_t type, const uint8_t *payload, size_t n) {
  Bytes b;
  // The payload length travels in one byte, so it is capped at kDiscoveryMaxPayload.
  if (n > kDiscoveryMaxPayload) return b;
  b.assign(kDiscoveryMagic, kDiscoveryMagic + 4);
  b.push_back(type);
  b.push_back(static_cast<uint8_t>(n));
  if (n) b.insert(b.end(), payload, payload + n);
  b.push_back(XorSum(b.data(), b.size()));
  return b;
}

DiscResult DiscoveryParse(const uint8_t *p, size_t n, DiscPacket *out) {
  if (n < 6) return kDiscNeedMore;
  if (std::memcmp(p, kDiscoveryMagic, 4) != 0) return kDiscBadMagic;
  if (p[4] != kDiscoveryRequest && p[4] != kDiscoveryReply) return kDiscBadType;
  size_t len = p[5];
  if (len > kDiscoveryMaxPayload) return kDiscTooLong;
  // A whole packet is magic (4), type, length, payload and checksum, that is len + 7 bytes.
  if (n < len + 7) return kDiscNeedMore;
  if (XorSum(p, len + 6) != p[len + 6]) return kDiscBadSum;
  if (out) {
    out->type = p[4];
    // payload points into p and is only valid while the caller's buffer lives.
    out->payload = p + 6;
    out->length = len;
    out->total = len + 7;
  }
  return kDiscOk;
}

// ---- Module information ---------------------------------------------------------------------

Bytes ModuleInfoEncode(const ModuleInfo &m) {
  Bytes b;
  b.push_back(static_cast<uint8_t>(m.addrs.size()));
  for (const auto &a : m.addrs) {
    // The address travels last octet first, the port low byte first.
    b.push_back(a.ip[3]);
    b.push_back(a.ip[2]);
    b.push_back(a.ip[1]);
    b.push_back(a.ip[0]);
    b.push_back(static_cast<uint8_t>(a.port & 0xFF));
    b.push_back(static_cast<uint8_t>(a.port >> 8));
  }
  for (uint16_t v : m.v) PutBe16(b, v);
  // Names are cut at 16 bytes or padded with zeros to 16.
  for (size_t i = 0; i < 16; ++i) b.push_back(i < m.name.size() ? static_cast<uint8_t>(m.name[i]) : 0);
  // tail goes out least significant byte first, unlike the big-endian v values before it.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(m.tail >> (8 * i)));
  return b;
}

bool ModuleInfoDecode(const uint8_t *p, size_t n, ModuleInfo *out) {
  if (n < 1) return false;
  size_t count = p[0];
  // Count byte, 6 per address, 14 for the seven 16-bit values, 16 for the name and 4 for tail: one
  // address needs 41 bytes.
  size_t need = 1 + 6 * count + 14 + 16 + 4;
  if (n < need) return false;
  out->addrs.clear();
  const uint8_t *q = p + 1;
  for (size_t i = 0; i < count; ++i, q += 6) {
    ModuleAddr a;
    // Octets are reversed back so ip[0] is the first number of the text form, matching the
    // encoder's last-octet-first order.
    a.ip[0] = q[3];
    a.ip[1] = q[2];
    a.ip[2] = q[1];
    a.ip[3] = q[0];
    a.port = static_cast<uint16_t>(q[4] | q[5] << 8);
    out->addrs.push_back(a);
  }
  for (int i = 0; i < 7; ++i, q += 2) out->v[i] = GetBe16(q);
  size_t nameLen = 0;
  while (nameLen < 16 && q[nameLen]) ++nameLen;
  out->name.assign(reinterpret_cast<const char *>(q), nameLen);
  q += 16;
  out->tail = static_cast<uint32_t>(q[0]) | static_cast<uint32_t>(q[1]) << 8 |
              static_cast<uint32_t>(q[2]) << 16 | static_cast<uint32_t>(q[3]) << 24;
  return true;
}

std::string ModuleAddrText(const ModuleAddr &a) {
  char b[32];
  std::snprintf(b, sizeof b, "%d.%d.%d.%d:%d", a.ip[0], a.ip[1], a.ip[2], a.ip[3], a.port);
  return b;
}

bool ParseAddrText(const std::string &text, ModuleAddr *out) {
  unsigned a, b, c, d, port;
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &tail) != 5) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255 || port > 65535) return false;
  out->ip[0] = static_cast<uint8_t>(a);
  out->ip[1] = static_cast<uint8_t>(b);
  out->ip[2] = static_cast<uint8_t>(c);
  out->ip[3] = static_cast<uint8_t>(d);
  out->port = static_cast<uint16_t>(port);
  return true;
}

// ---- Packed message header ------------------------------------------------------------------

bool MsgHeader::Has(uint8_t tag) const {
  for (const auto &e : entries)
    if (e.tag == tag) return true;
  return false;
}

uint32_t MsgHeader::Unsigned(uint8_t tag, uint32_t def) const {
  for (const auto &e : entries) {
    if (e.tag != tag) continue;
    uint32_t v = 0;
    // Value bytes are taken most significant first; the parser limits a value to 4 bytes, so v
    // holds it whole. The first entry with the tag wins when tags repeat.
    for (uint8_t b : e.value) v = v << 8 | b;
    return v;
  }
  return def;
}

int32_t MsgHeader::Signed(uint8_t tag, int32_t def) const {
  for (const auto &e : entries) {
    if (e.tag != tag) continue;
    // A one-byte value is sign-extended: FF gives -1.
    if (e.value.size() == 1) return static_cast<int8_t>(e.value[0]);
    uint32_t v = 0;
    for (uint8_t b : e.value) v = v << 8 | b;
    return static_cast<int32_t>(v);
  }
  return def;
}

bool MsgHeaderParse(const uint8_t *p, size_t n, MsgHeader *out) {
  if (n < 1) return false;
  size_t len = p[0];
  // The first byte counts the bytes after it, so the header spans len + 1 bytes.
  if (len + 1 > n) return false;
  out->entries.clear();
  out->total = len + 1;
  size_t i = 1;
  while (i < len + 1) {
    if (i + 2 > len + 1) return false;
    uint8_t tag = p[i], vlen = p[i + 1];
    // Each value must be 1 to 4 bytes and end inside the header; otherwise the whole parse fails.
    if (vlen < 1 || vlen > 4 || i + 2 + vlen > len + 1) return false;
    out->entries.push_back({tag, Bytes(p + i + 2, p + i + 2 + vlen)});
    i += 2 + vlen;
  }
  return true;
}

Bytes PackUnsigned(uint32_t v) {
  Bytes b;
  // Fewest big-endian bytes that hold v: 0x1234 gives 12 34, and 0 gives a single 00.
  int n = v > 0xFFFFFF ? 4 : v > 0xFFFF ? 3 : v > 0xFF ? 2 : 1;
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

Bytes PackSigned(int32_t v) {
  if (v >= 0) return PackUnsigned(static_cast<uint32_t>(v));
  // Negatives down to -126 fit one two's-complement byte (-1 gives FF), which Signed reads back
  // sign-extended; lower values take all four bytes.
  if (v >= -126) return Bytes{static_cast<uint8_t>(v)};
  Bytes b;
  PutBe32(b, static_cast<uint32_t>(v));
  return b;
}

}  // namespace vcisim
