/*
 * Keeps the registry's list of stack entries and matches port devices to them. FindOrCreate reuses
 * an entry that has no device or makes a new one. Detach lets an entry go when its device leaves.
 * The list's element destructor takes an entry's layers down and frees it.
 */
#include "transport/stack/stkreg.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "transport/base/list.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/port/portloop.h"

namespace {

void FreeLayer(ProtoLayer *l) { delete l; }

// Layers are taken down from the top: a session layer's deinit may still send through the
// framing layer below it (close messages), so that one must outlive it.
void DestroyEntry(ListNode *node) {
  StkEntry *e = static_cast<StkEntry *>(node->elem);
  // Detaches first, so the device no longer points at an entry whose layers are being freed.
  StkReg_Detach(e);
  ProtoLayer *framing = e->framing.load();
  ProtoLayer *session = e->session.load();
  if (session && session->deinit) session->deinit(session);
  if (framing && framing->deinit) framing->deinit(framing);
  FreeLayer(session);
  FreeLayer(framing);
  free(e->name);
  delete e;
}

void ResetLayers(StkEntry *e) {
  ProtoLayer *framing = e->framing.load();
  ProtoLayer *session = e->session.load();
  if (framing && framing->event) framing->event(framing, PROTO_EVENT_LINK_RESET);
  if (session && session->event) session->event(session, PROTO_EVENT_LINK_RESET);
}

int ResetOnLoop(void *arg) {
  ResetLayers(static_cast<StkEntry *>(arg));
  return STKREG_OK;
}

}  // namespace

StkReg *StkReg_Create() {
  // A device the bus takes down leaves its entry, which then waits for reuse.
  PortBus_SetStackDetach(StkReg_Detach);
  StkReg *reg = new (std::nothrow) StkReg();
  if (!reg) return nullptr;
  reg->entries = List_Create(DestroyEntry);
  if (!reg->entries) {
    delete reg;
    return nullptr;
  }
  return reg;
}

void StkReg_Destroy(StkReg *reg) {
  if (!reg) return;
  List *entries;
  {
    // Only the pointer swap happens under the lock. List_Destroy runs the element destructor,
    // which takes device locks and deinitialises layers, outside it. A FindOrCreate after the swap
    // finds no list and returns null.
    std::lock_guard<std::mutex> g(reg->lock);
    entries = reg->entries;
    reg->entries = nullptr;
  }
  List_Destroy(entries);
  delete reg;
}

StkEntry *StkReg_FindOrCreate(StkReg *reg, PortDev *dev, int id, const char *name, int nameLen) {
  if (!reg || !dev) return nullptr;
  StkEntry *found = nullptr;
  bool reused = false;
  {
    std::lock_guard<std::mutex> g(reg->lock);
    if (!reg->entries) return nullptr;
    for (ListNode *n = reg->entries->head; n && !found; n = n->next) {
      StkEntry *e = static_cast<StkEntry *>(n->elem);
      if (e->id != id) continue;
      // The lock order is registry lock, then device lock. Detach takes only the device lock.
      std::lock_guard<std::mutex> dg(e->devLock);
      if (!e->dev) {
        // A detached entry with this id is handed to the device and takes its own reference on it.
        // The scan stops at the first match, whether reused or already serving this device.
        e->dev = PortDev_Ref(dev);
        reused = true;
        found = e;
      } else if (e->dev == dev) {
        found = e;
      }
    }
    if (!found) {
      StkEntry *cur = dev->stack.load();
      if (cur && cur->id == id) return cur;
      StkEntry *e = new (std::nothrow) StkEntry();
      if (!e) return nullptr;
      e->framing = nullptr;
      e->session = nullptr;
      e->inUse = 1;
      e->name = strdup(name ? name : "");
      e->nameLen = nameLen;
      e->id = id;
      e->ownerKind = 0;
      e->reg = reg;
      e->dev = PortDev_Ref(dev);
      List_Append(reg->entries, e);
      found = e;
    }
    dev->stack = found;
  }
  if (reused) {
    // The entry served another link before: its session, buffered bytes and nodes belong
    // to that link. Reset on the loop thread, which owns the layers' link state.
    PortLoop *loop = (dev->drv && dev->drv->bus) ? dev->drv->bus->loop.load() : nullptr;
    // Runs outside the registry lock. A negative result means the loop did not run the call, so
    // the reset runs on this thread instead.
    if (PortLoop_Call(loop, ResetOnLoop, found) < 0) ResetLayers(found);
  }
  return found;
}

bool StkReg_IsNew(const StkEntry *entry) {
  return entry && !entry->framing.load() && !entry->session.load();
}

void StkReg_Detach(StkEntry *entry) {
  if (!entry) return;
  PortDev *dev;
  {
    std::lock_guard<std::mutex> g(entry->devLock);
    dev = entry->dev;
    entry->dev = nullptr;
  }
  if (!dev) return;
  StkEntry *expect = entry;
  // Clears the device's entry pointer only while it still names this entry, since FindOrCreate may
  // already have given the device another entry.
  dev->stack.compare_exchange_strong(expect, nullptr);
  // Drops the reference the entry held on its device.
  PortDev_Destroy(dev);
}

ProtoLayer *ProtoLayer_New(const ProtoOps *ops, void *priv) {
  // Value-initialised, so lower, upper and owner start null for the builder to fill in.
  ProtoLayer *l = new (std::nothrow) ProtoLayer();
  if (!l) return nullptr;
  l->name = ops->name;
  l->type = ops->type;
  l->recv = ops->recv;
  l->send = ops->send;
  l->init = ops->init;
  l->deinit = ops->deinit;
  l->option = ops->option;
  l->event = ops->event;
  l->priv = priv;
  return l;
}
