/*
 * Reports the model's named pipe as one interface whenever the system's pipe list holds that exact
 * name, and loses it when the name is gone or the list cannot be read.
 */
#include "transport/detect/pipedet.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/pipenames.h"
#include "transport/base/conlog.h"
#include "transport/detect/subdet.h"

namespace {

struct PipeDetPriv {
  char model[64];
};

void Destroy(SubDet *sd) {
  delete static_cast<PipeDetPriv *>(sd->priv);
  sd->priv = nullptr;
}

void Poll(SubDet *sd) {
  PipeDetPriv *p = static_cast<PipeDetPriv *>(sd->priv);
  std::vector<std::string> names;
  bool found = false;
  if (p && PipeNames_List(&names) == 0) {
    for (const std::string &n : names) {
      if (n == p->model) {
        found = true;
        break;
      }
    }
  }
  if (!found) {
    SubDet_LoseAll(sd);
    return;
  }
  SubDet_BeginPass(sd);
  SubDet_Seen(sd, p->model);
  SubDet_EndPass(sd);
}

}  // namespace

SubDet *PipeDet_Create(ModDet *owner, const char *model) {
  size_t len = model ? strnlen(model, 64) : 0;
  // strnlen stops at 64, so any longer name also fails the PIPEDET_MODEL_MAX check.
  if (len == 0 || len > PIPEDET_MODEL_MAX) {
    LOGW("MODET", "pipe name %.64s is not usable.\r\n", model ? model : "");
    return nullptr;
  }
  PipeDetPriv *p = new (std::nothrow) PipeDetPriv();
  if (!p) return nullptr;
  // The 64-byte buffer is zeroed first so the copied name stays terminated.
  memset(p->model, 0, sizeof p->model);
  memcpy(p->model, model, len);
  SubDet *sd = SubDet_New(DET_KIND_PIPE, owner, Poll, Destroy, p);
  if (!sd) delete p;
  return sd;
}
