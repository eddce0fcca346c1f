// The J2534 driver's device manager: one per process while a device is open. It owns the
// transport core's communication system and the VCI devices found by discovery, and keeps
// the last error (through j2534err, safe across threads).
//
// The manager is shared: every export holds a reference for its call, so a PassThruClose
// on another thread never frees it under a caller. Opens, discoveries and the destruction
// run one at a time (openLock).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "j2534/j2534detect.h"
#include "j2534/j2534device.h"

struct ComSys;

#define J2534DEVMGR_VCI_HOST "16.56.4.254"
#define J2534DEVMGR_VCI_HOST_ENV "PELKO_VCI_HOST"
#define J2534DEVMGR_VCI_PORT 2021

enum {
  J2534DEVMGR_DISCOVERY_PASSES = 10,
  J2534DEVMGR_DISCOVERY_INTERVAL_MS = 1000,
  J2534DEVMGR_BINDIP_SIZE = 33,  // up to 32 characters
};

struct J2534DevMgr {
  pid_t pid;  // the process that created it (and runs its port loop)
  ComSys *comSys;
  std::atomic<void *> detection;  // while a discovery runs
  const J2534DetectOps *detectOps;

  std::vector<J2534Device *> devices;  // each holds its creator's reference until removed
  std::mutex lock;                     // devices

  std::mutex openLock;  // one open, discovery or destruction at a time
  std::atomic<bool> destroyed;

  // Discovery: the first module found wakes the discovery thread.
  std::mutex discLock;
  std::condition_variable discCond;
  bool discFound;
};

typedef std::shared_ptr<J2534DevMgr> J2534DevMgrRef;

// The process's manager, created with its communication system (started) when there is
// none. Null when the communication system cannot be started.
J2534DevMgrRef J2534DevMgr_Create(void);
// The current manager, or null. In a child of a fork the parent's manager is not the
// child's: it is set aside untouched (its loop thread did not come along) and null returned.
J2534DevMgrRef J2534DevMgr_Get(void);
// 1 when deviceId named a device of a manager that this process inherited through a fork.
int J2534DevMgr_IsInherited(uint32_t deviceId);
// Destroys every device, the reply waiters' hold on the communication system and the
// system itself, and clears the global. Waits for an open in progress.
void J2534DevMgr_Destroy(const J2534DevMgrRef &mgr);

// Runs one discovery: at most J2534DEVMGR_DISCOVERY_PASSES detection passes; the first
// module that comes online becomes a device at the end of the list.
void J2534DevMgr_Discover(J2534DevMgr *mgr);
void J2534DevMgr_OnModuleOnline(void *owner, const J2534ModuleDesc *module, int event);

// Device look-ups: null for id 0, no manager or no match.
std::shared_ptr<J2534Device> J2534DevMgr_FindDevice(J2534DevMgr *mgr, uint32_t deviceId);
std::shared_ptr<J2534Device> J2534DevMgr_FirstDevice(J2534DevMgr *mgr);
// Unlinks and destroys the device (closing it first, on the caller's thread).
void J2534DevMgr_RemoveDevice(J2534DevMgr *mgr, J2534Device *device);
// Removes every device that is not open (closed, or lost with its link), so a VCI found
// again is not shadowed by its stale record.
void J2534DevMgr_DropClosedDevices(J2534DevMgr *mgr);
size_t J2534DevMgr_DeviceCount(J2534DevMgr *mgr);

void J2534DevMgr_SetLastError(J2534DevMgr *mgr, uint32_t code);
uint32_t J2534DevMgr_GetLastError(J2534DevMgr *mgr);
// Detail of the code stored next (100: fast init failed).
void J2534DevMgr_SetAux(J2534DevMgr *mgr, uint32_t detail);
uint32_t J2534DevMgr_GetAux(J2534DevMgr *mgr);

// The VCI is held by another client: a connection to the VCI's driver port (the host of
// $PELKO_VCI_HOST, else 16.56.4.254) listed as ESTABLISHED. Returns that line of the
// connection table, empty when there is none or the table cannot be read.
std::string J2534DevMgr_VciInUse(void);

// Replaces the detection table (tests); null restores J2534Detect_SystemOps.
void J2534DevMgr_SetDetectOps(const J2534DetectOps *ops);
// Whether discovery binds UDP to the ini's BINDIP (on unless switched off: the RP1210
// driver's discovery has no such step and reads no ini beside itself).
void J2534DevMgr_SetUseBindIp(int on);
// Pause between discovery passes (tests); 0 restores J2534DEVMGR_DISCOVERY_INTERVAL_MS.
void J2534DevMgr_SetDiscoveryInterval(uint32_t ms);
