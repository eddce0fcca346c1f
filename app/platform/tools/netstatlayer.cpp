/*
 * Builds a netstat-style text report from the kernel's TCP and UDP socket tables, tying each
 * socket to a process by inode. NetstatLayer_SystemText reads the four /proc tables and the owner
 * map, and NetstatLayer_Text joins the TCP and UDP rows and turns every newline into CR LF.
 */
#include "netstatlayer.h"

#include <fstream>
#include <sstream>

#include "platform/netstat.h"

namespace {

// A file that cannot be opened yields an empty string, not an error.
std::string readFile(const char *path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Puts a carriage return before each newline; the reserve allows one extra byte per 16, e.g. 170
// for 160 bytes of text.
std::string crlf(const std::string &text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

std::string NetstatLayer_Text(const std::string &tcp4, const std::string &tcp6, const std::string &udp4,
                              const std::string &udp6, const std::map<unsigned long, int> &inodePid) {
  std::string text = NetStat_FromProcTcp(tcp4, tcp6, inodePid) + NetStat_UdpRowsFromProc(udp4, udp6, inodePid);
  // The added newline ends the last row and is converted with the rest.
  return crlf(text + "\n");
}

std::string NetstatLayer_SystemText() {
  return NetstatLayer_Text(readFile("/proc/net/tcp"), readFile("/proc/net/tcp6"), readFile("/proc/net/udp"),
                           readFile("/proc/net/udp6"), NetStat_SocketOwners());
}
