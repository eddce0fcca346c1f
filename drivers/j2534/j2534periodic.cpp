/*
 * Keeps a channel's periodic messages as records in its periodicList, always under periodicLock.
 * Each record is started on the VCI when it is added and stopped when it is removed. A record
 * holds a copy of the message bytes and an id taken from periodicCounter. Its RUNNING bit tells
 * J2534Periodic_Destroy whether the VCI still needs a stop. StartMsg and StopMsg check the
 * caller's arguments before Start and Stop do the list and VCI work.
 */
#include "j2534/j2534periodic.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "j2534/j2534device.h"
#include "j2534/j2534err.h"
#include "transport/service/vcicmd.h"

namespace {

void PutBe32(uint8_t *p, uint32_t x) {
  p[0] = static_cast<uint8_t>(x >> 24);
  p[1] = static_cast<uint8_t>(x >> 16);
  p[2] = static_cast<uint8_t>(x >> 8);
  p[3] = static_cast<uint8_t>(x);
}

void FreeRecord(J2534Periodic *p) {
  if (!p) return;
  free(p->data);
  delete p;
}

}  // namespace

// Command layout: channel id at 0, the start flag at 9, the interval twice at 13 and 17, the
// message id twice at 21 and 25, and the data length after the id at 29, followed by that data. A
// 12-byte message gives a 40-byte command with 8 at byte 29.
int J2534Periodic_SendToVci(J2534Channel *channel, const J2534Periodic *record, uint32_t intervalMs, int start) {
  if (!channel || !record || record->size < J2534PERIODIC_MIN_SIZE || record->size > J2534PERIODIC_MAX_SIZE)
    return MVCI_RESULT_NONE;
  // Sized to the message: the id and 28 bytes of layout around the rest of the data.
  std::vector<uint8_t> cmd(record->size + 28, 0);
  PutBe32(&cmd[0], channel->channelId);
  cmd[9] = start ? 1 : 0;
  PutBe32(&cmd[13], intervalMs);
  PutBe32(&cmd[17], intervalMs);
  const uint8_t *d = record->data;
  uint32_t id = static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 |
                static_cast<uint32_t>(d[2]) << 8 | d[3];
  // Ids above 0x7FF in their low 29 bits get bit 31 set: 0x18DAF110 is marked, 0x7E0 is sent as
  // is.
  if ((id & 0x1FFFFFFF) > 0x7FF) id |= 0x80000000u;
  PutBe32(&cmd[21], id);
  PutBe32(&cmd[25], id);
  cmd[29] = static_cast<uint8_t>(record->size - 4);
  if (record->size > 4) memcpy(&cmd[30], d + 4, record->size - 4);
  J2534MvciUse use(channel->device);
  if (!use) return MVCI_RESULT_NONE;
  return VciCmd_Periodic(use.get(), cmd.data(), cmd.size());
}

int J2534Periodic_MatchId(void *record, void *pMsgId) {
  return record && pMsgId && static_cast<J2534Periodic *>(record)->msgId == *static_cast<uint32_t *>(pMsgId) ? 1
                                                                                                             : 0;
}

// List callback for a removed record; a record still marked RUNNING is stopped on the VCI before
// it is freed.
void J2534Periodic_Destroy(ListNode *node) {
  auto *p = static_cast<J2534Periodic *>(node->elem);
  if (!p) return;
  if (p->state & J2534PERIODIC_RUNNING) J2534Periodic_SendToVci(p->channel, p, J2534PERIODIC_STOP_INTERVAL, 0);
  FreeRecord(p);
}

long J2534Periodic_Start(J2534Channel *channel, const PASSTHRU_MSG *msg, uint32_t intervalMs, uint32_t *msgId) {
  if (!channel || !msg || !msgId) return ERR_NULL_PARAMETER;
  if (msg->DataSize < J2534PERIODIC_MIN_SIZE || msg->DataSize > J2534PERIODIC_MAX_SIZE) return ERR_INVALID_MSG;
  std::lock_guard<std::mutex> g(channel->periodicLock);
  if (!channel->periodicList) return ERR_FAILED;
  // The count is checked under the same lock as the append, so concurrent starts cannot pass the
  // limit together.
  if (List_Count(channel->periodicList) >= J2534CHANNEL_MAX_PERIODIC) return ERR_EXCEEDED_LIMIT;
  J2534Periodic *p = new (std::nothrow) J2534Periodic;
  if (!p) return ERR_FAILED;
  p->size = static_cast<uint32_t>(msg->DataSize);
  p->data = static_cast<uint8_t *>(malloc(p->size));
  if (!p->data) {
    delete p;
    return ERR_FAILED;
  }
  memcpy(p->data, msg->Data, p->size);
  p->created = J2534Channel_StampUs();
  p->state = 0;
  p->channel = channel;
  p->msgId = channel->periodicCounter;
  // Kept in microseconds: 100 ms becomes 100000.
  p->interval = intervalMs * 1000;
  uint32_t before = List_Count(channel->periodicList);
  // A count unchanged by the append means the record was not added, so it is freed here directly.
  if (List_Append(channel->periodicList, p) == before) {
    FreeRecord(p);
    return ERR_FAILED;
  }
  // The counter advances only once the record is in the list, so a failed allocation or append
  // does not use up an id.
  channel->periodicCounter++;
  if (J2534Periodic_SendToVci(channel, p, intervalMs, 1) != 0) {
    // Not running on the VCI: no record may claim it does.
    List_Remove(channel->periodicList, p);
    J2534Err_SetLast(PELKO_ERR_WRITE_MVCI);
    return ERR_FAILED;
  }
  p->state |= J2534PERIODIC_RUNNING;
  *msgId = p->msgId;
  return STATUS_NOERROR;
}

int J2534Periodic_Stop(J2534Channel *channel, uint32_t msgId) {
  if (!channel) return J2534PERIODIC_NOT_FOUND;
  std::lock_guard<std::mutex> g(channel->periodicLock);
  if (!channel->periodicList) return J2534PERIODIC_NOT_FOUND;
  auto *p = static_cast<J2534Periodic *>(List_Find(channel->periodicList, J2534Periodic_MatchId, &msgId));
  if (!p) return J2534PERIODIC_NOT_FOUND;
  // The VCI's answer is ignored; the record is removed whatever it says.
  J2534Periodic_SendToVci(channel, p, J2534PERIODIC_STOP_INTERVAL, 0);
  // Cleared before the removal so that J2534Periodic_Destroy, if the removal runs it, does not
  // send a second stop.
  p->state &= ~static_cast<uint32_t>(J2534PERIODIC_RUNNING);
  List_Remove(channel->periodicList, p);
  return J2534PERIODIC_STOPPED;
}

uint32_t J2534Channel_PeriodicCount(J2534Channel *channel) {
  if (!channel) return 0;
  std::lock_guard<std::mutex> g(channel->periodicLock);
  return channel->periodicList ? List_Count(channel->periodicList) : 0;
}

void J2534Channel_ClearPeriodic(J2534Channel *channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> g(channel->periodicLock);
  if (channel->periodicList) List_Clear(channel->periodicList);
}

long J2534Periodic_StartMsg(J2534Channel *channel, const PASSTHRU_MSG *pMsg, unsigned long *pMsgID,
                            unsigned long timeInterval) {
  if (!channel || !pMsg || !pMsgID) return ERR_NULL_PARAMETER;
  // Intervals from 5 to 9 ms are valid but answered ERR_NOT_SUPPORTED; for example, 8 gives
  // ERR_NOT_SUPPORTED and 4 gives ERR_INVALID_TIME_INTERVAL.
  if (timeInterval < 5 || timeInterval > 65535) return ERR_INVALID_TIME_INTERVAL;
  if (timeInterval < 10) return ERR_NOT_SUPPORTED;
  if (pMsg->ProtocolID != channel->ProtocolID) return ERR_MSG_PROTOCOL_ID;
  uint32_t id = 0;
  long rc = J2534Periodic_Start(channel, pMsg, static_cast<uint32_t>(timeInterval), &id);
  if (rc == STATUS_NOERROR) *pMsgID = id;
  return rc;
}

long J2534Periodic_StopMsg(J2534Channel *channel, unsigned long msgId) {
  if (!channel) return ERR_NULL_PARAMETER;
  // Zero is never accepted, and any id beyond 32 bits is refused before the narrowing cast.
  if (msgId == 0 || msgId > 0xFFFFFFFFul) return ERR_INVALID_MSG_ID;
  return J2534Periodic_Stop(channel, static_cast<uint32_t>(msgId)) == J2534PERIODIC_STOPPED ? STATUS_NOERROR
                                                                                       : ERR_INVALID_MSG_ID;
}
