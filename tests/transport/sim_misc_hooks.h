// Serves the simulated VCI in-process through the misc device hooks: a misc port of a given
// name opens a port of the simulator, and the port loop's reads and the driver's writes
// carry its bytes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "transport/port/miscdrv.h"
#include "vcisim.h"

namespace simmisc {

struct Entry {
  vcisim::VciSim *sim = nullptr;
  std::shared_ptr<vcisim::SimPort> port;
};

inline std::mutex &Lock() {
  static std::mutex m;
  return m;
}
inline std::map<std::string, Entry> &Entries() {
  static std::map<std::string, Entry> e;
  return e;
}
inline std::shared_ptr<vcisim::SimPort> PortOf(const char *name) {
  std::lock_guard<std::mutex> g(Lock());
  auto it = Entries().find(name);
  return it == Entries().end() ? nullptr : it->second.port;
}

inline int Open(const char *name) {
  std::lock_guard<std::mutex> g(Lock());
  auto it = Entries().find(name);
  if (it == Entries().end() || !it->second.sim) return 3;
  it->second.port = it->second.sim->OpenPort();
  return it->second.port ? 0 : 2;
}
inline void Close(const char *name) {
  std::shared_ptr<vcisim::SimPort> port;
  {
    std::lock_guard<std::mutex> g(Lock());
    auto it = Entries().find(name);
    if (it == Entries().end()) return;
    port.swap(it->second.port);
  }
  if (port) port->Close();
}
inline int Read(const char *name, uint8_t *buf, int cap) {
  auto port = PortOf(name);
  int n = port ? port->Read(buf, static_cast<size_t>(cap)) : 0;
  return n > 0 ? n : 0;
}
inline int Write(const char *name, const uint8_t *b, int n) {
  auto port = PortOf(name);
  int w = port ? port->Write(b, static_cast<size_t>(n)) : -1;
  return w > 0 ? w : 0;
}

// Installs the hooks (the table exists once a bus was created) and serves sim as name.
inline void Attach(const std::string &name, vcisim::VciSim *sim) {
  static const MiscDevHooks hooks = {Open, Close, Read, Write};
  MiscHooks_Set(&hooks);
  std::lock_guard<std::mutex> g(Lock());
  Entries()[name].sim = sim;
}
inline void Detach(const std::string &name) {
  Close(name.c_str());
  std::lock_guard<std::mutex> g(Lock());
  Entries().erase(name);
}

}  // namespace simmisc
