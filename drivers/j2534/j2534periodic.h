// Periodic messages of a channel: started and stopped on the VCI one by one; the VCI sends
// them. Ids are per channel and start at 1987 on every channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "j2534.h"
#include "j2534/j2534channel.h"

enum {
  J2534PERIODIC_FIRST_ID = 1987,
  J2534PERIODIC_MIN_SIZE = 4,    // the CAN id
  J2534PERIODIC_MAX_SIZE = 101,
  J2534PERIODIC_RUNNING = 0x100,  // state: started on the VCI
  J2534PERIODIC_STOP_INTERVAL = 1000,
};

struct J2534Periodic {
  uint32_t size;
  uint8_t *data;
  uint64_t created;
  uint32_t state;
  J2534Channel *channel;
  uint32_t msgId;
  uint32_t interval;  // microseconds
};

// PassThruStartPeriodicMsg after the look-ups.
long J2534Periodic_StartMsg(J2534Channel *channel, const PASSTHRU_MSG *pMsg, unsigned long *pMsgID,
                            unsigned long timeInterval);
// PassThruStopPeriodicMsg after the look-ups: ERR_INVALID_MSG_ID for 0 or an unknown id.
long J2534Periodic_StopMsg(J2534Channel *channel, unsigned long msgId);

// Appends the record and starts it on the VCI. STATUS_NOERROR with *msgId, ERR_INVALID_MSG
// for a size outside 4..101, ERR_EXCEEDED_LIMIT at 20 messages, ERR_FAILED when the VCI
// refuses the start (no record is kept).
long J2534Periodic_Start(J2534Channel *channel, const PASSTHRU_MSG *msg, uint32_t intervalMs, uint32_t *msgId);
// Results of J2534Periodic_Stop.
enum J2534PeriodicStopResult {
  J2534PERIODIC_STOPPED = 0,
  J2534PERIODIC_NOT_FOUND = 1,
};

// J2534PERIODIC_STOPPED when found and stopped, else J2534PERIODIC_NOT_FOUND.
int J2534Periodic_Stop(J2534Channel *channel, uint32_t msgId);
// The channel's own periodic functions keep the channel's tag and live here, beside the
// records they work on.
uint32_t J2534Channel_PeriodicCount(J2534Channel *channel);
// CLEAR_PERIODIC_MSGS and the disconnect: each running message is stopped on the VCI.
void J2534Channel_ClearPeriodic(J2534Channel *channel);
// The start or stop command; returns the VCI's result byte.
int J2534Periodic_SendToVci(J2534Channel *channel, const J2534Periodic *record, uint32_t intervalMs, int start);
int J2534Periodic_MatchId(void *record, void *pMsgId);
// List destructor.
void J2534Periodic_Destroy(ListNode *node);
