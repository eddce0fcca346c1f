/*
 * Keeps one heap table of misc device hooks behind a mutex. Every call copies the table under the
 * lock and calls the copied hook outside it, so a hook may call back in here, and a concurrent Set
 * or Destroy does not change a call already in progress.
 */
#include "transport/port/mischooks.h"

#include <mutex>

namespace {

std::mutex g_hooksLock;
MiscDevHooks *g_hooks = nullptr;

MiscDevHooks Hooks() {
  std::lock_guard<std::mutex> g(g_hooksLock);
  return g_hooks ? *g_hooks : MiscDevHooks{};
}

}  // namespace

void MiscHooks_Create() {
  std::lock_guard<std::mutex> g(g_hooksLock);
  // Creating twice keeps the first table and its hooks.
  if (!g_hooks) g_hooks = new MiscDevHooks{};
}

void MiscHooks_Destroy() {
  std::lock_guard<std::mutex> g(g_hooksLock);
  delete g_hooks;
  g_hooks = nullptr;
}

int MiscHooks_Set(const MiscDevHooks *hooks) {
  std::lock_guard<std::mutex> g(g_hooksLock);
  if (!g_hooks) return MISCHOOKS_NO_TABLE;
  *g_hooks = hooks ? *hooks : MiscDevHooks{};
  return MISCHOOKS_OK;
}

int MiscHooks_Open(const char *name) {
  MiscDevHooks h = Hooks();
  return h.open ? h.open(name) : MISCHOOKS_NO_HOOK;
}

void MiscHooks_Close(const char *name) {
  MiscDevHooks h = Hooks();
  if (h.close) h.close(name);
}

int MiscHooks_Read(const char *name, uint8_t *buf, int cap) {
  MiscDevHooks h = Hooks();
  return h.read ? h.read(name, buf, cap) : MISCHOOKS_NO_BYTES;
}

int MiscHooks_Write(const char *name, const uint8_t *bytes, int count) {
  MiscDevHooks h = Hooks();
  return h.write ? h.write(name, bytes, count) : MISCHOOKS_NO_BYTES;
}
