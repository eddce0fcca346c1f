// The TCP connection table in the shape "netstat -ano" prints it, built from the
// kernel's tables (/proc/net/tcp and tcp6), so the callers' line parsers read it as
// they would read the tool's output. Tests put their own text in its place.
#pragma once

#include <map>
#include <string>

// The table's source through one table, so that tests can put their own text in its place.
struct NetStatOps {
  // The whole table as text: a header, then one line per connection:
  // "  TCP    LOCAL:PORT             REMOTE:PORT            STATE           PID".
  std::string (*text)();
};

const NetStatOps *NetStat_Ops();
// Puts a test double in place; null restores the kernel's tables.
void NetStat_SetOps(const NetStatOps *ops);

std::string NetStat_Text();

// Builds the text from the contents of /proc/net/tcp and /proc/net/tcp6 and a map of
// socket inode to process id (missing inodes give PID 0).
std::string NetStat_FromProcTcp(const std::string &tcp4, const std::string &tcp6,
                                const std::map<unsigned long, int> &inodePid);
// The UDP sockets of /proc/net/udp and udp6 as further rows of that table:
// "  UDP    LOCAL:PORT             *:*                                    PID".
std::string NetStat_UdpRowsFromProc(const std::string &udp4, const std::string &udp6,
                                    const std::map<unsigned long, int> &inodePid);
// Socket inode to owning process id, for every process whose descriptors can be read.
std::map<unsigned long, int> NetStat_SocketOwners();
