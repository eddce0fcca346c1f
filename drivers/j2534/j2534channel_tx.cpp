// The transmit half of the channel engine: each message one request to the VCI, with the
// indication it owes its reader queued for the receive half.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "j2534/j2534channel_int.h"
#include "j2534/j2534device.h"
#include "j2534/j2534err.h"
#include "transport/base/time.h"
#include "transport/service/vcicmd.h"

namespace {

// Room for the header VciCmd_PackMsg writes in front of a message's data.
constexpr size_t kSendHeadRoom = 256;

// A write that ends before anything was sent.
long WriteRefused(unsigned long *pNumMsgs, uint32_t code) {
  *pNumMsgs = 0;
  J2534Err_SetLast(code);
  return code;
}

// Sizes are checked before anything goes out: a message never reads past its record, and
// a CAN-like message always has the 4-byte id the flag move writes into. False when one
// does not fit; else *maxSize is the largest.
bool CheckSizes(const PASSTHRU_MSG *msgs, unsigned long n, bool canLike, unsigned long *maxSize) {
  *maxSize = 0;
  for (unsigned long i = 0; i < n; i++) {
    const unsigned long size = msgs[i].DataSize;
    if (size > PASSTHRU_MSG_DATA_SIZE || (canLike && size < 4)) return false;
    *maxSize = std::max(*maxSize, size);
  }
  return true;
}

// Sends one message through the carrier's VCI channel: the packed header, then the data,
// with CAN_29BIT_ID moved into bit 7 of the first byte on the CAN-like set. VciCmd_SendMsg's
// result.
int SendOne(J2534Channel *ch, Mvci *m, const PASSTHRU_MSG &msg, bool canLike, std::vector<uint8_t> &buf) {
  J2534Channel *carrier = J2534Channel_Carrier(ch);
  size_t h = VciCmd_PackMsg(buf.data(), kSendHeadRoom, carrier->channelId, 0, canLike ? 1000 : 30000,
                            static_cast<uint32_t>(msg.TxFlags), 1, -2,
                            static_cast<int32_t>(ch->config[J2534CFG_CAN_MIXED_FORMAT].load()));
  memcpy(buf.data() + h, msg.Data, msg.DataSize);
  if (canLike && (msg.TxFlags & CAN_29BIT_ID)) buf[h] |= 0x80;
  int r = VciCmd_SendMsg(m, ch->vciChannel, buf.data(), h + msg.DataSize);
  ch->rxStarted = 1;
  carrier->rxStarted = 1;
  return r;
}

// The result of a send the VCI service refused. A link that went away, or a channel that
// died under the send (the device's close, a disconnect), is no refusal: the caller learns
// what became of it, as a blocked read does.
long SendFailed(J2534Channel *ch, Mvci *m) {
  uint32_t gone = J2534Channel_GoneCode(ch, m);
  if (gone) {
    J2534Err_SetLast(gone);
    return gone;
  }
  J2534Err_SetLast(PELKO_ERR_WRITE_MVCI);
  return ERR_FAILED;
}

// Queues the indication a message sent owes its reader (ISO 15765 transmit-done, loopback
// copy). A reader waiting for its echo is woken after rxLock is released.
void QueueIndication(J2534Channel *ch, const PASSTHRU_MSG &msg) {
  auto *ind = new (std::nothrow) J2534TxIndication;
  if (!ind) return;
  ind->msg = msg;
  ind->txDoneGiven = 0;
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(ch->rxLock);
    if (ArrQueue_Count(ch->txInd) >= J2534CHANNEL_INDQ_SIZE) {
      // Nobody reads: the oldest indication goes, and the next read says so.
      delete static_cast<J2534TxIndication *>(ArrQueue_Pop(ch->txInd));
      ch->overflow = 1;
    }
    if (ArrQueue_Push(ch->txInd, ind) != 0)
      delete ind;
    else
      wake = ch->rxWaiters != nullptr;
  }
  if (wake) ch->rxCond.notify_all();
}

// Sends the n messages in order, each with its indication when one is owed, until all are
// sent, one is refused or the deadline (monotonic) passes after a send.
long SendAll(J2534Channel *ch, Mvci *m, const PASSTHRU_MSG *msgs, unsigned long *pNumMsgs, bool canLike,
             unsigned long maxSize, uint64_t deadline) {
  const unsigned long n = *pNumMsgs;
  std::vector<uint8_t> buf(kSendHeadRoom + maxSize);
  for (unsigned long i = 0; i < n; i++) {
    const PASSTHRU_MSG &msg = msgs[i];
    if (SendOne(ch, m, msg, canLike, buf) != 0) {
      *pNumMsgs = i;
      return SendFailed(ch, m);
    }
    if (J2534Channel_IsIsoTp(msg.ProtocolID) || ch->config[J2534CFG_LOOPBACK] != 0) QueueIndication(ch, msg);
    if (i + 1 < n && Time_MonoUs() >= deadline) {
      *pNumMsgs = i + 1;
      J2534Err_SetLast(ERR_TIMEOUT);
      return ERR_TIMEOUT;
    }
  }
  J2534Err_SetLast(STATUS_NOERROR);
  return STATUS_NOERROR;
}

}  // namespace

long J2534Channel_WriteMsgs(J2534Channel *ch, const PASSTHRU_MSG *msgs, unsigned long *pNumMsgs,
                            unsigned long timeoutMs) {
  if (!ch || !pNumMsgs) return ERR_NULL_PARAMETER;
  const unsigned long n = *pNumMsgs;
  if (n < 1) return WriteRefused(pNumMsgs, STATUS_NOERROR);
  if (!msgs) return ERR_NULL_PARAMETER;
  if (const uint32_t dead = J2534Channel_DeadCode(ch)) return WriteRefused(pNumMsgs, dead);
  const bool canLike = J2534Channel_IsCanLike(ch->profile, ch->ProtocolID) != 0;
  unsigned long maxSize = 0;
  if (!CheckSizes(msgs, n, canLike, &maxSize)) return WriteRefused(pNumMsgs, ERR_INVALID_MSG);
  if (timeoutMs > 0xFFFFFFFFul) timeoutMs = 0xFFFFFFFFul;
  const uint64_t deadline = Time_MonoUs() + static_cast<uint64_t>(timeoutMs) * 1000 + 1000000;
  J2534MvciUse use(ch->device);
  if (!use) return WriteRefused(pNumMsgs, ERR_DEVICE_NOT_CONNECTED);
  return SendAll(ch, use.get(), msgs, pNumMsgs, canLike, maxSize, deadline);
}

void J2534Channel_ClearTxQueue(J2534Channel *channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> g(channel->txLock);
  J2534Channel_FreeQueue(channel->txQueue, J2534Channel_FreeQueuedRx);
}
