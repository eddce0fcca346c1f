// Wire formats between a driver and the VCI, as the VCI's side of the link sees them:
// the ICAP frame, KM4410T node messages, segments of a service message, the UDP discovery
// packet, the module information record and the packed message header.
// Written for the simulated VCI only; it shares no code with the drivers on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vcisim {

using Bytes = std::vector<uint8_t>;

uint8_t XorSum(const uint8_t *p, size_t n);
std::string Hex(const uint8_t *p, size_t n);
inline std::string Hex(const Bytes &b) { return Hex(b.data(), b.size()); }
// "80 00 08" and "800008" both parse; anything that is not a hex digit separates bytes.
Bytes FromHex(const std::string &text);

uint16_t GetBe16(const uint8_t *p);
uint32_t GetBe32(const uint8_t *p);
void PutBe16(Bytes &b, uint16_t v);
void PutBe32(Bytes &b, uint32_t v);

// ---- ICAP frame --------------------------------------------------------------------------
constexpr uint8_t kIcapHead = 0x80;
constexpr size_t kIcapHeadLen = 7;  // head flag, length, version, byte 4, byte 5, type
constexpr size_t kIcapMinLen = 8;
constexpr size_t kIcapMaxLen = 65535;

enum IcapType : uint8_t {
  kIcapConsultRequest = 1,
  kIcapConsultReply = 2,
  kIcapAccept = 3,
  kIcapResult = 6,
  kIcapEnd = 7,
  kIcapDataKm = 0x45,  // data class, code 5: every KM4410T message
};

// The consult request's payload: flags 0, 0xFFFFFFFF, 28,800,000.
extern const uint8_t kConsultPayload[9];

struct IcapPacket {
  uint8_t version = 1;
  uint8_t byte4 = 0;
  uint8_t byte5 = 0;  // session number << 4 | sequence nibble
  uint8_t type = 0;
  Bytes payload;
  uint8_t Session() const { return byte5 >> 4; }
  uint8_t SeqNibble() const { return byte5 & 15; }
  bool IsData() const { return (type >> 6) == 1; }
  uint8_t Code() const { return type & 0x3F; }
};

Bytes IcapEncode(uint8_t byte4, uint8_t session, uint8_t seq, uint8_t type, const uint8_t *payload,
                 size_t n);
inline Bytes IcapEncode(uint8_t byte4, uint8_t session, uint8_t seq, uint8_t type, const Bytes &payload) {
  return IcapEncode(byte4, session, seq, type, payload.data(), payload.size());
}

enum IcapResult { kIcapOk = 0, kIcapNoHead = 2, kIcapNeedMore = 3, kIcapBadSum = 4, kIcapBadHead = 5 };
// Decodes the packet at buf. kIcapBadHead: a 0x80 whose length, version or type cannot start a
// packet (the caller skips that byte and looks for the next head).
IcapResult IcapDecode(const uint8_t *buf, size_t avail, IcapPacket *out, size_t *total);
bool IcapTypeValid(uint8_t type);

// Packet sequence counter: incremented before each packet, 1..255, never 0.
inline uint8_t NextSeq(uint8_t seq) { return seq >= 255 ? 1 : static_cast<uint8_t>(seq + 1); }

// ---- KM4410T messages -----------------------------------------------------------------------
enum KmType : uint8_t { kKmConnect = 0, kKmConnectReply = 1, kKmClose = 2, kKmNoNode = 3, kKmData = 0x40 };
constexpr size_t kKmHeadLen = 5;

struct KmMsg {
  uint16_t src = 0;
  uint16_t dst = 0;
  uint8_t type = 0;
  Bytes body;
};

Bytes KmEncode(uint16_t src, uint16_t dst, uint8_t type, const uint8_t *body, size_t n);
inline Bytes KmEncode(uint16_t src, uint16_t dst, uint8_t type, const Bytes &body = {}) {
  return KmEncode(src, dst, type, body.data(), body.size());
}
bool KmDecode(const uint8_t *p, size_t n, KmMsg *out);

// ---- Segments of a service message ------------------------------------------------------
constexpr size_t kSegMaxPayload = 65513;
constexpr size_t kMsgMaxPayload = 1113721;
enum SegFlags : uint8_t { kSegSegmented = 1, kSegFlowControl = 2 };

struct SegHead {
  uint8_t sid = 0;
  uint8_t fid = 0;
  uint8_t flags = 0;
  uint16_t length = 0;  // the length field as sent
  uint16_t count = 0;   // only with kSegSegmented
  uint16_t number = 0;
  size_t headLen = 5;
};

Bytes SegHeadEncode(const SegHead &h);
// false when the unit is shorter than its head.
bool SegDecode(const uint8_t *p, size_t n, SegHead *h);
// Cuts a message into units (head + piece). More than kSegMaxPayload bytes, or forceHead, gives
// 9-byte heads with count and number. Empty when the message is longer than kMsgMaxPayload.
std::vector<Bytes> Segment(uint8_t sid, uint8_t fid, const uint8_t *data, size_t n, bool forceHead = false);

// ---- UDP discovery --------------------------------------------------------------------------
extern const uint8_t kDiscoveryMagic[4];
constexpr uint8_t kDiscoveryRequest = 0xEF;
constexpr uint8_t kDiscoveryReply = 0xFE;
constexpr size_t kDiscoveryMaxPayload = 121;
constexpr uint16_t kDiscoveryPort = 59861;
constexpr uint16_t kDiscoveryReplyPort = 59862;

enum DiscResult { kDiscOk = 0, kDiscBadMagic = 2, kDiscNeedMore = 3, kDiscBadSum = 4, kDiscTooLong = 5, kDiscBadType = 6 };

// Empty when n is above kDiscoveryMaxPayload.
Bytes DiscoveryEncode(uint8_t type, const uint8_t *payload, size_t n);
struct DiscPacket {
  uint8_t type = 0;
  const uint8_t *payload = nullptr;
  size_t length = 0;
  size_t total = 0;
};
DiscResult DiscoveryParse(const uint8_t *p, size_t n, DiscPacket *out);

// ---- Module information (reply to sid 87 cmd 13 and discovery payload) -----------------------
struct ModuleAddr {
  uint8_t ip[4] = {0, 0, 0, 0};  // in the order the text shows them
  uint16_t port = 0;
};
struct ModuleInfo {
  std::vector<ModuleAddr> addrs;
  uint16_t v[7] = {0, 0, 0, 0, 0, 0, 0};
  std::string name;  // at most 16 characters on the wire
  uint32_t tail = 0;
};
Bytes ModuleInfoEncode(const ModuleInfo &m);
bool ModuleInfoDecode(const uint8_t *p, size_t n, ModuleInfo *out);
std::string ModuleAddrText(const ModuleAddr &a);
bool ParseAddrText(const std::string &text, ModuleAddr *out);  // "a.b.c.d:port"

// ---- Packed message header ({length, then tag, length, value entries}) ------------------------
enum MsgTag : uint8_t {
  kTagChannelId = 1,
  kTagSecondId = 2,
  kTagTimeout = 3,
  kTagTxFlags = 4,
  kTagValueA = 7,
  kTagValueB = 8,
  kTagConfig = 10,
};
struct MsgHeaderEntry {
  uint8_t tag;
  Bytes value;
};
struct MsgHeader {
  std::vector<MsgHeaderEntry> entries;
  size_t total = 0;  // bytes of the header including its length byte
  bool Has(uint8_t tag) const;
  // The value of tag read as an unsigned number, or def when absent.
  uint32_t Unsigned(uint8_t tag, uint32_t def) const;
  // Signed: one byte is two's complement, four bytes a 32-bit two's complement.
  int32_t Signed(uint8_t tag, int32_t def) const;
};
bool MsgHeaderParse(const uint8_t *p, size_t n, MsgHeader *out);
Bytes PackUnsigned(uint32_t v);
Bytes PackSigned(int32_t v);

}  // namespace vcisim
