// Module detector (log tag "MODET"): owns sub-detectors that report interface names as
// found or lost, checks each found interface by asking the VCI behind it for its module
// information, and groups the interfaces by module.
//
// Sub-detectors share one pass protocol: a pass reports each name it sees; a name not yet
// present is reported found; at the end every present name not seen is reported lost.
// Sub-detector passes run on the polling thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/detect/detsys.h"

struct SubDet;
struct UdpDet;

enum { SUBDET_LOST = 0, SUBDET_FOUND = 1 };

typedef void (*SubDetCb)(SubDet *sd, const char *name, int event);

struct SubDet {
  uint32_t kind;  // DetIfaceKind
  ModDet *owner;
  std::vector<std::string> present;
  std::vector<std::string> seen;
  SubDetCb onDetect;
  void (*destroy)(SubDet *sd);  // frees priv
  void (*poll)(SubDet *sd);
  void *priv;
  void *cbCtx;  // for an onDetect other than the module detector's
};

SubDet *SubDet_New(uint32_t kind, ModDet *owner, void (*poll)(SubDet *), void (*destroy)(SubDet *), void *priv);
void SubDet_Free(SubDet *sd);
void SubDet_BeginPass(SubDet *sd);
void SubDet_Seen(SubDet *sd, const char *name);
void SubDet_EndPass(SubDet *sd);
// For a kind that cannot enumerate now: every present name is lost.
void SubDet_LoseAll(SubDet *sd);
// Drops a name from the present list without a report (it is found again next pass).
void SubDet_Forget(SubDet *sd, const char *name);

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
};

// The VCI module detector (id 1987), its sub-detectors chosen by the system's state word.
ModDet *ModDet_CreateVciDetector(DetSys *ds);
void ModDet_Destroy(ModDet *md);
void ModDet_AddSubDet(ModDet *md, SubDet *sd);

void ModDet_Poll(ModDet *md);
int ModDet_Start(ModDet *md);
void ModDet_Stop(ModDet *md);
void ModDet_AddUsbId(ModDet *md, uint16_t vendor, uint16_t product);

// Found/lost callback of every sub-detector of a module detector.
void ModDet_OnDetect(SubDet *sd, const char *name, int event);
// Reply callback of the UDP detector: module information whose addresses become interfaces.
void ModDet_FormatAddr(ModDet *md, const uint8_t *payload, size_t n);
