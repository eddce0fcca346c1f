// RAW layer ("RAW", layer type 4): the framing layer of the "RAW" stack. Bytes pass
// through unchanged both ways.
#pragma once

#include <cstdint>

#include "transport/stack/stkreg.h"

enum { RAW_LAYER_TYPE = 4 };

enum RawResult {
  RAW_OK = 0,
  RAW_ERR_NO_STATE = -1,   // no layer or no layer state (init: out of memory)
  RAW_NOT_SENT = -2,       // no device
};

typedef void (*RawRecvCb)(ProtoLayer *layer, const uint8_t *bytes, int count);

ProtoLayer *Raw_Create();
int Raw_Init(ProtoLayer *layer);
void Raw_Deinit(ProtoLayer *layer);
// Calls the receive callback with the bytes when one is set; returns count.
int Raw_Recv(ProtoLayer *layer, const uint8_t *bytes, int count);
// The port device's plain write: count when written, else the write's result (0 without a
// device).
int Raw_Send(ProtoLayer *layer, const uint8_t *bytes, int count);
// Sets the receive callback and its context (null clears both). 0, or -1 without the
// layer's state. The callback runs on the port-loop thread; clear it there (or with no loop
// running) before its context goes away.
int Raw_SetRecvCallback(ProtoLayer *layer, RawRecvCb cb, void *ctx);
void *Raw_RecvContext(ProtoLayer *layer);
