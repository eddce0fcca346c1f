// The receive half of the channel engine: the VCI's receive callback fills the receive
// queue, readers take from it (with the indications of messages sent first) and wait on it.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "j2534/j2534channel_int.h"
#include "j2534/j2534device.h"
#include "j2534/j2534err.h"
#include "j2534/j2534filter.h"
#include "j2534/j2534trace.h"
#include "transport/base/conlog.h"
#include "transport/base/time.h"
#include "transport/service/vcicmd.h"

#define CHANNEL_TAG "CHANNEL"

namespace {

const uint8_t kRxCodes[] = {1, 2, 13, 14, 15, 16, 20, 21, 22, 23, 24, 95, 96, 97, 98, 99, 100};

bool IsIso14230(uint32_t p) { return p == ISO14230 || p == ISO14230_PS; }

// Protocols whose received frames carry the 29-bit flag when the id needs it.
bool Tags29Bit(const J2534EngineProfile *prof, uint32_t p) {
  return p == CAN || p == ISO15765 || p == CAN_PS || p == ISO15765_PS || (prof->j1939CanLike && p == J1939_PS);
}

bool AcceptsRxCode(const J2534EngineProfile *prof, uint8_t code) {
  for (uint8_t c : kRxCodes)
    if (c == code) return true;
  return prof->rp1210RxCodes && (code == 30 || code == 31);
}

uint32_t Be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

int MatchAny(void *, void *) { return 1; }

J2534RxEntry *PeekLocked(J2534Channel *ch) {
  return static_cast<J2534RxEntry *>(ArrQueue_Find(ch->rxQueue, MatchAny, nullptr));
}

J2534RxEntry *PopLocked(J2534Channel *ch) {
  auto *e = static_cast<J2534RxEntry *>(ArrQueue_Pop(ch->rxQueue));
  if (e) ch->overflow = 0;
  return e;
}

// Takes the oldest indication; like a received entry, taking one clears the overflow mark.
void DropIndicationLocked(J2534Channel *ch) {
  delete static_cast<J2534TxIndication *>(ArrQueue_Pop(ch->txInd));
  ch->overflow = 0;
}

uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(v); }

// Queues one received message on ch, after its block filters (and, for members of a shared
// carrier, its own pass filters). A blocked reader is woken only once it can go on, and after
// the lock is released, so that it does not block again on the lock at once.
void DeliverRx(J2534Channel *ch, const uint8_t *data, uint32_t len, uint64_t stamp, bool ownPass) {
  if (J2534Filter_Blocked(ch, data, len)) return;
  if (ownPass && !J2534Filter_PassesOwn(ch, data, len)) return;
  auto *e = static_cast<J2534RxEntry *>(malloc(sizeof(J2534RxEntry) + (len ? len : 1)));
  if (!e) return;
  e->length = len;
  e->data = reinterpret_cast<uint8_t *>(e + 1);
  if (len) memcpy(e->data, data, len);
  e->timestamp = stamp;
  e->step = 0;
  bool wake;
  {
    std::lock_guard<std::mutex> g(ch->rxLock);
    if (ch->deadCode || ArrQueue_Push(ch->rxQueue, e) != 0) {
      if (!ch->deadCode) ch->overflow = 1;
      free(e);
      return;
    }
    wake = static_cast<uint32_t>(ArrQueue_Count(ch->rxQueue)) >= ch->rxWakeAt;
  }
  if (wake) ch->rxCond.notify_all();
}

void UpdateWakeAtLocked(J2534Channel *ch) {
  uint32_t least = UINT32_MAX;
  for (J2534RxWaiter *w = ch->rxWaiters; w; w = w->next) least = std::min(least, w->need);
  ch->rxWakeAt = least;
}

// Waits under g (rxLock) until pred holds, the deadline (monotonic) passes or, with need
// entries queued, a received frame wakes this reader. True when pred holds.
template <typename Pred>
bool WaitForRx(J2534Channel *ch, std::unique_lock<std::mutex> &g, uint32_t need, uint64_t timeoutUs, Pred pred) {
  J2534RxWaiter self{std::max<uint32_t>(need, 1), ch->rxWaiters};
  ch->rxWaiters = &self;
  UpdateWakeAtLocked(ch);
  bool ok = ch->rxCond.wait_for(g, std::chrono::microseconds(timeoutUs), pred);
  J2534RxWaiter **at = &ch->rxWaiters;
  while (*at != &self) at = &(*at)->next;
  *at = self.next;
  UpdateWakeAtLocked(ch);
  return ok;
}

void FillFromTx(PASSTHRU_MSG *out, const PASSTHRU_MSG &tx, uint32_t protocolId, uint32_t stamp) {
  memset(out, 0, offsetof(PASSTHRU_MSG, Data));
  out->ProtocolID = protocolId;
  out->TxFlags = tx.TxFlags;
  out->Timestamp = stamp;
}

}  // namespace

void J2534Channel_RxMessage_Enqueue(void *owner, Drv211Msg *frame, void *ctx) {
  (void)owner;
  auto *ch = static_cast<J2534Channel *>(ctx);
  if (!ch || !frame || !frame->data || frame->length <= 5) return;
  if (!AcceptsRxCode(ch->profile, frame->data[0])) return;
  // Shorter than its own header: there is no message in it.
  if (frame->length < J2534CHANNEL_RX_HEAD) {
    LOGW(CHANNEL_TAG, "frame of %u bytes on vci channel %d is shorter than its header, dropped.\n", frame->length,
         frame->data[0]);
    return;
  }
  uint32_t len = frame->length - J2534CHANNEL_RX_HEAD;
  if (len > PASSTHRU_MSG_DATA_SIZE) {
    LOGW(CHANNEL_TAG, "frame of %u data bytes on vci channel %d does not fit a message, dropped.\n", len,
         frame->data[0]);
    return;
  }
  const uint8_t *data = frame->data + J2534CHANNEL_RX_HEAD;
  J2534Trace_HexDump("J2534Channel_RxMessage_Enqueue", data, len);
  const uint64_t stamp = J2534Channel_StampUs();
  // Riders leave the list under this lock before they can be freed.
  std::lock_guard<std::mutex> rg(ch->riderLock);
  const bool shared = !ch->riders.empty();
  if (!ch->retired) DeliverRx(ch, data, len, stamp, shared);
  for (J2534Channel *r : ch->riders) DeliverRx(r, data, len, stamp, true);
}

void J2534Channel_FreeRxEntry(J2534RxEntry *entry) { free(entry); }

J2534RxEntry *J2534Channel_PopRx(J2534Channel *channel) {
  if (!channel) return nullptr;
  std::lock_guard<std::mutex> g(channel->rxLock);
  return PopLocked(channel);
}

J2534RxEntry *J2534Channel_PopRxWait(J2534Channel *channel, uint64_t timeoutUs) {
  if (!channel) return nullptr;
  std::unique_lock<std::mutex> g(channel->rxLock);
  WaitForRx(channel, g, 1, timeoutUs,
            [channel] { return channel->deadCode || ArrQueue_Count(channel->rxQueue) > 0; });
  return channel->deadCode ? nullptr : PopLocked(channel);
}

int J2534Channel_WaitRx(J2534Channel *channel, uint64_t timeoutUs) {
  if (!channel) return 0;
  std::unique_lock<std::mutex> g(channel->rxLock);
  return WaitForRx(channel, g, 1, timeoutUs, [channel] {
    return channel->deadCode || ArrQueue_Count(channel->rxQueue) > 0 || ArrQueue_Count(channel->txInd) > 0;
  })
             ? 1
             : 0;
}

int J2534Channel_TakeOverflow(J2534Channel *channel) {
  if (!channel) return 0;
  std::lock_guard<std::mutex> g(channel->rxLock);
  int o = channel->overflow ? 1 : 0;
  channel->overflow = 0;
  return o;
}

void J2534Channel_ClearRxQueue(J2534Channel *channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> g(channel->rxLock);
  J2534Channel_FreeQueue(channel->rxQueue, J2534Channel_FreeQueuedRx);
}
int J2534Channel_RxCount(J2534Channel *channel) {
  if (!channel) return 0;
  std::lock_guard<std::mutex> g(channel->rxLock);
  return ArrQueue_Count(channel->rxQueue);
}

long J2534Channel_StartVciRx(J2534Channel *channel) {
  if (!channel) return ERR_NULL_PARAMETER;
  if (channel->rxStarted) return STATUS_NOERROR;
  if (channel->carrier) {
    // The VCI knows the shared channel by its carrier's identifier.
    long rc = J2534Channel_StartVciRx(channel->carrier.get());
    if (rc == STATUS_NOERROR) channel->rxStarted = 1;
    return rc;
  }
  J2534MvciUse use(channel->device);
  if (!use) return ERR_DEVICE_NOT_CONNECTED;
  uint8_t rec[256];
  size_t n = VciCmd_PackMsg(rec, sizeof rec, channel->channelId, 0, 100000, 0, 1, -2,
                            static_cast<int32_t>(channel->config[J2534CFG_CAN_MIXED_FORMAT].load()));
  VciCmd_StartRx(use.get(), rec, n);
  channel->rxStarted = 1;
  return STATUS_NOERROR;
}

namespace {

// One read in progress: the caller's array and what has been put into it so far.
struct ReadCall {
  J2534Channel *ch;
  PASSTHRU_MSG *msgs;
  unsigned long requested;
  unsigned long timeoutMs;
  unsigned long count;
  long status;       // ERR_BUFFER_OVERFLOW when the read began with the overflow mark set
  uint32_t stampUs;  // low 32 bits of the local time the read began at
  uint64_t deadline;  // monotonic
  bool loopback;
};

// The code a read ends with at once: the channel's death code, else 0. Sets status to
// ERR_BUFFER_OVERFLOW while the overflow mark is set.
uint32_t ReadEntryCheck(J2534Channel *ch, long *status) {
  std::lock_guard<std::mutex> g(ch->rxLock);
  if (ch->deadCode) {
    J2534Err_SetLast(ch->deadCode);
    return ch->deadCode;
  }
  if (ch->overflow) {
    *status = ERR_BUFFER_OVERFLOW;
    J2534Err_SetLast(ERR_BUFFER_OVERFLOW);
  }
  return 0;
}

// An ISO 15765 message sent owes its reader one transmit-done indication.
bool OwesTxDone(const J2534TxIndication &ind) {
  return J2534Channel_IsIsoTp(ind.msg.ProtocolID) && ind.msg.DataSize >= 4 && !ind.txDoneGiven;
}

// The transmit-done indication: the message's first 4 bytes (5 with an extended address).
void PutTxDone(PASSTHRU_MSG *out, const PASSTHRU_MSG &tx, uint32_t stamp) {
  FillFromTx(out, tx, tx.ProtocolID, stamp);
  out->RxStatus = TX_MSG_TYPE | TX_DONE | (tx.TxFlags & CAN_29BIT_ID ? CAN_29BIT_ID : 0);
  out->DataSize = 4;
  if (tx.TxFlags & ISO15765_ADDR_TYPE && tx.DataSize >= 5) {
    out->DataSize = 5;
    out->RxStatus |= ISO15765_ADDR_TYPE;
  }
  memcpy(out->Data, tx.Data, out->DataSize);
}

// The loopback copy of a message sent, under the channel's ProtocolID.
void PutLoopback(PASSTHRU_MSG *out, const PASSTHRU_MSG &tx, uint32_t protocolId, uint32_t stamp) {
  FillFromTx(out, tx, protocolId, stamp);
  out->DataSize = tx.DataSize;
  out->ExtraDataIndex = tx.DataSize;
  out->RxStatus = TX_MSG_TYPE | (tx.TxFlags & CAN_29BIT_ID ? CAN_29BIT_ID : 0) |
                  (tx.TxFlags & ISO15765_ADDR_TYPE ? ISO15765_ADDR_TYPE : 0);
  memcpy(out->Data, tx.Data, tx.DataSize);
}

// Gives the indications of messages sent, oldest first: one transmit-done and/or one
// loopback copy for every message written. True once the read has its count.
bool GiveIndicationsLocked(ReadCall &r) {
  J2534Channel *ch = r.ch;
  while (r.count < r.requested) {
    auto *ind = static_cast<J2534TxIndication *>(ArrQueue_Find(ch->txInd, MatchAny, nullptr));
    if (!ind) break;
    J2534Trace_HexDump("lasttxmsg", ind->msg.Data, ind->msg.DataSize);
    if (OwesTxDone(*ind)) {
      PutTxDone(&r.msgs[r.count++], ind->msg, r.stampUs);
      ind->txDoneGiven = 1;
      if (r.count >= r.requested) {
        // The loopback copy, when owed, waits for the next read.
        if (!r.loopback) DropIndicationLocked(ch);
        return true;
      }
    }
    if (r.loopback) PutLoopback(&r.msgs[r.count++], ind->msg, ch->ProtocolID, r.stampUs);
    DropIndicationLocked(ch);
  }
  return r.count >= r.requested;
}

// The ISO 14230 start-of-message indication of an entry: its first byte alone.
void PutStartOfMessage(PASSTHRU_MSG *out, uint32_t protocolId, const J2534RxEntry *e) {
  memset(out, 0, offsetof(PASSTHRU_MSG, Data));
  out->ProtocolID = protocolId;
  out->RxStatus = START_OF_MESSAGE;
  out->Timestamp = Low32(e->timestamp);
  out->DataSize = 1;
  out->Data[0] = e->data[0];
}

// A received message; a received message carries no extra data.
void PutReceived(PASSTHRU_MSG *out, const J2534Channel *ch, const J2534RxEntry *e) {
  memset(out, 0, offsetof(PASSTHRU_MSG, Data));
  out->ProtocolID = ch->ProtocolID;
  out->DataSize = e->length;
  out->ExtraDataIndex = e->length;
  out->Timestamp = Low32(e->timestamp);
  memcpy(out->Data, e->data, e->length);
  if (Tags29Bit(ch->profile, ch->ProtocolID) && e->length >= 4 && (Be32(e->data) & 0x1FFFFFFF) > 0x7FF)
    out->RxStatus = CAN_29BIT_ID;
}

enum class Took {
  Nothing,         // the queue is empty
  Skipped,         // an entry without data, dropped
  StartOfMessage,  // an ISO 14230 entry's start-of-message indication; the entry stays
  Message,         // an entry, taken off the queue
};

// Takes the head entry of the receive queue into the caller's array. g holds rxLock; it
// is released for the copy.
Took TakeEntryLocked(ReadCall &r, std::unique_lock<std::mutex> &g) {
  J2534Channel *ch = r.ch;
  J2534RxEntry *e = PeekLocked(ch);
  if (!e) return Took::Nothing;
  if (e->length == 0) {
    // Nothing to deliver; it does not count as a message read.
    free(PopLocked(ch));
    return Took::Skipped;
  }
  J2534Trace_HexDump("msg", e->data, e->length);
  if (IsIso14230(ch->ProtocolID)) {
    J2534Trace_Printf(nullptr, "msg->step=%d\n", e->step);
    if (e->step == 0) {
      PutStartOfMessage(&r.msgs[r.count++], ch->ProtocolID, e);
      e->step = 1;
      return Took::StartOfMessage;
    }
  }
  // Taken off the queue before the copy: another reader or a clear cannot free it now.
  e = PopLocked(ch);
  g.unlock();
  PutReceived(&r.msgs[r.count++], ch, e);
  J2534Channel_FreeRxEntry(e);
  g.lock();
  return Took::Message;
}

// A read that found the channel dead.
long ReadDiedLocked(const ReadCall &r) {
  J2534Err_SetLast(r.ch->deadCode);
  return r.ch->deadCode;
}

// A read with time-out 0 that found the queue empty.
long ReadPolledEmpty(ReadCall &r) {
  if (r.count > 0) return r.status;
  J2534Err_SetLast(ERR_TIMEOUT);
  J2534Err_SetLast(ERR_BUFFER_EMPTY);
  return ERR_BUFFER_EMPTY;
}

// A read whose deadline passed: ERR_TIMEOUT with some messages, ERR_BUFFER_EMPTY without.
long ReadTimedOut(const ReadCall &r) {
  J2534Trace_Printf(nullptr, "%s,%d sign=%s\n", "J2534Channel_ReadMsgs", 720, "ERR_TIMEOUT");
  long rc = r.count > 0 ? ERR_TIMEOUT : ERR_BUFFER_EMPTY;
  J2534Err_SetLast(static_cast<uint32_t>(rc));
  return rc;
}

// Waits under g (rxLock) until the rest of the count is queued (at most half the queue, so
// that frames arriving while this reader empties it still find room), the deadline, or the
// channel's death; not for every frame. An ISO 14230 reader goes on with one entry.
void WaitForMoreLocked(const ReadCall &r, std::unique_lock<std::mutex> &g, uint64_t timeoutUs) {
  J2534Channel *ch = r.ch;
  const uint32_t need = IsIso14230(ch->ProtocolID)
                            ? 1u
                            : static_cast<uint32_t>(std::min<unsigned long>(r.requested - r.count,
                                                                            J2534CHANNEL_RXQ_SIZE / 2));
  WaitForRx(ch, g, need, timeoutUs,
            [ch, need] { return ch->deadCode || static_cast<uint32_t>(ArrQueue_Count(ch->rxQueue)) >= need; });
}

// Takes received entries until the read has its count, the queue is empty on a read with
// time-out 0, the deadline passes or the channel dies. g holds rxLock.
long ReadQueuedLocked(ReadCall &r, std::unique_lock<std::mutex> &g) {
  for (;;) {
    if (r.ch->deadCode) return ReadDiedLocked(r);
    switch (TakeEntryLocked(r, g)) {
      case Took::Skipped:
        continue;
      case Took::StartOfMessage:
        return r.status;
      case Took::Message:
        // A read with time-out 0 returns what one look at the queue gave it.
        if (r.timeoutMs == 0 || r.count >= r.requested) return r.status;
        continue;
      case Took::Nothing:
        break;
    }
    if (r.timeoutMs == 0) return ReadPolledEmpty(r);
    const uint64_t now = Time_MonoUs();
    if (now >= r.deadline) return ReadTimedOut(r);
    WaitForMoreLocked(r, g, r.deadline - now);
  }
}

}  // namespace

long J2534Channel_ReadMsgs(J2534Channel *ch, PASSTHRU_MSG *msgs, unsigned long *pNumMsgs, unsigned long timeoutMs) {
  if (!ch || !pNumMsgs) return ERR_NULL_PARAMETER;
  ReadCall r{ch, msgs, *pNumMsgs, timeoutMs, 0, STATUS_NOERROR, 0, 0, false};
  if (const uint32_t dead = ReadEntryCheck(ch, &r.status)) {
    *pNumMsgs = 0;
    return dead;
  }
  if (r.requested < 1) return r.status;
  if (!msgs) return ERR_NULL_PARAMETER;
  if (!ch->rxStarted) J2534Channel_StartVciRx(ch);

  r.stampUs = Low32(J2534Channel_StampUs());
  if (r.timeoutMs > 0xFFFFFFFFul) r.timeoutMs = 0xFFFFFFFFul;
  r.deadline = Time_MonoUs() + static_cast<uint64_t>(r.timeoutMs) * 1000 + 500000;
  r.loopback = ch->config[J2534CFG_LOOPBACK] != 0;

  long rc;
  {
    std::unique_lock<std::mutex> g(ch->rxLock);
    rc = GiveIndicationsLocked(r) ? r.status : ReadQueuedLocked(r, g);
  }
  *pNumMsgs = r.count;
  return rc;
}

// Local time of arrival of received frames, microseconds.
uint64_t J2534Channel_StampUs(void) { return Time_NowUs(); }
