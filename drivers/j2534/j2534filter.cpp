/*
 * Keeps each channel's pass, block and flow-control filters in per-type lists guarded by the
 * channel's filterLock, and hands out filter ids that carry the type in their top byte. On
 * CAN-like protocols the pass and flow-control filters are serialised into one table and sent to
 * the VCI. J2534Filter_Start, _Stop and _ClearAll check their input, take the channel's
 * filterOpLock, change the lists and then call Sync to upload the new table. When a carrier has
 * riders, the table is the union of all members' filters, and each member filters its own traffic
 * again with J2534Filter_PassesOwn. Block filters are checked only here, by J2534Filter_Blocked.
 */
#include "j2534/j2534filter.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "j2534/j2534device.h"
#include "j2534/j2534err.h"
#include "transport/base/poolbuf.h"
#include "transport/service/vcicmd.h"

namespace {

std::mutex g_idLock;
// Shared by every channel and type. Because it restarts at J2534FILTER_FIRST_ID, an id is never 0,
// which callers use to signal failure.
uint32_t g_filterCounter = J2534FILTER_FIRST_ID;

void FreeFilter(ListNode *node) { delete static_cast<J2534Filter *>(node->elem); }

// Null for any other type, which callers treat as an unknown type or id.
List **ListOf(J2534Channel *ch, uint32_t type) {
  switch (type) {
    case PASS_FILTER: return &ch->passFilters;
    case BLOCK_FILTER: return &ch->blockFilters;
    case FLOW_CONTROL_FILTER: return &ch->flowControlFilters;
    default: return nullptr;
  }
}

uint32_t CountOf(const List *l) { return l ? List_Count(l) : 0; }

void PutBe32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 3; i >= 0; i--) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Each filter takes 13 bytes: the id width (29 for extended ids, else 11), then bytes 0 to 3 of
// flow-control, mask and pattern. Bytes 4 to 11 are never sent.
void PutEntries(std::vector<uint8_t> &v, const List *l) {
  if (!l) return;
  for (ListNode *n = l->head; n; n = n->next) {
    const auto *f = static_cast<const J2534Filter *>(n->elem);
    v.push_back(f->extendedId ? 29 : 11);
    v.insert(v.end(), f->flowControl, f->flowControl + 4);
    v.insert(v.end(), f->mask, f->mask + 4);
    v.insert(v.end(), f->pattern, f->pattern + 4);
  }
}

// The VCI's result of a table it took.
constexpr int kVciAccepted = 0;

// Returns MVCI_RESULT_NONE when the device's MVCI handle or a pool buffer is unavailable, else the
// VCI's result, where kVciAccepted means the table was taken.
int SendTable(J2534Channel *ch, const std::vector<uint8_t> &table) {
  J2534MvciUse use(ch->device);
  if (!use) return MVCI_RESULT_NONE;
  PoolBuf *b = PoolBuf_Alloc(table.size());
  if (!b) return MVCI_RESULT_NONE;
  memcpy(b->data, table.data(), table.size());
  int r = VciCmd_SetChannelConfig(use.get(), ch->vciChannel, J2534FILTER_PARAM, b);
  PoolBuf_Release(b);
  return r;
}

// The table is a zero byte, the big-endian channelId, a count of 1 and one width-29 entry with all
// 12 bytes set to 0xFF, 19 bytes in all.
std::vector<uint8_t> PassAllTable(uint32_t channelId) {
  std::vector<uint8_t> passAll{0};
  PutBe32(passAll, channelId);
  passAll.push_back(1);
  passAll.push_back(29);
  passAll.insert(passAll.end(), 12, 0xFF);
  return passAll;
}

// The table of a carrier shared with riders: the union of its members' filters, or pass-all
// when a member has none (each member filters for itself). False when the carrier has no
// riders (the caller sends the channel's own table), else true with *result as SendTable.
bool UploadShared(J2534Channel *c, int *result) {
  // Header: a zero byte, then the carrier's big-endian channelId. The count and entries follow, so
  // n entries make 6 + 13n bytes.
  std::vector<uint8_t> table{0};
  PutBe32(table, c->channelId);
  {
    // riderLock is held across each member's filterLock, so the member set and its filters are
    // read as one snapshot. It is released before SendTable.
    std::lock_guard<std::mutex> rg(c->riderLock);
    if (c->riders.empty()) return false;
    std::vector<J2534Channel *> members(c->riders);
    if (!c->retired) members.push_back(c);
    bool passAll = false;
    uint32_t n = 0;
    std::vector<uint8_t> entries;
    for (J2534Channel *m : members) {
      std::lock_guard<std::mutex> g(m->filterLock);
      uint32_t own = CountOf(m->flowControlFilters) + CountOf(m->passFilters);
      // A member with no pass or flow-control filters must receive everything, so the whole table
      // becomes pass-all. The same happens on overflow: members with 200 and 60 filters exceed 255
      // at the second member.
      if (own == 0) passAll = true;
      if (passAll || n + own > J2534FILTER_MAX_TABLE) {
        // More than one table holds: the members still filter for themselves.
        passAll = true;
        break;
      }
      n += own;
      PutEntries(entries, m->flowControlFilters);
      PutEntries(entries, m->passFilters);
    }
    if (passAll) {
      table = PassAllTable(c->channelId);
    } else {
      table.push_back(static_cast<uint8_t>(n));
      table.insert(table.end(), entries.begin(), entries.end());
    }
  }
  *result = SendTable(c, table);
  return true;
}

// Sends the channel's table: its carrier's shared one while riders share it, else its own.
// A channel without filters of its own sends pass-all when passAllWhenNone, else nothing
// (0). Returns as SendTable.
int Upload(J2534Channel *ch, bool passAllWhenNone) {
  int shared;
  // A carrier with riders always sends the shared table, even when ch is one of its riders.
  if (UploadShared(J2534Channel_Carrier(ch), &shared)) return shared;
  std::vector<uint8_t> table{0};
  PutBe32(table, ch->channelId);
  {
    std::lock_guard<std::mutex> g(ch->filterLock);
    uint32_t n = CountOf(ch->flowControlFilters) + CountOf(ch->passFilters);
    // A plain upload of an empty channel sends nothing; 0 equals kVciAccepted.
    if (n == 0 && !passAllWhenNone) return kVciAccepted;
    if (n == 0) {
      table = PassAllTable(ch->channelId);
    } else {
      table.push_back(static_cast<uint8_t>(n));
      PutEntries(table, ch->flowControlFilters);
      PutEntries(table, ch->passFilters);
    }
  }
  return SendTable(ch, table);
}

// True when the VCI has the channel's table (or the protocol filters here alone).
bool Sync(J2534Channel *ch) {
  // Other protocols have no VCI table, so the sync counts as done.
  if (!J2534Channel_IsCanLike(ch->profile, ch->ProtocolID)) return true;
  return Upload(ch, true) == kVciAccepted;
}

bool SameSizeAndBytes(uint32_t fsize, const uint8_t *fbytes, const uint8_t *data, uint32_t size) {
  // Null data or size 0 never matches, even against a filter of size 0.
  return data && size > 0 && fsize == size && memcmp(fbytes, data, size) == 0;
}

}  // namespace

uint32_t J2534Filter_NextId(uint32_t type) {
  std::lock_guard<std::mutex> g(g_idLock);
  uint32_t c = g_filterCounter;
  // The counter stays within the low 24 bits. Example: the first pass filter (type 1) gets 1 << 24
  // | 2022 = 0x010007E6.
  if (c >= 0xFFFFFF) c = J2534FILTER_FIRST_ID;
  g_filterCounter = c + 1;
  return type << 24 | c;
}

uint32_t J2534Filter_TypeOfId(uint32_t filterId) {
  uint32_t t = filterId >> 24;
  return t >= PASS_FILTER && t <= FLOW_CONTROL_FILTER ? t : static_cast<uint32_t>(J2534FILTER_TYPE_NONE);
}

int J2534Filter_Match(const J2534Filter *filter, const uint8_t *data, uint32_t size) {
  return filter && SameSizeAndBytes(filter->size, filter->pattern, data, size) ? 1 : 0;
}

int J2534Filter_MatchId(void *filter, void *pFilterId) {
  return filter && pFilterId &&
                 static_cast<J2534Filter *>(filter)->filterId == *static_cast<uint32_t *>(pFilterId)
             ? 1
             : 0;
}

uint32_t J2534Filter_Create(J2534Channel *channel, uint32_t type, const uint8_t *mask, const uint8_t *pattern,
                            const uint8_t *flowControl, uint32_t size, uint32_t extendedId) {
  // Size 0 needs no mask or pattern; otherwise both must hold size bytes.
  if (!channel || size > J2534FILTER_DATA_SIZE || (size && (!mask || !pattern))) return 0;
  List **list = ListOf(channel, type);
  if (!list) return 0;
  J2534Filter *f = new (std::nothrow) J2534Filter;
  if (!f) return 0;
  // Bytes beyond size stay zero: table entries always carry bytes 0 to 3.
  memset(f, 0, sizeof *f);
  f->size = size;
  if (size) {
    memcpy(f->mask, mask, size);
    memcpy(f->pattern, pattern, size);
    if (flowControl) memcpy(f->flowControl, flowControl, size);
  }
  f->extendedId = extendedId;
  std::lock_guard<std::mutex> g(channel->filterLock);
  // The limits are checked under the same filterLock as the append. Pass and flow-control filters
  // share 255 entries because the table's count is one byte.
  if (type == BLOCK_FILTER ? CountOf(*list) >= J2534FILTER_MAX_BLOCK
                           : CountOf(channel->passFilters) + CountOf(channel->flowControlFilters) >=
                                 J2534FILTER_MAX_TABLE) {
    delete f;
    return 0;
  }
  if (!*list) *list = List_Create(FreeFilter);
  uint32_t before = CountOf(*list);
  // A List_Append result equal to the count before the append is treated as failure.
  if (!*list || List_Append(*list, f) == before) {
    delete f;
    return 0;
  }
  // The id is set while filterLock is still held, so RemoveFilter cannot see the entry before it
  // has its id.
  f->filterId = J2534Filter_NextId(type);
  return f->filterId;
}

int J2534Channel_HasFilter(J2534Channel *channel, const uint8_t *pattern, const uint8_t *flowControl,
                           uint32_t size) {
  if (!channel) return 0;
  std::lock_guard<std::mutex> g(channel->filterLock);
  for (List *l : {channel->passFilters, channel->flowControlFilters}) {
    if (!l) continue;
    for (ListNode *n = l->head; n; n = n->next) {
      const auto *f = static_cast<const J2534Filter *>(n->elem);
      if (J2534Filter_Match(f, pattern, size)) return 1;
      if (l == channel->flowControlFilters && SameSizeAndBytes(f->size, f->flowControl, flowControl, size)) return 1;
    }
  }
  return 0;
}

int J2534Channel_RemoveFilter(J2534Channel *channel, uint32_t filterId) {
  if (!channel) return J2534FILTER_ERR_NO_SUCH_ID;
  std::lock_guard<std::mutex> g(channel->filterLock);
  // The id's top byte picks the list, so an id only matches filters of its own type.
  List **list = ListOf(channel, J2534Filter_TypeOfId(filterId));
  if (!list || !*list) return J2534FILTER_ERR_NO_SUCH_ID;
  void *f = List_Find(*list, J2534Filter_MatchId, &filterId);
  if (!f) return J2534FILTER_ERR_NO_SUCH_ID;
  List_Remove(*list, f);
  return J2534FILTER_REMOVED;
}

int J2534Channel_SyncVciFilters(J2534Channel *channel) { return channel && Sync(channel) ? 1 : 0; }

int J2534Channel_UploadFilters(J2534Channel *channel) { return channel ? Upload(channel, false) : MVCI_RESULT_NONE; }

void J2534Channel_ClearFilters(J2534Channel *channel) {
  if (!channel) return;
  List *lists[3];
  {
    // The lists are swapped out under the lock and destroyed after it is released.
    std::lock_guard<std::mutex> g(channel->filterLock);
    lists[0] = channel->blockFilters;
    lists[1] = channel->passFilters;
    lists[2] = channel->flowControlFilters;
    channel->blockFilters = channel->passFilters = channel->flowControlFilters = nullptr;
  }
  for (List *l : lists) List_Destroy(l);
}

int J2534Filter_PassesOwn(J2534Channel *channel, const uint8_t *data, uint32_t size) {
  if (!channel) return 0;
  std::lock_guard<std::mutex> g(channel->filterLock);
  // A channel without pass or flow-control filters passes everything, as a pass-all table would.
  if (CountOf(channel->passFilters) + CountOf(channel->flowControlFilters) == 0) return 1;
  if (!data || size < 4) return 0;
  for (List *l : {channel->flowControlFilters, channel->passFilters}) {
    if (!l) continue;
    for (ListNode *n = l->head; n; n = n->next) {
      const auto *f = static_cast<const J2534Filter *>(n->elem);
      bool match = true;
      for (int k = 0; k < 4 && match; k++) {
        // Only the low five bits of byte 0 count. Example: data[0] = 0xE7 compares as 0x07.
        uint8_t b = k == 0 ? static_cast<uint8_t>(data[0] & 0x1F) : data[k];
        match = ((b ^ f->pattern[k]) & f->mask[k]) == 0;
      }
      if (match) return 1;
    }
  }
  return 0;
}

int J2534Filter_Blocked(J2534Channel *channel, const uint8_t *data, uint32_t size) {
  if (!channel) return 0;
  std::lock_guard<std::mutex> g(channel->filterLock);
  if (!channel->blockFilters) return 0;
  for (ListNode *n = channel->blockFilters->head; n; n = n->next) {
    const auto *f = static_cast<const J2534Filter *>(n->elem);
    // A message shorter than the filter cannot match it. A filter of size 0 matches every message.
    if (size < f->size) continue;
    bool match = true;
    for (uint32_t i = 0; i < f->size && match; i++) match = (data[i] & f->mask[i]) == (f->pattern[i] & f->mask[i]);
    if (match) return 1;
  }
  return 0;
}

uint32_t J2534Filter_Count(J2534Channel *channel, uint32_t type) {
  if (!channel) return 0;
  std::lock_guard<std::mutex> g(channel->filterLock);
  List **l = ListOf(channel, type);
  return l ? CountOf(*l) : 0;
}

namespace {

// The messages of a new filter: STATUS_NOERROR, or the code that refuses them. A type the
// standard does not define would be kept and sent, and could never be stopped.
long CheckFilterMsgs(unsigned long filterType, const PASSTHRU_MSG *mask, const PASSTHRU_MSG *pattern,
                     const PASSTHRU_MSG *flowControl) {
  // The first failing rule decides the code. The order is: unknown type, flow-control message,
  // mismatched sizes or flags, then the 12-byte limit.
  if (filterType < PASS_FILTER || filterType > FLOW_CONTROL_FILTER) return ERR_FAILED;
  const bool maskFitsPattern = mask->DataSize == pattern->DataSize && mask->TxFlags == pattern->TxFlags;
  if (filterType != FLOW_CONTROL_FILTER) {
    if (flowControl) return ERR_INVALID_FILTER_ID;
    if (!maskFitsPattern) return ERR_INVALID_MSG;
  } else {
    if (!flowControl) return ERR_NULL_PARAMETER;
    if (!maskFitsPattern || mask->DataSize != flowControl->DataSize || mask->TxFlags != flowControl->TxFlags)
      return ERR_INVALID_MSG;
  }
  if (mask->DataSize > J2534FILTER_DATA_SIZE) return ERR_INVALID_MSG;
  return STATUS_NOERROR;
}

// Keeps the filter; on the CAN-like protocols the VCI gets the new table, and a filter the
// VCI did not take is dropped again. STATUS_NOERROR with *id, else the code.
// Elsewhere the filter keeps no flow-control bytes and no 29-bit mark, and Sync sends nothing.
long AddFilter(J2534Channel *channel, uint32_t type, const PASSTHRU_MSG *mask, const PASSTHRU_MSG *pattern,
               const PASSTHRU_MSG *flowControl, uint32_t size, uint32_t *id) {
  const bool canLike = J2534Channel_IsCanLike(channel->profile, channel->ProtocolID) != 0;
  *id = J2534Filter_Create(channel, type, mask->Data, pattern->Data,
                           canLike && flowControl ? flowControl->Data : nullptr, size,
                           canLike && (pattern->TxFlags & CAN_29BIT_ID) ? 1 : 0);
  // Every J2534Filter_Create failure, memory included, is reported as ERR_EXCEEDED_LIMIT.
  if (!*id) return ERR_EXCEEDED_LIMIT;
  // A refused table undoes the add, so the lists keep matching what the VCI holds.
  if (!Sync(channel)) {
    J2534Err_SetLast(ERR_DEVICE_NOT_CONNECTED);
    J2534Channel_RemoveFilter(channel, *id);
    return ERR_DEVICE_NOT_CONNECTED;
  }
  return STATUS_NOERROR;
}

}  // namespace

long J2534Filter_Start(J2534Channel *channel, unsigned long filterType, const PASSTHRU_MSG *pMaskMsg,
                       const PASSTHRU_MSG *pPatternMsg, const PASSTHRU_MSG *pFlowControlMsg,
                       unsigned long *pFilterId) {
  if (!channel || !pMaskMsg || !pPatternMsg || !pFilterId) return ERR_NULL_PARAMETER;
  const long checked = CheckFilterMsgs(filterType, pMaskMsg, pPatternMsg, pFlowControlMsg);
  if (checked != STATUS_NOERROR) return checked;
  const uint32_t size = static_cast<uint32_t>(pMaskMsg->DataSize);
  const uint32_t type = static_cast<uint32_t>(filterType);

  // filterOpLock covers both the uniqueness check and the add, so two equal flow-control filters
  // started at once cannot both pass.
  std::lock_guard<std::mutex> op(channel->filterOpLock);
  if (type == FLOW_CONTROL_FILTER &&
      J2534Channel_HasFilter(channel, pPatternMsg->Data, pFlowControlMsg->Data, size))
    return ERR_NOT_UNIQUE;
  uint32_t id = 0;
  const long rc = AddFilter(channel, type, pMaskMsg, pPatternMsg, pFlowControlMsg, size, &id);
  if (rc == STATUS_NOERROR) *pFilterId = id;
  return rc;
}

long J2534Filter_Stop(J2534Channel *channel, unsigned long filterId) {
  if (!channel) return ERR_NULL_PARAMETER;
  // Ids are uint32_t and never 0, so 0 and values above 32 bits cannot name a filter.
  if (filterId == 0 || filterId > 0xFFFFFFFFul) return ERR_INVALID_FILTER_ID;
  std::lock_guard<std::mutex> op(channel->filterOpLock);
  if (J2534Channel_RemoveFilter(channel, static_cast<uint32_t>(filterId)) != J2534FILTER_REMOVED)
    return ERR_INVALID_FILTER_ID;
  // The filter stays removed even when the VCI refuses the new table.
  return Sync(channel) ? STATUS_NOERROR : ERR_DEVICE_NOT_CONNECTED;
}

long J2534Filter_ClearAll(J2534Channel *channel) {
  if (!channel) return ERR_NULL_PARAMETER;
  std::lock_guard<std::mutex> op(channel->filterOpLock);
  J2534Channel_ClearFilters(channel);
  // The Sync result is ignored, so clearing reports success even if the VCI refuses the table.
  Sync(channel);
  return STATUS_NOERROR;
}
