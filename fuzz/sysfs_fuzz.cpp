// The serial-port lookup by USB ids and by USB path over a sysfs tree whose files say
// what the input says: a scratch tree with two ttys (one under a hub port, one directly
// under its USB device), their id files and uevents written from the input before each
// lookup. Input: five pieces (a length byte, then that many bytes) for the ids of both USB
// devices and the first tty's uevent, then the ids asked for and the path asked for.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "platform/comports.h"

namespace {

std::string g_root;
volatile size_t g_sink;

void Put(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

void MakeDir(const std::string &path) {
  if (mkdir(path.c_str(), 0700) != 0) abort();
}

std::string Text(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }

int RemoveOne(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }
void RemoveTree() { nftw(g_root.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::SilenceLog();
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelko-sysfs-fuzz-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) abort();
  g_root = buf.data();
  atexit(RemoveTree);
  for (const char *d : {"/devices", "/devices/usb1", "/devices/usb1/1-2", "/devices/usb1/1-2/1-2.4",
                        "/devices/usb1/1-2/1-2.4/1-2.4:1.0", "/devices/usb1/1-2/1-2.4/1-2.4:1.0/ttyUSB0",
                        "/devices/usb1/1-3", "/devices/usb1/1-3/1-3:1.1", "/devices/usb1/1-3/1-3:1.1/ttyACM0",
                        "/devices/virtual", "/devices/virtual/tty0", "/class", "/class/tty", "/class/tty/ttyUSB0",
                        "/class/tty/ttyACM0", "/class/tty/tty0"})
    MakeDir(g_root + d);
  if (symlink("../../../devices/usb1/1-2/1-2.4/1-2.4:1.0", (g_root + "/class/tty/ttyUSB0/device").c_str()) != 0 ||
      symlink("../../../devices/usb1/1-3/1-3:1.1", (g_root + "/class/tty/ttyACM0/device").c_str()) != 0)
    abort();
  Put(g_root + "/class/tty/ttyACM0/uevent", {'D', 'E', 'V', 'N', 'A', 'M', 'E', '=', 't', 't', 'y', 'A', 'C', 'M', '0'});
  setenv("PELKO_SYSFS_ROOT", g_root.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  Put(g_root + "/devices/usb1/1-2/1-2.4/idVendor", in.Take(in.Byte()));
  Put(g_root + "/devices/usb1/1-2/1-2.4/idProduct", in.Take(in.Byte()));
  Put(g_root + "/devices/usb1/1-3/idVendor", in.Take(in.Byte()));
  Put(g_root + "/devices/usb1/1-3/idProduct", in.Take(in.Byte()));
  Put(g_root + "/class/tty/ttyUSB0/uevent", in.Take(in.Byte()));
  const uint16_t vendor = in.U16();
  const uint16_t product = in.U16();
  std::string path = Text(in.Rest());
  size_t sink = 0;
  std::string name;
  if (ComPorts_FindByUsbId(vendor, product, &name) == 0) {
    if (name.empty()) __builtin_trap();
    sink += name.size();
  }
  name.clear();
  for (const std::string &p : {path, std::string("1-2.4"), std::string("1-3")}) {
    if (ComPorts_FindByUsbPath(p, &name) == 0) sink += name.size() + 1;
  }
  g_sink = sink;
  return 0;
}
