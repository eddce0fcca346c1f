// Message filters of a channel: pass, block and flow-control. On the CAN-like protocols the
// pass and flow-control filters go to the VCI as one table per channel and the VCI filters;
// block filters are applied here, in the receive path, on every protocol.
#pragma once

#include <cstddef>
#include <cstdint>

#include "j2534.h"
#include "j2534/j2534channel.h"

enum {
  J2534FILTER_DATA_SIZE = 12,
  J2534FILTER_MAX_TABLE = 255,  // pass plus flow-control filters: the table's count is one byte
  J2534FILTER_MAX_BLOCK = 255,
  J2534FILTER_TYPE_NONE = 4,
  J2534FILTER_FIRST_ID = 2022,
  J2534FILTER_PARAM = 2,  // channel parameter of the filter table
};

struct J2534Filter {
  uint32_t filterId;  // type << 24 | counter
  uint32_t size;
  uint8_t pattern[J2534FILTER_DATA_SIZE];
  uint8_t mask[J2534FILTER_DATA_SIZE];
  uint8_t flowControl[J2534FILTER_DATA_SIZE];  // zeros unless a flow-control filter on CAN-like
  uint32_t extendedId;
};

// Builds the record with a new id and appends it to the list of its type. Returns the id,
// or 0 when the type is unknown, size is over 12, the list is at its limit or memory ran out.
uint32_t J2534Filter_Create(J2534Channel *channel, uint32_t type, const uint8_t *mask, const uint8_t *pattern,
                            const uint8_t *flowControl, uint32_t size, uint32_t extendedId);
uint32_t J2534Filter_NextId(uint32_t type);
// 1, 2 or 3; J2534FILTER_TYPE_NONE for any other top byte.
uint32_t J2534Filter_TypeOfId(uint32_t filterId);
// Same size and the same pattern bytes.
int J2534Filter_Match(const J2534Filter *filter, const uint8_t *data, uint32_t size);
int J2534Filter_MatchId(void *filter, void *pFilterId);

// The channel's own filter functions keep the channel's tag and live here, beside the
// filters they work on.

// A new flow-control filter is not unique when its pattern equals the pattern of a pass or
// flow-control filter, or its flow-control bytes equal those of a flow-control filter.
int J2534Channel_HasFilter(J2534Channel *channel, const uint8_t *pattern, const uint8_t *flowControl,
                           uint32_t size);
// Results of J2534Channel_RemoveFilter.
enum J2534FilterRemoveResult {
  J2534FILTER_REMOVED = 0,
  J2534FILTER_ERR_NO_SUCH_ID = -1,
};

// J2534FILTER_REMOVED, or J2534FILTER_ERR_NO_SUCH_ID when no filter has the id.
int J2534Channel_RemoveFilter(J2534Channel *channel, uint32_t filterId);
// Nonzero on success. Protocols outside the CAN-like set succeed without traffic.
int J2534Channel_SyncVciFilters(J2534Channel *channel);
// 0 on success (also when there is nothing to send).
int J2534Channel_UploadFilters(J2534Channel *channel);
void J2534Channel_ClearFilters(J2534Channel *channel);
// Receive path of a shared carrier's members: the message passes the channel's own pass and
// flow-control filters as the VCI's table would (first four bytes under the mask, the top
// three id bits ignored); a channel without such filters passes everything.
int J2534Filter_PassesOwn(J2534Channel *channel, const uint8_t *data, uint32_t size);
// Receive path: a block filter matches the message data.
int J2534Filter_Blocked(J2534Channel *channel, const uint8_t *data, uint32_t size);
uint32_t J2534Filter_Count(J2534Channel *channel, uint32_t type);

// PassThruStartMsgFilter after the device and channel look-ups.
long J2534Filter_Start(J2534Channel *channel, unsigned long filterType, const PASSTHRU_MSG *pMaskMsg,
                       const PASSTHRU_MSG *pPatternMsg, const PASSTHRU_MSG *pFlowControlMsg,
                       unsigned long *pFilterId);
// PassThruStopMsgFilter after the look-ups: ERR_INVALID_FILTER_ID for an unknown id,
// ERR_DEVICE_NOT_CONNECTED when the VCI refuses the new table.
long J2534Filter_Stop(J2534Channel *channel, unsigned long filterId);
// CLEAR_MSG_FILTERS: drops every filter and sends the pass-all table (CAN-like).
long J2534Filter_ClearAll(J2534Channel *channel);
