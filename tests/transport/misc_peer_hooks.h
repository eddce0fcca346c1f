// Routes the misc device hooks to in-process peers by device name.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "icap_peer.h"
#include "transport/port/miscdrv.h"

namespace miscpeer {

// One record per device name; peer stays null until Attach, so Open can succeed on an entry whose
// Read and Write move nothing.
struct Port {
  peer::IcapPeer *peer = nullptr;
  int openResult = 0;
  int opens = 0, closes = 0;
};

inline std::mutex &Lock() {
  static std::mutex m;
  return m;
}
inline std::map<std::string, Port> &Ports() {
  static std::map<std::string, Port> p;
  return p;
}

// The lock is released before the peer is used, so Read and Write call into the peer without
// holding the map lock.
inline peer::IcapPeer *PeerOf(const char *name) {
  std::lock_guard<std::mutex> g(Lock());
  auto it = Ports().find(name);
  return it == Ports().end() ? nullptr : it->second.peer;
}

// Unknown names return 3 and are not counted; a known name counts the open and returns openResult,
// which defaults to 0.
inline int Open(const char *name) {
  std::lock_guard<std::mutex> g(Lock());
  auto it = Ports().find(name);
  if (it == Ports().end()) return 3;
  it->second.opens++;
  return it->second.openResult;
}
inline void Close(const char *name) {
  std::lock_guard<std::mutex> g(Lock());
  auto it = Ports().find(name);
  if (it != Ports().end()) it->second.closes++;
}
// A missing name or null peer reads as zero bytes.
inline int Read(const char *name, uint8_t *buf, int cap) {
  peer::IcapPeer *p = PeerOf(name);
  return p ? static_cast<int>(p->ToDriver(buf, static_cast<size_t>(cap))) : 0;
}
inline int Write(const char *name, const uint8_t *b, int n) {
  peer::IcapPeer *p = PeerOf(name);
  if (!p) return 0;
  p->FromDriver(b, static_cast<size_t>(n));
  return n;
}

// Installs the hooks (the table exists once a bus was created) and attaches a peer.
inline void Attach(const std::string &name, peer::IcapPeer *p) {
  static const MiscDevHooks hooks = {Open, Close, Read, Write};
  MiscHooks_Set(&hooks);
  std::lock_guard<std::mutex> g(Lock());
  Ports()[name].peer = p;
}
// operator[] creates a default entry for an unknown name, after which Open returns 0 instead of 3.
inline Port Get(const std::string &name) {
  std::lock_guard<std::mutex> g(Lock());
  return Ports()[name];
}
inline void SetOpenResult(const std::string &name, int r) {
  std::lock_guard<std::mutex> g(Lock());
  Ports()[name].openResult = r;
}
// Drops every entry and its counts; the installed hook table is left in place.
inline void Reset() {
  std::lock_guard<std::mutex> g(Lock());
  Ports().clear();
}

}  // namespace miscpeer
