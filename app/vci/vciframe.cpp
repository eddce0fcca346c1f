#include "vci/vciframe.h"

#include <cstring>

namespace vciframe {

namespace {

void put16(QByteArray &b, int at, quint16 v) {
  b[at] = static_cast<char>(v >> 8);
  b[at + 1] = static_cast<char>(v & 0xFF);
}

// Head, sequence, L and ~L, the 01 type byte and the inner length; the caller fills the rest
// and the checksum is added at the end.
QByteArray frameShell(quint16 seq, quint16 payload, int total) {
  QByteArray b(total, '\0');
  b[0] = static_cast<char>(0x55);
  b[1] = static_cast<char>(0xAA);
  put16(b, 2, seq);
  put16(b, 4, payload);
  put16(b, 6, static_cast<quint16>(~payload));
  b[8] = 0x01;
  put16(b, 9, static_cast<quint16>(payload - 3));
  return b;
}

void seal(QByteArray &b) {
  int n = b.size() - 1;
  b[n] = static_cast<char>(xorSum(reinterpret_cast<const quint8 *>(b.constData()), n));
}

bool readWord(ReplyCursor &c, quint16 &out) {
  quint8 hi, lo;
  if (!readFrameByte(c, hi) || !readFrameByte(c, lo)) return false;
  out = static_cast<quint16>(hi << 8 | lo);
  return true;
}

}  // namespace

quint8 xorSum(const quint8 *p, int n) {
  quint8 x = 0;
  for (int i = 0; i < n; ++i) x ^= p[i];
  return x;
}

QByteArray buildCommand(quint16 seq, quint16 command, const quint8 *data, int len) {
  if (len < 0 || len > kMaxCommandData || (len > 0 && !data)) return {};
  QByteArray b = frameShell(seq, static_cast<quint16>(len + 5), len + 14);
  put16(b, 11, command);
  if (len > 0) memcpy(b.data() + 13, data, static_cast<size_t>(len));
  seal(b);
  return b;
}

QByteArray buildAddressCommand(quint16 seq, quint16 command, quint32 address, const quint8 *data, int len) {
  if (len < 0 || len > kMaxAddressData || (len > 0 && !data)) return {};
  QByteArray b = frameShell(seq, static_cast<quint16>(len + 9), len + 18);
  put16(b, 11, command);
  put16(b, 13, static_cast<quint16>(address >> 16));
  put16(b, 15, static_cast<quint16>(address & 0xFFFF));
  if (len > 0) memcpy(b.data() + 17, data, static_cast<size_t>(len));
  seal(b);
  return b;
}

bool readFrameByte(ReplyCursor &c, quint8 &out) {
  if (!c.data || c.pos >= c.len) return false;
  out = c.data[c.pos++];
  return true;
}

FrameScan scanFrame(ReplyCursor &c) {
  FrameScan f;
  quint8 b = 0;
  // The head: AA then 55. A byte after AA that is not 55 may itself be the AA of a head.
  bool haveAA = false;
  for (;;) {
    if (!readFrameByte(c, b)) return f;
    if (haveAA && b == 0x55) break;
    haveAA = b == 0xAA;
    if (haveAA) f.head = c.pos - 1;
  }
  quint16 len = 0, inv = 0;
  if (!readWord(c, f.seq) || !readWord(c, len) || !readWord(c, inv)) return f;
  if (static_cast<quint16>(~inv) != len) {
    f.result = Scan::Bad;
    return f;
  }
  quint8 sum = static_cast<quint8>(0xAA ^ 0x55 ^ (f.seq >> 8) ^ (f.seq & 0xFF) ^ (len >> 8) ^ (len & 0xFF) ^
                                   (inv >> 8) ^ (inv & 0xFF));
  for (int i = 0; i < len; ++i) {
    if (!readFrameByte(c, b)) return f;
    sum ^= b;
  }
  if (!readFrameByte(c, b)) return f;
  f.length = len;
  f.result = b == sum ? Scan::Found : Scan::Bad;
  return f;
}

bool scanReply(ReplyCursor &c, quint16 *resultSeq) {
  int frames = 0;
  while (frames < 2) {
    FrameScan f = scanFrame(c);
    if (f.result == Scan::Incomplete) return false;
    if (f.result == Scan::Found && f.length > 0) {
      ++frames;
      if (resultSeq) *resultSeq = f.seq;
      continue;
    }
    // A first frame followed by a broken one belongs to a reply that went wrong: it must not
    // pair with the first frame of the next reply.
    if (f.result == Scan::Bad) frames = 0;
    c.pos = f.head + 1;  // not a frame: search on after its AA
  }
  return true;
}

}  // namespace vciframe
