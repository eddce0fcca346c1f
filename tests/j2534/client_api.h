// The driver as a client sees it: the library loaded by path with dlopen and its fifteen
// functions found with dlsym, through the public header only.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "j2534.h"

struct J2534Client {
  void *lib = nullptr;
  std::string error;
  PTOPEN Open = nullptr;
  PTCLOSE Close = nullptr;
  PTCONNECT Connect = nullptr;
  PTDISCONNECT Disconnect = nullptr;
  PTREADMSGS ReadMsgs = nullptr;
  PTWRITEMSGS WriteMsgs = nullptr;
  PTSTARTPERIODICMSG StartPeriodicMsg = nullptr;
  PTSTOPPERIODICMSG StopPeriodicMsg = nullptr;
  PTSTARTMSGFILTER StartMsgFilter = nullptr;
  PTSTOPMSGFILTER StopMsgFilter = nullptr;
  PTSETPROGRAMMINGVOLTAGE SetProgrammingVoltage = nullptr;
  PTREADVERSION ReadVersion = nullptr;
  PTGETLASTERROR GetLastError = nullptr;
  PTIOCTL Ioctl = nullptr;
  PTRESET Reset = nullptr;

  // Loads the library once; false (with the reason in error) when it or a function is missing.
  bool Load(const char *path) {
    if (lib) return true;
    lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char *e = dlerror();
      error = e ? e : "dlopen failed";
      return false;
    }
    bool ok = true;
    auto find = [&](auto &fn, const char *name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      if (!fn) {
        error += std::string(error.empty() ? "" : ", ") + "no " + name;
        ok = false;
      }
    };
    find(Open, "PassThruOpen");
    find(Close, "PassThruClose");
    find(Connect, "PassThruConnect");
    find(Disconnect, "PassThruDisconnect");
    find(ReadMsgs, "PassThruReadMsgs");
    find(WriteMsgs, "PassThruWriteMsgs");
    find(StartPeriodicMsg, "PassThruStartPeriodicMsg");
    find(StopPeriodicMsg, "PassThruStopPeriodicMsg");
    find(StartMsgFilter, "PassThruStartMsgFilter");
    find(StopMsgFilter, "PassThruStopMsgFilter");
    find(SetProgrammingVoltage, "PassThruSetProgrammingVoltage");
    find(ReadVersion, "PassThruReadVersion");
    find(GetLastError, "PassThruGetLastError");
    find(Ioctl, "PassThruIoctl");
    find(Reset, "PassThruReset");
    return ok;
  }

  std::string LastErrorText() const {
    char text[80];
    memset(text, '#', sizeof text);
    text[79] = 0;
    if (GetLastError(text) != STATUS_NOERROR) return "(GetLastError failed)";
    return text;
  }
};

// The program's one client: the library is loaded once and stays for all its cases.
inline J2534Client &Api() {
  static J2534Client api;
  return api;
}

// A message of a protocol with its data (for CAN-like protocols the 4-byte id first).
inline PASSTHRU_MSG J2534Msg(unsigned long protocol, const std::vector<unsigned char> &data,
                             unsigned long txFlags = 0) {
  PASSTHRU_MSG m;
  memset(&m, 0, sizeof m);
  m.ProtocolID = protocol;
  m.TxFlags = txFlags;
  m.DataSize = data.size();
  if (!data.empty()) memcpy(m.Data, data.data(), data.size());
  return m;
}

inline std::vector<unsigned char> J2534Data(const PASSTHRU_MSG &m) {
  size_t n = m.DataSize < PASSTHRU_MSG_DATA_SIZE ? m.DataSize : PASSTHRU_MSG_DATA_SIZE;
  return std::vector<unsigned char>(m.Data, m.Data + n);
}
