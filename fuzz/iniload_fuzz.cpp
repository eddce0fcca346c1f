// The drivers' ini loaders fed through a real file: the J2534 load beside the driver, its
// reload check when the file changes, and the RP1210 load from the data root, all on one
// file in a scratch data root. The first byte picks what stands at the ini's name (the
// text, the text padded to the size cap or just past it, a FIFO, a link to the text); the
// rest is the file's text, and after a 0xFF byte the text it changes to.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "j2534/j2534ini.h"
#include "j2534/j2534trace.h"
#include "platform/modfile.h"
#include "rp1210/rp1210ini.h"

namespace {

std::string g_root, g_apps, g_ini, g_text, g_logs;
volatile size_t g_sink;
int g_stamp;

int FakeModule(const void *, char *out, size_t size) {
  return snprintf(out, size, "%s/Pelko J2534.so", g_apps.c_str());
}

bool WriteFile(const std::string &path, const uint8_t *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  return ok;
}

// Puts the text at the ini's name as the mode says; every version gets its own time.
void Place(uint8_t mode, const uint8_t *data, size_t size) {
  unlink(g_ini.c_str());
  switch (mode % 5) {
    case 0:
      WriteFile(g_ini, data, size);
      break;
    case 1:  // padded with zero bytes to the cap: read whole
    case 2:  // one byte past it: refused whole
      if (WriteFile(g_ini, data, size) && truncate(g_ini.c_str(), J2534INI_MAX_SIZE + (mode % 5 == 2)) != 0) {
        unlink(g_ini.c_str());
      }
      break;
    case 3:
      mkfifo(g_ini.c_str(), 0644);
      break;
    default:
      if (WriteFile(g_text, data, size) && symlink(g_text.c_str(), g_ini.c_str()) != 0) unlink(g_text.c_str());
      break;
  }
  struct timespec t[2] = {{1700000000 + ++g_stamp, 0}, {1700000000 + g_stamp, 0}};
  utimensat(AT_FDCWD, g_ini.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

void RemoveTraces() {
  J2534Trace_Close();
  if (DIR *d = opendir(g_logs.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') unlink((g_logs + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::SilenceLog();
  char tmpl[] = "/tmp/pelko-iniload-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  g_root = tmpl;
  g_apps = g_root + "/Apps";
  g_ini = g_apps + "/Pelko J2534.ini";
  g_text = g_root + "/text";
  g_logs = g_root + "/logs";
  mkdir(g_apps.c_str(), 0755);
  setenv("PELKO_PROGRAMDATA", g_root.c_str(), 1);
  static const ModFileOps kFake = {FakeModule};
  ModFile_SetOps(&kFake);
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  });
  J2534Trace_SetClock([]() -> uint64_t { return 1747956615000000ull; });  // one trace name
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  std::vector<uint8_t> rest = in.Rest();
  size_t cut = 0;
  while (cut < rest.size() && rest[cut] != 0xFF) cut++;
  const uint8_t *first = rest.data();
  const uint8_t *second = cut < rest.size() ? rest.data() + cut + 1 : nullptr;
  size_t secondSize = second ? rest.size() - cut - 1 : 0;

  J2534Ini_Reset();
  RP1210Ini_Reset();
  Place(mode, first, cut);
  J2534Ini_Load();
  RP1210_LoadIni();
  char buf[J2534INI_FIELD_SIZE];
  size_t total = J2534Ini_GetBindIp(buf, sizeof buf);
  if (second) {
    Place(static_cast<uint8_t>(mode / 5), second, secondSize);
    J2534Ini_ReloadIfChanged();
    total += J2534Ini_GetBindIfac(buf, sizeof buf) + J2534Ini_LogEnabled();
  }
  g_sink = total;
  RemoveTraces();
  return 0;
}
