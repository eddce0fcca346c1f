// A VCI device of the J2534 driver: its identity from detection, its service object while
// open, and the channels connected on it.
//
// Devices are shared records: the creator's reference lives until J2534Device_Destroy, and
// every channel holds one, so a reader still inside a channel of a destroyed device never
// touches freed memory. The service object is used under a count (J2534MvciUse): the close
// waits until no VCI exchange of a caller runs before it destroys the object and its link.
//
// A link loss (port loop's thread) only marks the device lost and wakes the channels'
// readers; the tear-down is J2534Device_Close on a caller's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "j2534/j2534channel.h"
#include "transport/service/drv211.h"
#include "transport/base/list.h"
#include "transport/service/mvci.h"

// What detection tells about a module.
struct J2534ModuleDesc {
  uint32_t moduleType;
  uint32_t interfaceKind;  // 1, 2 serial (COM); 3, 4 network socket
  const char *name;        // port name, or address and port joined by a colon
};

#define J2534DEVICE_VERSION_SIZE 32

struct J2534Device {
  uint32_t deviceId;
  Mvci *mvci;  // while open; reach it through J2534MvciUse
  uint32_t moduleType;
  uint32_t interfaceKind;
  char *name;
  List *channels;  // J2534ChannelRef *, destructor J2534Device_ChannelDtor
  std::mutex channelLock;
  uint32_t channelCounter;  // last ChannelID given by this device
  std::atomic<uint32_t> open;
  char version[J2534DEVICE_VERSION_SIZE];
  std::mutex versionLock;

  Drv211 *drv;              // the link under mvci, closed with it
  std::atomic<uint32_t> lost;  // the link went away; the device waits for its close
  const J2534EngineProfile *profile;

  std::mutex useLock;  // mvci, drv, users, sealed
  std::condition_variable useIdle;
  int users;
  int sealed;
  std::mutex closeLock;  // one close at a time

  std::shared_ptr<J2534Device> self;  // the creator's reference
};

// Null for a null description or name, or when memory ran out.
J2534Device *J2534Device_Create(const J2534ModuleDesc *module);
// Opens the device: a segmented message driver of the kind that fits its interface, then
// its service object. STATUS_NOERROR, ERR_DEVICE_IN_USE when open, ERR_DEVICE_NOT_CONNECTED
// when the link or the service object cannot be made.
long J2534Device_Open(J2534Device *device);

// Closes the device and drops the creator's reference.
void J2534Device_Destroy(J2534Device *device);
// Takes over a driver and its service object (the open's last step; tests attach a link of
// their own). ERR_DEVICE_IN_USE when open already, ERR_NULL_PARAMETER for a null argument.
long J2534Device_Attach(J2534Device *device, Drv211 *drv, Mvci *mvci);
// Disconnects and drops every channel, waits for callers' VCI exchanges, then destroys the
// service object and closes the link. Nothing when not open. Not for the port loop thread.
void J2534Device_Close(J2534Device *device);
// Open and its link not lost.
int J2534Device_IsOpen(J2534Device *device);
// Lost: the link went away, or the VCI stayed silent for the idle limit after a time-out.
int J2534Device_IsLost(J2534Device *device);
// The device when it is open, else null. A device whose link was lost is closed here, on the
// caller's thread, so later calls find it closed; that close waits at most one time-out.
std::shared_ptr<J2534Device> J2534Device_OpenOrNull(std::shared_ptr<J2534Device> device);
std::shared_ptr<J2534Device> J2534Device_Ref(J2534Device *device);
void J2534Device_SetProfile(J2534Device *device, const J2534EngineProfile *profile);

// Results of J2534Device_AddChannel.
enum J2534DeviceAddResult {
  J2534DEVICE_ADDED = 0,
  J2534DEVICE_ERR_NOT_ADDED = -1,  // the device is not open, or memory ran out
};

// Channel list. AddChannel gives the channel its ChannelID (process-wide counter, never 0)
// and fails (J2534DEVICE_ERR_NOT_ADDED) when the device is not open.
int J2534Device_AddChannel(J2534Device *device, const J2534ChannelRef &channel);
void J2534Device_RemoveChannel(J2534Device *device, J2534Channel *channel);
J2534ChannelRef J2534Device_FindChannel(J2534Device *device, uint32_t channelId);
J2534ChannelRef J2534Device_FindChannelByVci(J2534Device *device, uint8_t vciChannel);
uint32_t J2534Device_ChannelCount(J2534Device *device);
void J2534Device_ChannelDtor(ListNode *node);

// Firmware version "v%d.%d.%d" into out (cut to size - 1); asks the VCI while none is
// cached. Returns the length, 0 when the VCI gave none.
size_t J2534Device_ReadVersion(J2534Device *device, char *out, size_t size);
// STATUS_NOERROR for VOLTAGE_OFF, else ERR_NOT_SUPPORTED; nothing goes to the VCI.
long J2534Device_SetProgVoltage(J2534Device *device, uint32_t pin, uint32_t voltage);

// Link callbacks given to Drv211_Open with the device as context.
void J2534Device_OnLinkLost(Drv211 *drv);
void J2534Device_OnRecvDump(Drv211 *drv, Drv211Msg *msg);

// The service object for one exchange: null when the device is closed or closing. Every
// non-null result is given back with J2534Device_DoneMvci.
Mvci *J2534Device_UseMvci(J2534Device *device);
void J2534Device_DoneMvci(J2534Device *device);
// Removes the receive binding of a VCI channel number on this side only (nothing goes to
// the VCI), also while the device closes: its service object stays until this returns.
void J2534Device_DropRxBinding(J2534Device *device, uint8_t vciChannel);

class J2534MvciUse {
 public:
  explicit J2534MvciUse(J2534Device *device) : device_(device), mvci_(J2534Device_UseMvci(device)) {}
  ~J2534MvciUse() {
    if (mvci_) J2534Device_DoneMvci(device_);
  }
  J2534MvciUse(const J2534MvciUse &) = delete;
  J2534MvciUse &operator=(const J2534MvciUse &) = delete;
  Mvci *get() const { return mvci_; }
  explicit operator bool() const { return mvci_ != nullptr; }

 private:
  J2534Device *device_;
  Mvci *mvci_;
};
