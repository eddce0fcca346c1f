// RP1210 return codes and their names for RP1210_GetErrorMsg.
//
// The codes carry an RP1210_ prefix here: the J2534 header that these modules also
// include defines some of the same symbolic names (ERR_DEVICE_IN_USE, ERR_NULL_PARAMETER,
// ERR_INVALID_IOCTL_ID) with the J2534 values.
#pragma once

#include <cstddef>

enum {
  RP1210_NO_ERRORS = 0,
  RP1210_ERR_DLL_NOT_INITIALIZED = 128,
  RP1210_ERR_INVALID_CLIENT_ID = 129,
  RP1210_ERR_CLIENT_ALREADY_CONNECTED = 130,
  RP1210_ERR_CLIENT_AREA_FULL = 131,
  RP1210_ERR_INVALID_PROTOCOL = 136,
  RP1210_ERR_TX_QUEUE_CORRUPT = 138,
  RP1210_ERR_RX_QUEUE_FULL = 139,
  RP1210_ERR_MESSAGE_TOO_LONG = 141,
  RP1210_ERR_HARDWARE_NOT_RESPONDING = 142,
  RP1210_ERR_COMMAND_NOT_SUPPORTED = 143,
  RP1210_ERR_INVALID_COMMAND = 144,
  RP1210_ERR_ADDRESS_CLAIM_FAILED = 146,
  RP1210_ERR_CLIENT_DISCONNECTED = 148,
  RP1210_ERR_MESSAGE_NOT_SENT = 159,
  RP1210_ERR_MAX_FILTERS_EXCEEDED = 161,
};

// Size of the caller's buffer of RP1210_GetErrorMsg, terminating zero included.
#define RP1210ERR_TEXT_SIZE 80

// Written for a code that has no name, so the caller never prints an unwritten buffer.
#define RP1210ERR_UNKNOWN_TEXT "ERR_CODE_NOT_FOUND"

// The symbolic name of code, or null when the code has none.
const char *RP1210Err_Name(int code);

// Writes the name of code (or RP1210ERR_UNKNOWN_TEXT) into out, at most
// RP1210ERR_TEXT_SIZE bytes with the terminating zero. Returns the text's length;
// a null out writes nothing and returns 0.
size_t RP1210Err_Text(int code, char *out);
