// The Linux layers of netstat and ipconfig against the running system's own facts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>

#include "apptest.h"
#include "ipconfiglayer.h"
#include "netstatlayer.h"
#include "network/deviceconfig.h"
#include "appplatform/consoletool.h"
#include "scratch.h"

namespace {

// One socket table row as /proc/net/tcp prints it.
std::string procRow(int slot, const char *local, const char *remote, const char *state, unsigned long inode) {
  // Only the slot, addresses, state and inode vary. The other columns are fixed, and the inode
  // sits just before the trailing "1 0".
  char buf[256];
  snprintf(buf, sizeof buf, "%4d: %s %s %s 00000000:00000000 00:00000000 00000000     0        0 %lu 1 0\n", slot,
           local, remote, state, inode);
  return buf;
}

// The two tables given only the title line have no rows. The map ties inode 11 to process 4321 and
// inode 15 to process 99. Rows with an inode not in the map show PID 0, as the three 0 rows below
// expect.
TEST(NetstatLayer, WindowsColumnsStatesAndOwners) {
  const std::string title = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // 16.56.4.2:50123 -> 16.56.4.254:2021 in three states, a listener, and a UDP socket.
  const std::string tcp4 = title + procRow(0, "0204380A:C3CB", "FE04380A:07E5", "01", 11) +
                           procRow(1, "0204380A:C3CC", "FE04380A:07E5", "06", 12) +
                           procRow(2, "0204380A:C3CD", "FE04380A:07E5", "02", 13) +
                           procRow(3, "00000000:0087", "00000000:0000", "0A", 14);
  // A UDP row has no peer, and the expected output prints its foreign address as "*:*".
  const std::string udp4 = title + procRow(0, "00000000:14E9", "00000000:0000", "07", 15);
  const std::string text = NetstatLayer_Text(tcp4, title, udp4, title, {{11, 4321}, {15, 99}});
  EXPECT_NE(text.find("  Proto  Local Address          Foreign Address        State           PID\r\n"), std::string::npos);
  for (const char *line : {
           "  TCP    10.56.4.2:50123        10.56.4.254:2021       ESTABLISHED     4321\r\n",
           "  TCP    10.56.4.2:50124        10.56.4.254:2021       TIME_WAIT       0\r\n",
           "  TCP    10.56.4.2:50125        10.56.4.254:2021       SYN_SENT        0\r\n",
           "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       0\r\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_NE(text.find("  UDP    0.0.0.0:5353           *:*"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << "every line ends in CRLF";
  // The parser of the busy test reads this text unchanged.
  EXPECT_FALSE(deviceconfig::netstatShowsLinkFree(QString::fromStdString(text), QStringLiteral("10.56.4.254")));
}

// Each test here runs ConsoleTool against the Linux tools built for the tests, found through
// PELKO_CONSOLE_TOOLS.
class LinuxTools : public ::testing::Test {
 protected:
  scratch::EnvVar tools_{"PELKO_CONSOLE_TOOLS", CONSOLE_TOOLS_DIR};
};

// A connection of this process to its own VCI address on port 2021 shows as ESTABLISHED with
// this process's id, and the busy test says the link is held; once closed it is free again.
TEST_F(LinuxTools, NetstatShowsOwnConnectionAndBusyTestSaysHeld) {
  const QString host = deviceconfig::vciAddress();
  // The sockets below bind to the VCI address itself, so it must be a local loopback address.
  ASSERT_TRUE(host.startsWith(QLatin1String("127.")));
  int server = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // SO_REUSEADDR lets port 2021 be bound again while a connection from an earlier run still waits
  // in TIME_WAIT.
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(2021);
  inet_pton(AF_INET, host.toLatin1().constData(), &a.sin_addr);
  // This fails if something on the machine already listens on port 2021 at that address.
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
  ASSERT_EQ(listen(server, 1), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
  // After accept, both ends of the loopback connection are ESTABLISHED. Only the client's row has
  // host:2021 as its foreign address.
  int accepted = accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  ConsoleToolResult r = ConsoleTool::run(QStringLiteral("netstat"), {QStringLiteral("-ano")});
  ASSERT_TRUE(r.finished);
  const QString text = QString::fromLatin1(r.stdoutBytes);
  const QString foreign = host + QStringLiteral(":2021");
  bool seen = false;
  // simplified collapses the padding between columns, so a TCP row splits into exactly five
  // fields: protocol, local, foreign, state and PID. seen keeps the result of the last matching
  // row.
  for (const QString &line : text.split(QStringLiteral("\r\n"))) {
    const QStringList f = line.simplified().split(QLatin1Char(' '));
    if (f.size() == 5 && f[0] == QLatin1String("TCP") && f[2] == foreign && f[3] == QLatin1String("ESTABLISHED"))
      seen = f[4] == QString::number(getpid());
  }
  EXPECT_TRUE(seen) << qPrintable(text);

  deviceconfig config;
  // While the established connection exists, the check returns false.
  EXPECT_FALSE(config.sendUdpDiscoveryAndCheckResponse());

  close(client);  // this side closes first and waits in TIME_WAIT, which does not hold the VCI
  close(accepted);
  close(server);
  // The check is polled for up to 5000 ms until it returns true, once the closed connection no
  // longer counts.
  EXPECT_TRUE(apptest::waitFor([&] { return config.sendUdpDiscoveryAndCheckResponse(); }, 5000));
}

// Waits at most 10 s and returns standard output only, read as Latin-1. exitCode is set to -1 when
// the process did not exit normally.
QString run(const QString &program, const QStringList &args, int *exitCode = nullptr) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(10000);
  if (exitCode) *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return QString::fromLatin1(p.readAllStandardOutput());
}

// ipconfig shows an address on an interface this test adds in a network namespace of its own,
// with its mask and default gateway; the program's parser finds it by the kernel's name.
TEST_F(LinuxTools, IpconfigShowsInterfaceInOwnNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  // The process id in the name keeps namespaces from concurrent runs apart.
  const QString ns = QStringLiteral("pelkonet%1").arg(getpid());
  int rc = -1;
  run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("add"), ns}, &rc);
  if (rc != 0) GTEST_SKIP() << "ip netns does not work here";
  // The destructor deletes the namespace on every way out of the test, including a failed ASSERT.
  struct Cleanup {
    QString ns;
    ~Cleanup() { run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), ns}); }
  } cleanup{ns};
  const QList<QStringList> setup = {
      {"link", "add", "pk0", "type", "veth", "peer", "name", "pk1"},
      {"addr", "add", "16.56.4.2/24", "dev", "pk0"},
      {"link", "set", "pk1", "up"},
      {"link", "set", "pk0", "up"},
      {"route", "add", "default", "via", "16.56.4.254"},
  };
  for (const QStringList &cmd : setup) {
    // With -n, each ip command acts inside the test's namespace rather than on the host.
    run(QStringLiteral("ip"), QStringList{QStringLiteral("-n"), ns} + cmd, &rc);
    ASSERT_EQ(rc, 0) << qPrintable(cmd.join(' '));
  }
  const QString tool = QStringLiteral(CONSOLE_TOOLS_DIR "/ipconfig");
  // Run through ip netns exec, the tool sees only the namespace's interfaces, pk0 and its
  // loopback.
  const QString text = run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), ns, tool});
  EXPECT_TRUE(text.contains(QStringLiteral("\r\nEthernet adapter pk0:\r\n"))) << qPrintable(text);
  EXPECT_TRUE(text.contains(QStringLiteral("   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n"))) << qPrintable(text);
  EXPECT_TRUE(text.contains(QStringLiteral("   Default Gateway . . . . . . . . . : 16.56.4.254\r\n"))) << qPrintable(text);
  // The name is given as PK0 and still finds pk0's address, so the lookup does not depend on
  // letter case.
  EXPECT_EQ(deviceconfig::ipv4FromIpconfig(text, QStringLiteral("PK0")), QStringLiteral("16.56.4.2"));
  // Only the /all form prints the address with the "(Preferred)" suffix.
  const QString all = run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), ns, tool, QStringLiteral("/all")});
  EXPECT_TRUE(all.contains(QStringLiteral("   IPv4 Address. . . . . . . . . . . : 16.56.4.2(Preferred) \r\n"))) << qPrintable(all);
}

// Outside a namespace the loopback interface is always there.
TEST_F(LinuxTools, IpconfigShowsLoopback) {
  deviceconfig config;
  // The loopback interface is looked up by its kernel name, and the test expects 127.0.0.1.
  EXPECT_EQ(config.findTargetIpv4(QStringLiteral("lo")), QStringLiteral("127.0.0.1"));
}

// Both interfaces are built in memory, so nothing on the running system is read.
TEST(IpconfigLayer, WirelessAndDisconnectedBlocks) {
  IpconfigInterface wl;
  wl.name = "wlp2s0";
  wl.wireless = true;
  wl.up = true;
  wl.ipv4 = {{"16.56.4.2", "255.255.255.0"}};
  wl.gateway = "16.56.4.254";
  // down keeps its default fields and is not marked up, so it prints as Media disconnected.
  IpconfigInterface down;
  down.name = "enp3s0";
  const std::string text = IpconfigLayer_Text({down, wl}, false, "pc");
  EXPECT_NE(text.find("\r\nEthernet adapter enp3s0:\r\n\r\n   Media State . . . . . . . . . . . : Media disconnected\r\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("\r\nWireless LAN adapter wlp2s0:\r\n"), std::string::npos) << text;
  EXPECT_EQ(deviceconfig::ipv4FromIpconfig(QString::fromStdString(text), QStringLiteral("wlp2s0")), QStringLiteral("16.56.4.2"));
  // A disconnected block has no address, so the lookup returns an empty string.
  EXPECT_TRUE(deviceconfig::ipv4FromIpconfig(QString::fromStdString(text), QStringLiteral("enp3s0")).isEmpty());
}

}  // namespace
