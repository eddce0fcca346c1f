// COM-port list sub-detector: reports the port names that the detection system's
// name-list provider supplies (DetSys_SetNameListProvider).
#pragma once

struct ModDet;
struct SubDet;

SubDet *ListDet_Create(ModDet *owner);
