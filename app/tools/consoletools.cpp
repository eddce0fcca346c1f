// The Windows console tools the program reads, answered from Linux facts in the tools' own
// English text with CRLF line ends, so the program's parsers read them unchanged. One program,
// linked under each tool's name in the tools folder; the name it is called by picks the tool.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ipconfiglayer.h"
#include "netshlayer.h"
#include "netstatlayer.h"
#include "tooltext.h"
#include "platform/comports.h"
#include "appplatform/nmcli.h"

namespace {

void print(const std::string &text) { fwrite(text.data(), 1, text.size(), stdout); }

bool same(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

}  // namespace

int main(int argc, char **argv) {
  const char *slash = strrchr(argv[0], '/');
  const std::string tool = slash ? slash + 1 : argv[0];

  if (tool == "netstat") {
    if (argc == 2 && same(argv[1], "-ano")) {
      print(NetstatLayer_SystemText());
      return 0;
    }
    print("\r\nDisplays protocol statistics and current TCP/IP network connections.\r\n\r\nNETSTAT -ano\r\n");
    return 1;
  }
  if (tool == "ipconfig") {
    bool all = argc == 2 && (same(argv[1], "/all") || same(argv[1], "-all"));
    if (argc > 1 && !all) {
      print("\r\nError: unrecognized or incomplete command line.\r\n\r\nUSAGE:\r\n    ipconfig [/all]\r\n");
      return 1;
    }
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    print(IpconfigLayer_Text(IpconfigLayer_SystemInterfaces(ComPorts_SysfsRoot(), ToolText_ReadFile("/proc/net/route")), all,
                             host));
    return 0;
  }
  if (tool == "netsh") {
    NetshLayerResult r = NetshLayer_Run(std::vector<std::string>(argv + 1, argv + argc), Nmcli_Path());
    print(r.out);
    fwrite(r.err.data(), 1, r.err.size(), stderr);
    return r.code;
  }
  fprintf(stderr, "%s: this tool is not available\r\n", tool.c_str());
  return 1;
}
