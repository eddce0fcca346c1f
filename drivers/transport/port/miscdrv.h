// Misc driver ("misc driver module", driver type "MISC", type byte 17) and the misc device
// hook table: one process-wide table of four hooks to which the misc driver forwards its
// device operations by device name. It is the seam through which bytes reach a peer in the
// same process: whoever fills the table plays the port.
#pragma once

#include <cstdint>

struct DrvModule;

struct MiscDevHooks {
  int (*open)(const char *name);                                   // 0 opened, else an error
  void (*close)(const char *name);
  int (*read)(const char *name, uint8_t *buf, int cap);            // bytes read
  int (*write)(const char *name, const uint8_t *bytes, int count); // bytes written
};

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

enum MiscHooksResult {
  MISCHOOKS_OK = 0,
  MISCHOOKS_NO_HOOK = -1,   // open: the table has no open hook
  MISCHOOKS_NO_TABLE = -1,  // set: no table exists
};

// The table is created empty when a bus takes the misc driver module (unless it exists) and
// freed when the bus lets it go.
void MiscHooks_Create();
void MiscHooks_Destroy();
// Fills the table. MISCHOOKS_OK, or MISCHOOKS_NO_TABLE.
int MiscHooks_Set(const MiscDevHooks *hooks);

// Calls through the table: open gives MISCHOOKS_NO_HOOK without a hook, close does nothing,
// read and write give 0 bytes.
int MiscHooks_Open(const char *name);
void MiscHooks_Close(const char *name);
int MiscHooks_Read(const char *name, uint8_t *buf, int cap);
int MiscHooks_Write(const char *name, const uint8_t *bytes, int count);
