#include "j2534/j2534detect.h"

#include <new>

#include "transport/detect/detsys.h"

namespace {

// What the detection system carries as its owner: the manager's callback and its owner.
struct DetectOwner {
  J2534DetectOnlineFn online;
  void *owner;
};

void OnModule(DetSys *ds, DetModule *module, int event) {
  auto *o = static_cast<DetectOwner *>(DetSys_GetOwner(ds));
  if (!o || !o->online) return;
  DetIface *f = DetSys_GetFirstModule(module);
  if (!f) {
    o->online(o->owner, nullptr, event);
    return;
  }
  J2534ModuleDesc desc;
  desc.moduleType = DetSys_GetModuleType(f);
  desc.interfaceKind = f->kind;  // USB 2 (serial), UDP 3 (socket), list 5, pipe 6
  desc.name = f->name.c_str();
  o->online(o->owner, &desc, event);
}

void *Create(ComSys *, J2534DetectOnlineFn online, void *owner) {
  // The detection system opens its drivers in the communication system the reply waiters
  // were given (the manager's), so it needs no handle of its own here.
  DetectOwner *o = new (std::nothrow) DetectOwner{online, owner};
  if (!o) return nullptr;
  DetSys *ds = DetSys_Create(o, OnModule, nullptr, nullptr, 1, 1, 1);
  if (!ds) delete o;
  return ds;
}

void EnableListDetect(void *det, int flag) { DetSys_EnableListDetect(static_cast<DetSys *>(det), flag); }
void SetBindIp(void *det, const char *address) { DetSys_SetBindIp(static_cast<DetSys *>(det), address); }
void AddUsbId(void *det, uint16_t vendor, uint16_t product) {
  DetSys_AddUsbId(static_cast<DetSys *>(det), vendor, product);
}
void Start(void *det) { DetSys_Start(static_cast<DetSys *>(det)); }
int Active(void *det) { return DetSys_IsActive(static_cast<DetSys *>(det)); }
void Poll(void *det) { DetSys_Poll(static_cast<DetSys *>(det)); }
void Stop(void *det) { DetSys_Stop(static_cast<DetSys *>(det)); }

void Close(void *det) {
  DetSys *ds = static_cast<DetSys *>(det);
  auto *o = static_cast<DetectOwner *>(DetSys_GetOwner(ds));
  DetSys_Close(ds);  // no callback runs after it returns
  delete o;
}

const J2534DetectOps kSystemOps = {Create, EnableListDetect, SetBindIp, AddUsbId, Start, Active, Poll, Stop, Close};

}  // namespace

const J2534DetectOps *J2534Detect_SystemOps(void) { return &kSystemOps; }
