// Serial driver ("tty driver module", driver type "TTY", type byte 10, log tag "TTY_DRV"):
// opens a serial port by name and is read by the port loop's pass. On Linux a name is a
// tty under /dev ("ttyUSB0", "pts/3") or an absolute device path; the port is opened
// exclusively through the serial port layer (platform/serialport.h).
#pragma once

struct DrvModule;
struct DrvType;

extern const DrvModule TtyDrv_Module;

// Unregisters nothing (the bus has unlinked the type already): frees the type.
void TtyDrv_Exit(DrvType *drv);

enum TtyDrvOpenResult {
  TTYDRV_OPEN_OK = 0,
  TTYDRV_OPEN_BAD_BAUD = -1,
  TTYDRV_OPEN_NOT_OPENED = -2,  // the port did not open (also: no record)
  TTYDRV_OPEN_DCB = -3,
  TTYDRV_OPEN_PARAMS = -4,
  TTYDRV_OPEN_BUSY = -5,        // opening, busy, or the queues could not be set
  TTYDRV_OPEN_TIMEOUTS = -6,
  TTYDRV_OPEN_PURGE = -7,
};

enum TtyDrvCloseResult {
  TTYDRV_CLOSE_OK = 0,
  TTYDRV_CLOSE_BUSY = 5,  // opening or busy: nothing changed
};

enum {
  TTYDRV_BAUD = 1000000,
  TTYDRV_INFO_HANDLE = 100,     // info option: the open descriptor (int) to out
  TTYDRV_WRITE_CONST_MS = 1000,  // write time-out: this plus 2 ms per byte
  TTYDRV_WRITE_PER_BYTE_MS = 2,
};

// True for the baud rates a port may be opened at.
bool TtyDrv_IsValidBaud(int baud);
