#include "netstatlayer.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/netstat.h"

namespace {

std::string readFile(const char *path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// "0100007F:0035" -> "127.0.0.1:53"; the kernel prints the address words as they lie in memory.
bool formatAddr(const std::string &hex, bool v6, std::string *out) {
  size_t colon = hex.find(':');
  if (colon == std::string::npos) return false;
  const std::string a = hex.substr(0, colon);
  unsigned port = static_cast<unsigned>(strtoul(hex.c_str() + colon + 1, nullptr, 16));
  char text[INET6_ADDRSTRLEN] = {0};
  if (!v6) {
    if (a.size() != 8) return false;
    in_addr in;
    in.s_addr = static_cast<uint32_t>(strtoul(a.c_str(), nullptr, 16));
    inet_ntop(AF_INET, &in, text, sizeof text);
    *out = std::string(text) + ":" + std::to_string(port);
  } else {
    if (a.size() != 32) return false;
    in6_addr in6;
    for (int w = 0; w < 4; w++) {
      uint32_t word = static_cast<uint32_t>(strtoul(a.substr(static_cast<size_t>(w) * 8, 8).c_str(), nullptr, 16));
      memcpy(&in6.s6_addr[w * 4], &word, 4);
    }
    inet_ntop(AF_INET6, &in6, text, sizeof text);
    *out = "[" + std::string(text) + "]:" + std::to_string(port);
  }
  return true;
}

void appendUdp(std::string *out, const std::string &table, bool v6, const std::map<unsigned long, int> &owners) {
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, st, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(f >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    std::string l;
    if (!formatAddr(local, v6, &l)) continue;
    auto it = owners.find(inode);
    char buf[160];
    snprintf(buf, sizeof buf, "  %-5s  %-22s %-22s %-15s %d\n", "UDP", l.c_str(), "*:*", "",
             it == owners.end() ? 0 : it->second);
    *out += buf;
  }
}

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
  std::string text = NetStat_FromProcTcp(tcp4, tcp6, inodePid);
  appendUdp(&text, udp4, false, inodePid);
  appendUdp(&text, udp6, true, inodePid);
  return crlf(text + "\n");
}

std::string NetstatLayer_SystemText() {
  return NetstatLayer_Text(readFile("/proc/net/tcp"), readFile("/proc/net/tcp6"), readFile("/proc/net/udp"),
                           readFile("/proc/net/udp6"), NetStat_SocketOwners());
}
