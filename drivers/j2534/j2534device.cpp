#include "j2534/j2534device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "j2534.h"
#include "transport/base/conlog.h"
#include "transport/detect/subdet.h"
#include "transport/service/mvcichan.h"
#include "transport/base/poolbuf.h"
#include "transport/service/reqwait.h"

#define DEVICE_TAG "DEVICE"

namespace {

std::mutex g_idLock;
uint32_t g_deviceCounter = 0;
uint32_t g_channelCounter = 0;

// Counters wrap past 0xFFFFFFFF; 0 is never an id.
uint32_t NextId(uint32_t &counter) {
  std::lock_guard<std::mutex> g(g_idLock);
  if (++counter == 0) counter = 1;
  return counter;
}

// Live devices, so that a link callback that races with the device's destruction finds
// nothing instead of freed memory.
std::mutex g_regLock;
std::map<J2534Device *, std::weak_ptr<J2534Device>> &Registry() {
  static auto *r = new std::map<J2534Device *, std::weak_ptr<J2534Device>>;
  return *r;
}

void FreeDevice(J2534Device *d) {
  {
    std::lock_guard<std::mutex> g(g_regLock);
    auto it = Registry().find(d);
    // A new device may already sit at the same address only after this erase.
    if (it != Registry().end() && it->second.expired()) Registry().erase(it);
  }
  List_Destroy(d->channels);
  free(d->name);
  delete d;
}

std::vector<J2534ChannelRef> ChannelsOf(J2534Device *d) {
  std::vector<J2534ChannelRef> out;
  std::lock_guard<std::mutex> g(d->channelLock);
  for (ListNode *n = d->channels->head; n; n = n->next) out.push_back(*static_cast<J2534ChannelRef *>(n->elem));
  return out;
}

}  // namespace

void J2534Device_ChannelDtor(ListNode *node) { delete static_cast<J2534ChannelRef *>(node->elem); }

J2534Device *J2534Device_Create(const J2534ModuleDesc *module) {
  if (!module || !module->name) return nullptr;
  J2534Device *d = new (std::nothrow) J2534Device;
  if (!d) return nullptr;
  d->mvci = nullptr;
  d->moduleType = module->moduleType;
  d->interfaceKind = module->interfaceKind;
  d->name = strdup(module->name);
  d->channels = List_Create(J2534Device_ChannelDtor);
  d->channelCounter = 0;
  d->open = 0;
  d->version[0] = 0;
  d->drv = nullptr;
  d->lost = 0;
  d->profile = &J2534_PROFILE_J2534;
  d->users = 0;
  d->sealed = 0;
  if (!d->name || !d->channels) {
    List_Destroy(d->channels);
    free(d->name);
    delete d;
    return nullptr;
  }
  d->deviceId = NextId(g_deviceCounter);
  d->self = std::shared_ptr<J2534Device>(d, FreeDevice);
  std::lock_guard<std::mutex> g(g_regLock);
  Registry()[d] = d->self;
  return d;
}

void J2534Device_Destroy(J2534Device *device) {
  if (!device) return;
  J2534Device_Close(device);
  std::shared_ptr<J2534Device> last;
  {
    std::lock_guard<std::mutex> g(device->closeLock);
    last = std::move(device->self);
  }
  // Channels still held by callers keep the record until they let go.
}

std::shared_ptr<J2534Device> J2534Device_Ref(J2534Device *device) {
  if (!device) return nullptr;
  std::lock_guard<std::mutex> g(g_regLock);
  auto it = Registry().find(device);
  return it == Registry().end() ? nullptr : it->second.lock();
}

void J2534Device_SetProfile(J2534Device *device, const J2534EngineProfile *profile) {
  if (device && profile) device->profile = profile;
}

long J2534Device_Attach(J2534Device *device, Drv211 *drv, Mvci *mvci) {
  if (!device || !drv || !mvci) return ERR_NULL_PARAMETER;
  std::lock_guard<std::mutex> c(device->closeLock);
  std::lock_guard<std::mutex> g(device->useLock);
  if (device->open || device->drv) return ERR_DEVICE_IN_USE;
  device->drv = drv;
  device->mvci = mvci;
  device->sealed = 0;
  device->lost = 0;
  device->open = 1;
  return STATUS_NOERROR;
}

void J2534Device_Close(J2534Device *device) {
  if (!device) return;
  std::lock_guard<std::mutex> c(device->closeLock);
  {
    std::lock_guard<std::mutex> g(device->useLock);
    if (!device->drv) return;
  }
  // New channels are refused from here on (AddChannel checks under channelLock).
  {
    std::lock_guard<std::mutex> g(device->channelLock);
    device->open = 0;
  }
  std::vector<J2534ChannelRef> chans;
  {
    std::lock_guard<std::mutex> g(device->channelLock);
    for (ListNode *n = device->channels->head; n; n = n->next)
      chans.push_back(*static_cast<J2534ChannelRef *>(n->elem));
    List_Clear(device->channels);
  }
  // Each channel is told goodbye on the VCI while the link is still ours (a lost link
  // refuses at once).
  for (auto &ch : chans) J2534Channel_Shutdown(ch.get(), ERR_DEVICE_NOT_CONNECTED);
  chans.clear();

  Drv211 *drv;
  Mvci *mvci;
  {
    std::unique_lock<std::mutex> g(device->useLock);
    device->sealed = 1;
    // A VCI that left a request unanswered will not answer the exchanges still waiting
    // either: they end now instead of holding the close for their own time-outs.
    if (device->users && Drv211_IsUnanswered(device->drv)) Drv211_EndWaits(device->drv);
    device->useIdle.wait(g, [device] { return device->users == 0; });
    drv = device->drv;
    mvci = device->mvci;
    device->drv = nullptr;
    device->mvci = nullptr;
  }
  Mvci_Destroy(mvci);
  Drv211_Close(drv);
}

int J2534Device_IsOpen(J2534Device *device) { return device && device->open && !device->lost ? 1 : 0; }

int J2534Device_IsLost(J2534Device *device) {
  if (!device) return 0;
  if (device->lost) return 1;
  Drv211 *drv;
  {
    std::lock_guard<std::mutex> g(device->useLock);
    drv = device->drv;
  }
  // The idle watch: a VCI silent since a time-out is found lost here, on the caller's
  // thread (the link callback marks the device).
  if (drv) Drv211_CheckIdle(drv);
  return device->lost ? 1 : 0;
}

std::shared_ptr<J2534Device> J2534Device_OpenOrNull(std::shared_ptr<J2534Device> device) {
  if (!device) return nullptr;
  if (J2534Device_IsLost(device.get())) {
    ReqWaitTeardown teardown(MVCI_TIMEOUT_MS);
    J2534Device_Close(device.get());
  }
  return J2534Device_IsOpen(device.get()) ? device : nullptr;
}

Mvci *J2534Device_UseMvci(J2534Device *device) {
  if (!device) return nullptr;
  std::lock_guard<std::mutex> g(device->useLock);
  if (device->sealed || !device->mvci) return nullptr;
  device->users++;
  return device->mvci;
}

void J2534Device_DoneMvci(J2534Device *device) {
  std::lock_guard<std::mutex> g(device->useLock);
  if (--device->users == 0) device->useIdle.notify_all();
}

void J2534Device_DropRxBinding(J2534Device *device, uint8_t vciChannel) {
  if (!device) return;
  Mvci *m;
  {
    // Not refused when sealed: the close waits for this use before it destroys the object.
    std::lock_guard<std::mutex> g(device->useLock);
    m = device->mvci;
    if (!m) return;
    device->users++;
  }
  MvciChan_Remove(m->chan, vciChannel, 1);
  J2534Device_DoneMvci(device);
}

// ---------------------------------------------------------------------------------------
// Opening a device

namespace {

// Drv211_Open's driver kind for a detection interface kind. 1 and 4 have no detector of their
// own: they open as serial port and socket, as J2534ModuleDesc describes them.
int DriverKind(uint32_t interfaceKind) {
  switch (interfaceKind) {
    case 1:
    case DET_KIND_USB:
      return DRV211_KIND_SERIAL;
    case DET_KIND_UDP:
    case 4:
      return DRV211_KIND_TCP;  // the name is address:port
    case DET_KIND_LIST:
      return DRV211_KIND_MISC;
    case DET_KIND_PIPE:
      return DRV211_KIND_PIPE;  // opening it as a serial port could never work
    default:
      return DRV211_KIND_SERIAL;
  }
}

}  // namespace

long J2534Device_Open(J2534Device *device) {
  if (!device) return ERR_DEVICE_NOT_CONNECTED;
  // A device whose link was lost still holds the dead link: it goes first.
  if (J2534Device_IsLost(device)) J2534Device_Close(device);
  if (device->open) return ERR_DEVICE_IN_USE;
  Drv211 *drv = Drv211_Open(DriverKind(device->interfaceKind), device->name, J2534Device_OnRecvDump,
                             J2534Device_OnLinkLost, device, 0);
  if (!drv) {
    LOGI(DEVICE_TAG, "establish J2534 raw sock failed.\r\n");
    return ERR_DEVICE_NOT_CONNECTED;
  }
  Mvci *mvci = Mvci_Create(device->moduleType, drv);
  if (!mvci) {
    LOGI(DEVICE_TAG, "create mvci failed.\r\n");
    Drv211_Close(drv);
    return ERR_DEVICE_NOT_CONNECTED;
  }
  long rc = J2534Device_Attach(device, drv, mvci);
  if (rc != STATUS_NOERROR) {
    Mvci_Destroy(mvci);
    Drv211_Close(drv);
    return rc;
  }
  // A loss before the attach went unseen by the device: the link is checked once it is ours.
  if (!Drv211_IsLinkUp(drv)) {
    J2534Device_Close(device);
    return ERR_DEVICE_NOT_CONNECTED;
  }
  return STATUS_NOERROR;
}

// ---------------------------------------------------------------------------------------
// Channel list

int J2534Device_AddChannel(J2534Device *device, const J2534ChannelRef &channel) {
  if (!device || !channel) return J2534DEVICE_ERR_NOT_ADDED;
  J2534ChannelRef *ref = new (std::nothrow) J2534ChannelRef(channel);
  if (!ref) return J2534DEVICE_ERR_NOT_ADDED;
  std::lock_guard<std::mutex> g(device->channelLock);
  if (!J2534Device_IsOpen(device)) {
    delete ref;
    return J2534DEVICE_ERR_NOT_ADDED;
  }
  uint32_t before = List_Count(device->channels);
  if (List_Append(device->channels, ref) == before) {
    delete ref;
    return J2534DEVICE_ERR_NOT_ADDED;
  }
  // Ids count on across devices and reopenings: a stale id never names a new channel.
  uint32_t id = NextId(g_channelCounter);
  device->channelCounter = id;
  J2534Channel_SetId(channel.get(), id);
  return J2534DEVICE_ADDED;
}

void J2534Device_RemoveChannel(J2534Device *device, J2534Channel *channel) {
  if (!device || !channel) return;
  J2534ChannelRef *found = nullptr;
  {
    std::lock_guard<std::mutex> g(device->channelLock);
    for (ListNode *n = device->channels->head; n; n = n->next) {
      auto *ref = static_cast<J2534ChannelRef *>(n->elem);
      if (ref->get() == channel) {
        // Keep the reference alive past the unlock: dropping it may destroy the channel,
        // which must not happen under our lock.
        found = new (std::nothrow) J2534ChannelRef(*ref);
        List_Remove(device->channels, ref);
        break;
      }
    }
  }
  delete found;
}

J2534ChannelRef J2534Device_FindChannel(J2534Device *device, uint32_t channelId) {
  if (!device || channelId < 1) return nullptr;
  std::lock_guard<std::mutex> g(device->channelLock);
  for (ListNode *n = device->channels->head; n; n = n->next) {
    auto *ref = static_cast<J2534ChannelRef *>(n->elem);
    if (J2534Channel_GetId(ref->get()) == channelId) return *ref;
  }
  return nullptr;
}

J2534ChannelRef J2534Device_FindChannelByVci(J2534Device *device, uint8_t vciChannel) {
  if (!device || vciChannel < 1) return nullptr;
  std::lock_guard<std::mutex> g(device->channelLock);
  for (ListNode *n = device->channels->head; n; n = n->next) {
    auto *ref = static_cast<J2534ChannelRef *>(n->elem);
    if (J2534Channel_GetVciChannel(ref->get()) == vciChannel) return *ref;
  }
  return nullptr;
}

uint32_t J2534Device_ChannelCount(J2534Device *device) {
  if (!device) return 0;
  std::lock_guard<std::mutex> g(device->channelLock);
  return List_Count(device->channels);
}

// ---------------------------------------------------------------------------------------
// Version and programming voltage

size_t J2534Device_ReadVersion(J2534Device *device, char *out, size_t size) {
  if (!device) return 0;
  std::lock_guard<std::mutex> g(device->versionLock);
  if (!device->version[0]) {
    J2534MvciUse use(device);
    PoolBuf *reply = use ? Mvci_ReadVersion(use.get()) : nullptr;
    // Bytes 7 to 10 carry the version: a shorter reply is a failure, never read past.
    if (reply && reply->length >= 11 && reply->data[0] == 0) {
      const uint8_t *d = reply->data;
      snprintf(device->version, sizeof device->version, "v%d.%d.%d", d[7], d[8], (d[9] << 8) | d[10]);
    }
    PoolBuf_Release(reply);
  }
  size_t len = strlen(device->version);
  if (out && size) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(out, device->version, n);
    out[n] = 0;
  }
  return len;
}

long J2534Device_SetProgVoltage(J2534Device *device, uint32_t pin, uint32_t voltage) {
  (void)device;
  (void)pin;
  return voltage == VOLTAGE_OFF ? STATUS_NOERROR : ERR_NOT_SUPPORTED;
}

// ---------------------------------------------------------------------------------------
// Link callbacks

void J2534Device_OnLinkLost(Drv211 *drv) {
  LOGI(DEVICE_TAG, "device link lost.\n");
  auto *ctx = static_cast<J2534Device *>(Drv211_GetContext(drv));
  std::shared_ptr<J2534Device> dev = J2534Device_Ref(ctx);
  if (!dev) return;
  {
    // Only the device that holds this very driver: a late call for a closed one is moot.
    std::lock_guard<std::mutex> g(dev->useLock);
    if (dev->drv != drv) return;
    dev->lost = 1;
  }
  // The tear-down sends requests and waits, which this thread must not do: it only wakes
  // the channels' readers; a caller closes the device.
  for (auto &ch : ChannelsOf(dev.get())) J2534Channel_Abort(ch.get(), ERR_DEVICE_NOT_CONNECTED);
}

void J2534Device_OnRecvDump(Drv211 *drv, Drv211Msg *msg) {
  (void)drv;
  if (!msg) return;
  long stamp = static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(J2534Channel_StampUs())));
  std::string line;
  char head[96];
  snprintf(head, sizeof head, "%ld recv %d bytes data[sid=%d,fid=%d]:", stamp, static_cast<int>(msg->length),
           msg->sid, msg->fid);
  line = head;
  line.reserve(line.size() + 2 * msg->length + 2);
  static const char kHex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < msg->length; i++) {
    line.push_back(kHex[msg->data[i] >> 4]);
    line.push_back(kHex[msg->data[i] & 15]);
  }
  line += "\r\n";
  LOGI(DEVICE_TAG, "%s", line.c_str());
}
