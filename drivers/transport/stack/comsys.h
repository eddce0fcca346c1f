// Communication system (log tag "COM_SYS"): the root of the transport core inside a
// driver. It owns the port loop, the port bus with its driver types and the stack
// registry, and receives the bytes of every port device.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct PortBus;
struct PortLoop;
struct PortDev;
struct StkReg;
struct StkEntry;

enum ComSysResult {
  COMSYS_OK = 0,
  COMSYS_ERR_NOT_STARTED = -1,  // ComSys_Start: no system, or the loop thread did not start
  COMSYS_DROPPED = -2,          // ComSys_OnPortData: no stack took the bytes
};

typedef void (*ComSysDetectCb)(PortDev *dev, StkEntry *entry);

struct ComSys {
  int autoDetect;
  PortBus *bus;
  std::atomic<PortLoop *> loop;
  StkReg *reg;
  ComSysDetectCb detectCb;
  std::atomic<int> started;
  int pending;
  // Run on the loop thread with every tick, after the framing layers' (ComSys_SetTickHook).
  std::atomic<void (*)()> tickHook{nullptr};

  std::mutex lifeLock;  // start and destroy
  // Bytes of ports still being detected, kept until a stack is bound (bounded).
  std::mutex pendingLock;
  std::map<PortDev *, std::string> pendingBytes;
};

// autoDetect 0: every stack is built when its socket is registered (the drivers' way).
ComSys *ComSys_Create(int autoDetect, ComSysDetectCb detectCb);
// What a layer above the stack runs with every tick of the port loop (null: nothing).
void ComSys_SetTickHook(ComSys *sys, void (*hook)());
// Starts the port-loop thread once: 0 when running, -1 when it could not be started.
int ComSys_Start(ComSys *sys);
// Takes every port down (sockets on them are told their link is lost) and stops the port
// loop; the system then only waits for ComSys_Destroy.
void ComSys_Stop(ComSys *sys);
// Tears down in the order that frees nothing still in use: ports closed while the loop
// runs, stack entries detached, registry destroyed, loop closed, bus freed, pool last.
void ComSys_Destroy(ComSys *sys);

// The bus's data listener: hands the bytes to the device's stack.
int ComSys_OnPortData(PortDev *dev, const uint8_t *bytes, int count);
// Probes the bytes for a stack it can bind: a requester's maker frame binds PELKO-SESS, a
// first byte 0x80 ICAP-KM4410T; too few bytes to tell wait for more. The bound entry or
// null.
StkEntry *ComSys_DetectStack(PortDev *dev, const uint8_t *bytes, int count);
