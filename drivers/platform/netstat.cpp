#include "platform/netstat.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <unistd.h>

#include <atomic>

#include "platform/regfile.h"

namespace {

const char *StateName(unsigned st) {
  switch (st) {
    case 0x01: return "ESTABLISHED";
    case 0x02: return "SYN_SENT";
    case 0x03: return "SYN_RECEIVED";
    case 0x04: return "FIN_WAIT_1";
    case 0x05: return "FIN_WAIT_2";
    case 0x06: return "TIME_WAIT";
    case 0x07: return "CLOSED";
    case 0x08: return "CLOSE_WAIT";
    case 0x09: return "LAST_ACK";
    case 0x0A: return "LISTENING";
    case 0x0B: return "CLOSING";
    default: return "UNKNOWN";
  }
}

// "0100007F:0050" -> "127.0.0.1:80"; the kernel prints the address words as they lie in memory.
bool FormatAddr(const std::string &hex, bool v6, std::string *out) {
  size_t colon = hex.find(':');
  if (colon == std::string::npos) return false;
  std::string a = hex.substr(0, colon);
  unsigned port = static_cast<unsigned>(strtoul(hex.c_str() + colon + 1, nullptr, 16));
  char text[INET6_ADDRSTRLEN] = {0};
  if (!v6) {
    if (a.size() != 8) return false;
    struct in_addr in;
    // strtoul gives the word's value, and storing it puts its bytes back in the order the kernel
    // printed them: "0100007F" on a little-endian host yields 127.0.0.1.
    in.s_addr = static_cast<uint32_t>(strtoul(a.c_str(), nullptr, 16));
    inet_ntop(AF_INET, &in, text, sizeof text);
    *out = std::string(text) + ":" + std::to_string(port);
  } else {
    if (a.size() != 32) return false;
    struct in6_addr in6;
    // The four 32-bit words are each restored to memory order in the same way, giving the 16
    // address bytes.
    for (int w = 0; w < 4; w++) {
      uint32_t word = static_cast<uint32_t>(strtoul(a.substr(static_cast<size_t>(w) * 8, 8).c_str(), nullptr, 16));
      memcpy(&in6.s6_addr[w * 4], &word, 4);
    }
    inet_ntop(AF_INET6, &in6, text, sizeof text);
    *out = "[" + std::string(text) + "]:" + std::to_string(port);
  }
  return true;
}

// One row per socket of a /proc/net table: TCP rows name the peer and the state, UDP rows neither.
void AppendTable(std::string *out, const char *proto, const std::string &table, bool v6,
                 const std::map<unsigned long, int> &inodePid) {
  const bool tcp = strcmp(proto, "TCP") == 0;
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, st, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    // A row without the ten leading fields, the last being the inode, is skipped.
    if (!(f >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    // UDP rows keep "*:*" as the peer and get an empty state.
    std::string l, r = "*:*";
    if (!FormatAddr(local, v6, &l) || (tcp && !FormatAddr(remote, v6, &r))) continue;
    auto it = inodePid.find(inode);
    char buf[160];
    // The column widths follow the header, so the callers' column parsers line up; a PID of 0
    // means no owner was found.
    snprintf(buf, sizeof buf, "  %-5s  %-22s %-22s %-15s %d\n", proto, l.c_str(), r.c_str(),
             tcp ? StateName(static_cast<unsigned>(strtoul(st.c_str(), nullptr, 16))) : "",
             it == inodePid.end() ? 0 : it->second);
    *out += buf;
  }
}

// The kernel's tables are regular files; anything else in their place is not read.
std::string ReadFile(const char *path) {
  std::string text;
  RegFile_Read(path, 64u << 20, &text);
  return text;
}

// Socket inodes of every process we may look at.
std::map<unsigned long, int> SocketOwners() {
  std::map<unsigned long, int> owners;
  DIR *proc = opendir("/proc");
  if (!proc) return owners;
  while (struct dirent *p = readdir(proc)) {
    char *end = nullptr;
    long pid = strtol(p->d_name, &end, 10);
    // Only entries made entirely of digits are processes; names such as "self" fail the *end test.
    if (*end || pid <= 0) continue;
    std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR *fds = opendir(fdDir.c_str());
    if (!fds) continue;
    while (struct dirent *e = readdir(fds)) {
      char link[64];
      // Socket descriptors link to "socket:[INODE]"; any other link fails the sscanf below.
      ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      unsigned long inode = 0;
      // emplace keeps the first process seen for an inode that several processes share.
      if (sscanf(link, "socket:[%lu]", &inode) == 1) owners.emplace(inode, static_cast<int>(pid));
    }
    closedir(fds);
  }
  closedir(proc);
  return owners;
}

std::string KernelSource() {
  // The default text holds only the TCP tables; UDP rows are not part of it.
  return NetStat_FromProcTcp(ReadFile("/proc/net/tcp"), ReadFile("/proc/net/tcp6"), SocketOwners());
}

const NetStatOps kSystemOps = {KernelSource};
std::atomic<const NetStatOps *> g_ops{&kSystemOps};

}  // namespace

std::string NetStat_FromProcTcp(const std::string &tcp4, const std::string &tcp6,
                                const std::map<unsigned long, int> &inodePid) {
  std::string out =
      "\nActive Connections\n\n"
      "  Proto  Local Address          Foreign Address        State           PID\n";
  AppendTable(&out, "TCP", tcp4, false, inodePid);
  AppendTable(&out, "TCP", tcp6, true, inodePid);
  return out;
}

std::string NetStat_UdpRowsFromProc(const std::string &udp4, const std::string &udp6,
                                    const std::map<unsigned long, int> &inodePid) {
  std::string out;
  AppendTable(&out, "UDP", udp4, false, inodePid);
  AppendTable(&out, "UDP", udp6, true, inodePid);
  return out;
}

std::map<unsigned long, int> NetStat_SocketOwners() { return SocketOwners(); }

const NetStatOps *NetStat_Ops() { return g_ops.load(std::memory_order_acquire); }

void NetStat_SetOps(const NetStatOps *ops) { g_ops.store(ops ? ops : &kSystemOps, std::memory_order_release); }

std::string NetStat_Text() { return NetStat_Ops()->text(); }
