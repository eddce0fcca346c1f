// Replies the J2534 layer reads in place: the service list that decides which service
// objects a device gets, the firmware version and the battery voltage. Each input is three
// pieces (a length byte, then that many bytes): the list, the version reply, the voltage
// reply; a device is opened over a link that answers with them and asked for both values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_link.h"
#include "j2534.h"
#include "j2534/j2534device.h"
#include "j2534/j2534ioctl.h"
#include "transport/service/drv211.h"
#include "transport/service/mvci.h"

namespace {
volatile size_t g_sink;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::SilenceLog();
  MemPool_Create();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  auto *link = new fuzz::Link;
  link->services = in.Take(in.Byte());
  link->replies[87 << 8 | 8] = in.Take(in.Byte());
  link->replies[87 << 8 | 27] = in.Take(in.Byte());
  J2534ModuleDesc desc{7, 3, "127.0.0.1:2021"};
  J2534Device *dev = J2534Device_Create(&desc);
  Drv211 *drv = Drv211_OpenLink(link->link(), J2534Device_OnRecvDump, J2534Device_OnLinkLost, dev);
  Mvci *mvci = drv ? Mvci_Create(dev->deviceId, drv) : nullptr;
  size_t sink = 0;
  if (mvci && J2534Device_Attach(dev, drv, mvci) == STATUS_NOERROR) {
    char version[16];
    memset(version, 0x5A, sizeof version);
    size_t len = J2534Device_ReadVersion(dev, version, sizeof version);
    // The copy is cut to the buffer and always ends.
    if (len && !memchr(version, 0, sizeof version)) __builtin_trap();
    unsigned long mv = 0;
    long rc = J2534IoCtl_ReadVbatt(dev, &mv);
    if (mv > 0xFFFFFFFFul) __builtin_trap();
    sink = len + static_cast<size_t>(rc) + mv;
  } else {
    if (mvci) Mvci_Destroy(mvci);
    if (drv) Drv211_Close(drv);
  }
  J2534Device_Destroy(dev);
  J2534IoCtl_ResetVbatt();
  delete link;
  g_sink = sink;
  return 0;
}
