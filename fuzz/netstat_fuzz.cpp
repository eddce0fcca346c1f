// The connection table built from the kernel's socket tables (/proc/net/tcp, tcp6, udp,
// udp6 as text) and the J2534 driver's reading of it that looks for another client holding
// the VCI. Input: four pieces (a 16-bit length, then that many bytes) for the four tables;
// the inodes 1..4 belong to processes 100..103.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "j2534/j2534devmgr.h"
#include "platform/netstat.h"

namespace {

std::string g_table;
volatile size_t g_sink;

std::string Table() { return g_table; }

std::string Piece(fuzz::Input &in) {
  std::vector<uint8_t> b = in.Take(in.U16() & 0x1FFF);
  return std::string(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::SilenceLog();
  static const NetStatOps kTable = {Table};
  NetStat_SetOps(&kTable);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const std::string tcp4 = Piece(in), tcp6 = Piece(in), udp4 = Piece(in), udp6 = Piece(in);
  const std::map<unsigned long, int> owners = {{1, 100}, {2, 101}, {3, 102}, {4, 103}};
  g_table = NetStat_FromProcTcp(tcp4, tcp6, owners) + NetStat_UdpRowsFromProc(udp4, udp6, owners);
  std::string line = J2534DevMgr_VciInUse();
  if (!line.empty() && g_table.find(line) == std::string::npos) __builtin_trap();
  g_sink = g_table.size() + line.size();
  return 0;
}
