/*
 * Carries out the ioctls of a J2534 channel against its VCI. Configuration values live in numbered
 * words of the channel, found through kConfig. A SET_CONFIG stores each word first. Parameters
 * that the VCI has its own setting for are sent one at a time. Changes to P3/P4 or BS/STmin are
 * gathered into at most one timing block each, sent after the whole list. Any refusal puts the old
 * words back. The K-line inits send a request, then pop the answer from the channel's receive
 * queue. The battery voltage last read is shared by every device in the process.
 */
#include "j2534/j2534ioctl.h"

#include <atomic>
#include <cstring>

#include "j2534/j2534device.h"
#include "j2534/j2534err.h"
#include "j2534/j2534filter.h"
#include "j2534/j2534periodic.h"
#include "j2534/j2534trace.h"
#include "transport/base/conlog.h"
#include "transport/base/poolbuf.h"
#include "transport/service/vcicmd.h"

#define IOCTL_TAG "IOCTL"

namespace {

// Maps a J2534 parameter id to its word in the channel's configuration; gettable 0 keeps the id
// out of GET_CONFIG while SET_CONFIG still stores it.
struct ConfigRow {
  uint32_t id;
  uint8_t word;
  uint8_t gettable;
};

// Rows are not in word order and are searched linearly, first match wins; for example P3_MIN gives
// word 9, the same word kWordP3Min names.
const ConfigRow kConfig[] = {
    {DATA_RATE, 0, 1},
    {0x02, 1, 1},
    {LOOPBACK, 2, 1},
    {NODE_ADDRESS, 3, 1},
    {NETWORK_LINE, 4, 1},
    {P1_MIN, 5, 1},
    {P1_MAX, 6, 1},
    {P2_MIN, 7, 1},
    {P2_MAX, 8, 1},
    {P3_MIN, 9, 1},
    {P3_MAX, 10, 1},
    {P4_MIN, 11, 1},
    {P4_MAX, 12, 1},
    {W1, 14, 1},
    {W2, 15, 1},
    {W3, 16, 1},
    {W4, 17, 1},
    {W5, 18, 1},
    {TIDLE, 19, 1},
    {TINIL, 20, 1},
    {TWUP, 21, 1},
    {PARITY, 22, 1},
    {BIT_SAMPLE_POINT, 23, 1},
    {SYNC_JUMP_WIDTH, 24, 1},
    {W0, 13, 1},
    {T1_MAX, 25, 1},
    {T2_MAX, 26, 1},
    {T4_MAX, 28, 1},
    {T5_MAX, 29, 1},
    {ISO15765_BS, 30, 1},
    {ISO15765_STMIN, 31, 1},
    {DATA_BITS, 34, 1},
    {FIVE_BAUD_MOD, 35, 1},
    {BS_TX, 32, 1},
    {STMIN_TX, 33, 1},
    {T3_MAX, 27, 1},
    {ISO15765_WFT_MAX, 36, 1},
    {0x26, 37, 0},
    {N_BR_MIN, 38, 1},
    {ISO15765_PAD_VALUE, 39, 1},
    {CAN_MIXED_FORMAT, 40, 1},
    {J1962_PINS, 41, 1},
    {FD_CAN_DATA_PHASE_RATE, 42, 0},
    {FD_ISO15765_TX_DATA_LENGTH, 43, 0},
    {GM_RDS_FD_ISO15765_TX_DATA_LENGTH, 44, 0},
    {HS_CAN_TERMINATION, 45, 0},
    {GM_RDS_HS_CAN_TERMINATION, 46, 1},
    {GM_RDS_FD_CAN_DATA_PHASE_RATE, 47, 1},
    {GM_RDS_UNKOWN, 48, 1},
};

// The battery voltage is one value for the whole process: a device that stops answering
// still reports what was last read on any device.
std::atomic<uint32_t> g_vbatt{0};
// Tells a stored 0 mV apart from no reading at all, so the fallback in J2534IoCtl_ReadVbatt can
// refuse rather than report 0.
std::atomic<bool> g_vbattRead{false};

bool IsKLine(uint32_t p) { return p == ISO9141 || p == ISO14230 || p == ISO9141_PS || p == ISO14230_PS; }
bool HasLookupTable(uint32_t p) { return p == J1850PWM || p == J1850PWM_PS; }

void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// One VCI parameter message: the value, then the ChannelID when withId.
int SendParam(Mvci *m, J2534Channel *ch, uint8_t param, uint32_t value, bool withId) {
  // Four bytes for the value alone, eight when the channel id follows it. For example,
  // FD_CAN_DATA_PHASE_RATE 2000000 on channel 3 goes out as the big-endian value, then 00 00 00
  // 03.
  PoolBuf *b = PoolBuf_Alloc(withId ? 8 : 4);
  // A failed allocation comes back as MVCI_RESULT_NONE, which the caller compares with 0 like any
  // VCI result.
  if (!b) return MVCI_RESULT_NONE;
  PutBe32(b->data, value);
  if (withId) PutBe32(b->data + 4, J2534Channel_GetId(ch));
  int r = VciCmd_SetChannelConfig(m, J2534Channel_GetVciChannel(ch), param, b);
  PoolBuf_Release(b);
  return r;
}

// The VCI parameter that goes with a configuration id, if any: 0 none.
uint8_t VciParamOf(uint32_t id, uint32_t value, bool *withId) {
  *withId = false;
  switch (id) {
    case DATA_RATE:
      // An out-of-range data rate returns 0. The word is still stored, but nothing goes to the
      // VCI: 10400 is sent, 600000 is only stored.
      return value >= J2534IOCTL_DATA_RATE_MIN && value <= J2534IOCTL_DATA_RATE_MAX ? J2534IOCTL_VCI_DATA_RATE : 0;
    case J1962_PINS:
      // Pins value 0 is stored without a send.
      return value != 0 ? J2534IOCTL_VCI_J1962_PINS : 0;
    case FD_CAN_DATA_PHASE_RATE:
    case GM_RDS_FD_CAN_DATA_PHASE_RATE:
      *withId = true;
      return J2534IOCTL_VCI_FD_DATA_RATE;
    case FD_ISO15765_TX_DATA_LENGTH:
    case GM_RDS_FD_ISO15765_TX_DATA_LENGTH:
      *withId = true;
      return J2534IOCTL_VCI_FD_TX_LENGTH;
    case HS_CAN_TERMINATION:
    case GM_RDS_HS_CAN_TERMINATION:
      *withId = true;
      return J2534IOCTL_VCI_HS_TERMINATION;
    default:
      return 0;
  }
}

// Word numbers of the timing values that travel in the two timing blocks; they must match the
// words kConfig gives P3_MIN, P4_MIN, ISO15765_BS and ISO15765_STMIN.
enum { kWordP3Min = 9, kWordP4Min = 11, kWordBs = 30, kWordStMin = 31 };

// Sends P3 min and P4 min in one block, each as its low 16 bits, high byte first. For example, P3
// min 55 puts 00 37 in the third and fourth bytes.
int SendBlockA(Mvci *m, J2534Channel *ch) {
  uint32_t p3 = J2534Channel_GetConfig(ch, kWordP3Min), p4 = J2534Channel_GetConfig(ch, kWordP4Min);
  const uint8_t block[8] = {0x10, 0x02, static_cast<uint8_t>(p3 >> 8), static_cast<uint8_t>(p3),
                            0x62, 0x02, static_cast<uint8_t>(p4 >> 8), static_cast<uint8_t>(p4)};
  return VciCmd_SetTiming(m, J2534Channel_GetId(ch), block, sizeof block);
}

// Sends STmin and BS in one block, each cut to its low byte.
int SendBlockB(Mvci *m, J2534Channel *ch) {
  const uint8_t block[6] = {0x6A, 0x01, static_cast<uint8_t>(J2534Channel_GetConfig(ch, kWordStMin)),
                            0x2F, 0x01, static_cast<uint8_t>(J2534Channel_GetConfig(ch, kWordBs))};
  return VciCmd_SetTiming(m, J2534Channel_GetId(ch), block, sizeof block);
}

// An init's answer: an entry, or the channel's end. Null with *dead set when the channel
// died while waiting.
J2534RxEntry *WaitAnswer(J2534Channel *ch, uint64_t timeoutUs, long *dead) {
  // Null means a timeout or a dead channel. The dead code is read under rxLock so it matches the
  // state the pop gave up on, and 0 means the wait simply timed out.
  J2534RxEntry *e = J2534Channel_PopRxWait(ch, timeoutUs);
  *dead = 0;
  if (!e) {
    std::lock_guard<std::mutex> g(ch->rxLock);
    *dead = ch->deadCode;
  }
  return e;
}

}  // namespace

// Linear scan of kConfig. With forGet nonzero, a row marked not gettable answers
// J2534IOCTL_NO_WORD exactly like an unknown id.
int J2534IoCtl_ConfigWord(unsigned long parameterId, int forGet) {
  for (const ConfigRow &r : kConfig) {
    if (r.id != parameterId) continue;
    if (forGet && !r.gettable) return J2534IOCTL_NO_WORD;
    return r.word;
  }
  return J2534IOCTL_NO_WORD;
}

long J2534IoCtl_GetConfig(J2534Channel *channel, SCONFIG_LIST *list) {
  if (!channel) return ERR_INVALID_CHANNEL_ID;
  // A list of zero pairs needs no ConfigPtr and succeeds without touching the channel.
  if (!list || (list->NumOfParams > 0 && !list->ConfigPtr)) return ERR_NULL_PARAMETER;
  for (unsigned long i = 0; i < list->NumOfParams; i++) {
    SCONFIG &c = list->ConfigPtr[i];
    // Looked up with forGet 1, so ids that SET_CONFIG accepts, such as HS_CAN_TERMINATION, fail
    // here.
    int word = J2534IoCtl_ConfigWord(c.Parameter, 1);
    if (word == J2534IOCTL_NO_WORD) return ERR_INVALID_IOCTL_PARAM_ID;
    c.Value = J2534Channel_GetConfig(channel, static_cast<uint32_t>(word));
  }
  return STATUS_NOERROR;
}

namespace {

// One SET_CONFIG in progress. The timing words are kept as they were before the call: a
// refused timing block puts its words back.
struct SetConfigRun {
  J2534Channel *channel;
  Mvci *mvci;  // null when the device is closed or closing
  // Captured once before any pair is applied, so a refused block restores the values from before
  // the call even when several pairs in the list touched the same word.
  uint32_t oldP3, oldP4, oldBs, oldSt;
  bool blockA, blockB;  // a word of the P3/P4 block, of the BS/STmin block changed
  bool unknown;         // a parameter id not handled
  bool refused;         // the VCI refused a setting
};

void TraceSetConfig(const SCONFIG_LIST *list) {
  for (unsigned long i = 0; i < list->NumOfParams; i++) {
    const SCONFIG &c = list->ConfigPtr[i];
    J2534Trace_Printf(IOCTL_TAG, "Parameter[%d] No=0x%x, Value=0x%x\n", static_cast<int>(i),
                      static_cast<unsigned>(c.Parameter), static_cast<unsigned>(c.Value));
  }
}

// Sets one parameter's word: sent at once when the VCI has a parameter of its own for it,
// else marked for its timing block when it changed.
void SetOneConfig(SetConfigRun &run, const SCONFIG &c, unsigned long i) {
  // The word is stored before any send, so a later block in this run already carries the new
  // value.
  J2534Channel *channel = run.channel;
  int word = J2534IoCtl_ConfigWord(c.Parameter, 0);
  if (word == J2534IOCTL_NO_WORD) {
    J2534Trace_Printf(IOCTL_TAG, "not support Parameter[%d] No=0x%x, Value=0x%x\n", static_cast<int>(i),
                      static_cast<unsigned>(c.Parameter), static_cast<unsigned>(c.Value));
    run.unknown = true;
    return;
  }
  const uint32_t w = static_cast<uint32_t>(word);
  const uint32_t value = static_cast<uint32_t>(c.Value);
  const uint32_t old = J2534Channel_GetConfig(channel, w);
  J2534Channel_SetConfig(channel, w, value);

  bool withId = false;
  uint8_t param = VciParamOf(static_cast<uint32_t>(c.Parameter), value, &withId);
  // Ids with a VCI parameter never mark a timing block; none of them shares a word with
  // P3/P4/BS/STmin.
  if (param != 0) {
    // With no device, the send counts as failed, and the restore and refusal follow.
    int r = run.mvci ? SendParam(run.mvci, channel, param, value, withId) : MVCI_RESULT_NONE;
    if (r != 0) {
      // The VCI runs on with the old setting, so the word keeps saying so.
      J2534Channel_SetConfig(channel, w, old);
      J2534Err_SetLast(PELKO_ERR_CONTROL_MVCI);
      run.refused = true;
    }
    return;
  }
  // An unchanged value costs no block send. Setting P3_MIN to its current value alone sends
  // nothing.
  if (value == old) return;
  if (w == kWordP3Min || w == kWordP4Min) run.blockA = true;
  if (w == kWordBs || w == kWordStMin) run.blockB = true;
}

// Sends the timing blocks whose words changed; a refused block puts its words back.
void SendTimingBlocks(SetConfigRun &run) {
  J2534Channel *channel = run.channel;
  // Each block goes out at most once per call, however many of its pairs the list held. A missing
  // device restores the words like a VCI refusal.
  if (run.blockA && (!run.mvci || SendBlockA(run.mvci, channel) != 0)) {
    J2534Channel_SetConfig(channel, kWordP3Min, run.oldP3);
    J2534Channel_SetConfig(channel, kWordP4Min, run.oldP4);
    J2534Err_SetLast(PELKO_ERR_CONTROL_MVCI);
    run.refused = true;
  }
  if (run.blockB && (!run.mvci || SendBlockB(run.mvci, channel) != 0)) {
    J2534Channel_SetConfig(channel, kWordBs, run.oldBs);
    J2534Channel_SetConfig(channel, kWordStMin, run.oldSt);
    J2534Err_SetLast(PELKO_ERR_CONTROL_MVCI);
    run.refused = true;
  }
}

// Order of precedence: a gone code first, then an unknown id, then a refusal. An unknown id does
// not stop the other pairs from being applied.
long SetConfigResult(const SetConfigRun &run) {
  // Sends that failed because the link went away or the channel died under them (the device's
  // close, a disconnect) are no refusal.
  if (run.refused) {
    // Only asked after a refusal; a nonzero code names why the link or channel is gone and
    // replaces ERR_FAILED.
    uint32_t gone = J2534Channel_GoneCode(run.channel, run.mvci);
    if (gone) return gone;
  }
  if (run.unknown) return ERR_INVALID_IOCTL_PARAM_ID;
  return run.refused ? ERR_FAILED : STATUS_NOERROR;
}

}  // namespace

long J2534IoCtl_SetConfig(J2534Channel *channel, SCONFIG_LIST *list) {
  if (!channel) return ERR_INVALID_CHANNEL_ID;
  if (!list || (list->NumOfParams > 0 && !list->ConfigPtr)) return ERR_NULL_PARAMETER;
  TraceSetConfig(list);
  // The guard is held across every parameter and block send of this call; use.get() is null when
  // the device is closed or closing.
  J2534MvciUse use(J2534Channel_GetDevice(channel));
  SetConfigRun run{channel,
                   use.get(),
                   J2534Channel_GetConfig(channel, kWordP3Min),
                   J2534Channel_GetConfig(channel, kWordP4Min),
                   J2534Channel_GetConfig(channel, kWordBs),
                   J2534Channel_GetConfig(channel, kWordStMin),
                   false,
                   false,
                   false,
                   false};
  // Each pair is handled in list order, so a later pair for the same id wins.
  for (unsigned long i = 0; i < list->NumOfParams; i++) SetOneConfig(run, list->ConfigPtr[i], i);
  SendTimingBlocks(run);
  return SetConfigResult(run);
}

long J2534IoCtl_ReadVbatt(J2534Device *device, unsigned long *out) {
  if (!out) return ERR_NULL_PARAMETER;
  uint32_t v = 0;
  int r = MVCI_RESULT_NONE;
  {
    // The guard is scoped to the VCI read alone; the shared voltage is updated after it is
    // released.
    J2534MvciUse use(device);
    if (use) r = VciCmd_ReadVbatt(use.get(), &v);
  }
  if (r == 0) {
    g_vbatt = v;
    g_vbattRead = true;
    *out = v;
    return STATUS_NOERROR;
  }
  *out = g_vbatt.load();
  // Never a reading: a 0 mV answer would hide a VCI that does not answer at all.
  return g_vbattRead.load() ? STATUS_NOERROR : ERR_DEVICE_NOT_CONNECTED;
}

long J2534IoCtl_FastInit(J2534Channel *channel, const PASSTHRU_MSG *in, PASSTHRU_MSG *out) {
  if (!channel) return ERR_INVALID_CHANNEL_ID;
  if (in && in->DataSize > PASSTHRU_MSG_DATA_SIZE) return ERR_INVALID_MSG;
  // Read before the device guard is taken. Each is sent cut to 16 bits, and the third value is
  // TWUP minus TINIL: TINIL 25 with TWUP 50 sends 25.
  const uint32_t tidle = J2534Channel_GetConfig(channel, J2534CFG_TIDLE);
  const uint32_t tinil = J2534Channel_GetConfig(channel, J2534CFG_TINIL);
  const uint32_t twup = J2534Channel_GetConfig(channel, J2534CFG_TWUP);
  {
    J2534MvciUse use(J2534Channel_GetDevice(channel));
    if (!use) return ERR_DEVICE_NOT_CONNECTED;
    int r = VciCmd_FastInit(use.get(), J2534Channel_GetId(channel), static_cast<uint16_t>(tidle),
                            static_cast<uint16_t>(tinil), static_cast<uint16_t>(twup - tinil), in ? in->Data : nullptr,
                            in ? static_cast<uint16_t>(in->DataSize) : 0);
    if (r != 0) return ERR_DEVICE_NOT_CONNECTED;
  }
  // With no out the answer is not popped and stays in the receive queue.
  if (!out) return STATUS_NOERROR;
  // Cleared before the wait so that a timeout or a dead channel leaves out empty.
  out->DataSize = 0;
  long dead = 0;
  J2534RxEntry *e = WaitAnswer(channel, J2534IOCTL_FAST_INIT_WAIT_US, &dead);
  if (!e) {
    if (dead) return dead;
    J2534Trace_Printf(nullptr, "%s,%d sign=%s\n", "J2534IoCtl_FastInit", 420, "ERR_FAILED_FAST_INIT");
    return ERR_FAILED;
  }
  // An empty entry still frees and succeeds, with DataSize left at 0.
  if (e->length > 0) {
    // ProtocolID is the channel's first word, the same value J2534IoCtl_Dispatch checks for
    // K-line.
    out->ProtocolID = J2534Object_GetFirstWord(channel);
    out->RxStatus = 0;
    out->TxFlags = 0;
    out->Timestamp = static_cast<uint32_t>(e->timestamp);
    out->ExtraDataIndex = e->length;  // the ECU's answer is a received message: no extra data
    out->DataSize = e->length;
    memcpy(out->Data, e->data, e->length);
  }
  J2534Channel_FreeRxEntry(e);
  return STATUS_NOERROR;
}

long J2534IoCtl_FiveBaudInit(J2534Channel *channel, const SBYTE_ARRAY *in, SBYTE_ARRAY *out) {
  if (!channel) return ERR_INVALID_CHANNEL_ID;
  if (!in || !in->BytePtr || in->NumOfBytes == 0 || !out || !out->BytePtr) return ERR_NULL_PARAMETER;
  // A caller size of 0 means two key bytes.
  const unsigned long capacity =
      out->NumOfBytes ? out->NumOfBytes : static_cast<unsigned long>(J2534IOCTL_FIVE_BAUD_KEYS);
  {
    J2534MvciUse use(J2534Channel_GetDevice(channel));
    if (!use) return ERR_DEVICE_NOT_CONNECTED;
    // Only the first input byte is sent; any further bytes are ignored.
    if (VciCmd_FiveBaudInit(use.get(), J2534Channel_GetId(channel), in->BytePtr[0]) != 0)
      return ERR_DEVICE_NOT_CONNECTED;
  }
  out->NumOfBytes = 0;
  long dead = 0;
  J2534RxEntry *e = WaitAnswer(channel, J2534IOCTL_FIVE_BAUD_WAIT_US, &dead);
  if (!e) {
    if (dead) return dead;
    J2534Trace_Printf(nullptr, "%s,%d sign=%s\n", "J2534IoCtl_FiveBaudInit", 354, "ERR_TIMEOUT");
    return ERR_FAILED;
  }
  // The answer is cut to capacity: a three-byte answer with NumOfBytes 0 copies two bytes.
  unsigned long n = e->length < capacity ? e->length : capacity;
  memcpy(out->BytePtr, e->data, n);
  out->NumOfBytes = n;
  J2534Channel_FreeRxEntry(e);
  return STATUS_NOERROR;
}

long J2534IoCtl_ClearTxBuffer(J2534Channel *channel) {
  if (!channel) return ERR_INVALID_CHANNEL_ID;
  J2534Channel_ClearTxQueue(channel);
  return STATUS_NOERROR;
}

long J2534IoCtl_ClearRxBuffer(J2534Channel *channel) {
  if (!channel) return ERR_INVALID_CHANNEL_ID;
  {
    J2534MvciUse use(J2534Channel_GetDevice(channel));
    // The VCI side is cleared first. Emptying the local queue afterwards also drops entries
    // delivered before the VCI cleared. The local queue is cleared even with no device.
    if (use) VciCmd_ClearRx(use.get(), J2534Channel_GetId(channel));
  }
  J2534Channel_ClearRxQueue(channel);
  return STATUS_NOERROR;
}

long J2534IoCtl_ClearPeriodicMsgs(J2534Channel *channel) {
  if (!channel) return ERR_INVALID_CHANNEL_ID;
  J2534Channel_ClearPeriodic(channel);
  return STATUS_NOERROR;
}

long J2534IoCtl_ClearMsgFilters(J2534Channel *channel) {
  if (!channel) return ERR_INVALID_CHANNEL_ID;
  return J2534Filter_ClearAll(channel);
}

long J2534IoCtl_ReadProgVoltage(J2534Channel *channel, unsigned long *out) {
  (void)channel;
  if (!out) return ERR_NULL_PARAMETER;
  *out = 0;
  return STATUS_NOERROR;
}

namespace {

// A five-baud answer of exactly two key bytes tells which K-line protocol the ECU speaks.
void SelectFiveBaudProtocol(J2534Channel *channel, const SBYTE_ARRAY *out) {
  // Only an answer of exactly two bytes selects a protocol. Because the default capacity is two, a
  // longer answer cut to two also qualifies.
  if (out->NumOfBytes != 2) return;
  // The second key byte picks the VCI protocol number; any other value leaves the channel's VCI
  // protocol as it was.
  switch (out->BytePtr[1]) {
    case 0x8F:
      J2534Channel_SetVciProtocol(channel, 2);
      LOGD("", "set protocol id user by mvci is KWP2000 five addr\n");
      break;
    case 0x08:
      J2534Channel_SetVciProtocol(channel, 1);
      LOGD("", "set protocol id user by mvci is ISO9141 five addr\n");
      break;
    case 0x8A:
      J2534Channel_SetVciProtocol(channel, 3);
      LOGD("", "set protocol id user by mvci is 1281 five addr\n");
      break;
    default:
      break;
  }
}

}  // namespace

long J2534IoCtl_Dispatch(J2534Device *device, J2534Channel *channel, unsigned long ioctlId, void *pInput,
                         void *pOutput) {
  // Handled before the channel check because it needs only a device; a given channel's own device
  // replaces the device argument.
  if (ioctlId == READ_VBATT) {
    if (channel) device = J2534Channel_GetDevice(channel);
    if (!device) return ERR_DEVICE_NOT_CONNECTED;
    return J2534IoCtl_ReadVbatt(device, static_cast<unsigned long *>(pOutput));
  }
  if (!channel) return ERR_INVALID_CHANNEL_ID;
  // The channel's first word is its protocol id; it gates the K-line inits and the lookup-table
  // ioctls.
  const uint32_t protocol = J2534Object_GetFirstWord(channel);
  switch (ioctlId) {
    case GET_CONFIG: {
      auto *list = static_cast<SCONFIG_LIST *>(pInput);
      long rc = J2534IoCtl_GetConfig(channel, list);
      // Traced after the call so that the trace shows the values filled in.
      j2534_trace_SCONFIG_LIST_Printf(list);
      return rc;
    }
    case SET_CONFIG: {
      auto *list = static_cast<SCONFIG_LIST *>(pInput);
      // Traced before the call. J2534IoCtl_SetConfig then traces each pair again through
      // TraceSetConfig.
      j2534_trace_SCONFIG_LIST_Printf(list);
      return J2534IoCtl_SetConfig(channel, list);
    }
    case FIVE_BAUD_INIT: {
      if (!IsKLine(protocol)) return ERR_INVALID_IOCTL_ID;
      auto *in = static_cast<SBYTE_ARRAY *>(pInput);
      auto *out = static_cast<SBYTE_ARRAY *>(pOutput);
      j2534_trace_SBYTE_ARRAY_Printf("pInAry", in);
      j2534_trace_SBYTE_ARRAY_Printf("pOutAry11", out);
      long rc = J2534IoCtl_FiveBaudInit(channel, in, out);
      j2534_trace_SBYTE_ARRAY_Printf("--pInAry", in);
      j2534_trace_SBYTE_ARRAY_Printf("--pOutAry11", out);
      // The protocol is chosen only from a successful answer, after the output trace.
      if (rc == STATUS_NOERROR) SelectFiveBaudProtocol(channel, out);
      return rc;
    }
    case FAST_INIT: {
      if (!IsKLine(protocol)) return ERR_INVALID_IOCTL_ID;
      auto *in = static_cast<const PASSTHRU_MSG *>(pInput);
      j2534_trace_PASSTHRU_MSG_Printf("pInMsg", in);
      return J2534IoCtl_FastInit(channel, in, static_cast<PASSTHRU_MSG *>(pOutput));
    }
    case CLEAR_TX_BUFFER:
      return J2534IoCtl_ClearTxBuffer(channel);
    case CLEAR_RX_BUFFER:
      return J2534IoCtl_ClearRxBuffer(channel);
    case CLEAR_PERIODIC_MSGS:
      return J2534IoCtl_ClearPeriodicMsgs(channel);
    case CLEAR_MSG_FILTERS:
      return J2534IoCtl_ClearMsgFilters(channel);
    case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
      // The VCI keeps no lookup table: accepted without effect where the protocol has one.
      return HasLookupTable(protocol) ? STATUS_NOERROR : ERR_INVALID_IOCTL_ID;
    case READ_PROG_VOLTAGE:
      return J2534IoCtl_ReadProgVoltage(channel, static_cast<unsigned long *>(pOutput));
    default:
      return ERR_INVALID_IOCTL_ID;
  }
}

void J2534IoCtl_ResetVbatt(void) {
  // Clears the reading flag too, so the next failed read reports ERR_DEVICE_NOT_CONNECTED again.
  g_vbatt = 0;
  g_vbattRead = false;
}
