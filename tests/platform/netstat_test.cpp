/*
 * Checks that kernel socket tables in /proc/net format become netstat-style rows, with process ids
 * looked up by socket inode. Also checks that NetStat_SetOps can replace the live source until it
 * is reset with nullptr.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/netstat.h"

namespace {

TEST(NetStat, FormatsKernelTableAsTheToolPrintsIt) {
  const std::string tcp4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1111 1 0 100 0 0 10 0\n"
      "   1: 0204A8C0:C350 FE043810:07E5 01 00000000:00000000 00:00000000 00000000     0        0 2222 1 0 20 4 30 10 -1\n"
      "   2: 0204A8C0:C351 FE043810:07E5 06 00000000:00000000 00:00000000 00000000     0        0 0 1 0 20 4 30 10 -1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3333 1 0 100 0 0 10 0\n";
  std::string text = NetStat_FromProcTcp(tcp4, tcp6, {{2222, 4321}});
  EXPECT_NE(text.find("  Proto  Local Address          Foreign Address        State           PID\n"), std::string::npos);
  EXPECT_NE(text.find("  TCP    127.0.0.1:631          0.0.0.0:0              LISTENING       0\n"), std::string::npos);
  EXPECT_NE(text.find("  TCP    192.168.4.2:50000      16.56.4.254:2021       ESTABLISHED     4321\n"), std::string::npos);
  EXPECT_NE(text.find("  TCP    192.168.4.2:50001      16.56.4.254:2021       TIME_WAIT       0\n"), std::string::npos);
  // The IPv6 word ending in 01000000 gives ::1, printed in brackets, and port 1F90 is 8080.
  EXPECT_NE(text.find("  TCP    [::1]:8080             [::]:0                 LISTENING       0\n"), std::string::npos);
}

// UDP sockets come as rows of their own: no peer beyond "*:*" and no state.
TEST(NetStat, FormatsUdpTablesAsFurtherRows) {
  const std::string udp4 =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "  0: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 4444 2 0 0\n";
  const std::string udp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "   0: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 5555 2 0 0\n";
  // 14E9 is port 5353 and 0035 is port 53. Inode 4444 gives pid 99, while 5555 is absent from the
  // map and prints 0.
  EXPECT_EQ(NetStat_UdpRowsFromProc(udp4, udp6, {{4444, 99}}),
            "  UDP    0.0.0.0:5353           *:*                                    99\n"
            "  UDP    [::1]:53               *:*                                    0\n");
}

// The live table shows a listening socket of this very process, with its process id.
TEST(NetStat, LiveTableShowsOurListener) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  // The socket was bound to port 0, so the kernel picked the port; getsockname reads it back to
  // form the text searched for.
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  std::string local = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::string text = NetStat_Text();
  size_t at = text.find(local);
  ASSERT_NE(at, std::string::npos) << text;
  // Only the matching line is checked, so another socket's LISTENING or a pid elsewhere in the
  // table cannot make the test pass.
  std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find("LISTENING"), std::string::npos);
  EXPECT_NE(line.find(std::to_string(getpid())), std::string::npos) << line;
  close(fd);
}

std::string Canned() { return "  TCP    1.2.3.4:5 16.56.4.254:2021 ESTABLISHED 1\n"; }

TEST(NetStat, TestSourceReplacesTheKernel) {
  // While these ops are set, NetStat_Text returns Canned's text unchanged. nullptr goes back to
  // the kernel source, whose text carries the "Active Connections" heading.
  static const NetStatOps kCanned = {Canned};
  NetStat_SetOps(&kCanned);
  EXPECT_EQ(NetStat_Text(), Canned());
  NetStat_SetOps(nullptr);
  EXPECT_NE(NetStat_Text().find("Active Connections"), std::string::npos);
}

}  // namespace
