// The fifteen exported J2534 functions: each a thin frame (ini poll, step counter, trace of
// its arguments and its exit, last error) around the device manager, the channel engine,
// filters, periodic messages and ioctls.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "j2534.h"
#include "j2534/j2534channel.h"
#include "j2534/j2534devmgr.h"
#include "j2534/j2534device.h"
#include "j2534/j2534err.h"
#include "j2534/j2534filter.h"
#include "j2534/j2534ini.h"
#include "j2534/j2534ioctl.h"
#include "j2534/j2534periodic.h"
#include "j2534/j2534trace.h"
#include "transport/service/mvci.h"
#include "transport/service/reqwait.h"

namespace {

// Build stamp printed in PassThruOpen's trace line next to the argument.
const char kBuildDate[] = "May 22 2025";
const char kBuildTime[] = "20:24:48";
// Copied unchanged into pApiVersion by PassThruReadVersion.
const char kApiVersion[] = "04.04";
// Formatted by PassThruReadVersion as "v1.2".
const int kDllMajor = 1, kDllMinor = 2;

// Step counter shared by every export. The first call gets 1, and because the counter is atomic,
// concurrent callers never get the same number.
std::atomic<uint32_t> g_step{0};

// The transport core's lines go into this library's trace from the moment it is loaded.
struct TraceSinkInstaller {
  // Runs during static initialisation when the library is loaded, so the sink is in place before
  // any export is called.
  TraceSinkInstaller() { J2534Trace_InstallSink(); }
} g_traceSinkInstaller;

// Polls the ini before taking the number, so a change to the ini file already applies to this
// call's trace line.
uint32_t Enter() {
  J2534Ini_Poll();
  return ++g_step;
}

// The value behind an argument pointer, or "(null)": nothing is read before the check.
std::string Val(const unsigned long *p) { return p ? std::to_string(*p) : std::string("(null)"); }

// Writes the exit line with the caller's name and source line, adds an error line only for a
// non-zero code, and records rc and detail as the last error that PassThruGetLastError describes.
long Exit(const char *name, int point, long rc, uint32_t detail = J2534ERR_DETAIL_NONE) {
  J2534Trace_Printf("", "EXIT FUNC=<%s,%d>\r\n", name, point);
  if (rc != STATUS_NOERROR) J2534Trace_Printf("", "\r\n.....errorcode=0x%x.....\r\n\r\n", static_cast<unsigned>(rc));
  J2534Err_SetLastDetail(static_cast<uint32_t>(rc), detail);
  return rc;
}
// Passes the caller's own __func__ and __LINE__, so the trace names the export and the return
// point inside it.
#define EXIT(rc) Exit(__func__, __LINE__, (rc))

// Ids are 32-bit: a larger value names nothing.
uint32_t Id(unsigned long v) { return v > 0xFFFFFFFFul ? 0 : static_cast<uint32_t>(v); }

// Returns null when the id is unknown or the device cannot be opened. An id above 32 bits becomes
// 0 and is looked up as 0.
std::shared_ptr<J2534Device> DeviceById(unsigned long deviceId) {
  J2534DevMgrRef mgr = J2534DevMgr_Get();
  return J2534Device_OpenOrNull(J2534DevMgr_FindDevice(mgr.get(), Id(deviceId)));
}

// Channel calls go through this: only the first device's channels are searched, whatever device
// the caller opened.
std::shared_ptr<J2534Device> FirstDevice() {
  J2534DevMgrRef mgr = J2534DevMgr_Get();
  return J2534Device_OpenOrNull(J2534DevMgr_FirstDevice(mgr.get()));
}

// The first device and its channel; the code of the first look-up that fails.
long FindChannel(unsigned long channelId, std::shared_ptr<J2534Device> *dev, J2534ChannelRef *ch) {
  *dev = FirstDevice();
  // With no device at all, every channel call reports ERR_DEVICE_NOT_CONNECTED, not
  // ERR_INVALID_CHANNEL_ID.
  if (!*dev) return ERR_DEVICE_NOT_CONNECTED;
  *ch = J2534Device_FindChannel(dev->get(), Id(channelId));
  return *ch ? STATUS_NOERROR : ERR_INVALID_CHANNEL_ID;
}

// Pins 1–5, 7, 8 and 10 are rejected. For example, pin 6 passes this check and goes on to the
// device.
bool IsPinInvalid(unsigned long pin) {
  return (pin >= 1 && pin <= 5) || pin == 7 || pin == 8 || pin == 10;
}

}  // namespace

extern "C" {

// Opening is serialised on the manager's openLock. A device that is already open is returned as it
// is; otherwise the VCI is checked for another holder, discovery runs and the first device found
// is opened.
PELKO_J2534_API long PassThruOpen(void *pName, unsigned long *pDeviceID) {
  (void)pName;
  uint32_t step = Enter();
  // A trace closed by PassThruClose comes back with the next open while the ini says so.
  J2534Ini_ReapplyTrace();
  // The argument is printed as its pointed-to value, and pName is not traced.
  J2534Trace_StepLine(step, __func__, "pDeviceID=%s, DLL VERSION=%s %s", Val(pDeviceID).c_str(), kBuildDate, kBuildTime);
  if (!pDeviceID) return EXIT(ERR_NULL_PARAMETER);

  // Loops only when the manager was destroyed while this call waited for its lock; each pass gets
  // or creates the current manager.
  for (;;) {
    J2534DevMgrRef mgr = J2534DevMgr_Create();
    if (!mgr) return EXIT(ERR_DEVICE_NOT_CONNECTED);
    std::unique_lock<std::mutex> open(mgr->openLock);
    // A destroyed manager is not reused; the next pass obtains a fresh one.
    if (mgr->destroyed) continue;  // closed while we waited: a new manager

    // Our own link must never make the in-use test fail: an open device answers first.
    std::shared_ptr<J2534Device> first = J2534Device_OpenOrNull(J2534DevMgr_FirstDevice(mgr.get()));
    if (first) {
      *pDeviceID = first->deviceId;
      J2534Trace_Printf("J2534", "*pDeviceID =%u\n", first->deviceId);
      return EXIT(STATUS_NOERROR);
    }
    // A non-empty string means the VCI is held elsewhere. The text goes to the trace and the open
    // fails with ERR_DEVICE_IN_USE.
    std::string held = J2534DevMgr_VciInUse();
    if (!held.empty()) {
      J2534Trace_Printf("J2534", "%s\n", held.c_str());
      J2534Trace_Printf("J2534", "j2534 wifi connected\n");
      return EXIT(ERR_DEVICE_IN_USE);
    }
    // Closed devices are dropped first, so the first device after discovery is one that can still
    // be opened.
    J2534DevMgr_DropClosedDevices(mgr.get());
    J2534DevMgr_Discover(mgr.get());
    first = J2534DevMgr_FirstDevice(mgr.get());
    if (!first) return EXIT(ERR_DEVICE_NOT_CONNECTED);
    long rc = J2534Device_Open(first.get());
    if (rc != STATUS_NOERROR) {
      // A device that fails to open is removed, so the next PassThruOpen discovers it again
      // instead of finding a broken entry.
      J2534DevMgr_RemoveDevice(mgr.get(), first.get());
      return EXIT(rc);
    }
    *pDeviceID = first->deviceId;
    J2534Trace_Printf("J2534", "*pDeviceID =%u\n", first->deviceId);
    return EXIT(STATUS_NOERROR);
  }
}

PELKO_J2534_API long PassThruClose(unsigned long DeviceID) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "DeviceID=%lu", DeviceID);
  J2534DevMgrRef mgr = J2534DevMgr_Get();
  std::shared_ptr<J2534Device> dev = J2534DevMgr_FindDevice(mgr.get(), Id(DeviceID));
  // A device of the parent process (this is a child of a fork) is not ours to close.
  if (!dev && J2534DevMgr_IsInherited(Id(DeviceID))) return EXIT(ERR_DEVICE_NOT_CONNECTED);
  if (!dev) return EXIT(ERR_INVALID_DEVICE_ID);
  // A VCI that stopped answering costs the close one time-out, not one per request.
  ReqWaitTeardown teardown(MVCI_TIMEOUT_MS);
  J2534Device_Close(dev.get());
  J2534DevMgr_RemoveDevice(mgr.get(), dev.get());
  // The trace is closed before the manager goes away; PassThruOpen reopens it through
  // J2534Ini_ReapplyTrace.
  J2534Trace_Close();
  J2534DevMgr_Destroy(mgr);
  // The last error is set directly because the trace is already closed, so no exit line is
  // written.
  J2534Err_SetLast(STATUS_NOERROR);
  return STATUS_NOERROR;
}

PELKO_J2534_API long PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags,
                                     unsigned long BaudRate, unsigned long *pChannelID) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "%lu,%lu,0x%x,%lu,%s", DeviceID, ProtocolID, static_cast<unsigned>(Flags), BaudRate,
           Val(pChannelID).c_str());
  j2534_trace_Flags_Printf(Flags);
  j2534_trace_ProtocolID_Printf(ProtocolID);
  if (!pChannelID) return EXIT(ERR_NULL_PARAMETER);
  std::shared_ptr<J2534Device> dev = DeviceById(DeviceID);
  if (!dev) return EXIT(ERR_DEVICE_NOT_CONNECTED);
  uint8_t vciChannel = 0, vciProtocol = 0;
  // Ids above 32 bits are refused before the cast that would cut them down. ProtocolInfo also
  // gives the VCI channel and VCI protocol for the id.
  if (ProtocolID > 0xFFFFFFFFul ||
      J2534Channel_ProtocolInfo(static_cast<uint32_t>(ProtocolID), &vciChannel, &vciProtocol) != STATUS_NOERROR)
    return EXIT(ERR_INVALID_PROTOCOL_ID);
  // Only one channel may use each VCI channel; a second connect on it fails with
  // ERR_CHANNEL_IN_USE.
  if (J2534Device_FindChannelByVci(dev.get(), vciChannel)) return EXIT(ERR_CHANNEL_IN_USE);
  J2534ChannelRef ch = J2534Channel_Create(dev.get(), static_cast<uint32_t>(ProtocolID), static_cast<uint32_t>(Flags),
                                           static_cast<uint32_t>(BaudRate), vciChannel);
  // The channel is created before it is connected, and a failed connect removes it again, so no
  // half-made channel stays on the device.
  if (!ch) return EXIT(ERR_DEVICE_NOT_CONNECTED);
  J2534Channel_SetVciProtocol(ch.get(), vciProtocol);
  long rc = J2534Channel_Connect(ch.get());
  if (rc != STATUS_NOERROR) {
    J2534Device_RemoveChannel(dev.get(), ch.get());
    // The engine leaves no code of its own for a refused binding.
    if (rc == ERR_DEVICE_NOT_CONNECTED) J2534Err_SetLast(ERR_DEVICE_NOT_CONNECTED);
  } else {
    *pChannelID = J2534Channel_GetId(ch.get());
  }
  J2534Trace_Printf(nullptr, "ChannelID=%lu\n", *pChannelID);
  // Returned without Exit, so the last error is whatever the channel engine or the line above
  // left.
  return rc;
}

PELKO_J2534_API long PassThruDisconnect(unsigned long ChannelID) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "%lu", ChannelID);
  std::shared_ptr<J2534Device> dev;
  J2534ChannelRef ch;
  // FindChannel's code is returned as it is: ERR_DEVICE_NOT_CONNECTED or ERR_INVALID_CHANNEL_ID.
  long rc = FindChannel(ChannelID, &dev, &ch);
  if (rc != STATUS_NOERROR) return EXIT(rc);
  // As in PassThruClose, the disconnect's requests share one time-out.
  ReqWaitTeardown teardown(MVCI_TIMEOUT_MS);
  J2534Channel_Disconnect(ch.get());
  return EXIT(STATUS_NOERROR);
}

PELKO_J2534_API long PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs,
                                      unsigned long Timeout) {
  uint32_t step = Enter();
  std::shared_ptr<J2534Device> dev;
  J2534ChannelRef ch;
  long rc = FindChannel(ChannelID, &dev, &ch);
  // A null pointer is checked only after the channel is found, so a bad channel wins over a null
  // argument.
  if (rc == STATUS_NOERROR && (!pMsg || !pNumMsgs)) rc = ERR_NULL_PARAMETER;
  if (rc != STATUS_NOERROR) {
    // The step line is written on the failure path too, but with the count the caller passed in.
    J2534Trace_StepLine(step, __func__, "%lu,%s,%lu", ChannelID, Val(pNumMsgs).c_str(), Timeout);
    // Nothing was read: the caller's count must not come back as messages.
    if (pNumMsgs) *pNumMsgs = 0;
    return EXIT(rc);
  }
  // The engine may change *pNumMsgs; the trace below prints the value after the read.
  rc = J2534Channel_ReadMsgs(ch.get(), pMsg, pNumMsgs, Timeout);
  // Polling an empty queue leaves no trace.
  if (rc == ERR_BUFFER_EMPTY) {
    J2534Err_SetLast(ERR_BUFFER_EMPTY);
    return ERR_BUFFER_EMPTY;
  }
  J2534Trace_StepLine(step, __func__, "%lu,%lu,%lu", ChannelID, *pNumMsgs, Timeout);
  if (J2534Trace_IsEnabled()) {
    J2534Trace_Printf(nullptr, "readcount=%d\n", static_cast<int>(*pNumMsgs));
    for (unsigned long i = 0; i < *pNumMsgs; i++) j2534_trace_PASSTHRU_MSG_Printf("readMsg", &pMsg[i]);
  }
  return EXIT(rc);
}

PELKO_J2534_API long PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs,
                                       unsigned long Timeout) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "%lu,%s,%lu", ChannelID, Val(pNumMsgs).c_str(), Timeout);
  // The messages are traced before any check, so a batch that is refused still shows up in the
  // trace.
  if (pMsg && pNumMsgs && J2534Trace_IsEnabled()) {
    J2534Trace_Printf(nullptr, "writecount=%d\n", static_cast<int>(*pNumMsgs));
    for (unsigned long i = 0; i < *pNumMsgs; i++) j2534_trace_PASSTHRU_MSG_Printf("writeMsg", &pMsg[i]);
  }
  std::shared_ptr<J2534Device> dev;
  J2534ChannelRef ch;
  long rc = FindChannel(ChannelID, &dev, &ch);
  if (rc == STATUS_NOERROR && (!pMsg || !pNumMsgs)) rc = ERR_NULL_PARAMETER;
  if (rc != STATUS_NOERROR) {
    // Nothing was written: the caller's count must not come back as messages sent.
    if (pNumMsgs) *pNumMsgs = 0;
    return EXIT(rc);
  }
  // Each message's ProtocolID is compared with the channel's first word.
  const uint32_t protocol = J2534Object_GetFirstWord(ch.get());
  unsigned long flags = 0;
  // The whole batch is checked before anything is sent. A single mismatch sets the count to 0 and
  // nothing is written.
  for (unsigned long i = 0; i < *pNumMsgs; i++) {
    if (pMsg[i].ProtocolID != protocol) {
      *pNumMsgs = 0;
      return EXIT(ERR_MSG_PROTOCOL_ID);
    }
    // Messages without flags before the first flagged one do not count.
    if (flags == 0) {
      // Example: TxFlags 0, 0x40, 0x40 passes, with flags set to 0x40 at the second message.
      // TxFlags 0x40, 0 fails, because a later 0 is compared against 0x40.
      flags = pMsg[i].TxFlags;
    } else if (pMsg[i].TxFlags != flags) {
      *pNumMsgs = 0;
      return EXIT(ERR_INVALID_MSG);
    }
  }
  return EXIT(J2534Channel_WriteMsgs(ch.get(), pMsg, pNumMsgs, Timeout));
}

PELKO_J2534_API long PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pMsgID,
                                              unsigned long TimeInterval) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "%lu,%lu", ChannelID, TimeInterval);
  // The message is traced before the channel lookup, even when the lookup fails.
  j2534_trace_PASSTHRU_MSG_Printf("periodicMsg", pMsg);
  std::shared_ptr<J2534Device> dev;
  J2534ChannelRef ch;
  long rc = FindChannel(ChannelID, &dev, &ch);
  if (rc != STATUS_NOERROR) return EXIT(rc);
  return EXIT(J2534Periodic_StartMsg(ch.get(), pMsg, pMsgID, TimeInterval));
}

PELKO_J2534_API long PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "%lu,%lu", ChannelID, MsgID);
  std::shared_ptr<J2534Device> dev;
  J2534ChannelRef ch;
  long rc = FindChannel(ChannelID, &dev, &ch);
  if (rc != STATUS_NOERROR) return EXIT(rc);
  return EXIT(J2534Periodic_StopMsg(ch.get(), MsgID));
}

PELKO_J2534_API long PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType,
                                            PASSTHRU_MSG *pMaskMsg, PASSTHRU_MSG *pPatternMsg,
                                            PASSTHRU_MSG *pFlowControlMsg, unsigned long *pFilterID) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "%lu,%lu", ChannelID, FilterType);
  j2534_trace_PASSTHRU_MSG_Printf("pMaskMsg", pMaskMsg);
  j2534_trace_PASSTHRU_MSG_Printf("pPatternMsg", pPatternMsg);
  j2534_trace_PASSTHRU_MSG_Printf("pFlowControlMsg", pFlowControlMsg);
  std::shared_ptr<J2534Device> dev;
  J2534ChannelRef ch;
  long rc = FindChannel(ChannelID, &dev, &ch);
  if (rc != STATUS_NOERROR) return EXIT(rc);
  return EXIT(J2534Filter_Start(ch.get(), FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pFilterID));
}

PELKO_J2534_API long PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "%lu,%lu", ChannelID, FilterID);
  // Zero ids are refused before any lookup. A zero FilterID returns without Exit, so it leaves no
  // exit line and no last error.
  if (ChannelID == 0) return EXIT(ERR_INVALID_CHANNEL_ID);
  if (FilterID == 0) return ERR_INVALID_FILTER_ID;
  std::shared_ptr<J2534Device> dev;
  J2534ChannelRef ch;
  long rc = FindChannel(ChannelID, &dev, &ch);
  if (rc != STATUS_NOERROR) return EXIT(rc);
  return EXIT(J2534Filter_Stop(ch.get(), FilterID));
}

PELKO_J2534_API long PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber,
                                                   unsigned long Voltage) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "%lu,%lu,%lu", DeviceID, PinNumber, Voltage);
  // The checks run in this order: zero id, device lookup, pin. A device that is not connected is
  // reported before a bad pin.
  if (DeviceID == 0) return ERR_INVALID_DEVICE_ID;
  std::shared_ptr<J2534Device> dev = DeviceById(DeviceID);
  if (!dev) return EXIT(ERR_DEVICE_NOT_CONNECTED);
  if (IsPinInvalid(PinNumber)) return ERR_PIN_INVALID;
  // A Voltage above 32 bits reaches the device as 0.
  return EXIT(J2534Device_SetProgVoltage(dev.get(), static_cast<uint32_t>(PinNumber),
                                         Voltage > 0xFFFFFFFFul ? 0 : static_cast<uint32_t>(Voltage)));
}

PELKO_J2534_API long PassThruReadVersion(unsigned long DeviceID, char *pFirmwareVersion, char *pDllVersion,
                                         char *pApiVersion) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "%lu", DeviceID);
  // The checks run in this order: zero id, device, null buffers, then the VCI read. A null buffer
  // is reported only for a connected device.
  if (DeviceID == 0) return EXIT(ERR_INVALID_DEVICE_ID);
  std::shared_ptr<J2534Device> dev = DeviceById(DeviceID);
  if (!dev) return EXIT(ERR_DEVICE_NOT_CONNECTED);
  if (!pFirmwareVersion || !pDllVersion || !pApiVersion) return EXIT(ERR_NULL_PARAMETER);
  char version[J2534DEVICE_VERSION_SIZE];
  if (J2534Device_ReadVersion(dev.get(), version, sizeof version) == 0) {
    // The driver code READ_MVCI_INFO stays behind the returned ERR_FAILED, so PassThruGetLastError
    // can name the failed read.
    J2534Err_SetLast(PELKO_ERR_READ_MVCI_INFO);
    return EXIT(ERR_FAILED);
  }
  strcpy(pFirmwareVersion, version);
  // With the constants above, this writes "v1.2".
  sprintf(pDllVersion, "v%d.%d", kDllMajor, kDllMinor);
  strcpy(pApiVersion, kApiVersion);
  return EXIT(STATUS_NOERROR);
}

PELKO_J2534_API long PassThruGetLastError(char *pErrorDescription) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "%s", "");
  // Returns without Exit, so reading the last error does not replace it.
  return J2534Err_Describe(pErrorDescription);
}

PELKO_J2534_API long PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void *pInput, void *pOutput) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "%lu,%lu", ChannelID, IoctlID);
  if (ChannelID == 0) return EXIT(ERR_INVALID_CHANNEL_ID);
  std::shared_ptr<J2534Device> dev;
  J2534ChannelRef ch;
  long rc = FindChannel(ChannelID, &dev, &ch);
  // The battery voltage is the device's: it needs no channel.
  if (rc == ERR_INVALID_CHANNEL_ID && IoctlID == READ_VBATT) rc = STATUS_NOERROR;
  if (rc != STATUS_NOERROR) return EXIT(rc);
  j2534_trace_IOCTL_ID_Printf(IoctlID);
  rc = J2534IoCtl_Dispatch(dev.get(), ch.get(), IoctlID, pInput, pOutput);
  // A failed FAST_INIT records its own detail together with ERR_FAILED.
  if (IoctlID == FAST_INIT && rc == ERR_FAILED)
    return Exit(__func__, __LINE__, rc, J2534ERR_DETAIL_FAST_INIT);
  return EXIT(rc);
}

// Does nothing beyond counting the step and tracing it: no device or channel is touched.
PELKO_J2534_API long PassThruReset(void) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "%s", "");
  return STATUS_NOERROR;
}

}  // extern "C"
