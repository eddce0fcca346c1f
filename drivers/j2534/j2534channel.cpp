/*
 * Builds, connects and tears down J2534 channels, and answers protocol lookups from fixed tables.
 * CreateChannel gives a channel its queues and configuration block and links it into its device.
 * J2534Channel_Connect then opens it on the VCI, sets its baud rate, binds the receive callback
 * and announces it. Riders instead join a connected carrier's list and send nothing to the VCI.
 * Whoever turns the atomic connected flag from nonzero to 0 runs DisconnectOnVci, so the VCI
 * teardown runs once however disconnect, shutdown, destroy and a racing connect interleave.
 * J2534Channel_Destroy, the shared pointer's deleter, frees what is left.
 */
#include "j2534/j2534channel.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>

#include "j2534/j2534channel_int.h"
#include "j2534/j2534device.h"
#include "j2534/j2534err.h"
#include "j2534/j2534filter.h"
#include "j2534/j2534periodic.h"
#include "transport/service/vcicmd.h"

// The J2534 profile has 49 configuration words and both flags off. The RP1210 profile has 50
// words, counts J1939_PS as CAN-like and sets rp1210RxCodes.
const J2534EngineProfile J2534_PROFILE_J2534 = {0, J2534CHANNEL_CONFIG_WORDS, 0};
const J2534EngineProfile J2534_PROFILE_RP1210 = {1, J2534CHANNEL_CONFIG_WORDS + 1, 1};

namespace {

// One row maps a ProtocolID to the VCI channel number and VCI protocol code that its channel uses.
struct ProtoRow {
  uint32_t protocolId;
  uint8_t vciChannel;
  uint8_t vciProtocol;
};

// Several ProtocolIDs share values: J1850VPW and J1850VPW_PS both give channel 23 and protocol 15.
const ProtoRow kProtocols[] = {
    {J1850VPW, 23, 15},        {J1850PWM, 24, 16},         {ISO9141, 13, 1},         {ISO14230, 13, 2},
    {CAN, 99, 14},             {ISO15765, 100, 3},         {J1850VPW_PS, 23, 15},    {J1850PWM_PS, 24, 16},
    {ISO9141_PS, 14, 1},       {ISO14230_PS, 14, 2},       {CAN_PS, 96, 14},         {ISO15765_PS, 98, 3},
    {SW_ISO15765_PS, 1, 3},    {SW_CAN_PS, 2, 14},         {GM_UART_PS, 16, 18},     {HONDA_DIAGH_PS, 16, 18},
    {FD_CAN_PS, 95, 14},       {FD_ISO15765_PS, 97, 3},    {ISO15765_FD_PS, 97, 3},  {CAN_FD_PS, 95, 14},
};

// J1939_PS is not listed; J2534Channel_IsCanLike adds it only under a profile with j1939CanLike
// set.
const uint32_t kCanLike[] = {CAN,       ISO15765,       CAN_PS,         ISO15765_PS,    SW_ISO15765_PS, SW_CAN_PS,
                             FT_CAN_PS, FT_ISO15765_PS, FD_CAN_PS,      FD_ISO15765_PS, ISO15765_FD_PS, CAN_FD_PS};

// Declared ahead because LeaveCarrier and DisconnectOnVci call each other.
void DisconnectOnVci(J2534Channel *ch);

// Takes the channel off the receive dispatch: through the VCI when m is given, else on this
// side alone (the device is closing and no longer lends its service object for traffic).
void UnbindRx(J2534Channel *ch, Mvci *m) {
  // The exchange makes the unbind happen once: a later caller, such as Destroy after a Disconnect,
  // returns here at once.
  if (!ch->bound.exchange(0)) return;
  if (m)
    VciCmd_UnbindChannelRx(m, ch->vciChannel);
  else
    J2534Device_DropRxBinding(ch->device, ch->vciChannel);
}

// A rider leaves its carrier: no frame reaches it afterwards. The members' filter union is
// sent again while the device is open; the last rider of a retired carrier closes it.
void LeaveCarrier(J2534Channel *rider) {
  // The rider's carrier reference keeps c alive for this whole call.
  J2534Channel *c = rider->carrier.get();
  bool closeCarrier = false;
  {
    std::lock_guard<std::mutex> g(c->riderLock);
    auto it = std::find(c->riders.begin(), c->riders.end(), rider);
    if (it != c->riders.end()) c->riders.erase(it);
    // The close is decided under riderLock, and the carrier's connected flag is taken here.
    // CreateRider rechecks that flag under the same lock, so no rider can join a carrier that is
    // being closed, and only one leaver closes it.
    closeCarrier = c->riders.empty() && c->retired && c->connected.exchange(0);
  }
  // The rider's filters go before the union is sent again, so they no longer count in it.
  J2534Channel_ClearFilters(rider);
  if (closeCarrier) {
    J2534Channel_Abort(c, ERR_INVALID_CHANNEL_ID);
    // The carrier has no carrier of its own, so this takes the full VCI teardown path.
    DisconnectOnVci(c);
    J2534Device_RemoveChannel(c->device, c);
  } else if (c->connected && J2534Device_IsOpen(c->device)) {
    J2534Channel_SyncVciFilters(c);
  }
}

// Runs the VCI steps of a disconnect. The caller won the connected flag.
void DisconnectOnVci(J2534Channel *ch) {
  // A rider owns nothing on the VCI, so leaving its carrier is all its disconnect does.
  if (ch->carrier) {
    LeaveCarrier(ch);
    return;
  }
  // Periodic messages are stopped while the channel still exists on the VCI.
  J2534Channel_ClearPeriodic(ch);
  {
    J2534MvciUse use(ch->device);
    // With no service object, m is null and the binding is dropped on this side alone.
    UnbindRx(ch, use.get());
  }
  J2534Channel_ClearFilters(ch);
  J2534MvciUse use(ch->device);
  // Without a service object, the close and the release are skipped.
  if (!use) return;
  // A VCI channel number of 0 gets no close, but the release of channelId is still sent.
  if (ch->vciChannel > 0) VciCmd_CloseChannel(use.get(), ch->vciChannel);
  VciCmd_ReleaseChannel(use.get(), ch->channelId);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Tables

long J2534Channel_ProtocolInfo(uint32_t protocolId, uint8_t *vciChannel, uint8_t *vciProtocol) {
  // Null output pointers are skipped, so a caller can ask only whether the id is known.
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
  // J1939_PS gives 1 under the RP1210 profile and 0 under the J2534 profile.
  return profile->j1939CanLike && protocolId == J1939_PS ? 1 : 0;
}

// Only the two plain ISO 15765 ids count; the FD and single-wire variants do not.
bool J2534Channel_IsIsoTp(uint32_t protocolId) { return protocolId == ISO15765 || protocolId == ISO15765_PS; }

// Pops until the queue yields null and frees each entry; the queue itself stays and can be used
// again.
void J2534Channel_FreeQueue(ArrQueue *q, void (*freeOne)(void *)) {
  if (!q) return;
  while (void *e = ArrQueue_Pop(q)) freeOne(e);
}

// Adapts J2534Channel_FreeRxEntry to the void * signature that J2534Channel_FreeQueue takes.
void J2534Channel_FreeQueuedRx(void *entry) { J2534Channel_FreeRxEntry(static_cast<J2534RxEntry *>(entry)); }

namespace {

// freeOne for the queue of J2534TxIndication.
void FreeQueuedIndication(void *indication) { delete static_cast<J2534TxIndication *>(indication); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Life cycle

namespace {

J2534ChannelRef CreateChannel(J2534Device *device, uint32_t protocolId, uint32_t flags, uint32_t baudRate,
                              uint8_t vciChannel, const J2534ChannelRef &carrier) {
  std::shared_ptr<J2534Device> dev = J2534Device_Ref(device);
  // Holding the device reference before allocating makes the device outlive the channel; a device
  // that can no longer be referenced gives null.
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
  // A device without a profile gets the J2534 one, so configWords is 49 or 50.
  ch->profile = device->profile ? device->profile : &J2534_PROFILE_J2534;
  ch->configWords = ch->profile->configWords;
  ch->devRef = std::move(dev);
  ch->rxQueue = ArrQueue_Create(ARRQUEUE_FIXED, J2534CHANNEL_RXQ_SIZE);
  ch->txQueue = ArrQueue_Create(ARRQUEUE_FIXED, J2534CHANNEL_TXQ_SIZE);
  ch->txInd = ArrQueue_Create(ARRQUEUE_FIXED, J2534CHANNEL_INDQ_SIZE);
  ch->periodicList = List_Create(J2534Periodic_Destroy);
  ch->config = new (std::nothrow) std::atomic<uint32_t>[ch->configWords];
  if (ch->config) {
    // Every word starts at 0, then TIDLE, TINIL and TWUP get 300, 25 and 50.
    for (uint32_t i = 0; i < ch->configWords; i++) ch->config[i] = 0;
    ch->config[J2534CFG_TIDLE] = 300;
    ch->config[J2534CFG_TINIL] = 25;
    ch->config[J2534CFG_TWUP] = 50;
    // GET_CONFIG of DATA_RATE reads back the rate the channel was connected at.
    ch->config[J2534CFG_DATA_RATE] = baudRate;
  }
  J2534ChannelRef ref(ch, J2534Channel_Destroy);
  // A weak self lets Connect hand the binding a strong reference without the channel owning
  // itself.
  ch->self = ref;
  // From here on, each failure drops ref, so J2534Channel_Destroy frees the partly built channel.
  if (!ch->rxQueue || !ch->txQueue || !ch->txInd || !ch->periodicList || !ch->config) return nullptr;
  if (J2534Device_AddChannel(device, ref) != J2534DEVICE_ADDED) return nullptr;
  return ref;
}

}  // namespace

J2534ChannelRef J2534Channel_Create(J2534Device *device, uint32_t protocolId, uint32_t flags, uint32_t baudRate,
                                    uint8_t vciChannel) {
  return CreateChannel(device, protocolId, flags, baudRate, vciChannel, nullptr);
}

J2534ChannelRef J2534Channel_CreateRider(const J2534ChannelRef &carrier, uint32_t baudRate) {
  // A null carrier, a rider used as a carrier, and an unconnected carrier are all refused, so
  // groups never nest.
  if (!carrier || carrier->carrier || !carrier->connected) return nullptr;
  J2534ChannelRef ch =
      CreateChannel(carrier->device, carrier->ProtocolID, 0, baudRate, carrier->vciChannel, carrier);
  if (!ch) return nullptr;
  ch->vciProtocol = carrier->vciProtocol.load();
  bool joined = false;
  {
    std::lock_guard<std::mutex> g(carrier->riderLock);
    // Checked again under riderLock: the carrier may have closed between the first check and this
    // lock. The rider is then unlinked, and dropping ch frees it.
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
  if (J2534Filter_Count(carrier.get(), PASS_FILTER) + J2534Filter_Count(carrier.get(), FLOW_CONTROL_FILTER))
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
  // Steps run in order: open, baud rate, receive binding, announce, connected. Each failure after
  // the open closes the VCI channel again.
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
  // bound is set before connected, so any path that later takes connected also unbinds.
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
      // A carrier retires only while connected with riders. retired.exchange makes a second
      // Disconnect of the same carrier return STATUS_NOERROR and do nothing.
      retire = channel->connected && !channel->riders.empty();
      if (retire && channel->retired.exchange(1)) return STATUS_NOERROR;
    }
    // The retired carrier stays connected and bound for its riders. Its readers wake, its own
    // filters, queued frames and indications go, and the filter union is sent again without them.
    if (retire) {
      J2534Channel_Abort(channel, ERR_INVALID_CHANNEL_ID);
      J2534Channel_ClearFilters(channel);
      {
        std::lock_guard<std::mutex> g(channel->rxLock);
        J2534Channel_FreeQueue(channel->rxQueue, J2534Channel_FreeQueuedRx);
        J2534Channel_FreeQueue(channel->txInd, FreeQueuedIndication);
      }
      J2534Channel_SyncVciFilters(channel);
      return STATUS_NOERROR;
    }
  }
  // Riders come straight here; a repeated or racing disconnect loses the exchange and returns
  // STATUS_NOERROR.
  if (!channel->connected.exchange(0)) return STATUS_NOERROR;
  // Aborting before the VCI teardown wakes blocked readers with ERR_INVALID_CHANNEL_ID.
  J2534Channel_Abort(channel, ERR_INVALID_CHANNEL_ID);
  DisconnectOnVci(channel);
  J2534Device_RemoveChannel(channel->device, channel);
  return STATUS_NOERROR;
}

void J2534Channel_Shutdown(J2534Channel *channel, uint32_t code) {
  if (!channel) return;
  // Unlike Disconnect, this neither retires a carrier with riders nor unlinks the channel from its
  // device.
  J2534Channel_Abort(channel, code);
  if (channel->connected.exchange(0)) DisconnectOnVci(channel);
}

void J2534Channel_Abort(J2534Channel *channel, uint32_t code) {
  if (!channel) return;
  {
    std::lock_guard<std::mutex> g(channel->rxLock);
    // The first code wins: ERR_INVALID_CHANNEL_ID from a disconnect stays after a later device
    // close.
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
    // The list's destroy function, J2534Periodic_Destroy, runs on each periodic entry.
    List_Destroy(channel->periodicList);
    channel->periodicList = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(channel->rxLock);
    J2534Channel_FreeQueue(channel->rxQueue, J2534Channel_FreeQueuedRx);
    ArrQueue_Destroy(channel->rxQueue);
    J2534Channel_FreeQueue(channel->txInd, FreeQueuedIndication);
    ArrQueue_Destroy(channel->txInd);
  }
  {
    std::lock_guard<std::mutex> g(channel->txLock);
    J2534Channel_FreeQueue(channel->txQueue, J2534Channel_FreeQueuedRx);
    ArrQueue_Destroy(channel->txQueue);
  }
  J2534Channel_ClearFilters(channel);
  delete[] channel->config;
  delete channel;
}

int J2534Channel_IsConnected(const J2534Channel *channel) { return channel && channel->connected ? 1 : 0; }

uint32_t J2534Channel_DeadCode(J2534Channel *channel) {
  if (!channel) return 0;
  // deadCode is guarded by rxLock, so the read takes the lock.
  std::lock_guard<std::mutex> g(channel->rxLock);
  return channel->deadCode;
}

uint32_t J2534Channel_GoneCode(J2534Channel *channel, Mvci *mvci) {
  // A missing service object or a link that is down gives ERR_DEVICE_NOT_CONNECTED. With the link
  // up, a live channel gives 0, which means the VCI refused.
  return mvci && Drv211_IsLinkUp(mvci->drv) ? J2534Channel_DeadCode(channel) : ERR_DEVICE_NOT_CONNECTED;
}

// ---------------------------------------------------------------------------------------
// Fields

J2534Device *J2534Channel_GetDevice(const J2534Channel *channel) { return channel ? channel->device : nullptr; }
uint32_t J2534Channel_GetId(const J2534Channel *channel) { return channel ? channel->channelId.load() : 0; }
void J2534Channel_SetId(J2534Channel *channel, uint32_t id) {
  if (channel) channel->channelId = id;
}
uint8_t J2534Channel_GetVciChannel(const J2534Channel *channel) { return channel ? channel->vciChannel : 0; }
uint32_t J2534Object_GetFirstWord(const J2534Channel *channel) { return channel ? channel->ProtocolID : 0; }

uint32_t J2534Channel_GetConfig(const J2534Channel *channel, uint32_t word) {
  // A word index past configWords reads 0 and SetConfig ignores it. Word 49 exists under the
  // RP1210 profile but not under the J2534 profile.
  return channel && word < channel->configWords ? channel->config[word].load() : 0;
}

void J2534Channel_SetConfig(J2534Channel *channel, uint32_t word, uint32_t value) {
  if (channel && word < channel->configWords) channel->config[word] = value;
}

uint32_t J2534Channel_ConfigWords(const J2534Channel *channel) { return channel ? channel->configWords : 0; }
