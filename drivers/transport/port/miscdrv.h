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

// The table is created empty when a bus takes the misc driver module (unless it exists) and
// freed when the bus lets it go.
void MiscHooks_Create();
void MiscHooks_Destroy();
// Fills the table. 0, or -1 when the table does not exist.
int MiscHooks_Set(const MiscDevHooks *hooks);

// Calls through the table: open gives -1 without a hook, close does nothing, read and write
// give 0.
int MiscHooks_Open(const char *name);
void MiscHooks_Close(const char *name);
int MiscHooks_Read(const char *name, uint8_t *buf, int cap);
int MiscHooks_Write(const char *name, const uint8_t *bytes, int count);
