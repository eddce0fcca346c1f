// What the device manager's discovery needs of the detection system, as one small table.
//
// The manager runs one discovery per PassThruOpen that finds no open device:
//   det = create(comSys, online, owner)    DetSys_Create(owner, online callback, no
//                                          interface-change callback, no close callback,
//                                          USB 1, UDP 1, pipe 1) on the manager's comSys
//   enableListDetect(det, 1)               DetSys_EnableListDetect(1)
//   setBindIp(det, ip)                     DetSys_SetBindIp, only when the ini's BINDIP is set
//   addUsbId(det, 0x4844, 0x0094)          DetSys_AddUsbId, in this order
//   addUsbId(det, 0x0483, 0x5740)
//   start(det)                             DetSys_Start
//   then, on a discovery thread, up to 10 passes 1 s apart:
//     active(det) == 0 ends the passes     the state word's low four bits (active)
//     poll(det)                            DetSys_Poll
//   close(det)                             DetSys_Close, once the thread has ended
// The online callback may call stop(det) (DetSys_Stop) from inside a poll or from the
// detection's own thread: the first module found ends the discovery.
//
// online(owner, module, event) is called for every module event, event 0 online and 1
// offline. The real table's callback reads the module's first interface entry
// (DetSys_GetFirstModule): moduleType = the module detector id of its group, interfaceKind
// = the entry's sub-detector kind (USB 2, UDP 3, list 5, pipe 6), name = the entry's name.
#pragma once

#include <cstdint>

#include "j2534/j2534device.h"

struct ComSys;

typedef void (*J2534DetectOnlineFn)(void *owner, const J2534ModuleDesc *module, int event);

struct J2534DetectOps {
  // Null when the detection system cannot be created.
  void *(*create)(ComSys *comSys, J2534DetectOnlineFn online, void *owner);
  void (*enableListDetect)(void *det, int flag);
  void (*setBindIp)(void *det, const char *address);
  void (*addUsbId)(void *det, uint16_t vendor, uint16_t product);
  void (*start)(void *det);
  // Nonzero while detection runs (the active bits of its state).
  int (*active)(void *det);
  void (*poll)(void *det);
  void (*stop)(void *det);
  void (*close)(void *det);
};

// The table over the transport core's detection system; null while the build has none,
// which makes every discovery find nothing.
const J2534DetectOps *J2534Detect_SystemOps(void);
