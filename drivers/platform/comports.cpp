/*
 * Finds the serial port of a USB device by walking sysfs. Each tty under the root's class/tty
 * folder is resolved to its device folder, then climbed toward the root until a folder with
 * readable idVendor and idProduct is found. FindByUsbId compares those ids; FindByUsbPath compares
 * that folder's last path component with a kernel name. Both resolve the root with realpath first,
 * so the climb can stop by comparing string lengths, and both take the port name from DEVNAME in
 * the tty's uevent.
 */
#include "platform/comports.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/regfile.h"

namespace {

// A sysfs attribute is a regular file of at most a page: nothing else is read (a FIFO or
// device node in a tree under $PELKO_SYSFS_ROOT must not block the search).
std::istringstream Attribute(const std::string &path) {
  std::string text;
  RegFile_Read(path.c_str(), 4096, &text);
  return std::istringstream(text);
}

bool ReadHex(const std::string &path, unsigned *out) {
  std::istringstream f = Attribute(path);
  std::string s;
  if (!(f >> s)) return false;
  char *end = nullptr;
  // Only the first whitespace-separated word is parsed, and it is read as hex.
  unsigned long v = strtoul(s.c_str(), &end, 16);
  // A word with no leading hex digit is refused, and so is a value above 0xFFFF such as "10000",
  // so the result always fits a 16-bit id.
  if (end == s.c_str() || v > 0xFFFF) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// DEVNAME from the tty's uevent; the tty's own name when the file says nothing.
std::string DevName(const std::string &ttyDir, const std::string &tty) {
  std::istringstream f = Attribute(ttyDir + "/uevent");
  std::string line;
  while (std::getline(f, line)) {
    // rfind with position 0 is a prefix test. A bare "DEVNAME=" line is skipped, so an empty name
    // never replaces the tty's own name.
    if (line.rfind("DEVNAME=", 0) == 0 && line.size() > 8) return line.substr(8);
  }
  return tty;
}

std::string RealPath(const std::string &p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Walks from the tty's device up to the USB device that carries idVendor/idProduct.
bool UsbIdsOf(const std::string &deviceDir, const std::string &stop, unsigned *vid, unsigned *pid,
              std::string *usbDir = nullptr) {
  std::string dir = deviceDir;
  // At most 8 levels are climbed. The walk ends once dir is no longer longer than the resolved
  // root, so attributes at or above the root are never read.
  for (int depth = 0; depth < 8 && dir.size() > stop.size(); depth++) {
    if (ReadHex(dir + "/idVendor", vid) && ReadHex(dir + "/idProduct", pid)) {
      if (usbDir) *usbDir = dir;
      return true;
    }
    size_t slash = dir.rfind('/');
    // Stopping at slash 0 keeps dir from being cut down to an empty string.
    if (slash == std::string::npos || slash == 0) break;
    dir.erase(slash);
  }
  return false;
}

}  // namespace

std::string ComPorts_SysfsRoot() {
  const char *env = getenv("PELKO_SYSFS_ROOT");
  return (env && *env) ? std::string(env) : std::string("/sys");
}

namespace {

bool TtyNames(const std::string &classDir, std::vector<std::string> *ttys) {
  DIR *d = opendir(classDir.c_str());
  if (!d) return false;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') ttys->emplace_back(e->d_name);
  }
  closedir(d);
  // Sorting makes the scan order independent of readdir, and so also fixes which match FindByUsbId
  // keeps.
  std::sort(ttys->begin(), ttys->end());
  return true;
}

}  // namespace

int ComPorts_FindByUsbPath(const std::string &usbPath, std::string *portName) {
  // A name containing a slash is refused, because it could never equal a single path component.
  if (usbPath.empty() || usbPath.find('/') != std::string::npos) return -1;
  const std::string root = RealPath(ComPorts_SysfsRoot());
  if (root.empty()) return -1;
  const std::string classDir = root + "/class/tty";
  std::vector<std::string> ttys;
  if (!TtyNames(classDir, &ttys)) return -1;
  for (const std::string &tty : ttys) {
    const std::string ttyDir = classDir + "/" + tty;
    const std::string dev = RealPath(ttyDir + "/device");
    if (dev.empty()) continue;
    unsigned vid = 0, pid = 0;
    std::string usbDir;
    if (!UsbIdsOf(dev, root, &vid, &pid, &usbDir)) continue;
    // For example, a USB folder ending in "/1-2.3" matches the usbPath "1-2.3".
    if (usbDir.substr(usbDir.rfind('/') + 1) != usbPath) continue;
    if (portName) *portName = DevName(ttyDir, tty);
    return 0;
  }
  return -1;
}

int ComPorts_FindByUsbId(uint16_t vendor, uint16_t product, std::string *portName) {
  const std::string root = RealPath(ComPorts_SysfsRoot());
  if (root.empty()) return -1;
  const std::string classDir = root + "/class/tty";
  std::vector<std::string> ttys;
  if (!TtyNames(classDir, &ttys)) return -1;

  int result = -1;
  for (const std::string &tty : ttys) {
    const std::string ttyDir = classDir + "/" + tty;
    const std::string dev = RealPath(ttyDir + "/device");
    if (dev.empty()) continue;  // virtual terminals have no device
    unsigned vid = 0, pid = 0;
    if (!UsbIdsOf(dev, root, &vid, &pid) || vid != vendor || pid != product) continue;
    if (portName) *portName = DevName(ttyDir, tty);
    // The loop goes on after a match, so with several matches portName ends up as the last one in
    // name order.
    result = 0;
  }
  return result;
}
