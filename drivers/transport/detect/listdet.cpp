#include "transport/detect/listdet.h"

#include <string>
#include <vector>

#include "transport/detect/subdet.h"

namespace {

void Poll(SubDet *sd) {
  std::vector<std::string> names;
  if (!sd->nameList || sd->nameList(sd, &names) != SUBDET_OK) {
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
