// The RP1210 library as a client sees it: loaded by path with dlopen, its functions found
// with dlsym, through the public header only.
#pragma once

#include <dlfcn.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "rp1210.h"

// The ten functions of a library loaded by path.
struct Rp1210 {
  using Bytes = std::vector<unsigned char>;

  // Null until Load succeeds; every wrapper below calls through these pointers without checking
  // them.
  fxRP1210_ClientConnect connect = nullptr;
  fxRP1210_ClientDisconnect disconnect = nullptr;
  fxRP1210_ReadMessage read = nullptr;
  fxRP1210_SendMessage send = nullptr;
  fxRP1210_SendCommand command = nullptr;
  fxRP1210_GetErrorMsg errorMsg = nullptr;

  bool Load() {
    // RTLD_NOW resolves all of the library's symbols at open, so a library with unresolved symbols
    // fails here rather than at a later call.
    void *lib = dlopen(PELKO_RP1210_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    connect = reinterpret_cast<fxRP1210_ClientConnect>(dlsym(lib, "RP1210_ClientConnect"));
    disconnect = reinterpret_cast<fxRP1210_ClientDisconnect>(dlsym(lib, "RP1210_ClientDisconnect"));
    read = reinterpret_cast<fxRP1210_ReadMessage>(dlsym(lib, "RP1210_ReadMessage"));
    send = reinterpret_cast<fxRP1210_SendMessage>(dlsym(lib, "RP1210_SendMessage"));
    command = reinterpret_cast<fxRP1210_SendCommand>(dlsym(lib, "RP1210_SendCommand"));
    errorMsg = reinterpret_cast<fxRP1210_GetErrorMsg>(dlsym(lib, "RP1210_GetErrorMsg"));
    // True only if all six symbols were found; on false, the ones that were found stay set.
    return connect && disconnect && read && send && command && errorMsg;
  }
  short Connect(const char *text) const { return connect(nullptr, 1, const_cast<char *>(text), 0, 0, 0); }
  short Send(short id, Bytes msg) const {
    return send(id, reinterpret_cast<char *>(msg.data()), static_cast<short>(msg.size()), 0, 1);
  }
  short Command(short id, short number, Bytes buf) const {
    // An empty buffer is passed as a null pointer with size 0.
    return command(number, id, buf.empty() ? nullptr : reinterpret_cast<char *>(buf.data()),
                   static_cast<short>(buf.size()));
  }
  // rc, and the bytes after the 4-byte timestamp.
  std::pair<short, Bytes> Read(short id, bool block, short size = 4200) const {
    std::vector<char> buf(4200);
    short rc = read(id, buf.data(), size, block ? 1 : 0);
    Bytes body;
    // rc counts the 4-byte timestamp too, so rc 9 gives a 5-byte body; an rc of 4 or less, or a
    // negative error code, gives an empty body.
    if (rc > 4) body.assign(buf.begin() + 4, buf.begin() + rc);
    return {rc, body};
  }
  std::future<std::pair<short, Bytes>> ReadAsync(short id) const {
    // Captures this, so the Rp1210 must outlive the returned future.
    return std::async(std::launch::async, [this, id] { return Read(id, true); });
  }
  std::string ErrorName(short code) const {
    // Zero-filled so that the text has a terminating NUL even if errorMsg writes nothing.
    char text[80] = {};
    errorMsg(code, text);
    return text;
  }
};
