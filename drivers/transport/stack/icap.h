// ICAP framing layer (log tag "ICAP", layer type 5): frames packets on a port's byte
// stream, runs the session handshake that gives the link a session number, and passes data
// packets up.
// The packet itself is in icappack.h.
#pragma once

#include <cstdint>

#include "transport/stack/icappack.h"
#include "transport/stack/stkreg.h"

struct PoolBufChain;

enum {
  ICAP_LAYER_TYPE = 5,
  ICAP_RECV_BUF = 0xA0000,
  ICAP_DEFAULT_CONNECT_MS = 3000,
  // A packet whose next byte has not come this long after the last byte is given up.
  ICAP_GAP_MS = 500,
};
// Starts the warning that gives up such a packet.
#define ICAP_GIVEN_UP_TEXT "icap packet incomplete"

// Results of the layer's functions. A send gives the payload length when written.
// An empty packet sent gives 0, as ICAP_OK: a failure is always negative. Icap_SetOption's
// refusal stays 1, the value its callers know.
enum IcapResult {
  ICAP_OK = 0,
  ICAP_ERR_TOO_LONG = -1,    // longer than the maximum packet size
  ICAP_ERR_LINK = -2,        // connect: no port device, or the request could not be written
  ICAP_ERR_TIMEOUT = -3,     // connect: no answer in time
  ICAP_ERR_REFUSED = -4,     // connect: the handshake ended without a session
  ICAP_ERR_NO_STATE = -5,    // no layer or no layer state (init: out of memory)
  ICAP_NOT_SENT = -6,        // no session, no device, or the write failed
  ICAP_OPT_UNKNOWN = 1,      // Icap_SetOption: an unknown id, or no value
};

enum IcapProbeResult { ICAP_PROBE_MATCH = 0, ICAP_PROBE_NO_MATCH = 1, ICAP_PROBE_NEED_MORE = 2 };

// The type byte of a class and code that has none; the session number before a session.
enum { ICAP_TYPE_NONE = 0, ICAP_NO_SESSION = 0 };

// Packet classes (bits 6-7 of the type byte).
enum IcapClass { ICAP_CLASS_CONTROL = 0, ICAP_CLASS_DATA = 1 };

enum IcapCtrlCode {
  ICAP_CTRL_CONSULT_REQ = 1,
  ICAP_CTRL_CONSULT_REPLY = 2,
  ICAP_CTRL_ACCEPT = 3,
  ICAP_CTRL_RESULT = 6,
  ICAP_CTRL_END = 7,
};

// Option ids of Icap_SetOption; ICAP_OPT_IGNORED_FIRST..LAST are accepted and ignored.
enum IcapOption {
  ICAP_OPT_USER_WORD = 1,
  ICAP_OPT_MAX_PACKET = 2,
  ICAP_OPT_SECOND_LIMIT = 3,
  ICAP_OPT_PARAM = 4,
  ICAP_OPT_ON_OPEN = 5,
  ICAP_OPT_USER_DATA = 6,
  ICAP_OPT_IGNORED_FIRST = 11,
  ICAP_OPT_IGNORED_LAST = 14,
};

enum IcapRecordState { ICAP_SESS_NONE = 0, ICAP_SESS_CONSULTING = 1, ICAP_SESS_ESTABLISHED = 2 };

struct IcapSession;
typedef void (*IcapSessionOpenCb)(IcapSession *rec, int result);

// Option 4: the session's parameter words. Only the two low bits of sessionBits go on the
// wire (bits 1-2 of byte 4); the wide word is kept for the caller.
struct IcapParam {
  uint64_t reserved;
  uint32_t sessionBits;
};

// The session record. The caller's word (option 1), the second limit (option 3) and the
// caller's pointer (option 6) are kept here and not used by the layer.
struct IcapSession {
  uint32_t userWord;          // option 1
  IcapSessionOpenCb onOpen;   // option 5
  uint16_t maxPacket;         // option 2
  uint16_t secondLimit;       // option 3
  IcapParam param;            // option 4
  void *userData;             // option 6
  int state;                  // IcapRecordState
};

ProtoLayer *Icap_Create();
int Icap_Init(ProtoLayer *layer);
void Icap_Deinit(ProtoLayer *layer);
// Ids 1..6 set the session record (value points to the value); 11..14 are accepted and
// ignored; others give 1.
int Icap_SetOption(ProtoLayer *layer, int id, void *value);
// The stream parser; always returns count. A packet still incomplete ICAP_GAP_MS after the
// last byte arrived is given up as a corrupted one is (its head byte dropped, the bytes after
// it searched for whole packets), at the next tick event or the next bytes.
int Icap_Parse(ProtoLayer *layer, const uint8_t *bytes, int count);
// 2 when fewer than 3 bytes, 0 when the first byte is 0x80, else 1.
int Icap_Probe(const uint8_t *bytes, int count);

// Client session open: 0 established (at once when it already is), -2 no port device or
// the write failed, -3 no answer in time (also when called on the port-loop thread, which
// alone could deliver the answer), -4 the handshake ended without a session. A time-out of
// 0 or less means 3000 ms.
int Icap_Connect(ProtoLayer *layer, int timeoutMs);
// One data packet of the given code from a flat buffer: the length, 0 without a session or
// when the write failed, -1 when too long for the maximum packet size.
int Icap_SendCtrl(ProtoLayer *layer, int code, const uint8_t *bytes, int len);
// One data packet from a chain whose first slot (7-byte head) and last slot (XOR) this
// layer fills; len is the payload length (the bytes of the slots in between).
int Icap_SendData(ProtoLayer *layer, int code, PoolBufChain *chain, int len);

// Forgets the session and the buffered bytes of the link (the port was closed or
// reopened, or an entry moves to another port).
void Icap_ResetLink(ProtoLayer *layer);
// The session record state (IcapRecordState), -1 without a layer.
int Icap_SessionState(ProtoLayer *layer);
// The session number in use.
int Icap_SessionNumber(ProtoLayer *layer);

uint8_t Icap_TypeByte(int cls, int code);
