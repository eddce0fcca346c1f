// Pipe driver ("pipe driver module", driver type "pipe", type byte 19, log tag
// "PIPE_DRV"): a client connection to a named pipe of the local machine. On Linux the pipe
// NAME is the Unix socket $PELKO_PIPE_DIR/NAME, served by a libuv pipe handle. Connects and
// reads run on the port loop; writes send on the socket from the caller's thread.
#pragma once

struct DrvModule;

extern const DrvModule PipeDrv_Module;

enum PipeDrvOpenResult {
  PIPEDRV_OPEN_OK = 0,
  PIPEDRV_OPEN_BUSY = -1,     // opening or busy
  PIPEDRV_OPEN_NO_PATH = -2,  // the name gave no usable path
  PIPEDRV_OPEN_TIMEOUT = -3,
  PIPEDRV_OPEN_FAILED = -4,
};

enum PipeDrvCloseResult {
  PIPEDRV_CLOSE_OK = 0,
  PIPEDRV_CLOSE_BUSY = -1,  // opening or busy: nothing changed
};

enum { PIPEDRV_MAX_NAME = 22 };  // what the pipe path of 32 bytes holds after its prefix
