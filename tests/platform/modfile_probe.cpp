// A small loadable object: asks for the file of its own code, as a driver does.
#include <cstddef>

#include "platform/modfile.h"

extern "C" __attribute__((visibility("default"))) int ModFileProbe_Self(char *out, size_t size) {
  return ModFile_PathOf(reinterpret_cast<const void *>(&ModFileProbe_Self), out, size);
}
