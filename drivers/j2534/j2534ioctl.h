// Ioctls of a J2534 channel: the configuration block (GET_CONFIG, SET_CONFIG) with the
// parameter values and timing blocks it sends to the VCI, the K-line initialisations
// (FAST_INIT, FIVE_BAUD_INIT), the battery voltage and the clear operations.
//
// Every handler returns a J2534 status code; a VCI result byte is never returned as one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "j2534.h"
#include "j2534/j2534channel.h"

struct J2534Device;

enum {
  J2534IOCTL_FAST_INIT_WAIT_US = 2000000,
  J2534IOCTL_FIVE_BAUD_WAIT_US = 15000000,
  J2534IOCTL_FIVE_BAUD_KEYS = 2,  // key bytes copied when the caller gives no capacity
  // VCI parameters sent with a SET_CONFIG
  J2534IOCTL_VCI_DATA_RATE = 1,
  J2534IOCTL_VCI_J1962_PINS = 4,
  J2534IOCTL_VCI_FD_DATA_RATE = 9,
  J2534IOCTL_VCI_FD_TX_LENGTH = 10,
  J2534IOCTL_VCI_HS_TERMINATION = 11,
  J2534IOCTL_DATA_RATE_MIN = 5,
  J2534IOCTL_DATA_RATE_MAX = 500000,
};

enum { J2534IOCTL_NO_WORD = -1 };  // J2534IoCtl_ConfigWord: the id is not handled

// Configuration word of a parameter id, or J2534IOCTL_NO_WORD when the id is not handled.
// GET_CONFIG knows fewer ids than SET_CONFIG (forGet nonzero).
int J2534IoCtl_ConfigWord(unsigned long parameterId, int forGet);

// GET_CONFIG: fills each pair in order; the first unknown id stops with
// ERR_INVALID_IOCTL_PARAM_ID, the pairs before it filled.
long J2534IoCtl_GetConfig(J2534Channel *channel, SCONFIG_LIST *list);
// SET_CONFIG: stores every known pair, sends the VCI parameters and timing blocks it
// calls for. ERR_INVALID_IOCTL_PARAM_ID when any id was unknown (the others are applied),
// else ERR_FAILED when the VCI refused a send (the refused setting keeps its old value),
// else STATUS_NOERROR.
long J2534IoCtl_SetConfig(J2534Channel *channel, SCONFIG_LIST *list);
// READ_VBATT: the voltage in mV into *out. A VCI that does not answer gives the last
// voltage read in this process; ERR_DEVICE_NOT_CONNECTED when there never was one.
long J2534IoCtl_ReadVbatt(J2534Device *device, unsigned long *out);
// FAST_INIT: sends the wake-up pattern and the input message, then waits up to 2 s for
// the answer into out (out may be null: no wait). ERR_FAILED when none came.
long J2534IoCtl_FastInit(J2534Channel *channel, const PASSTHRU_MSG *in, PASSTHRU_MSG *out);
// FIVE_BAUD_INIT: sends the address byte, then waits up to 15 s for the key bytes. At most
// out->NumOfBytes bytes are written when the caller set it, else at most 2.
long J2534IoCtl_FiveBaudInit(J2534Channel *channel, const SBYTE_ARRAY *in, SBYTE_ARRAY *out);
long J2534IoCtl_ClearTxBuffer(J2534Channel *channel);
long J2534IoCtl_ClearRxBuffer(J2534Channel *channel);
long J2534IoCtl_ClearPeriodicMsgs(J2534Channel *channel);
long J2534IoCtl_ClearMsgFilters(J2534Channel *channel);
// READ_PROG_VOLTAGE: no programming voltage is ever on, so 0 mV.
long J2534IoCtl_ReadProgVoltage(J2534Channel *channel, unsigned long *out);

// PassThruIoctl after its look-ups: channel may be null for READ_VBATT only (device then
// names the device). Traces the inputs and outputs as the trace expects them.
long J2534IoCtl_Dispatch(J2534Device *device, J2534Channel *channel, unsigned long ioctlId, void *pInput,
                         void *pOutput);

// Forgets the battery voltage read so far (a fresh process, for tests).
void J2534IoCtl_ResetVbatt(void);
