// Shared pieces of the fuzz targets: a reader that cuts the fuzzer's bytes into pieces, a
// silenced console log, and a port device whose writes go nowhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/base/conlog.h"
#include "transport/base/mempool.h"
#include "transport/base/poolbuf.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"

namespace fuzz {

// Takes values and pieces off the front of the input.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
  bool Empty() const { return n_ == 0; }
  size_t Left() const { return n_; }
  uint8_t Byte() {
    if (!n_) return 0;
    n_--;
    return *p_++;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  // Up to max bytes (fewer at the end of the input).
  std::vector<uint8_t> Take(size_t max) {
    size_t k = max < n_ ? max : n_;
    std::vector<uint8_t> out(p_, p_ + k);
    p_ += k;
    n_ -= k;
    return out;
  }
  std::vector<uint8_t> Rest() { return Take(n_); }

 private:
  const uint8_t *p_;
  size_t n_;
};

// Formats every line (so the format strings run) and drops it.
inline void DropLine(void *, int, const char *, size_t) {}
inline void SilenceLog() { ConLog_SetSink(DropLine, nullptr); }

// A port device in the open state whose driver accepts every write and records nothing.
struct NullPort {
  static int Zero(PortDev *) { return 0; }
  static void Nop(PortDev *) {}
  static int Match(PortDev *, int) { return 0; }
  static int Info(PortDev *, int, void *) { return 0; }
  static int Write(PortDev *, const uint8_t *, int n) { return n; }
  static int WriteBuf(PortDev *, PoolBufChain *c) {
    int n = 0;
    for (uint32_t i = 0; i < c->count; i++)
      if (c->bufs[i]) n += static_cast<int>(c->bufs[i]->length);
    return n;
  }
  static int Read(PortDev *, uint8_t *, int) { return 0; }

  NullPort() {
    drv.type = 16;
    strcpy(drv.name, "FUZZ");
    drv.ops = DrvOps{Zero, Nop, Nop, Zero, Zero, Match, Zero, Info, Zero, Write, WriteBuf, Read};
    dev = PortDev_Create("fuzz", nullptr, 0, 16, nullptr);
    dev->drv = &drv;
    dev->state = PORTDEV_OPEN;
  }
  ~NullPort() { PortDev_Destroy(dev); }
  NullPort(const NullPort &) = delete;
  NullPort &operator=(const NullPort &) = delete;

  DrvType drv{};
  PortDev *dev = nullptr;
};

}  // namespace fuzz
