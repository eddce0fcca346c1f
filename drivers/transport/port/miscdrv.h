// Misc driver ("misc driver module", driver type "MISC", type byte 17): forwards its device
// operations by device name to the misc device hook table (mischooks.h).
#pragma once

#include "transport/port/mischooks.h"

struct DrvModule;

extern const DrvModule MiscDrv_Module;

enum MiscDrvOpenResult {
  MISCDRV_OPEN_OK = 0,
  MISCDRV_OPEN_UNSUPPORTED = 1,  // no open hook
  MISCDRV_OPEN_FAILED = 2,       // the hook refused, or the loop would not read the port
  MISCDRV_OPEN_BUSY = 5,         // opening or busy
};

enum MiscDrvCloseResult {
  MISCDRV_CLOSE_OK = 0,
  MISCDRV_CLOSE_BUSY = 5,  // opening or busy: nothing changed
};
