// The VCI command frame, as bytes: the request builders and the reply parser. No link, no
// state of the program: everything here works on the bytes it is given.
//
// Request (multi-byte fields big-endian):
//   55 AA | seq(2) | L(2) | ~L(2) | 01 | len+2 (2) | command(2) | data(len) | XOR
// with L = len + 5; an address frame carries a 4-byte address between the command and the data
// (L = len + 9, inner length len + 6). The XOR covers every byte before it, head included.
// Reply frame: AA 55 | seq(2) | L(2) | ~L(2) | payload(L) | XOR. A whole reply is two frames:
// a short first frame, then the result frame.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace vciframe {

// Longest data that the 16-bit length fields can describe.
constexpr int kMaxCommandData = 0xFFFF - 5;  // 65530
constexpr int kMaxAddressData = 0xFFFF - 9;  // 65526

// The request frame, or an empty array when len is negative or too long, or data is null
// while len is not 0.
QByteArray buildCommand(quint16 seq, quint16 command, const quint8 *data, int len);
QByteArray buildAddressCommand(quint16 seq, quint16 command, quint32 address, const quint8 *data, int len);

// XOR of n bytes.
quint8 xorSum(const quint8 *p, int n);

// A read position over bytes under examination.
struct ReplyCursor {
  const quint8 *data = nullptr;
  int pos = 0;
  int len = 0;
};

// The next byte at the cursor; false at the end.
bool readFrameByte(ReplyCursor &c, quint8 &out);

enum class Scan {
  Found,       // a whole frame with good length fields and checksum
  Incomplete,  // the bytes ran out before a whole frame
  Bad,         // a head whose length fields disagree, or a checksum that fails
};

struct FrameScan {
  Scan result = Scan::Incomplete;
  int head = -1;    // offset of the frame's AA
  quint16 seq = 0;  // the frame's sequence field
  quint16 length = 0;
};

// Reads the next reply frame from the cursor on, skipping bytes before an AA 55 head. A byte
// after AA that is not 55 is looked at again as a possible AA, so "AA AA 55" is a head at the
// second AA. The cursor ends after what was read.
FrameScan scanFrame(ReplyCursor &c);

// A whole reply from the cursor on: two frames, each with a payload. A bad head or an empty
// frame is passed over and the search goes on at the byte after its AA; a first frame found
// before a bad one counts no more, so that the two frames of a reply never straddle a broken
// frame. True when both frames are there; the cursor then ends after the second and resultSeq
// holds its sequence.
bool scanReply(ReplyCursor &c, quint16 *resultSeq = nullptr);

}  // namespace vciframe
