#include "j2534/j2534channel.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "j2534/j2534device.h"
#include "j2534/j2534err.h"
#include "j2534/j2534filter.h"
#include "j2534/j2534periodic.h"
#include "j2534/j2534trace.h"
#include "transport/base/conlog.h"
#include "transport/base/time.h"
#include "transport/service/vcicmd.h"

#define CHANNEL_TAG "CHANNEL"

const J2534EngineProfile J2534_PROFILE_J2534 = {0, J2534CHANNEL_CONFIG_WORDS, 0};
const J2534EngineProfile J2534_PROFILE_RP1210 = {1, J2534CHANNEL_CONFIG_WORDS + 1, 1};

namespace {

struct ProtoRow {
  uint32_t protocolId;
  uint8_t vciChannel;
  uint8_t vciProtocol;
};

const ProtoRow kProtocols[] = {
    {J1850VPW, 23, 15},        {J1850PWM, 24, 16},         {ISO9141, 13, 1},         {ISO14230, 13, 2},
    {CAN, 99, 14},             {ISO15765, 100, 3},         {J1850VPW_PS, 23, 15},    {J1850PWM_PS, 24, 16},
    {ISO9141_PS, 14, 1},       {ISO14230_PS, 14, 2},       {CAN_PS, 96, 14},         {ISO15765_PS, 98, 3},
    {SW_ISO15765_PS, 1, 3},    {SW_CAN_PS, 2, 14},         {GM_UART_PS, 16, 18},     {HONDA_DIAGH_PS, 16, 18},
    {FD_CAN_PS, 95, 14},       {FD_ISO15765_PS, 97, 3},    {ISO15765_FD_PS, 97, 3},  {CAN_FD_PS, 95, 14},
};

const uint32_t kCanLike[] = {CAN,       ISO15765,       CAN_PS,         ISO15765_PS,    SW_ISO15765_PS, SW_CAN_PS,
                             FT_CAN_PS, FT_ISO15765_PS, FD_CAN_PS,      FD_ISO15765_PS, ISO15765_FD_PS, CAN_FD_PS};

const uint8_t kRxCodes[] = {1, 2, 13, 14, 15, 16, 20, 21, 22, 23, 24, 95, 96, 97, 98, 99, 100};

bool IsIsoTp(uint32_t p) { return p == ISO15765 || p == ISO15765_PS; }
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

void FreeQueue(ArrQueue *q, void (*freeOne)(void *)) {
  if (!q) return;
  while (void *e = ArrQueue_Pop(q)) freeOne(e);
}

void FreeRx(void *e) { J2534RxEntry_Free(static_cast<J2534RxEntry *>(e)); }

// Takes the oldest indication; like a received entry, taking one clears the overflow mark.
void DropIndicationLocked(J2534Channel *ch) {
  delete static_cast<J2534TxIndication *>(ArrQueue_Pop(ch->txInd));
  ch->overflow = 0;
}
void FreeInd(void *e) { delete static_cast<J2534TxIndication *>(e); }

uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(v); }

// Queues one received message on ch, after its block filters (and, for members of a shared
// carrier, its own pass filters). A blocked reader is woken only once it can go on, and after
// the lock is released, so that it does not block again on the lock at once.
void DeliverRx(J2534Channel *ch, const uint8_t *data, uint32_t len, uint64_t stamp, bool ownPass) {
  if (J2534Channel_Blocked(ch, data, len)) return;
  if (ownPass && !J2534Channel_PassesOwn(ch, data, len)) return;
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

void DisconnectOnVci(J2534Channel *ch);

// Takes the channel off the receive dispatch: through the VCI when m is given, else on this
// side alone (the device is closing and no longer lends its service object for traffic).
void UnbindRx(J2534Channel *ch, Mvci *m) {
  if (!ch->bound.exchange(0)) return;
  if (m)
    VciCmd_UnbindChannelRx(m, ch->vciChannel);
  else
    J2534Device_DropRxBinding(ch->device, ch->vciChannel);
}

// A rider leaves its carrier: no frame reaches it afterwards. The members' filter union is
// sent again while the device is open; the last rider of a retired carrier closes it.
void LeaveCarrier(J2534Channel *rider) {
  J2534Channel *c = rider->carrier.get();
  bool closeCarrier = false;
  {
    std::lock_guard<std::mutex> g(c->riderLock);
    auto it = std::find(c->riders.begin(), c->riders.end(), rider);
    if (it != c->riders.end()) c->riders.erase(it);
    closeCarrier = c->riders.empty() && c->retired && c->connected.exchange(0);
  }
  J2534Channel_ClearFilters(rider);
  if (closeCarrier) {
    J2534Channel_Abort(c, ERR_INVALID_CHANNEL_ID);
    DisconnectOnVci(c);
    J2534Device_RemoveChannel(c->device, c);
  } else if (c->connected && J2534Device_IsOpen(c->device)) {
    J2534Channel_SyncVciFilters(c);
  }
}

// Runs the VCI steps of a disconnect. The caller won the connected flag.
void DisconnectOnVci(J2534Channel *ch) {
  if (ch->carrier) {
    LeaveCarrier(ch);
    return;
  }
  // Periodic messages are stopped while the channel still exists on the VCI.
  J2534Channel_ClearPeriodic(ch);
  {
    J2534MvciUse use(ch->device);
    UnbindRx(ch, use.get());
  }
  J2534Channel_ClearFilters(ch);
  J2534MvciUse use(ch->device);
  if (!use) return;
  if (ch->vciChannel > 0) VciCmd_CloseChannel(use.get(), ch->vciChannel);
  VciCmd_ReleaseChannel(use.get(), ch->channelId);
}

void FillFromTx(PASSTHRU_MSG *out, const PASSTHRU_MSG &tx, uint32_t protocolId, uint32_t stamp) {
  memset(out, 0, offsetof(PASSTHRU_MSG, Data));
  out->ProtocolID = protocolId;
  out->TxFlags = tx.TxFlags;
  out->Timestamp = stamp;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Tables

long J2534Channel_ProtocolInfo(uint32_t protocolId, uint8_t *vciChannel, uint8_t *vciProtocol) {
  for (const ProtoRow &r : kProtocols) {
    if (r.protocolId != protocolId) continue;
    if (vciChannel) *vciChannel = r.vciChannel;
    if (vciProtocol) *vciProtocol = r.vciProtocol;
    return STATUS_NOERROR;
  }
  return ERR_INVALID_PROTOCOL_ID;
}

int J2534Channel_IsCanLike(const J2534EngineProfile *profile, uint32_t protocolId) {
  if (!profile) profile = &J2534_PROFILE_J2534;
  for (uint32_t p : kCanLike)
    if (p == protocolId) return 1;
  return profile->j1939CanLike && protocolId == J1939_PS ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Life cycle

namespace {

J2534ChannelRef CreateChannel(J2534Device *device, uint32_t protocolId, uint32_t flags, uint32_t baudRate,
                              uint8_t vciChannel, const J2534ChannelRef &carrier) {
  std::shared_ptr<J2534Device> dev = J2534Device_Ref(device);
  if (!dev) return nullptr;
  J2534Channel *ch = new (std::nothrow) J2534Channel;
  if (!ch) return nullptr;
  ch->ProtocolID = protocolId;
  ch->device = device;
  ch->flags = flags;
  ch->baudRate = baudRate;
  ch->channelId = 0;
  ch->vciChannel = vciChannel;
  ch->overflow = 0;
  ch->rxWaiters = nullptr;
  ch->rxWakeAt = UINT32_MAX;
  ch->rxStarted = 0;
  ch->periodicCounter = 1987;
  ch->passFilters = ch->blockFilters = ch->flowControlFilters = nullptr;
  ch->connected = 0;
  ch->vciProtocol = 0;
  ch->deadCode = 0;
  ch->bound = 0;
  ch->retired = 0;
  ch->carrier = carrier;
  ch->profile = device->profile ? device->profile : &J2534_PROFILE_J2534;
  ch->configWords = ch->profile->configWords;
  ch->devRef = std::move(dev);
  ch->rxQueue = ArrQueue_Create(ARRQUEUE_FIXED, J2534CHANNEL_RXQ_SIZE);
  ch->txQueue = ArrQueue_Create(ARRQUEUE_FIXED, J2534CHANNEL_TXQ_SIZE);
  ch->txInd = ArrQueue_Create(ARRQUEUE_FIXED, J2534CHANNEL_INDQ_SIZE);
  ch->periodicList = List_Create(J2534Periodic_Destroy);
  ch->config = new (std::nothrow) std::atomic<uint32_t>[ch->configWords];
  if (ch->config) {
    for (uint32_t i = 0; i < ch->configWords; i++) ch->config[i] = 0;
    ch->config[J2534CFG_TIDLE] = 300;
    ch->config[J2534CFG_TINIL] = 25;
    ch->config[J2534CFG_TWUP] = 50;
    // GET_CONFIG of DATA_RATE reads back the rate the channel was connected at.
    ch->config[J2534CFG_DATA_RATE] = baudRate;
  }
  J2534ChannelRef ref(ch, J2534Channel_Destroy);
  ch->self = ref;
  if (!ch->rxQueue || !ch->txQueue || !ch->txInd || !ch->periodicList || !ch->config) return nullptr;
  if (J2534Device_AddChannel(device, ref) != 0) return nullptr;
  return ref;
}

}  // namespace

J2534ChannelRef J2534Channel_Create(J2534Device *device, uint32_t protocolId, uint32_t flags, uint32_t baudRate,
                                    uint8_t vciChannel) {
  return CreateChannel(device, protocolId, flags, baudRate, vciChannel, nullptr);
}

J2534ChannelRef J2534Channel_CreateRider(const J2534ChannelRef &carrier, uint32_t baudRate) {
  if (!carrier || carrier->carrier || !carrier->connected) return nullptr;
  J2534ChannelRef ch =
      CreateChannel(carrier->device, carrier->ProtocolID, 0, baudRate, carrier->vciChannel, carrier);
  if (!ch) return nullptr;
  ch->vciProtocol = carrier->vciProtocol.load();
  bool joined = false;
  {
    std::lock_guard<std::mutex> g(carrier->riderLock);
    if (carrier->connected) {
      carrier->riders.push_back(ch.get());
      ch->connected = 1;
      joined = true;
    }
  }
  if (!joined) {
    J2534Device_RemoveChannel(ch->device, ch.get());
    return nullptr;
  }
  // The union of the members' filters now decides what the VCI passes.
  if (J2534Channel_FilterCount(carrier.get(), PASS_FILTER) + J2534Channel_FilterCount(carrier.get(), FLOW_CONTROL_FILTER))
    J2534Channel_SyncVciFilters(carrier.get());
  return ch;
}

J2534Channel *J2534Channel_Carrier(J2534Channel *channel) {
  if (!channel) return nullptr;
  return channel->carrier ? channel->carrier.get() : channel;
}

void J2534Channel_SetVciProtocol(J2534Channel *channel, uint8_t code) {
  if (channel) channel->vciProtocol = code;
}

long J2534Channel_Connect(J2534Channel *channel) {
  if (!channel) return ERR_NULL_PARAMETER;
  J2534MvciUse use(channel->device);
  if (!use) {
    J2534Err_SetLast(ERR_DEVICE_NOT_CONNECTED);
    return ERR_DEVICE_NOT_CONNECTED;
  }
  Mvci *m = use.get();
  uint8_t vci = channel->vciChannel;
  if (VciCmd_OpenChannel(m, channel->device->deviceId, vci) != 0) {
    J2534Err_SetLast(PELKO_ERR_OPEN_MVCI);
    return ERR_FAILED;
  }
  if (VciCmd_SetChannelParam(m, vci, 1, channel->baudRate) != 0) {
    VciCmd_CloseChannel(m, vci);
    J2534Err_SetLast(ERR_INVALID_BAUDRATE);
    return ERR_INVALID_BAUDRATE;
  }
  // A refused bind leaves no binding behind (the command undoes it), so the channel can be
  // freed and the number bound again.
  if (VciCmd_BindChannelRx(m, vci, J2534Channel_RxMessage_Enqueue, channel, channel->self.lock()) != 0) {
    VciCmd_CloseChannel(m, vci);
    return ERR_DEVICE_NOT_CONNECTED;
  }
  channel->bound = 1;
  VciCmd_AnnounceChannel(m, channel->vciProtocol, channel->channelId, vci, channel->flags);
  channel->connected = 1;
  // A close or a link loss that came meanwhile found the channel not yet connected and only
  // marked it dead: it is taken down here, and the caller is told that the device is gone.
  if (J2534Channel_DeadCode(channel)) {
    if (channel->connected.exchange(0)) {
      UnbindRx(channel, m);
      VciCmd_CloseChannel(m, vci);
      VciCmd_ReleaseChannel(m, channel->channelId);
    }
    J2534Err_SetLast(ERR_DEVICE_NOT_CONNECTED);
    return ERR_DEVICE_NOT_CONNECTED;
  }
  J2534Err_SetLast(STATUS_NOERROR);
  return STATUS_NOERROR;
}

long J2534Channel_Disconnect(J2534Channel *channel) {
  if (!channel) return ERR_NULL_PARAMETER;
  if (!channel->carrier) {
    // A carrier with riders stays on the VCI for them; its own readers and filters go.
    bool retire;
    {
      std::lock_guard<std::mutex> g(channel->riderLock);
      retire = channel->connected && !channel->riders.empty();
      if (retire && channel->retired.exchange(1)) return STATUS_NOERROR;
    }
    if (retire) {
      J2534Channel_Abort(channel, ERR_INVALID_CHANNEL_ID);
      J2534Channel_ClearFilters(channel);
      {
        std::lock_guard<std::mutex> g(channel->rxLock);
        FreeQueue(channel->rxQueue, FreeRx);
        FreeQueue(channel->txInd, FreeInd);
      }
      J2534Channel_SyncVciFilters(channel);
      return STATUS_NOERROR;
    }
  }
  if (!channel->connected.exchange(0)) return STATUS_NOERROR;
  J2534Channel_Abort(channel, ERR_INVALID_CHANNEL_ID);
  DisconnectOnVci(channel);
  J2534Device_RemoveChannel(channel->device, channel);
  return STATUS_NOERROR;
}

void J2534Channel_Shutdown(J2534Channel *channel, uint32_t code) {
  if (!channel) return;
  J2534Channel_Abort(channel, code);
  if (channel->connected.exchange(0)) DisconnectOnVci(channel);
}

void J2534Channel_Abort(J2534Channel *channel, uint32_t code) {
  if (!channel) return;
  {
    std::lock_guard<std::mutex> g(channel->rxLock);
    if (!channel->deadCode) channel->deadCode = code;
  }
  channel->rxCond.notify_all();
}

void J2534Channel_Destroy(J2534Channel *channel) {
  if (!channel) return;
  if (channel->connected.exchange(0)) DisconnectOnVci(channel);
  {
    // The binding holds a reference: still bound here only when its service object went
    // first, and then nothing is left to remove.
    J2534MvciUse use(channel->device);
    UnbindRx(channel, use.get());
  }
  {
    std::lock_guard<std::mutex> g(channel->periodicLock);
    List_Destroy(channel->periodicList);
    channel->periodicList = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(channel->rxLock);
    FreeQueue(channel->rxQueue, FreeRx);
    ArrQueue_Destroy(channel->rxQueue);
    FreeQueue(channel->txInd, FreeInd);
    ArrQueue_Destroy(channel->txInd);
  }
  {
    std::lock_guard<std::mutex> g(channel->txLock);
    FreeQueue(channel->txQueue, FreeRx);
    ArrQueue_Destroy(channel->txQueue);
  }
  J2534Channel_ClearFilters(channel);
  delete[] channel->config;
  delete channel;
}

// ---------------------------------------------------------------------------------------
// Receive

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

void J2534RxEntry_Free(J2534RxEntry *entry) { free(entry); }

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
  FreeQueue(channel->rxQueue, FreeRx);
}

void J2534Channel_ClearTxQueue(J2534Channel *channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> g(channel->txLock);
  FreeQueue(channel->txQueue, FreeRx);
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

int J2534Channel_IsConnected(const J2534Channel *channel) { return channel && channel->connected ? 1 : 0; }

uint32_t J2534Channel_DeadCode(J2534Channel *channel) {
  if (!channel) return 0;
  std::lock_guard<std::mutex> g(channel->rxLock);
  return channel->deadCode;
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
  return IsIsoTp(ind.msg.ProtocolID) && ind.msg.DataSize >= 4 && !ind.txDoneGiven;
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
  J2534RxEntry_Free(e);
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

// ---------------------------------------------------------------------------------------
// Transmit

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
  uint32_t gone = Drv211_IsLinkUp(m->drv) ? J2534Channel_DeadCode(ch) : ERR_DEVICE_NOT_CONNECTED;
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
    if (IsIsoTp(msg.ProtocolID) || ch->config[J2534CFG_LOOPBACK] != 0) QueueIndication(ch, msg);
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

// ---------------------------------------------------------------------------------------
// Fields

uint64_t J2534Channel_StampUs(void) { return Time_NowUs(); }

J2534Device *J2534Channel_GetDevice(const J2534Channel *channel) { return channel ? channel->device : nullptr; }
uint32_t J2534Channel_GetId(const J2534Channel *channel) { return channel ? channel->channelId.load() : 0; }
void J2534Channel_SetId(J2534Channel *channel, uint32_t id) {
  if (channel) channel->channelId = id;
}
uint8_t J2534Channel_GetVciChannel(const J2534Channel *channel) { return channel ? channel->vciChannel : 0; }
uint32_t J2534Object_GetFirstWord(const J2534Channel *channel) { return channel ? channel->ProtocolID : 0; }

uint32_t J2534Channel_GetConfig(const J2534Channel *channel, uint32_t word) {
  return channel && word < channel->configWords ? channel->config[word].load() : 0;
}

void J2534Channel_SetConfig(J2534Channel *channel, uint32_t word, uint32_t value) {
  if (channel && word < channel->configWords) channel->config[word] = value;
}

uint32_t J2534Channel_ConfigWords(const J2534Channel *channel) { return channel ? channel->configWords : 0; }
