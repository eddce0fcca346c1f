/*
 * Checks the interface names that sub-detectors find and groups them into modules by module name.
 * A found name is opened with its Drv211 kind, asked for its module information, and added to the
 * module of that name. A UDP discovery reply skips the open and adds one interface per address it
 * carries. A lost name drops its interface, and a module left with none is removed and reported
 * offline. modLock guards the module list and each module's lock guards its interfaces; callbacks
 * run only after both are released.
 */
#include "transport/detect/moddet.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "transport/stack/comsys.h"
#include "transport/base/conlog.h"
#include "transport/service/drv211.h"
#include "transport/detect/listdet.h"
#include "transport/service/mvci.h"
#include "transport/detect/pipedet.h"
#include "transport/port/portbus.h"
#include "transport/service/reqwait.h"
#include "transport/detect/udpdet.h"
#include "transport/detect/usbdet.h"

namespace {

const char *const kTag = "MODET";
const char *const kVciModel = "pelko_kd305";
const int kModuleInfoCmd = 13;

// Counts as active when there is no system or no isActive hook, so only a host that reports a stop
// turns detection off.
bool Active(const ModDet *md) { return !md || !md->sys || !md->isActive || md->isActive(md->sys); }

// Names are compared over at most 16 bytes, the wire width, so both length and bytes must match.
bool SameName(const ModInfo *a, const ModInfo *b) {
  return strnlen(a->name, 16) == strnlen(b->name, 16) && memcmp(a->name, b->name, strnlen(a->name, 16)) == 0;
}

// Drv211 kind for an interface kind; DRV211_KIND_NONE for kinds that are not opened here.
int DrvKindFor(uint32_t kind) {
  // UDP has no entry: its interfaces come from ModDet_FormatAddr and are never opened here.
  switch (kind) {
    case DET_KIND_USB: return DRV211_KIND_SERIAL;
    case DET_KIND_LIST: return DRV211_KIND_MISC;
    case DET_KIND_PIPE: return DRV211_KIND_PIPE;
    default: return DRV211_KIND_NONE;
  }
}

// A candidate that failed must not keep its port open.
void UnregisterPort(const char *name) {
  ComSys *sys = ReqWait_GetGlobal();
  if (!sys || !sys->bus) return;
  PortDev *dev = PortBus_FindDevice(sys->bus, name);
  if (!dev) return;
  LOGD(kTag, "unregister port from mod det.\r\n");
  PortBus_RemoveDevice(sys->bus, dev);
  PortDev_Destroy(dev);
}

// Adds an interface of the module named in info: a new module when none has that name.
// Callbacks run after every lock is released, with the records pinned. False when
// detection was stopped meanwhile and nothing was added.
bool AddIface(ModDet *md, uint32_t kind, const std::string &name, const ModInfo *info) {
  // The shared pointers keep the module and interface alive through the callbacks even if another
  // thread loses them meanwhile, since UDP replies and poll passes run on different threads.
  std::shared_ptr<DetModule> mod;
  std::shared_ptr<DetIface> iface;
  bool isNew = false;
  {
    std::lock_guard<std::mutex> g(md->modLock);
    if (!Active(md)) return false;
    for (auto &m : md->modules) {
      if (SameName(m->info, info)) {
        mod = m;
        break;
      }
    }
    if (mod) {
      std::lock_guard<std::mutex> mg(mod->lock);
      for (auto &i : mod->ifaces) {
        // An interface already listed under this name counts as success with no report, so a
        // repeated UDP reply changes nothing.
        if (i->name == name) return true;
      }
      iface = std::make_shared<DetIface>(DetIface{mod.get(), kind, name});
      mod->ifaces.push_back(iface);
    } else {
      mod = std::make_shared<DetModule>();
      mod->det = md;
      mod->info = ModInfo_Copy(info);
      // A failed copy adds nothing; the caller then forgets the name so the next pass retries it.
      if (!mod->info) return false;
      iface = std::make_shared<DetIface>(DetIface{mod.get(), kind, name});
      mod->ifaces.push_back(iface);
      md->modules.push_back(mod);
      isNew = true;
    }
  }
  // A new module is announced with its first interface already in it; an interface added to a
  // known module is reported with flag 1.
  if (isNew) {
    if (md->moduleCb) md->moduleCb(md, mod.get(), DET_MODULE_ONLINE);
  } else if (md->ifChangeCb) {
    md->ifChangeCb(md, iface.get(), 1);
  }
  return true;
}

void LoseIface(ModDet *md, uint32_t kind, const char *name) {
  std::shared_ptr<DetModule> mod;
  std::shared_ptr<DetIface> iface;
  bool offline = false;
  {
    std::lock_guard<std::mutex> g(md->modLock);
    for (auto mit = md->modules.begin(); mit != md->modules.end() && !iface; ++mit) {
      std::lock_guard<std::mutex> mg((*mit)->lock);
      auto &list = (*mit)->ifaces;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->kind == kind && (*it)->name == name) {
          iface = *it;
          mod = *mit;
          list.erase(it);
          break;
        }
      }
      if (iface && list.empty()) offline = true;
    }
    // A module left with no interfaces leaves the list here under modLock, but is reported offline
    // only after the lock is released and after its last interface's flag-0 report.
    if (offline) md->modules.erase(std::find(md->modules.begin(), md->modules.end(), mod));
  }
  if (!iface) return;
  if (md->ifChangeCb) md->ifChangeCb(md, iface.get(), 0);
  if (offline && md->moduleCb) md->moduleCb(md, mod.get(), DET_MODULE_OFFLINE);
}

void VciPoll(ModDet *md) {
  for (SubDet *sd : md->subs) {
    // Checked before each sub-detector so that a stop from inside a callback ends the pass early;
    // the UDP request goes out last.
    if (!Active(md)) return;
    if (sd->poll) sd->poll(sd);
  }
  if (Active(md) && md->udp) UdpDet_SendRequest(md->udp);
}

int VciStart(ModDet *md) { return md->udp ? UdpDet_Start(md->udp) : UDPDRV_OK; }

void VciStop(ModDet *md) {
  if (md->udp) UdpDet_Stop(md->udp);
}

void VciAddUsbId(ModDet *md, uint16_t vendor, uint16_t product) {
  for (SubDet *sd : md->subs) {
    if (sd->kind == DET_KIND_USB) UsbDet_AddId(sd, vendor, product);
  }
}

const ModDetOps kVciOps = {VciPoll, VciStart, VciStop, SubDet_Free, VciAddUsbId};

// Runs on the work loop; the sender address and port are ignored, because the interfaces come from
// the addresses in the payload.
void OnUdpReply(UdpDet *, uint32_t, uint16_t, const uint8_t *payload, size_t n, void *ctx) {
  ModDet_FormatAddr(static_cast<ModDet *>(ctx), payload, n);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Module detector

ModDet *ModDet_CreateVciDetector(const ModDetHost &host) {
  ModDet *md = new (std::nothrow) ModDet();
  if (!md) return nullptr;
  md->sys = host.sys;
  md->id = MODDET_VCI_ID;
  md->udp = nullptr;
  md->ifChangeCb = host.ifChangeCb;
  md->moduleCb = host.moduleCb;
  md->ops = &kVciOps;
  md->isActive = host.isActive;
  md->nameList = host.nameList;
  if (host.pipe) ModDet_AddSubDet(md, PipeDet_Create(md, kVciModel));
  if (host.usb) ModDet_AddSubDet(md, UsbDet_Create(md, 0x2207, 0x1005));
  if (host.list) ModDet_AddSubDet(md, ListDet_Create(md));
  // UDP discovery also needs the work loop; without it udp stays null and start returns UDPDRV_OK.
  if (host.udp && host.loop) md->udp = UdpDet_Create(OnUdpReply, md, host.loop, 0);
  return md;
}

void ModDet_Destroy(ModDet *md) {
  if (!md) return;
  for (SubDet *sd : md->subs) md->ops->freeSub(sd);
  UdpDet_Destroy(md->udp);
  delete md;
}

void ModDet_AddSubDet(ModDet *md, SubDet *sd) {
  if (!md || !sd) return;
  sd->owner = md;
  sd->onDetect = ModDet_OnDetect;
  md->subs.push_back(sd);
}

void ModDet_Poll(ModDet *md) {
  if (md) md->ops->poll(md);
}

int ModDet_Start(ModDet *md) { return md ? md->ops->start(md) : MODDET_ERR_NO_DETECTOR; }

void ModDet_Stop(ModDet *md) {
  if (md) md->ops->stop(md);
}

void ModDet_AddUsbId(ModDet *md, uint16_t vendor, uint16_t product) {
  if (md) md->ops->addUsbId(md, vendor, product);
}

void ModDet_OnDetect(SubDet *sd, const char *name, int event) {
  ModDet *md = sd->owner;
  if (!md || !name) return;
  if (event == SUBDET_LOST) {
    LoseIface(md, sd->kind, name);
    return;
  }
  int kind = DrvKindFor(sd->kind);
  if (kind == DRV211_KIND_NONE) return;
  // Stopped from inside this pass: leave the name to be found again after a restart.
  if (!Active(md)) {
    SubDet_Forget(sd, name);
    return;
  }
  // A port that cannot be opened is forgotten, so it is tried again on every pass, and its bus
  // device is removed.
  Drv211 *drv = Drv211_Open(kind, name, nullptr, nullptr, nullptr, 0);
  if (!drv) {
    LOGI(kTag, "invalid ifac %s.\r\n", name);
    SubDet_Forget(sd, name);
    UnregisterPort(name);
    return;
  }
  LOGI(kTag, "valid ifac %s.\r\n", name);
  // The reply is parsed into a separate record, so the message is freed and the driver closed
  // before the module is added.
  Drv211Msg *reply = mvci_svc_reqresp_timeout(drv, MVCI_SID_DEVICE, kModuleInfoCmd, nullptr, 0, MVCI_TIMEOUT_MS);
  ModInfo *info = nullptr;
  if (reply && reply->length > 0) info = ModInfo_Parse(reply->data, reply->length);
  if (reply) Drv211_FreeMsg(reply);
  Drv211_Close(drv);
  if (!info) {
    LOGI(kTag, "invalid mvci %s.\r\n", name);
    SubDet_Forget(sd, name);
    return;
  }
  LOGI(kTag, "detect mvci %s.\r\n", info->name);
  if (!AddIface(md, sd->kind, name, info)) SubDet_Forget(sd, name);
  ModInfo_Free(info);
}

void ModDet_FormatAddr(ModDet *md, const uint8_t *payload, size_t n) {
  if (!md || !Active(md)) return;
  // Network input: a record shorter than its entries claim is dropped.
  ModInfo *info = ModInfo_Parse(payload, n);
  if (!info) return;
  // Each address entry becomes a UDP interface of the same module, so a record with zero entries
  // adds nothing.
  for (uint32_t i = 0; i < info->count; i++) AddIface(md, DET_KIND_UDP, ModInfo_AddrText(info, i), info);
  ModInfo_Free(info);
}
