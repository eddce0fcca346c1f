/*
 * Passes bytes through unchanged. Received bytes go to a callback that is kept, with its context,
 * in state allocated by Init (Create leaves it null). Sends go to the entry's port device through
 * a temporary reference.
 */
#include "transport/stack/raw.h"

#include <mutex>
#include <new>

#include "transport/port/portdev.h"

namespace {

struct RawPriv {
  std::mutex lock;  // guards cb and ctx
  RawRecvCb cb = nullptr;
  void *ctx = nullptr;
};

RawPriv *Priv(ProtoLayer *l) { return l ? static_cast<RawPriv *>(l->priv) : nullptr; }

}  // namespace

const ProtoOps kRawOps = {"RAW", RAW_LAYER_TYPE, Raw_Recv, Raw_Send, Raw_Init, Raw_Deinit, nullptr, nullptr};

ProtoLayer *Raw_Create() { return ProtoLayer_New(&kRawOps, nullptr); }

int Raw_Init(ProtoLayer *layer) {
  if (!layer) return RAW_ERR_NO_STATE;
  RawPriv *p = new (std::nothrow) RawPriv();
  if (!p) return RAW_ERR_NO_STATE;
  layer->priv = p;
  return RAW_OK;
}

void Raw_Deinit(ProtoLayer *layer) {
  delete Priv(layer);
  if (layer) layer->priv = nullptr;
}

int Raw_Recv(ProtoLayer *layer, const uint8_t *bytes, int count) {
  RawPriv *p = Priv(layer);
  if (!p) return count;
  RawRecvCb cb;
  {
    // Only the copy is made under the lock. The callback runs unlocked, so it may call
    // Raw_SetRecvCallback itself without deadlocking on the non-recursive mutex.
    std::lock_guard<std::mutex> g(p->lock);
    cb = p->cb;
  }
  if (cb) cb(layer, bytes, count);
  return count;
}

int Raw_Send(ProtoLayer *layer, const uint8_t *bytes, int count) {
  PortDev *dev = layer ? StkEntry_GetDev(layer->owner) : nullptr;
  if (!dev) return RAW_NOT_SENT;
  int r = PortDev_Write(dev, bytes, count);
  // Drops the reference StkEntry_GetDev took, whatever the write returned.
  PortDev_Destroy(dev);
  if (r <= 0) return r;
  return count;
}

int Raw_SetRecvCallback(ProtoLayer *layer, RawRecvCb cb, void *ctx) {
  RawPriv *p = Priv(layer);
  if (!p) return RAW_ERR_NO_STATE;
  std::lock_guard<std::mutex> g(p->lock);
  p->cb = cb;
  // A null callback also clears the context, so Raw_RecvContext returns null once receiving is
  // off.
  p->ctx = cb ? ctx : nullptr;
  return RAW_OK;
}

void *Raw_RecvContext(ProtoLayer *layer) {
  RawPriv *p = Priv(layer);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(p->lock);
  return p->ctx;
}
