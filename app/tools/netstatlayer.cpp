/*
 * Joins the TCP rows and UDP rows into one text, ends it with a line end and turns every line end
 * into CRLF; the system variant feeds in the four kernel tables and the socket owners.
 */
#include "netstatlayer.h"

#include "tooltext.h"
#include "platform/netstat.h"

std::string NetstatLayer_Text(const std::string &tcp4, const std::string &tcp6, const std::string &udp4,
                              const std::string &udp6, const std::map<unsigned long, int> &inodePid) {
  std::string text = NetStat_FromProcTcp(tcp4, tcp6, inodePid) + NetStat_UdpRowsFromProc(udp4, udp6, inodePid);
  return ToolText_Crlf(text + "\n");
}

std::string NetstatLayer_SystemText() {
  return NetstatLayer_Text(ToolText_ReadFile("/proc/net/tcp"), ToolText_ReadFile("/proc/net/tcp6"), ToolText_ReadFile("/proc/net/udp"),
                           ToolText_ReadFile("/proc/net/udp6"), NetStat_SocketOwners());
}
