// Sub-detector: one kind of place where a VCI's interface can show up (USB serial ports,
// the named pipe, the owner's COM-port list). A module detector owns its sub-detectors and
// gets their reports (moddet.h).
//
// Sub-detectors share one pass protocol: a pass reports each name it sees; a name not yet
// present is reported found; at the end every present name not seen is reported lost.
// Sub-detector passes run on the polling thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ModDet;
struct SubDet;

// Interface kinds: the kind of sub-detector that found the interface.
enum DetIfaceKind {
  DET_KIND_USB = 2,   // name: serial port of a USB device (Drv211 kind 0)
  DET_KIND_UDP = 3,   // name: "a.b.c.d:port" (Drv211 kind 2)
  DET_KIND_LIST = 5,  // name: COM port from the owner's list (Drv211 kind 5)
  DET_KIND_PIPE = 6,  // name: pipe name (Drv211 kind 6)
};

enum { SUBDET_LOST = 0, SUBDET_FOUND = 1 };

// What the owner's COM-port list gives: SUBDET_OK with the names, SUBDET_ERR_NO_NAMES when
// there is no list now.
enum { SUBDET_OK = 0, SUBDET_ERR_NO_NAMES = -1 };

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
