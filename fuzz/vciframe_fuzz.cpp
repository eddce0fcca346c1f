// The application's reply parser on any bytes: a whole reply must be two frames that check
// out by the frame table, read independently here, and every cut of the input must be judged
// without reading past it. A request built from the input parses back as a frame too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "vci/vciframe.h"

namespace {

// A reply frame at offset i by the table: AA 55, seq, L > 0, ~L, L bytes, XOR of all before.
bool FrameAt(const uint8_t *s, int n, int i, int *end) {
  if (i + 9 > n || s[i] != 0xAA || s[i + 1] != 0x55) return false;
  int len = s[i + 4] << 8 | s[i + 5];
  int inv = s[i + 6] << 8 | s[i + 7];
  if (len == 0 || (len ^ 0xFFFF) != inv || i + 9 + len > n) return false;
  uint8_t x = 0;
  for (int k = i; k < i + 8 + len; ++k) x ^= s[k];
  if (x != s[i + 8 + len]) return false;
  *end = i + 9 + len;
  return true;
}

// Some two frames, one after the other, lie within the first n bytes.
bool HasReply(const uint8_t *s, int n) {
  for (int i = 0; i < n; ++i) {
    int end1 = 0;
    if (!FrameAt(s, n, i, &end1)) continue;
    for (int j = end1; j < n; ++j) {
      int end2 = 0;
      if (FrameAt(s, n, j, &end2)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  const int n = static_cast<int>(size);
  vciframe::ReplyCursor c{data, 0, n};
  bool whole = vciframe::scanReply(c);
  if (c.pos > n) abort();
  // The parser takes a reply only where the table finds one (it may pass over frames that
  // sit inside a bad head's bytes, never the other way round).
  if (whole && !HasReply(data, n)) abort();

  // Requests built from the input: sizes and checksum by the table.
  if (size >= 4) {
    uint16_t code = static_cast<uint16_t>(data[0] << 8 | data[1]);
    QByteArray f = vciframe::buildCommand(static_cast<quint16>(data[2] << 8 | data[3]), code, data + 4, n - 4);
    if (f.size() != n - 4 + 14) abort();
    uint8_t x = 0;
    for (int i = 0; i < f.size() - 1; ++i) x ^= static_cast<uint8_t>(f[i]);
    if (x != static_cast<uint8_t>(f[f.size() - 1])) abort();
  }
  return 0;
}
