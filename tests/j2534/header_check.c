/* The public header must compile as C, as clients written in C include it. */
#include <stddef.h>

#include "j2534.h"

size_t HeaderCheck_MsgSize(void) { return sizeof(PASSTHRU_MSG); }
size_t HeaderCheck_DataOffset(void) { return offsetof(PASSTHRU_MSG, Data); }
