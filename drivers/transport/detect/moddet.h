// Module detector (log tag "MODET"): owns sub-detectors (subdet.h) that report interface
// names as found or lost, checks each found interface by asking the VCI behind it for its
// module information, and groups the interfaces by module.
//
// It serves the detection system above it, which it knows only through what that system
// hands it when it builds the detector (ModDetHost).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/detect/modinfo.h"
#include "transport/detect/subdet.h"

struct DetGroup;
struct DetSys;
struct LoopRef;
struct UdpDet;

enum {
  MODDET_NO_ID = 0,      // no module detector (a module not reported yet)
  MODDET_VCI_ID = 1987,  // module type of the VCI module detector
  MODDET_ERR_NO_DETECTOR = -1,  // ModDet_Start without a detector
};

enum DetModuleEvent { DET_MODULE_ONLINE = 0, DET_MODULE_OFFLINE = 1 };

struct DetModule;

struct DetIface {
  DetModule *module;
  uint32_t kind;  // DetIfaceKind
  std::string name;
};

struct DetModule {
  std::atomic<DetGroup *> group{nullptr};  // its group in the detection system, once reported
  ModDet *det = nullptr;
  ModInfo *info = nullptr;  // owned
  std::vector<std::shared_ptr<DetIface>> ifaces;
  mutable std::mutex lock;  // guards ifaces
  ~DetModule() { ModInfo_Free(info); }
};

typedef void (*ModDetIfChangeCb)(ModDet *md, DetIface *iface, int flag);
typedef void (*ModDetModuleCb)(ModDet *md, DetModule *module, int event);

struct ModDetOps {
  void (*poll)(ModDet *md);
  int (*start)(ModDet *md);
  void (*stop)(ModDet *md);
  void (*freeSub)(SubDet *sd);
  void (*addUsbId)(ModDet *md, uint16_t vendor, uint16_t product);
};

struct ModDet {
  DetSys *sys;
  uint32_t id;
  std::vector<SubDet *> subs;  // fixed once the detector is built
  UdpDet *udp;
  std::vector<std::shared_ptr<DetModule>> modules;
  std::mutex modLock;
  ModDetIfChangeCb ifChangeCb;
  ModDetModuleCb moduleCb;
  const ModDetOps *ops;
  int (*isActive)(const DetSys *ds);
  int (*nameList)(DetSys *ds, std::vector<std::string> *names);
};

// What the detection system hands the module detector it builds.
struct ModDetHost {
  DetSys *sys;
  bool pipe, usb, list, udp;  // which sub-detectors to build (the system's state word)
  LoopRef *loop;              // the work loop that UDP discovery runs on
  int (*isActive)(const DetSys *ds);  // false once detection was stopped
  // The owner's COM-port list: SUBDET_OK with the names, SUBDET_ERR_NO_NAMES without a list.
  int (*nameList)(DetSys *ds, std::vector<std::string> *names);
  ModDetIfChangeCb ifChangeCb;
  ModDetModuleCb moduleCb;
};

// The VCI module detector (id 1987) with the sub-detectors the host asks for.
ModDet *ModDet_CreateVciDetector(const ModDetHost &host);
void ModDet_Destroy(ModDet *md);
void ModDet_AddSubDet(ModDet *md, SubDet *sd);

void ModDet_Poll(ModDet *md);
// UdpDrv_Open's result (UdpDrvOpenResult; UDPDRV_OK without a UDP detector), or
// MODDET_ERR_NO_DETECTOR.
int ModDet_Start(ModDet *md);
void ModDet_Stop(ModDet *md);
void ModDet_AddUsbId(ModDet *md, uint16_t vendor, uint16_t product);

// Found/lost callback of every sub-detector of a module detector.
void ModDet_OnDetect(SubDet *sd, const char *name, int event);
// Reply callback of the UDP detector: module information whose addresses become interfaces.
void ModDet_FormatAddr(ModDet *md, const uint8_t *payload, size_t n);
