// Stack builder (log tag "STK_BLDR"): assembles the stacks of the registry from protocol
// layers.
#pragma once

#include "transport/stack/stkreg.h"

struct IcapSession;
typedef void (*IcapSessionOpenCb)(IcapSession *rec, int result);

// The entry of the stack for the device, with its layers created when it has none yet and
// its owner kind set. Null when the stack cannot be built.
StkEntry *StkBldr_BuildIcapKm4410t(StkReg *reg, PortDev *dev, int ownerKind, IcapSessionOpenCb onSessionOpen);
// Maker framing under PELKO-SESS (id 10), and RAW alone (id 12).
StkEntry *StkBldr_BuildPelkoSess(StkReg *reg, PortDev *dev, int ownerKind);
StkEntry *StkBldr_BuildRaw(StkReg *reg, PortDev *dev, int ownerKind);
// By stack id (10, 11 or 12).
StkEntry *StkBldr_Build(StkReg *reg, PortDev *dev, int stackId, int ownerKind, IcapSessionOpenCb onSessionOpen);
