#include "rp1210/rp1210client.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "j2534.h"
#include "j2534/j2534channel.h"
#include "j2534/j2534devmgr.h"
#include "j2534/j2534device.h"
#include "j2534/j2534err.h"
#include "j2534/j2534filter.h"
#include "j2534/j2534ioctl.h"
#include "j2534/j2534trace.h"
#include "rp1210/rp1210clients.h"
#include "rp1210/rp1210cmd.h"
#include "rp1210/rp1210err.h"
#include "rp1210/rp1210msg.h"
#include "rp1210/rp1210proto.h"
#include "transport/base/procid.h"
#include "transport/service/mvci.h"
#include "transport/service/reqwait.h"

#define RP1210_TAG "RP1210"

namespace {

// Configuration word of the J1708 converted mode (the RP1210 block's last word).
const uint32_t kCfgJ1708Converted = 49;
// A blocking read re-checks its channel at least this often.
const uint64_t kBlockSliceUs = 1000000;

std::mutex g_connLock;  // connects and disconnects, one at a time

RP1210Clients *Clients() {
  static RP1210Clients *clients = RP1210Clients_Create();
  return clients;
}

// What a client's reads keep between calls: a message taken off the queue that the
// caller's buffer could not hold, or that waits behind a reported overflow.
struct Slot {
  std::mutex lock;
  unsigned long channelId = 0;  // the client the message belongs to
  std::unique_ptr<PASSTHRU_MSG> pending;
};
Slot g_slots[RP1210CLIENTS_MAX];

// Client ids of the parent process in a child of a fork: calls on them answer as for a
// device that is gone, until a connect of this process is given the id.
std::mutex g_forkLock;
pid_t g_clientsPid = ProcId_Self();
std::set<long> g_inheritedClients;

// Whether clientId is one of the parent's. The first call in a child sets the parent's
// clients aside.
bool Inherited(long clientId) {
  std::lock_guard<std::mutex> g(g_forkLock);
  if (g_clientsPid != ProcId_Self()) {
    g_clientsPid = ProcId_Self();
    unsigned long channelId;
    for (long id = 0; id < RP1210CLIENTS_MAX; id++) {
      if (RP1210Clients_Find(Clients(), id, &channelId) != 0) continue;
      RP1210Clients_Remove(Clients(), id);
      g_inheritedClients.insert(id);
    }
  }
  return g_inheritedClients.count(clientId) != 0;
}

void ForgetInherited(long clientId) {
  std::lock_guard<std::mutex> g(g_forkLock);
  g_inheritedClients.erase(clientId);
}

void ResetSlot(long clientId, unsigned long channelId) {
  Slot &s = g_slots[clientId];
  std::lock_guard<std::mutex> g(s.lock);
  s.channelId = channelId;
  s.pending.reset();
}

std::shared_ptr<J2534Device> FirstDevice() {
  J2534DevMgrRef mgr = J2534DevMgr_Get();
  return J2534Device_OpenOrNull(J2534DevMgr_FirstDevice(mgr.get()));
}

// The client's channel: 0, noDevice without an open device, else
// RP1210_ERR_INVALID_CLIENT_ID.
long Lookup(long clientId, long noDevice, J2534ChannelRef *ch) {
  if (Inherited(clientId)) return noDevice;
  std::shared_ptr<J2534Device> dev = FirstDevice();
  if (!dev) return noDevice;
  unsigned long channelId = 0;
  if (RP1210Clients_Find(Clients(), clientId, &channelId) != 0) return RP1210_ERR_INVALID_CLIENT_ID;
  *ch = J2534Device_FindChannel(dev.get(), static_cast<uint32_t>(channelId));
  return *ch ? 0 : RP1210_ERR_INVALID_CLIENT_ID;
}

void TraceOptions(const RP1210ConnectOpts &o) {
  J2534Trace_Printf(RP1210_TAG, "Protocol Name: %s\n", o.name);
  J2534Trace_Printf(RP1210_TAG, "Baud: %u\n", o.baud);
  J2534Trace_Printf(RP1210_TAG, "SampleLocation: %u\n", o.sampleLocation);
  J2534Trace_Printf(RP1210_TAG, "PROP_SEG: %u\n", o.propSeg);
  J2534Trace_Printf(RP1210_TAG, "PHASE_SEG1: %u\n", o.phaseSeg1);
  J2534Trace_Printf(RP1210_TAG, "PHASE_SEG2: %u\n", o.phaseSeg2);
  J2534Trace_Printf(RP1210_TAG, "TSEG1: %u\n", o.tseg1);
  J2534Trace_Printf(RP1210_TAG, "TSEG2: %u\n", o.tseg2);
  J2534Trace_Printf(RP1210_TAG, "SJW: %u\n", o.sjw);
  J2534Trace_Printf(RP1210_TAG, "IDSize: %u\n", o.idSize);
}

// The first device, opened (discovery runs when there is no open one). Null when none
// could be found or opened.
std::shared_ptr<J2534Device> AcquireDevice() {
  // The RP1210 driver reads no ini beside itself: discovery binds to no BINDIP.
  J2534DevMgr_SetUseBindIp(0);
  for (;;) {
    J2534DevMgrRef mgr = J2534DevMgr_Create();
    if (!mgr) return nullptr;
    std::unique_lock<std::mutex> open(mgr->openLock);
    if (mgr->destroyed) continue;  // destroyed while we waited: a new manager
    std::shared_ptr<J2534Device> dev = J2534Device_OpenOrNull(J2534DevMgr_FirstDevice(mgr.get()));
    if (!dev) {
      J2534DevMgr_DropClosedDevices(mgr.get());
      J2534DevMgr_Discover(mgr.get());
      dev = J2534DevMgr_FirstDevice(mgr.get());
      if (!dev) return nullptr;
      // Set before the open: every channel of the device takes it at its creation.
      J2534Device_SetProfile(dev.get(), &J2534_PROFILE_RP1210);
    }
    long rc = J2534Device_Open(dev.get());
    if (rc != STATUS_NOERROR && rc != ERR_DEVICE_IN_USE) {
      J2534DevMgr_RemoveDevice(mgr.get(), dev.get());
      return nullptr;
    }
    J2534Trace_Printf(RP1210_TAG, "deviceID =%d\n", static_cast<int>(dev->deviceId));
    return J2534Device_OpenOrNull(J2534DevMgr_FindDevice(mgr.get(), dev->deviceId));
  }
}

// Clears what the VCI and the client's queue hold, and the message a read kept for the next
// one (it was received before the clear as well). A rider clears only its own queue: the
// VCI's buffer is its carrier's, shared with the other clients.
void ClearReceive(long clientId, J2534Channel *ch) {
  if (J2534Channel_Carrier(ch) != ch)
    J2534Channel_ClearRxQueue(ch);
  else
    J2534IoCtl_ClearRxBuffer(ch);
  Slot &s = g_slots[clientId];
  std::lock_guard<std::mutex> g(s.lock);
  s.pending.reset();
}

long AddFilter(J2534Channel *ch, const RP1210Filter &f, bool clearFirst) {
  std::lock_guard<std::mutex> op(ch->filterOpLock);
  if (clearFirst) J2534Channel_ClearFilters(ch);
  uint32_t id = J2534Filter_Create(ch, f.type, f.mask, f.pattern,
                                   f.type == FLOW_CONTROL_FILTER ? f.flowControl : nullptr, f.size, f.extendedId);
  if (!id) return RP1210_ERR_MAX_FILTERS_EXCEEDED;
  if (!J2534Channel_SyncVciFilters(ch)) {
    J2534Channel_RemoveFilter(ch, id);
    return RP1210_ERR_HARDWARE_NOT_RESPONDING;
  }
  return 0;
}

void KeepPending(long clientId, J2534Channel *ch, const PASSTHRU_MSG &msg) {
  Slot &s = g_slots[clientId];
  std::lock_guard<std::mutex> g(s.lock);
  if (s.channelId != J2534Channel_GetId(ch)) return;  // the client left meanwhile
  if (!s.pending) s.pending.reset(new (std::nothrow) PASSTHRU_MSG);
  if (s.pending) memcpy(s.pending.get(), &msg, sizeof msg);
}

}  // namespace

long RP1210Client_Connect(const char *protocol) {
  Inherited(-1);  // a child of a fork sets its parent's clients aside first
  std::shared_ptr<J2534Device> dev = AcquireDevice();
  if (!dev) return RP1210_ERR_HARDWARE_NOT_RESPONDING;
  if (!protocol) return RP1210_ERR_INVALID_PROTOCOL;

  RP1210ConnectOpts opts;
  RP1210_ParseProtocol(protocol, &opts);
  TraceOptions(opts);
  const RP1210Proto *row = RP1210Proto_Find(opts.name);
  if (!row) return RP1210_ERR_INVALID_PROTOCOL;

  std::lock_guard<std::mutex> conn(g_connLock);
  if (RP1210Clients_Count(Clients()) >= RP1210CLIENTS_MAX) return RP1210_ERR_CLIENT_AREA_FULL;
  J2534ChannelRef ch;
  if (J2534ChannelRef existing = J2534Device_FindChannelByVci(dev.get(), row->vciChannel)) {
    J2534ChannelRef carrier = existing->carrier ? existing->carrier : existing;
    // Further J1939 clients share the bus at the rate it runs: "J1939" as it stands, or a
    // connect string that asks for that very rate.
    bool joins = row->protocolId == J1939_PS && carrier->ProtocolID == J1939_PS &&
                 (strcmp(protocol, "J1939") == 0 || opts.baud == carrier->baudRate);
    if (!joins) return RP1210_ERR_CLIENT_ALREADY_CONNECTED;
    ch = J2534Channel_CreateRider(carrier, carrier->baudRate);
    if (!ch) return RP1210_ERR_HARDWARE_NOT_RESPONDING;
    J2534Trace_Printf(nullptr, "ChannelID=%lu\n", static_cast<unsigned long>(J2534Channel_GetId(ch.get())));
  } else {
    ch = J2534Channel_Create(dev.get(), row->protocolId, 0, opts.baud, row->vciChannel);
    if (!ch) return RP1210_ERR_HARDWARE_NOT_RESPONDING;
    J2534Channel_SetVciProtocol(ch.get(), row->vciProtocol);
    if (J2534Channel_Connect(ch.get()) != STATUS_NOERROR) {
      J2534Device_RemoveChannel(dev.get(), ch.get());
      return RP1210_ERR_HARDWARE_NOT_RESPONDING;
    }
    J2534Trace_Printf(nullptr, "ChannelID=%lu\n", static_cast<unsigned long>(J2534Channel_GetId(ch.get())));
    J2534IoCtl_ClearRxBuffer(ch.get());
    if (row->protocolId == J1708_PS) J2534Channel_SetConfig(ch.get(), kCfgJ1708Converted, 1);
  }
  long id = RP1210Clients_Add(Clients(), J2534Channel_GetId(ch.get()));
  if (id < 0 || id >= RP1210CLIENTS_MAX) {
    J2534Channel_Disconnect(ch.get());
    return RP1210_ERR_CLIENT_AREA_FULL;
  }
  ResetSlot(id, J2534Channel_GetId(ch.get()));
  ForgetInherited(id);
  return id;
}

long RP1210Client_Disconnect(long clientId) {
  if (Inherited(clientId)) {
    ForgetInherited(clientId);
    return RP1210_ERR_DLL_NOT_INITIALIZED;  // the parent's device: none open here
  }
  std::lock_guard<std::mutex> conn(g_connLock);
  // A VCI that stopped answering costs the disconnect one time-out, not one per request.
  ReqWaitTeardown teardown(MVCI_TIMEOUT_MS);
  unsigned long channelId = 0;
  const bool known = RP1210Clients_Find(Clients(), clientId, &channelId) == 0;
  std::shared_ptr<J2534Device> dev = FirstDevice();
  J2534ChannelRef ch = dev && known ? J2534Device_FindChannel(dev.get(), static_cast<uint32_t>(channelId)) : nullptr;
  if (known) {
    // The id is freed whatever became of its device: it never leaks.
    RP1210Clients_Remove(Clients(), clientId);
    ResetSlot(clientId, 0);
  }
  if (!dev) return RP1210_ERR_DLL_NOT_INITIALIZED;
  if (!ch) return RP1210_ERR_INVALID_CLIENT_ID;
  J2534Channel_Disconnect(ch.get());
  return 0;
}

long RP1210Client_Read(long clientId, unsigned char *buf, long size, int block) {
  J2534ChannelRef ref;
  long rc = Lookup(clientId, RP1210_ERR_CLIENT_DISCONNECTED, &ref);
  if (rc != 0) return -rc;
  if (!buf || size <= 0) return -RP1210_ERR_MESSAGE_TOO_LONG;
  J2534Channel *ch = ref.get();
  const unsigned long protocol = ch->ProtocolID;
  const int echo = J2534Channel_GetConfig(ch, J2534CFG_LOOPBACK) != 0;

  {
    Slot &s = g_slots[clientId];
    std::lock_guard<std::mutex> g(s.lock);
    if (s.pending && s.channelId == J2534Channel_GetId(ch)) {
      long n = RP1210Msg_ToApi(protocol, s.pending.get(), echo, buf, size);
      if (n == -RP1210_ERR_MESSAGE_TOO_LONG) return n;
      s.pending.reset();
      if (n > 0) return n;
    }
  }

  PASSTHRU_MSG msg;
  for (;;) {
    // The overflow is reported before the next message, which stays queued.
    if (J2534Channel_TakeOverflow(ch)) return -RP1210_ERR_RX_QUEUE_FULL;
    unsigned long count = 1;
    rc = J2534Channel_ReadMsgs(ch, &msg, &count, 0);
    if ((rc == STATUS_NOERROR || rc == ERR_BUFFER_OVERFLOW) && count == 1) {
      if (rc == ERR_BUFFER_OVERFLOW) {
        KeepPending(clientId, ch, msg);
        return -RP1210_ERR_RX_QUEUE_FULL;
      }
      long n = RP1210Msg_ToApi(protocol, &msg, echo, buf, size);
      if (n == -RP1210_ERR_MESSAGE_TOO_LONG) {
        KeepPending(clientId, ch, msg);
        return n;
      }
      if (n > 0) return n;
      continue;  // no layout for it: dropped
    }
    if (rc == ERR_BUFFER_EMPTY || (rc == STATUS_NOERROR && count == 0)) {
      if (!block) return 0;
      if (!J2534Channel_IsConnected(ch)) return -RP1210_ERR_CLIENT_DISCONNECTED;
      J2534Channel_WaitRx(ch, kBlockSliceUs);
      continue;
    }
    if (rc == ERR_BUFFER_OVERFLOW) return -RP1210_ERR_RX_QUEUE_FULL;
    // The channel died: disconnected, its device closed or its link lost.
    return -RP1210_ERR_CLIENT_DISCONNECTED;
  }
}

long RP1210Client_Send(long clientId, const unsigned char *msg, long size) {
  J2534ChannelRef ch;
  long rc = Lookup(clientId, RP1210_ERR_CLIENT_DISCONNECTED, &ch);
  if (rc != 0) return rc;
  if (!msg || size <= 0) return RP1210_ERR_MESSAGE_NOT_SENT;
  PASSTHRU_MSG m;
  rc = RP1210Msg_FromApi(ch->ProtocolID, msg, size, J2534Channel_GetConfig(ch.get(), kCfgJ1708Converted) != 0, &m);
  if (rc != 0) return rc;
  unsigned long count = 1;
  if (J2534Channel_WriteMsgs(ch.get(), &m, &count, 0) != STATUS_NOERROR) return RP1210_ERR_TX_QUEUE_CORRUPT;
  return 0;
}

long RP1210Client_Command(long clientId, long command, unsigned char *buf, long size) {
  J2534ChannelRef ref;
  long rc = Lookup(clientId, RP1210_ERR_CLIENT_DISCONNECTED, &ref);
  if (rc != 0) return rc;
  if (RP1210Cmd_CheckSize(command, buf, size) != 0) return RP1210_ERR_INVALID_COMMAND;
  J2534Channel *ch = ref.get();
  const unsigned long protocol = ch->ProtocolID;
  RP1210Filter f;

  switch (command) {
    case RP1210_Reset_Device:
      J2534IoCtl_ClearTxBuffer(ch);
      ClearReceive(clientId, ch);
      J2534IoCtl_ClearPeriodicMsgs(ch);
      J2534Channel_ClearFilters(ch);
      return 0;
    case RP1210_Set_All_Filters_States_to_Discard:
    case RP1210_Clear_ISO15765_Flow_Control:
      J2534Channel_ClearFilters(ch);
      return 0;
    case RP1210_Set_All_Filters_States_to_Pass:
      RP1210Cmd_AllPassFilter(protocol, &f);
      return AddFilter(ch, f, true);
    case RP1210_Set_Message_Filtering_For_J1939:
      if (RP1210Cmd_J1939Filter(buf, size, &f) != 0) return RP1210_ERR_INVALID_COMMAND;
      return AddFilter(ch, f, false);
    case RP1210_Set_Message_Filtering_For_CAN:
      if (RP1210Cmd_CanFilter(buf, size, &f) != 0) return RP1210_ERR_INVALID_COMMAND;
      return AddFilter(ch, f, false);
    case RP1210_Set_Message_Filtering_For_ISO15765:
      if (RP1210Cmd_Iso15765Filter(buf, size, &f) != 0) return RP1210_ERR_INVALID_COMMAND;
      return AddFilter(ch, f, false);
    case RP1210_Set_ISO15765_Flow_Control:
      if (RP1210Cmd_Iso15765FlowControl(buf, size, &f) != 0) return RP1210_ERR_INVALID_COMMAND;
      return AddFilter(ch, f, false);
    case RP1210_Set_Message_Filtering_For_J1708:
    case RP1210_Set_Message_Filtering_For_J1850:
    case RP1210_Set_Broadcast_For_J1708:
    case RP1210_Set_J1708_Filter_Type:
    case RP1210_Release_J1939_Address:
      return 0;
    case RP1210_Set_J1708_Mode:
      J2534Channel_SetConfig(ch, kCfgJ1708Converted, buf[0]);
      return 0;
    case RP1210_Echo_Transmitted_Messages:
      J2534Channel_SetConfig(ch, J2534CFG_LOOPBACK, buf[0]);
      return 0;
    case RP1210_Set_Message_Receive:
      if (buf[0])
        J2534Channel_StartVciRx(ch);
      else
        ClearReceive(clientId, ch);
      return 0;
    case RP1210_Protect_J1939_Address: {
      uint8_t address = 0;
      PASSTHRU_MSG claim;
      if (RP1210Cmd_ProtectAddress(protocol, buf, size, &address, &f, &claim) != 0) return RP1210_ERR_INVALID_COMMAND;
      rc = AddFilter(ch, f, false);
      if (rc != 0) return rc;
      unsigned long count = 1;
      if (J2534Channel_WriteMsgs(ch, &claim, &count, 0) != STATUS_NOERROR) return RP1210_ERR_ADDRESS_CLAIM_FAILED;
      return 0;
    }
    case RP1210_Get_Protocol_Connection_Speed:
      return RP1210Cmd_SpeedText(protocol, ch->baudRate, reinterpret_cast<char *>(buf), size) != 0
                 ? RP1210_ERR_INVALID_COMMAND
                 : 0;
    default:
      return RP1210_ERR_COMMAND_NOT_SUPPORTED;
  }
}

void RP1210Client_Reset(void) {
  std::lock_guard<std::mutex> conn(g_connLock);
  for (long id = 0; id < RP1210CLIENTS_MAX; id++) {
    RP1210Clients_Remove(Clients(), id);
    ResetSlot(id, 0);
  }
}
