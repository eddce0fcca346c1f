// Detection system (log tag "DETSYS"): finds VCIs on USB serial ports, the named pipe, an
// owner-supplied list of COM ports and the network, and reports each VCI as a module that
// comes online (with its interfaces) or goes offline.
//
// The owner creates it, starts it, calls DetSys_Poll from its own thread for each pass,
// and closes it. UDP discovery runs on the system's own work thread (a libuv loop).
//
// Callbacks run on the polling thread (USB, pipe and list findings) or on the work thread
// (UDP replies), never under a lock of the detection system, so they may call DetSys_Stop.
// They must not call DetSys_Close.
#pragma once

#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/port/loopcall.h"
#include "transport/detect/moddet.h"

struct DetSys;
struct DetGroup;

// State word: bits 0-3 active, 4-7 poll in progress, 8-11 USB, 12-15 UDP, 16-23 COM-port
// list, 24-31 pipe detection.
enum DetSysState : uint32_t {
  DETSYS_ACTIVE = 0x0000000Fu,
  DETSYS_POLLING = 0x000000F0u,
  DETSYS_USB = 0x00000F00u,
  DETSYS_UDP = 0x0000F000u,
  DETSYS_LIST = 0x00FF0000u,
  DETSYS_PIPE = 0xFF000000u,
};

// Results of the detection system's calls.
enum DetSysResult {
  DETSYS_OK = 0,
  DETSYS_ERR_REFUSED = -1,   // no system, or called from inside its own pass or work thread
  DETSYS_ERR_LOOP = -2,      // the loop or its wake-up handle could not be made
  DETSYS_ERR_THREAD = -3,    // the work thread did not start
};

struct DetGroup {
  uint32_t id;  // module detector id
  std::vector<DetModule *> modules;
  std::mutex lock;
};

typedef void (*DetSysOnlineCb)(DetSys *ds, DetModule *module, int event);
typedef void (*DetSysIfChangeCb)(DetSys *ds, DetModule *module, DetIface *iface, int flag);
typedef void (*DetSysCloseCb)(DetSys *ds);
// Supplies the COM-port names for the list sub-detector: DETSYS_OK with the names, any
// other value when there is no list now.
typedef int (*DetSysNameListFn)(DetSys *ds, void *ctx, std::vector<std::string> *names);

struct DetSys {
  std::vector<std::unique_ptr<DetGroup>> groups;
  std::mutex groupLock;
  void *owner;
  uv_loop_t loop;
  LoopRef loopRef;
  std::thread thread;
  std::atomic<int> loopRunning{0};
  std::atomic<uint32_t> state{0};
  std::vector<ModDet *> detectors;  // fixed from creation to close
  DetSysOnlineCb onlineCb;
  DetSysIfChangeCb ifChangeCb;
  DetSysCloseCb closeCb;
  std::atomic<bool> closeCalled{false};
  DetSysNameListFn nameList = nullptr;
  void *nameListCtx = nullptr;
  std::mutex nameListLock;

  // The work thread: started and not joined yet, being joined, loop initialised.
  std::mutex threadLock;
  std::condition_variable threadCv;
  bool threadLive = false;
  bool joining = false;
  bool loopOpen = false;
  std::mutex lifeLock;  // start and close
  std::mutex pollLock;
  std::condition_variable pollIdle;
};

// Flags: usb and udp take 4 bits, pipe 8 bits (nonzero switches the detection on). The
// owner value is kept for the owner (DetSys_GetOwner). Null on failure.
DetSys *DetSys_Create(void *owner, DetSysOnlineCb onlineCb, DetSysIfChangeCb ifChangeCb, DetSysCloseCb closeCb,
                      int usb, int udp, int pipe);
// Sets the COM-port list byte of the state word. The list sub-detector is built only by
// DetSys_Create, so this has no effect on a system already created.
void DetSys_EnableListDetect(DetSys *ds, int flag);
// Local address of UDP discovery (a dotted IPv4); takes effect at the next start.
void DetSys_SetBindIp(DetSys *ds, const char *addr);
void DetSys_AddUsbId(DetSys *ds, uint16_t vendor, uint16_t product);
// Ports of UDP discovery (default 59861 remote, 59862 local); takes effect at the next start.
void DetSys_SetUdpPorts(DetSys *ds, uint16_t remotePort, uint16_t localPort);
void DetSys_SetNameListProvider(DetSys *ds, DetSysNameListFn fn, void *ctx);

// DETSYS_OK when running (or already running); DETSYS_ERR_REFUSED, _LOOP or _THREAD.
int DetSys_Start(DetSys *ds);
// One detection pass; does nothing when inactive or when a pass is running.
void DetSys_Poll(DetSys *ds);
// Ends detection; waits for the work thread unless called on it.
void DetSys_Stop(DetSys *ds);
// Close callback (once), stop, wait for the work thread and a running pass, free all.
void DetSys_Close(DetSys *ds);

uint32_t DetSys_GetState(const DetSys *ds);
int DetSys_IsActive(const DetSys *ds);
void *DetSys_GetOwner(const DetSys *ds);

// The module's first interface, or null. From it: DetSys_GetModuleType, ->kind, ->name.
DetIface *DetSys_GetFirstModule(DetModule *module);
// Module detector id of the interface's module (MODDET_VCI_ID for a VCI), MODDET_NO_ID when
// not reported yet.
uint32_t DetSys_GetModuleType(const DetIface *iface);

// What the system hands its module detector (ModDetHost).
LoopRef *DetSys_GetLoop(DetSys *ds);
// For the list sub-detector: SUBDET_OK with the names, or SUBDET_ERR_NO_NAMES.
int DetSys_GetNameList(DetSys *ds, std::vector<std::string> *names);
void DetSys_OnModule(ModDet *md, DetModule *module, int event);
void DetSys_OnIfChange(ModDet *md, DetIface *iface, int flag);
