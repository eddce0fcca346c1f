// Maker framing layer ("PELKO", layer type 6): reads and writes the maker frame, the outer
// frame of the VCI's command protocol. The framing layer of the "PELKO-SESS" stack.
//
// Frame (big-endian): head (55 AA from the requester, AA 55 from the responder), id (16
// bits: the requester's sequence number, repeated by the responder), payload length L (16
// bits), L XOR 0xFFFF (16 bits), payload, XOR of every byte before it. L + 9 bytes in all;
// at most 8,192 are written and L of 8,184 or more is never read.
//
// Threads: the reader runs on the port-loop thread; the writer and the option on any.
#pragma once

#include <cstdint>

#include "transport/stack/stkreg.h"

enum {
  PELKO_LAYER_TYPE = 6,
  PELKO_HEAD_LEN = 8,       // head, id, L, complement
  PELKO_OVERHEAD = 9,       // head plus the XOR byte
  PELKO_FRAME_MAX = 8192,   // also the receive buffer
  PELKO_PAYLOAD_MAX = PELKO_FRAME_MAX - PELKO_OVERHEAD,
  PELKO_OPT_HEAD_MODE = 1,
  // A frame whose next byte has not come this long after the last byte is given up.
  PELKO_GAP_MS = 500,
};
// Starts the warning that gives up such a frame.
#define PELKO_GIVEN_UP_TEXT "pelko frame incomplete"

// Results of the layer's functions. The writer gives the payload length when written, else
// the device write's own result.
// PelkoFrame_SetOption's refusal stays 1, the value its callers know.
enum PelkoResult {
  PELKO_OK = 0,
  PELKO_ERR_TOO_LONG = -1,   // the frame would exceed 8,192 bytes
  PELKO_ERR_NO_STATE = -2,   // no layer or no layer state (init: out of memory)
  PELKO_NOT_SENT = -3,       // no layer state or no device
  PELKO_OPT_UNKNOWN = 1,     // PelkoFrame_SetOption: an unknown id or mode, or no value
};

enum PelkoProbeResult { PELKO_PROBE_MATCH = 0, PELKO_PROBE_NO_MATCH = 1, PELKO_PROBE_NEED_MORE = 2 };

enum PelkoHeadMode {
  PELKO_MODE_UNKNOWN = 0,    // fixed by the first frame read; writes AA 55
  PELKO_MODE_RESPONDER = 1,  // reads 55 AA, writes AA 55 with the id of the last frame read
  PELKO_MODE_REQUESTER = 2,  // reads AA 55, writes 55 AA with ids 1..65,535
};

ProtoLayer *PelkoFrame_Create();
int PelkoFrame_Init(ProtoLayer *layer);
void PelkoFrame_Deinit(ProtoLayer *layer);
// Option 1 (value points to an int 0..2) sets the head mode: 0. Anything else: 1.
int PelkoFrame_SetOption(ProtoLayer *layer, int id, void *value);

// One frame around the payload, written with the port device's plain write: L when
// written, -1 when the frame would exceed 8,192 bytes, else the write's result (0 without a
// device).
int PelkoFrame_Send(ProtoLayer *layer, const uint8_t *payload, int len);
// The stream reader: hands the payload of every good frame to the upper layer's receive.
// Always returns count. A frame still incomplete PELKO_GAP_MS after the last byte arrived
// is given up as a bad frame is (its first byte dropped, the bytes after it searched for
// good frames), at the next tick event or the next bytes.
int PelkoFrame_Parse(ProtoLayer *layer, const uint8_t *bytes, int count);

// 2 when fewer than 8 bytes; 1 when the bytes do not start with a requester's head, the
// complement does not match or L exceeds 8,183; else 0.
int PelkoFrame_Probe(const uint8_t *bytes, int count);

// The head mode in use (PelkoHeadMode), -1 without a layer.
int PelkoFrame_HeadMode(ProtoLayer *layer);
