#include "j2534/j2534detect.h"

// The table over DetSys_* is filled in here, and only here, once the detection system is
// part of the transport core (see j2534detect.h for the calls each entry makes).
const J2534DetectOps *J2534Detect_SystemOps(void) { return nullptr; }
