// The misc device hook table: one process-wide table of four hooks to which the misc driver
// forwards its device operations by device name. It is the seam through which bytes reach a
// peer in the same process: whoever fills the table plays the port.
#pragma once

#include <cstdint>

struct MiscDevHooks {
  int (*open)(const char *name);                                   // 0 opened, else an error
  void (*close)(const char *name);
  int (*read)(const char *name, uint8_t *buf, int cap);            // bytes read
  int (*write)(const char *name, const uint8_t *bytes, int count); // bytes written
};

enum MiscHooksResult {
  MISCHOOKS_OK = 0,
  MISCHOOKS_NO_HOOK = -1,   // open: the table has no open hook
  MISCHOOKS_NO_TABLE = -2,  // set: no table exists
};

// Read and write through a table without that hook.
constexpr int MISCHOOKS_NO_BYTES = 0;

// The table is created empty when a bus takes the misc driver module (unless it exists) and
// freed when the bus lets it go.
void MiscHooks_Create();
void MiscHooks_Destroy();
// Fills the table. MISCHOOKS_OK, or MISCHOOKS_NO_TABLE.
int MiscHooks_Set(const MiscDevHooks *hooks);

// Calls through the table: open gives MISCHOOKS_NO_HOOK without a hook, close does nothing,
// read and write give MISCHOOKS_NO_BYTES.
int MiscHooks_Open(const char *name);
void MiscHooks_Close(const char *name);
int MiscHooks_Read(const char *name, uint8_t *buf, int cap);
int MiscHooks_Write(const char *name, const uint8_t *bytes, int count);
