// Protocol layers, stack entries and the stack registry (one protocol stack per port
// device).
#pragma once

#include <cstdint>
#include <mutex>

#include "transport/stack/stkentry.h"

struct List;
struct PortDev;
struct StkReg;

enum StackId {
  STACK_PELKO_SESS = 10,
  STACK_ICAP_KM4410T = 11,
  STACK_RAW = 12,
};

enum StkRegResult { STKREG_OK = 0 };

enum StackOwnerKind { STACK_OWNER_SOCKET = 1, STACK_OWNER_DETECT = 2 };

enum ProtoEvent {
  // Sent to the layers of an entry that is given to a device: the state of the previous
  // link (session, buffered bytes, nodes) must not carry over.
  PROTO_EVENT_LINK_RESET = 1,
  // Sent by a framing layer to its upper layer when the stream held no packet head.
  PROTO_EVENT_STREAM_BROKEN = 2,
  // Sent to the framing layer of every port when a tick asked for with StkEntry_TickAt is
  // due: a reader that has held the start of a packet through the inter-byte gap gives it up.
  PROTO_EVENT_TICK = 3,
};

struct ProtoLayer {
  ProtoLayer *lower;
  ProtoLayer *upper;
  const char *name;
  int type;
  int (*recv)(ProtoLayer *layer, const uint8_t *bytes, int count);
  int (*send)(ProtoLayer *layer, const uint8_t *bytes, int count);
  int (*init)(ProtoLayer *layer);
  void (*deinit)(ProtoLayer *layer);
  int (*option)(ProtoLayer *layer, int id, void *value);
  void (*event)(ProtoLayer *layer, int code);
  StkEntry *owner;
  void *priv;
};

// What a protocol does: one static const table per protocol, from which each of its layers
// takes its name, type and functions (absent ones null).
struct ProtoOps {
  const char *name;
  int type;
  int (*recv)(ProtoLayer *layer, const uint8_t *bytes, int count);
  int (*send)(ProtoLayer *layer, const uint8_t *bytes, int count);
  int (*init)(ProtoLayer *layer);
  void (*deinit)(ProtoLayer *layer);
  int (*option)(ProtoLayer *layer, int id, void *value);
  void (*event)(ProtoLayer *layer, int code);
};

// A new layer of the protocol with its private state priv; null without memory.
ProtoLayer *ProtoLayer_New(const ProtoOps *ops, void *priv);

struct StkReg {
  List *entries;  // element destructor deinitialises the layers and frees the entry
  std::mutex lock;
};

StkReg *StkReg_Create();
void StkReg_Destroy(StkReg *reg);
// Under the registry lock: an entry with this id that has no device (given this device) or
// has this device; else the device's own entry when its id matches; else a new entry made
// the device's entry. Null without a device. An entry handed to a new device has its
// layers' link state reset (on the device's port loop).
StkEntry *StkReg_FindOrCreate(StkReg *reg, PortDev *dev, int id, const char *name, int nameLen);
// True when the entry has neither layer.
bool StkReg_IsNew(const StkEntry *entry);
// Detaches the entry from its device; the entry stays in the registry for reuse.
void StkReg_Detach(StkEntry *entry);
