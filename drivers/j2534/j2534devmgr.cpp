/*
 * Keeps one manager per process in g_mgr, guarded by g_mgrLock, and builds or tears it down under
 * g_lifeLock so that only one communication system exists at a time. A discovery runs detection
 * passes on a joined thread, and J2534DevMgr_OnModuleOnline turns the first module found into a
 * device, wakes that thread and stops detection. Device list calls take mgr->lock only to edit the
 * list, and every device is destroyed after that lock is released. After a fork, each public entry
 * point first moves the parent's manager aside, so the child sees no manager until it creates its
 * own.
 */
#include "j2534/j2534devmgr.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

#include "j2534.h"
#include "j2534/j2534err.h"
#include "j2534/j2534ini.h"
#include "platform/netstat.h"
#include "transport/stack/comsys.h"
#include "transport/base/conlog.h"
#include "transport/base/procid.h"
#include "transport/service/drv211xsock.h"
#include "transport/service/reqwait.h"

#define PRIV_TAG "PRIV"

namespace {

// Creation and destruction one at a time: the reply waiters' global and the buffer pool
// belong to one communication system at a time.
std::mutex g_lifeLock;
std::mutex g_mgrLock;  // g_mgr
J2534DevMgrRef g_mgr;
// Managers inherited through a fork and the ids of their devices: kept, never destroyed, so
// that nothing of this process touches the parent's links.
std::vector<J2534DevMgrRef> *g_inherited = new std::vector<J2534DevMgrRef>;
std::vector<uint32_t> *g_inheritedIds = new std::vector<uint32_t>;

// With g_mgrLock held.
void SetAsideIfInherited() {
  // The pid check tells a fork child apart. A null manager, or one made by this process, is left
  // in place.
  if (!g_mgr || g_mgr->pid == ProcId_Self()) return;
  // The lock may have been held by a thread that did not come along: never wait for it.
  std::unique_lock<std::mutex> l(g_mgr->lock, std::try_to_lock);
  // When the lock cannot be taken, no ids are recorded, and J2534DevMgr_IsInherited then returns 0
  // for those devices.
  if (l.owns_lock())
    for (J2534Device *d : g_mgr->devices) g_inheritedIds->push_back(d->deviceId);
  LOGI(PRIV_TAG, "running in a child process: the parent's devices are left alone.\r\n");
  // g_inherited is allocated and never deleted, so this reference outlives even process exit and
  // the inherited manager's destructor never runs.
  g_inherited->push_back(std::move(g_mgr));
  g_mgr.reset();
}

std::atomic<const J2534DetectOps *> g_detectOps{nullptr};
std::atomic<uint32_t> g_intervalMs{J2534DEVMGR_DISCOVERY_INTERVAL_MS};
std::atomic<int> g_useBindIp{1};

// A null override falls back to the system detection table.
const J2534DetectOps *DetectOps() {
  const J2534DetectOps *ops = g_detectOps.load();
  return ops ? ops : J2534Detect_SystemOps();
}

// With the defaults of 10 passes and 1000 ms, this gives at most 10 polls and 9 pauses, about 9 s.
// It stops sooner when detection is cleared, goes inactive or finds a module.
void DiscoveryThread(J2534DevMgr *mgr) {
  const J2534DetectOps *ops = mgr->detectOps;
  for (int pass = 1; pass <= J2534DEVMGR_DISCOVERY_PASSES; pass++) {
    void *det = mgr->detection.load();
    // detection.load() returning null, or stop() from OnModuleOnline making it inactive, ends the
    // passes before another poll.
    if (!det || !ops->active(det)) break;
    ops->poll(det);
    // No pause follows the last pass.
    if (pass == J2534DEVMGR_DISCOVERY_PASSES) break;
    // The pause ends early once a module was found: detection has stopped then.
    std::unique_lock<std::mutex> g(mgr->discLock);
    if (mgr->discCond.wait_for(g, std::chrono::milliseconds(g_intervalMs.load()), [mgr] { return mgr->discFound; }))
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Life cycle

J2534DevMgrRef J2534DevMgr_Create(void) {
  // The lock is held over the whole build, so two concurrent creators make one system and the
  // second gets the first's manager. Get takes only g_mgrLock, so calling it here cannot deadlock.
  std::lock_guard<std::mutex> life(g_lifeLock);
  // Through Get, a fork child sets the parent's manager aside here and goes on to build its own.
  if (J2534DevMgrRef cur = J2534DevMgr_Get()) return cur;
  auto mgr = std::make_shared<J2534DevMgr>();
  mgr->pid = ProcId_Self();
  mgr->detection = nullptr;
  mgr->detectOps = nullptr;
  mgr->destroyed = false;
  mgr->discFound = false;
  // Stack detection off: every port carries the drivers' one stack.
  mgr->comSys = ComSys_Create(0, nullptr);
  // When creation or start fails, the result is null and g_mgr stays as it was.
  if (!mgr->comSys || ComSys_Start(mgr->comSys) != 0) {
    ComSys_Destroy(mgr->comSys);
    return nullptr;
  }
  // Destroy undoes these two steps in reverse order, before the system itself is destroyed.
  ReqWait_GlobalInit(mgr->comSys);
  // Drivers opened from now on talk through message sockets of this system.
  Drv211Xsock_Install(mgr->comSys);
  J2534Err_SetLast(STATUS_NOERROR);
  // The manager is published only once fully set up, so Get never returns a half-built one.
  std::lock_guard<std::mutex> g(g_mgrLock);
  g_mgr = mgr;
  return mgr;
}

J2534DevMgrRef J2534DevMgr_Get(void) {
  std::lock_guard<std::mutex> g(g_mgrLock);
  SetAsideIfInherited();
  return g_mgr;
}

int J2534DevMgr_IsInherited(uint32_t deviceId) {
  std::lock_guard<std::mutex> g(g_mgrLock);
  SetAsideIfInherited();
  for (uint32_t id : *g_inheritedIds)
    if (id == deviceId) return 1;
  return 0;
}

void J2534DevMgr_Destroy(const J2534DevMgrRef &mgr) {
  if (!mgr) return;
  std::lock_guard<std::mutex> life(g_lifeLock);
  // Holding openLock makes the destruction wait for an open or discovery already running.
  std::lock_guard<std::mutex> o(mgr->openLock);
  {
    std::lock_guard<std::mutex> g(g_mgrLock);
    if (g_mgr == mgr) g_mgr.reset();
  }
  // A second Destroy of the same manager stops here, after the global has already been cleared.
  if (mgr->destroyed.exchange(true)) return;
  std::vector<J2534Device *> devices;
  {
    std::lock_guard<std::mutex> l(mgr->lock);
    // The swap empties the list under the lock. The devices are then closed outside it, because
    // closing talks to the VCI.
    devices.swap(mgr->devices);
  }
  // Devices first: their channels say goodbye on links that are still there.
  for (J2534Device *d : devices) J2534Device_Destroy(d);
  Drv211Xsock_Remove();
  ReqWait_GlobalTeardown();
  ComSys_Destroy(mgr->comSys);
  mgr->comSys = nullptr;
}

// ---------------------------------------------------------------------------------------
// Discovery

void J2534DevMgr_OnModuleOnline(void *owner, const J2534ModuleDesc *module, int event) {
  auto *mgr = static_cast<J2534DevMgr *>(owner);
  // Null owner or module, and event 1, are ignored.
  if (!mgr || event == 1 || !module) return;
  LOGI(PRIV_TAG, "module type=%d interface[%d] %s online.\r\n", static_cast<int>(module->moduleType),
       static_cast<int>(module->interfaceKind), module->name ? module->name : "");
  {
    // Only the first module of a discovery becomes a device, even when detection reports
    // another one before it has stopped.
    std::lock_guard<std::mutex> g(mgr->discLock);
    // The check, the device's creation and the flag are all done under discLock, so two concurrent
    // callbacks still yield one device.
    if (mgr->discFound) return;
    J2534Device *dev = J2534Device_Create(module);
    if (!dev) {
      LOGI(PRIV_TAG, "create device failed.\r\n");
      return;
    }
    {
      std::lock_guard<std::mutex> l(mgr->lock);
      mgr->devices.push_back(dev);
    }
    mgr->discFound = true;
    // This wakes DiscoveryThread's wait_for, whose predicate now holds, so the passes end.
    mgr->discCond.notify_all();
  }
  void *det = mgr->detection.load();
  // Detection is stopped after discLock is released, through the table that Discover stored.
  if (det && mgr->detectOps) mgr->detectOps->stop(det);
}

void J2534DevMgr_Discover(J2534DevMgr *mgr) {
  if (!mgr) return;
  const J2534DetectOps *ops = DetectOps();
  if (!ops) {
    LOGW(PRIV_TAG, "no detection system, no device can be found.\r\n");
    return;
  }
  void *det = ops->create(mgr->comSys, J2534DevMgr_OnModuleOnline, mgr);
  if (!det) {
    LOGW(PRIV_TAG, "create detection failed.\r\n");
    return;
  }
  ops->enableListDetect(det, 1);
  char bindIp[J2534DEVMGR_BINDIP_SIZE];
  // The bind address is set only when the switch is on and the ini gives a non-empty value.
  if (g_useBindIp.load() && J2534Ini_GetBindIp(bindIp, sizeof bindIp) > 0) ops->setBindIp(det, bindIp);
  ops->addUsbId(det, 0x4844, 0x0094);
  ops->addUsbId(det, 0x0483, 0x5740);
  {
    std::lock_guard<std::mutex> g(mgr->discLock);
    // Clearing the flag before start keeps an earlier discovery's find from ending this one at
    // once.
    mgr->discFound = false;
  }
  // Both are stored before start, so a callback during detection can find det to stop it.
  mgr->detectOps = ops;
  mgr->detection = det;
  ops->start(det);
  try {
    // The thread is joined at once, so Discover blocks its caller. When the thread cannot start,
    // nothing is polled, but detection is still closed below.
    std::thread t(DiscoveryThread, mgr);
    t.join();
  } catch (const std::system_error &) {
    LOGW(PRIV_TAG, "discovery thread could not be started.\r\n");
  }
  ops->close(det);
  mgr->detection = nullptr;
}

// ---------------------------------------------------------------------------------------
// Devices

std::shared_ptr<J2534Device> J2534DevMgr_FindDevice(J2534DevMgr *mgr, uint32_t deviceId) {
  if (!mgr || deviceId == 0) return nullptr;
  std::lock_guard<std::mutex> g(mgr->lock);
  for (J2534Device *d : mgr->devices)
    if (d->deviceId == deviceId) return J2534Device_Ref(d);
  return nullptr;
}

std::shared_ptr<J2534Device> J2534DevMgr_FirstDevice(J2534DevMgr *mgr) {
  if (!mgr) return nullptr;
  std::lock_guard<std::mutex> g(mgr->lock);
  return mgr->devices.empty() ? nullptr : J2534Device_Ref(mgr->devices.front());
}

void J2534DevMgr_RemoveDevice(J2534DevMgr *mgr, J2534Device *device) {
  if (!mgr || !device) return;
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    auto it = std::find(mgr->devices.begin(), mgr->devices.end(), device);
    // A device not in the list is left alone, so two removals destroy it only once.
    if (it == mgr->devices.end()) return;
    mgr->devices.erase(it);
  }
  // The close talks to the VCI: never under the list's lock.
  J2534Device_Destroy(device);
}

void J2534DevMgr_DropClosedDevices(J2534DevMgr *mgr) {
  if (!mgr) return;
  std::vector<J2534Device *> stale;
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    // Open devices keep their order at the front and the rest go to the tail: [A open, B lost, C
    // open] becomes [A, C | B], and B is cut off.
    auto keep = std::stable_partition(mgr->devices.begin(), mgr->devices.end(),
                                      [](J2534Device *d) { return J2534Device_IsOpen(d) != 0; });
    stale.assign(keep, mgr->devices.end());
    mgr->devices.erase(keep, mgr->devices.end());
  }
  for (J2534Device *d : stale) J2534Device_Destroy(d);
}

size_t J2534DevMgr_DeviceCount(J2534DevMgr *mgr) {
  if (!mgr) return 0;
  std::lock_guard<std::mutex> g(mgr->lock);
  return mgr->devices.size();
}

void J2534DevMgr_SetLastError(J2534DevMgr *mgr, uint32_t code) {
  (void)mgr;
  J2534Err_SetLast(code);
}

uint32_t J2534DevMgr_GetLastError(J2534DevMgr *mgr) {
  (void)mgr;
  return J2534Err_GetLast();
}

void J2534DevMgr_SetAux(J2534DevMgr *mgr, uint32_t detail) {
  (void)mgr;
  J2534Err_SetDetail(detail);
}

uint32_t J2534DevMgr_GetAux(J2534DevMgr *mgr) {
  (void)mgr;
  return J2534Err_GetDetail();
}

// ---------------------------------------------------------------------------------------
// The VCI held by another client

std::string J2534DevMgr_VciInUse(void) {
  const char *env = getenv(J2534DEVMGR_VCI_HOST_ENV);
  std::string want = (env && *env) ? env : J2534DEVMGR_VCI_HOST;
  want += ":" + std::to_string(J2534DEVMGR_VCI_PORT);
  std::istringstream table(NetStat_Text());
  std::string line;
  while (std::getline(table, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Whole fields only: 16.56.4.254:20210 is another port.
    std::istringstream fields(line);
    std::string f;
    bool addr = false, established = false;
    while (fields >> f) {
      addr = addr || f == want;
      established = established || f == "ESTABLISHED";
    }
    if (addr && established) return line;
  }
  // An empty string means no such connection was listed.
  return std::string();
}

// ---------------------------------------------------------------------------------------
// Test seams

void J2534DevMgr_SetDetectOps(const J2534DetectOps *ops) { g_detectOps = ops; }

void J2534DevMgr_SetDiscoveryInterval(uint32_t ms) {
  g_intervalMs = ms ? ms : static_cast<uint32_t>(J2534DEVMGR_DISCOVERY_INTERVAL_MS);
}

// Any nonzero value is stored as 1.
void J2534DevMgr_SetUseBindIp(int on) { g_useBindIp = on ? 1 : 0; }
