#include "transport/detect/listdet.h"

#include <string>
#include <vector>

#include "transport/detect/moddet.h"
#include "transport/detect/subdet.h"

namespace {

// The names come from the owner of the detection system, through the module detector.
void Poll(SubDet *sd) {
  std::vector<std::string> names;
  ModDet *md = sd->owner;
  if (!md || !md->sys || !md->nameList || md->nameList(md->sys, &names) != SUBDET_OK) {
    SubDet_LoseAll(sd);
    return;
  }
  SubDet_BeginPass(sd);
  for (const std::string &n : names) {
    if (!n.empty()) SubDet_Seen(sd, n.c_str());
  }
  SubDet_EndPass(sd);
}

}  // namespace

SubDet *ListDet_Create(ModDet *owner) { return SubDet_New(DET_KIND_LIST, owner, Poll, nullptr, nullptr); }
