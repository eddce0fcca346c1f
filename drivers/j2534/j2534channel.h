// J2534 channel engine: one logical connection of one protocol on the VCI. A channel is
// connected on the VCI with its protocol, flags and baud rate, queues what the VCI delivers
// for its VCI channel number (up to 100 entries), and sends messages one request each.
//
// Lifetime: channels are shared. The device's list holds one reference, every caller that
// found the channel holds another for the length of its call, so a disconnect, a close or a
// link loss on another thread never frees a channel under a reader or a writer. The receive
// binding holds one too, and each dispatch a copy for the length of its call; every way out
// of a channel (disconnect, the device's close, a connect that lost the race with a close)
// unbinds it first, on a sealed device on this side alone, and the unbind returns only once
// no dispatch to the channel runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "j2534.h"
#include "transport/base/arrqueue.h"
#include "transport/service/drv211.h"
#include "transport/base/list.h"

struct J2534Device;
struct J2534Channel;
struct Mvci;
typedef std::shared_ptr<J2534Channel> J2534ChannelRef;

// What the two drivers' copies of the engine do differently.
struct J2534EngineProfile {
  int j1939CanLike;      // J1939_PS belongs to the CAN-like set
  uint32_t configWords;  // size of the configuration block
  int rp1210RxCodes;     // frames on VCI channels 30 and 31 are accepted
};
extern const J2534EngineProfile J2534_PROFILE_J2534;
extern const J2534EngineProfile J2534_PROFILE_RP1210;

enum {
  J2534CHANNEL_RXQ_SIZE = 100,
  J2534CHANNEL_TXQ_SIZE = 100,
  J2534CHANNEL_INDQ_SIZE = 100,  // pending transmit indications kept per channel
  J2534CHANNEL_CONFIG_WORDS = 49,
  J2534CHANNEL_RX_HEAD = 9,      // VCI header in front of every received frame
  J2534CHANNEL_MAX_PERIODIC = 20,
};

// Configuration words the engine itself reads.
enum {
  J2534CFG_DATA_RATE = 0,
  J2534CFG_LOOPBACK = 2,
  J2534CFG_TIDLE = 19,
  J2534CFG_TINIL = 20,
  J2534CFG_TWUP = 21,
  J2534CFG_CAN_MIXED_FORMAT = 40,
};

// One received frame without its VCI header. Freed with J2534Channel_FreeRxEntry.
struct J2534RxEntry {
  uint32_t length;
  uint8_t *data;       // length bytes, allocated with the entry
  uint64_t timestamp;  // local time of arrival, microseconds
  uint8_t step;        // ISO 14230: 1 once the start-of-message indication was given
};

// A message sent that still owes its reader an indication (TX_DONE and/or loopback).
struct J2534TxIndication {
  PASSTHRU_MSG msg;
  int txDoneGiven;
};

struct J2534Filter;
struct J2534Periodic;

// A reader blocked on the channel (on its stack, linked under rxLock while it waits): the
// number of queued entries that lets it go on.
struct J2534RxWaiter {
  uint32_t need;
  J2534RxWaiter *next;
};

struct J2534Channel {
  uint32_t ProtocolID;
  J2534Device *device;  // the owning device; kept alive by devRef
  uint32_t flags;
  uint32_t baudRate;
  std::atomic<uint32_t> channelId;
  uint8_t vciChannel;

  ArrQueue *rxQueue;  // J2534RxEntry *, fixed, 100
  std::mutex rxLock;  // rxQueue, overflow, the entries' steps, txInd and deadCode
  // A blocked reader can go on: as many entries as one of them needs are queued, an
  // indication came, or the channel died. Notified after rxLock is released.
  std::condition_variable rxCond;
  J2534RxWaiter *rxWaiters;  // rxLock
  uint32_t rxWakeAt;         // rxLock: the least need of rxWaiters, UINT32_MAX without one
  uint32_t overflow;
  std::atomic<uint32_t> rxStarted;

  ArrQueue *txQueue;  // nothing is queued on it; CLEAR_TX_BUFFER empties it
  std::mutex txLock;

  List *periodicList;  // J2534Periodic *
  std::mutex periodicLock;  // held across the start and stop commands, so they reach the VCI in order
  uint32_t periodicCounter;  // next periodic id of this channel

  // Filter lists, created on first use. The receive path reads the block filters, so all
  // three are guarded by filterLock.
  List *passFilters;
  List *blockFilters;
  List *flowControlFilters;
  std::mutex filterLock;
  std::mutex filterOpLock;  // one filter change and its upload at a time; never the loop thread's

  std::atomic<uint32_t> connected;
  std::atomic<uint32_t> *config;  // profile's configWords words
  uint32_t configWords;

  ArrQueue *txInd;  // J2534TxIndication *, fixed, oldest first
  std::atomic<uint8_t> vciProtocol;

  // Not zero once the channel can carry nothing any more: ERR_INVALID_CHANNEL_ID after a
  // disconnect, ERR_DEVICE_NOT_CONNECTED after a link loss or the device's close. Blocked
  // readers wake with it.
  uint32_t deadCode;
  std::atomic<uint32_t> bound;  // the receive callback is registered
  const J2534EngineProfile *profile;
  std::shared_ptr<J2534Device> devRef;

  // Several RP1210 J1939 clients share one VCI channel. The first one's channel is the
  // carrier: connected and bound on the VCI. Riders send through the carrier's VCI channel
  // and identifier and get a copy of every frame it receives; while a carrier has riders,
  // each member applies its own pass filters and the VCI gets the union of them. A carrier
  // whose own client left while riders remain is retired: it takes no frames itself and
  // closes on the VCI with its last rider.
  J2534ChannelRef carrier;             // riders only; set before the rider is linked
  std::mutex riderLock;                // riders, and the decision to close a retired carrier
  std::vector<J2534Channel *> riders;  // a rider leaves the list before it can be freed
  std::atomic<uint32_t> retired;

  std::weak_ptr<J2534Channel> self;  // for the reference the receive binding keeps
};

// VCI channel number and protocol code of a ProtocolID; ERR_INVALID_PROTOCOL_ID for an
// unknown id, else STATUS_NOERROR.
long J2534Channel_ProtocolInfo(uint32_t protocolId, uint8_t *vciChannel, uint8_t *vciProtocol);
// Members of the CAN-like set under the given profile (null: the J2534 driver's).
int J2534Channel_IsCanLike(const J2534EngineProfile *profile, uint32_t protocolId);

// Creates the channel and links it into the device, which gives it its ChannelID. Null
// when memory ran out or the device is not open.
J2534ChannelRef J2534Channel_Create(J2534Device *device, uint32_t protocolId, uint32_t flags, uint32_t baudRate,
                                    uint8_t vciChannel);
void J2534Channel_SetVciProtocol(J2534Channel *channel, uint8_t code);

// Opens the channel on the VCI: STATUS_NOERROR, ERR_FAILED (VCI open refused),
// ERR_INVALID_BAUDRATE, ERR_DEVICE_NOT_CONNECTED (receive binding refused, or the device
// closed or lost its link meanwhile: the channel is then taken down again).
long J2534Channel_Connect(J2534Channel *channel);
// A rider on a connected carrier (its ProtocolID and VCI channel), linked into the device and
// connected at once; nothing goes to the VCI. Null when the carrier is not connected, is a
// rider itself, or memory ran out.
J2534ChannelRef J2534Channel_CreateRider(const J2534ChannelRef &carrier, uint32_t baudRate);
// The channel's group carrier: the carrier of a rider, else the channel itself.
J2534Channel *J2534Channel_Carrier(J2534Channel *channel);
// Stops the channel's periodic messages, unbinds its reception (waiting for a dispatch in
// progress), drops its filters, closes it on the VCI and unlinks it from the device. Blocked
// readers wake with ERR_INVALID_CHANNEL_ID. Nothing happens unless connected. A rider only
// leaves its carrier; a carrier with riders retires and closes with its last rider.
long J2534Channel_Disconnect(J2534Channel *channel);
// Deleter of the shared record: runs when the last reference goes. Not for direct calls.
void J2534Channel_Destroy(J2534Channel *channel);

// The device closes or lost its link: wakes blocked readers, which return code; later
// reads and writes fail with it.
void J2534Channel_Abort(J2534Channel *channel, uint32_t code);
// Disconnects the channel on the VCI (when still connected) and aborts it with code;
// the device's close runs it for every channel.
void J2534Channel_Shutdown(J2534Channel *channel, uint32_t code);

// The channel's filter functions (J2534Channel_HasFilter, _RemoveFilter, _SyncVciFilters,
// _UploadFilters, _ClearFilters) live in j2534filter.cpp, its periodic ones
// (J2534Channel_PeriodicCount, _ClearPeriodic) in j2534periodic.cpp.

// The receive half (j2534channel_rx.cpp) and the transmit half (j2534channel_tx.cpp).
long J2534Channel_ReadMsgs(J2534Channel *channel, PASSTHRU_MSG *msgs, unsigned long *pNumMsgs,
                           unsigned long timeoutMs);
long J2534Channel_WriteMsgs(J2534Channel *channel, const PASSTHRU_MSG *msgs, unsigned long *pNumMsgs,
                            unsigned long timeoutMs);

// Receive callback bound to the channel's VCI channel number (loop thread).
void J2534Channel_RxMessage_Enqueue(void *owner, Drv211Msg *frame, void *ctx);

// Sends the receive start once (the first read does it too). STATUS_NOERROR when sent or
// already done, else ERR_DEVICE_NOT_CONNECTED.
long J2534Channel_StartVciRx(J2534Channel *channel);
int J2534Channel_IsConnected(const J2534Channel *channel);
// The code the channel died with (see deadCode), 0 while it can carry messages.
uint32_t J2534Channel_DeadCode(J2534Channel *channel);
// Why a VCI exchange of the channel through mvci failed, when it is no refusal of the VCI:
// ERR_DEVICE_NOT_CONNECTED when there is no service object or its link went away, else the
// channel's dead code (0: the channel lives, the VCI refused).
uint32_t J2534Channel_GoneCode(J2534Channel *channel, Mvci *mvci);

// One entry, or null; clears overflow when it takes one. Free it with J2534Channel_FreeRxEntry.
J2534RxEntry *J2534Channel_PopRx(J2534Channel *channel);
// The same, waiting up to timeoutUs (monotonic) for an entry; null on time-out or when
// the channel died.
J2534RxEntry *J2534Channel_PopRxWait(J2534Channel *channel, uint64_t timeoutUs);
// Waits up to timeoutUs (monotonic) until a read has something to give: a received entry,
// an indication of a message sent, or the channel's death. Nonzero when one is there.
int J2534Channel_WaitRx(J2534Channel *channel, uint64_t timeoutUs);
// The receive overflow mark, cleared by this call.
int J2534Channel_TakeOverflow(J2534Channel *channel);
void J2534Channel_FreeRxEntry(J2534RxEntry *entry);
void J2534Channel_ClearRxQueue(J2534Channel *channel);
void J2534Channel_ClearTxQueue(J2534Channel *channel);
int J2534Channel_RxCount(J2534Channel *channel);

J2534Device *J2534Channel_GetDevice(const J2534Channel *channel);
uint32_t J2534Channel_GetId(const J2534Channel *channel);
void J2534Channel_SetId(J2534Channel *channel, uint32_t id);
uint8_t J2534Channel_GetVciChannel(const J2534Channel *channel);
// The channel's ProtocolID under the name its callers know; lives in j2534channel.cpp.
uint32_t J2534Object_GetFirstWord(const J2534Channel *channel);
// Local time in microseconds for message time stamps (Time_NowUs).
uint64_t J2534Channel_StampUs(void);

// Configuration words (ioctls write them from the caller's thread while a write reads them).
uint32_t J2534Channel_GetConfig(const J2534Channel *channel, uint32_t word);
void J2534Channel_SetConfig(J2534Channel *channel, uint32_t word, uint32_t value);
uint32_t J2534Channel_ConfigWords(const J2534Channel *channel);
