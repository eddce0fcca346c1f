// "netstat -ano" on Linux: the kernel's TCP tables (the drivers' reader, shared) and UDP sockets
// in the Windows tool's columns, state names and CRLF line ends, with the owning process id
// where it can be found, else 0.
#pragma once

#include <map>
#include <string>

// The text from the contents of /proc/net/{tcp,tcp6,udp,udp6} and a map of socket inode to
// process id.
std::string NetstatLayer_Text(const std::string &tcp4, const std::string &tcp6, const std::string &udp4,
                              const std::string &udp6, const std::map<unsigned long, int> &inodePid);
// The same from the running system.
std::string NetstatLayer_SystemText();
