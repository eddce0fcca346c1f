// Channel service (sid 93): every unsolicited channel message names its VCI channel in its
// first data byte and goes to the receive callback bound to that channel number.
// Also the integer packers of the message header (fewest big-endian bytes).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "transport/base/list.h"
#include "transport/service/mvcisvc.h"

// Results of claiming and removing a binding.
enum MvciChanResult {
  MVCICHAN_OK = 0,
  MVCICHAN_ERR_TAKEN = -1,      // the channel has a callback already
  MVCICHAN_ERR_NO_TABLE = -2,   // no channel service
  MVCICHAN_ERR_NO_MEMORY = -3,
  MVCICHAN_ERR_NOT_BOUND = -4,  // nothing to remove
};

// Called on the port loop's thread with the Mvci, the channel message and the bound context.
typedef void (*MvciChanRxCb)(void *owner, Drv211Msg *msg, void *ctx);

struct MvciChanEntry {
  uint8_t channel;
  MvciChanRxCb cb;
  void *ctx;
  std::shared_ptr<void> hold;  // keeps the context alive while bound; each dispatch holds a copy
  int inFlight;  // dispatches of this entry running now
  int orphan;    // unlinked while its own callback ran; freed when that call returns
};

struct MvciChanTable {
  List *entries;  // MvciChanEntry *, freed with the list
  std::mutex lock;
  std::condition_variable idle;  // an entry's last dispatch ended
};

MvciSvc *MvciChan_Create(Mvci *mvci, Drv211 *drv);
void MvciChan_Destroy(MvciSvc *svc);

// The first entry of the channel, or null; the entry is only safe to read while it stays
// bound (callers that race with an unbind must not keep it).
MvciChanEntry *MvciChan_Find(MvciChanTable *table, uint8_t channel);

// MVCI_MSG_CONSUMED when an entry exists for the message's channel (its callback, if any,
// was called); MVCI_MSG_DECLINED when there is none or the message is empty, so that the
// caller passes it on.
int MvciChan_Dispatch(MvciSvc *svc, Drv211Msg *msg);

// Binds cb/ctx to the channel (adding the entry when missing): MVCICHAN_OK,
// MVCICHAN_ERR_TAKEN, MVCICHAN_ERR_NO_TABLE or MVCICHAN_ERR_NO_MEMORY. hold, when given, owns
// ctx: the binding keeps it until removed, and every dispatch holds a copy for the length of
// its call.
int MvciChan_Claim(MvciSvc *svc, uint8_t channel, MvciChanRxCb cb, void *ctx, std::shared_ptr<void> hold = nullptr);
// Removes the channel's entry; with requireCb an entry without a callback is left alone.
// Returns when no dispatch of the entry runs any more (MVCICHAN_OK), or at once with
// MVCICHAN_ERR_NO_TABLE or MVCICHAN_ERR_NOT_BOUND when nothing was removed.
// The binding's hold is let go after the table's lock.
int MvciChan_Remove(MvciSvc *svc, uint8_t channel, int requireCb);

// Value in the fewest big-endian bytes; returns the byte count (1..4).
int MvciChan_PackUnsigned(uint8_t *buf, uint32_t value);
// As unsigned when not negative; -1..-126 as one byte; below as four bytes.
int MvciChan_PackSigned(uint8_t *buf, int32_t value);
