/*
 * Keeps each sub-detector's present names across passes and turns the sightings of a pass into
 * found and lost reports through onDetect.
 */
#include "transport/detect/subdet.h"

#include <algorithm>
#include <new>

namespace {

bool Contains(const std::vector<std::string> &v, const char *name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

void Erase(std::vector<std::string> &v, const char *name) {
  auto it = std::find(v.begin(), v.end(), name);
  if (it != v.end()) v.erase(it);
}

void Report(SubDet *sd, const char *name, int event) {
  if (sd->onDetect) sd->onDetect(sd, name, event);
}

}  // namespace

SubDet *SubDet_New(uint32_t kind, ModDet *owner, void (*poll)(SubDet *), void (*destroy)(SubDet *), void *priv) {
  SubDet *sd = new (std::nothrow) SubDet();
  if (!sd) return nullptr;
  sd->kind = kind;
  sd->owner = owner;
  sd->onDetect = nullptr;
  sd->destroy = destroy;
  sd->poll = poll;
  sd->priv = priv;
  sd->cbCtx = nullptr;
  return sd;
}

void SubDet_Free(SubDet *sd) {
  if (!sd) return;
  if (sd->destroy) sd->destroy(sd);
  delete sd;
}

// Clears only seen; present carries over between passes.
void SubDet_BeginPass(SubDet *sd) { sd->seen.clear(); }

void SubDet_Seen(SubDet *sd, const char *name) {
  // seen drops duplicates within a pass, and present stops a name that is already known from being
  // reported again.
  if (!name || Contains(sd->seen, name)) return;
  sd->seen.emplace_back(name);
  if (Contains(sd->present, name)) return;
  sd->present.emplace_back(name);
  // The callback may forget the name again (a candidate that is no VCI).
  Report(sd, name, SUBDET_FOUND);
}

void SubDet_EndPass(SubDet *sd) {
  std::vector<std::string> lost;
  // Lost names are collected and removed from present before any report, so a callback sees the
  // lists already updated.
  for (auto &n : sd->present) {
    if (!Contains(sd->seen, n.c_str())) lost.push_back(n);
  }
  for (auto &n : lost) Erase(sd->present, n.c_str());
  sd->seen.clear();
  for (auto &n : lost) Report(sd, n.c_str(), SUBDET_LOST);
}

void SubDet_LoseAll(SubDet *sd) {
  std::vector<std::string> lost;
  // present is emptied by the swap before reporting, so a callback that forgets a name finds
  // nothing to erase.
  lost.swap(sd->present);
  sd->seen.clear();
  for (auto &n : lost) Report(sd, n.c_str(), SUBDET_LOST);
}

void SubDet_Forget(SubDet *sd, const char *name) { Erase(sd->present, name); }
