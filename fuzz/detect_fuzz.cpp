// Stack detection on a port's first bytes: the communication system buffers what a port
// sends until the bytes name a stack (a requester's maker frame, an ICAP head), builds it
// and hands it everything buffered; later bytes go to the bound stack's framing. Each input
// is one port's life: pieces of a length byte and that many bytes, each delivered as one
// read. The port is detached at the end, so the next input reuses the stacks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "transport/stack/comsys.h"
#include "transport/port/portbus.h"
#include "transport/stack/stkreg.h"

namespace {

ComSys *g_sys;
volatile int g_detected;

void OnDetect(PortDev *, StkEntry *entry) { g_detected += entry ? 1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::SilenceLog();
  g_sys = ComSys_Create(1, OnDetect);
  if (!g_sys) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::NullPort port;
  port.drv.bus = g_sys->bus;
  while (!in.Empty()) {
    std::vector<uint8_t> piece = in.Take(static_cast<size_t>(in.Byte()) + 1);
    ComSys_OnPortData(port.dev, piece.data(), static_cast<int>(piece.size()));
    // Nothing a port sends is kept beyond the detection buffer's bound.
    {
      std::lock_guard<std::mutex> g(g_sys->pendingLock);
      auto it = g_sys->pendingBytes.find(port.dev);
      if (it != g_sys->pendingBytes.end() && it->second.size() > 8192) __builtin_trap();
    }
  }
  if (StkEntry *e = port.dev->stack.load()) StkReg_Detach(e);
  {
    std::lock_guard<std::mutex> g(g_sys->pendingLock);
    g_sys->pendingBytes.erase(port.dev);
  }
  g_sys->pending = 0;
  return 0;
}
