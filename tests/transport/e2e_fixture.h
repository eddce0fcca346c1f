// A communication system with its port loop running, next to the simulated VCI served
// over one real transport: TCP loopback, a Unix socket in a per-test folder (the pipe
// "pelko_kd305"), a pty, or in-process through the misc device hooks.
#pragma once

#include <stdlib.h>

#include <string>

#include "port_fixture.h"
#include "sim_misc_hooks.h"
#include "transport/stack/comsys.h"
#include "transport/port/portbus.h"
#include "vcisim.h"

namespace e2e {

enum class Tp { Tcp, Unix, Pty, Misc };

inline const char *TpName(Tp t) {
  switch (t) {
    case Tp::Tcp: return "Tcp";
    case Tp::Unix: return "UnixSocket";
    case Tp::Pty: return "Pty";
    default: return "InProcess";
  }
}

class SimSystem {
 public:
  explicit SimSystem(Tp tp, vcisim::SimConfig cfg = vcisim::SimConfig()) : sim(cfg) {
    switch (tp) {
      case Tp::Tcp: {
        int port = sim.ServeTcp(0);
        name = "127.0.0.1:" + std::to_string(port);
        kind = 2;
        type = DRV_TYPE_SOCK;
        break;
      }
      case Tp::Unix:
        setenv("PELKO_PIPE_DIR", dir.path().c_str(), 1);
        sim.ServePipe(dir.path());
        name = "pelko_kd305";
        kind = 6;
        type = DRV_TYPE_PIPE;
        break;
      case Tp::Pty: {
        std::string path = sim.ServePty();
        name = path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
        kind = 0;
        type = DRV_TYPE_TTY;
        break;
      }
      case Tp::Misc:
        name = "vcisim";
        kind = 5;
        type = DRV_TYPE_MISC;
        break;
    }
    sys = ComSys_Create(0, nullptr);
    ComSys_Start(sys);
    if (tp == Tp::Misc) simmisc::Attach(name, &sim);
  }
  ~SimSystem() {
    ComSys_Destroy(sys);
    simmisc::Detach(name);
    unsetenv("PELKO_PIPE_DIR");
  }

  vcisim::VciSim sim;  // first: it goes last
  portfix::TempDir dir;
  ComSys *sys = nullptr;
  std::string name;
  int kind = 0;
  int type = 0;
};

}  // namespace e2e
