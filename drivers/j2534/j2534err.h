// Last error of the J2534 driver and its description for PassThruGetLastError.
// The code and its detail are stored together in one atomic word, so a reader on any
// thread sees a pair that some writer stored.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the caller's buffer of PassThruGetLastError, terminating zero included.
#define J2534ERR_TEXT_SIZE 80

// Detail codes kept next to a returned ERR_FAILED.
#define J2534ERR_DETAIL_NONE 0
#define J2534ERR_DETAIL_FAST_INIT 100
#define J2534ERR_DETAIL_FIVE_BAUD_INIT 101

// Stores a code. Its detail is the one set with J2534Err_SetDetail since the previous
// store, else none: a detail only ever describes the failure it was given for, never a
// later one with the same code.
void J2534Err_SetLast(uint32_t code);
// Stores a code together with its detail (FAST_INIT: ERR_FAILED with 100).
void J2534Err_SetLastDetail(uint32_t code, uint32_t detail);
// Gives the detail of the code that is stored next (the manager's SetAux: the export sets
// the detail, then stores its result on the way out).
void J2534Err_SetDetail(uint32_t detail);
uint32_t J2534Err_GetLast(void);
uint32_t J2534Err_GetDetail(void);

// Writes the description of (code, detail) into out, at most J2534ERR_TEXT_SIZE bytes
// with the terminating zero. Returns the text's length.
size_t J2534Err_Text(uint32_t code, uint32_t detail, char *out);

// The body of PassThruGetLastError: describes the stored code into the caller's buffer
// and traces it. ERR_NULL_PARAMETER for a null buffer, else STATUS_NOERROR. The stored
// code is left as it is.
long J2534Err_Describe(char *pErrorDescription);
