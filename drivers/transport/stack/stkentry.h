// Stack entry: one protocol stack (framing layer, session layer) and the port device it
// serves. Entries live in the stack registry (stkreg.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct PortDev;
struct ProtoLayer;
struct StkReg;

struct StkEntry {
  // Published once by the builder; read by the port-loop thread.
  std::atomic<ProtoLayer *> framing;  // next to the port
  std::atomic<ProtoLayer *> session;  // above it, or none
  int inUse;
  char *name;
  int nameLen;  // including the terminator
  int id;
  int ownerKind;
  StkReg *reg;

  // The port device (or none while the entry waits for reuse). Read through
  // StkEntry_GetDev, which hands out a reference, because the entry can be detached while
  // another thread sends.
  PortDev *dev;
  std::mutex devLock;
  // Serialises link set-up (device open, session handshake) of the sockets on this stack.
  std::mutex linkLock;
};

// A new reference on the entry's device (drop it with PortDev_Destroy), or null.
PortDev *StkEntry_GetDev(StkEntry *entry);
// Asks the port loop of the entry's device for a PROTO_EVENT_TICK to the framing layers at
// or after the monotonic time dueUs. False when there is no device or loop to ask.
bool StkEntry_TickAt(StkEntry *entry, uint64_t dueUs);
