// The Linux "netsh wlan" layer over a fake NetworkManager client: a shell script written here
// that prints canned terse output for the argument lines it is given and logs every argument
// vector. No real client runs and no network is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "apptest.h"
#include "netshlayer.h"
#include "network/decodeconsoleoutput.h"
#include "network/wlanprofile.h"
#include "appplatform/consoletool.h"
#include "appplatform/nmcli.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string T = "-t -e yes ";
const std::string kStatus = T + "-f DEVICE,TYPE,STATE,CONNECTION device status";
const std::string kConnections = T + "-f NAME,UUID,TYPE connection show";
std::string wifiList(const std::string &dev, bool rescan) {
  return T + "-f ACTIVE,SSID,SIGNAL,SECURITY device wifi list --rescan " + (rescan ? "auto" : "no") + " ifname " + dev;
}
std::string boundTo(const std::string &uuid) { return T + "-f connection.interface-name connection show uuid " + uuid; }

// The client: answers keyed by the argument line (arguments joined by blanks), each with its
// output, error text and exit status; argv.log gets one line per call, arguments ended by 0x1F.
class FakeNmcli {
 public:
  FakeNmcli() {
    std::ofstream(dir() + "/keys");
    std::ofstream s(path());
    s << "#!/bin/sh\n"
         "d='" << dir() << "'\n"
         "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> \"$d/argv.log\"\n"
         "printf '\\n' >> \"$d/argv.log\"\n"
         "printf '%s\\n' \"${LC_ALL-}\" > \"$d/lc_all\"\n"
         "key=\"$*\"\n"
         "i=0\n"
         "while IFS= read -r k; do\n"
         "  i=$((i+1))\n"
         "  if [ \"$k\" = \"$key\" ]; then cat \"$d/$i.out\"; cat \"$d/$i.err\" >&2; exit \"$(cat \"$d/$i.exit\")\"; fi\n"
         "done < \"$d/keys\"\n"
         "echo \"Error: no answer for: $key\" >&2\n"
         "exit 2\n";
    s.close();
    chmod(path().c_str(), 0700);
  }
  std::string dir() const { return dir_.path(); }
  std::string path() const { return dir() + "/nmcli"; }

  void answer(const std::string &argLine, const std::string &out, int exit = 0, const std::string &err = {}) {
    ++n_;
    std::ofstream(dir() + "/keys", std::ios::app) << argLine << "\n";
    std::ofstream(dir() + "/" + std::to_string(n_) + ".out") << out;
    std::ofstream(dir() + "/" + std::to_string(n_) + ".err") << err;
    std::ofstream(dir() + "/" + std::to_string(n_) + ".exit") << exit;
  }

  // Two wireless devices (wlan0 idle, wlp2s0 on "Lab:1"), a wired one, and four connections:
  // "Lab:1" bound to wlp2s0, "Home" bound to none, "Other" bound to wlan0, "Wired" not WiFi.
  void world() {
    answer(kStatus, "wlan0:wifi:disconnected:--\nwlp2s0:wifi:connected:Lab\\:1\neth0:ethernet:connected:Wired\n"
                    "p2p-dev-wlan0:wifi-p2p:disconnected:--\n");
    answer(wifiList("wlp2s0", false), "no:Home:40:WPA2\nyes:Lab\\:1:87:WPA1 WPA2\n");
    answer(kConnections, "Lab\\:1:u-lab:802-11-wireless\nHome:u-home:802-11-wireless\nOther:u-other:802-11-wireless\n"
                         "Wired:u-wired:802-3-ethernet\n");
    answer(boundTo("u-lab"), "connection.interface-name:wlp2s0\n");
    answer(boundTo("u-home"), "connection.interface-name:\n");
    answer(boundTo("u-other"), "connection.interface-name:wlan0\n");
  }

  std::vector<Args> calls() const {
    std::vector<Args> out;
    std::ifstream in(dir() + "/argv.log");
    std::string line;
    while (std::getline(in, line)) {
      Args a;
      std::string cur;
      for (char c : line) {
        if (c == '\x1f') {
          a.push_back(cur);
          cur.clear();
        } else {
          cur += c;
        }
      }
      out.push_back(a);
    }
    return out;
  }
  // Calls that change something (everything but the terse listings).
  std::vector<Args> actions() const {
    std::vector<Args> out;
    for (const Args &a : calls())
      if (a.empty() || a[0] != "-t") out.push_back(a);
    return out;
  }

 private:
  scratch::TempDir dir_{"pelko-nmcli"};
  int n_ = 0;
};

NetshLayerResult netsh(const FakeNmcli &f, const Args &args) { return NetshLayer_Run(args, f.path()); }

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Every line break is CRLF.
bool allCrlf(const std::string &text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  return true;
}

TEST(NetshLayer, TerseFieldsHonourEscapes) {
  const struct {
    const char *line;
    std::vector<std::string> fields;
  } cases[] = {
      {"wlan0:wifi", {"wlan0", "wifi"}},
      {"Lab\\:1:yes", {"Lab:1", "yes"}},
      {"a\\\\:b", {"a\\", "b"}},  // an escaped backslash, then the separator
      {"a\\\\\\:b", {"a\\:b"}},
      {"::", {"", "", ""}},
      {"", {""}},
      {"end\\", {"end\\"}},
  };
  for (const auto &c : cases) EXPECT_EQ(NetshLayer_SplitTerse(c.line), c.fields) << c.line;
}

// The program's reader of the interface text finds each device by its exact kernel name, the
// joined one with its SSID (a ':' in it kept), the idle one disconnected; devices of other
// kinds are not listed.
TEST(NetshLayer, ShowInterfacesInWindowsLayoutReadByTheProgram) {
  FakeNmcli f;
  f.world();
  NetshLayerResult r = netsh(f, {"wlan", "show", "interfaces"});
  EXPECT_EQ(r.code, 0);
  for (const char *line : {"\r\nThere are 2 interfaces on the system: \r\n\r\n",
                           "    Name                   : wlan0\r\n    Description            : wlan0\r\n"
                           "    State                  : disconnected\r\n\r\n",
                           "    Name                   : wlp2s0\r\n", "    State                  : connected\r\n",
                           "    SSID                   : Lab:1\r\n", "    Authentication         : WPA2-Personal\r\n",
                           "    Signal                 : 87%\r\n", "    Profile                : Lab:1\r\n"})
    EXPECT_TRUE(has(r.out, line)) << line << r.out;
  EXPECT_FALSE(has(r.out, "eth0")) << r.out;
  EXPECT_FALSE(has(r.out, "p2p")) << r.out;
  EXPECT_TRUE(allCrlf(r.out));

  const auto blocks = WlanProfile::interfaceBlocks(decodeConsoleOutput(QByteArray::fromStdString(r.out), false));
  ASSERT_EQ(blocks.size(), 2);
  EXPECT_EQ(blocks[0].name, QStringLiteral("wlan0"));
  EXPECT_TRUE(blocks[0].disconnected);
  EXPECT_EQ(blocks[1].name, QStringLiteral("wlp2s0"));
  EXPECT_TRUE(WlanProfile::joined(blocks[1], QStringLiteral("Lab:1")));

  // The client speaks English (its state names are read) in UTF-8; showing never scans.
  std::ifstream lc(f.dir() + "/lc_all");
  std::string lcAll;
  std::getline(lc, lcAll);
  EXPECT_EQ(lcAll, "C.UTF-8");
  for (const Args &a : f.calls()) EXPECT_NE(a.back(), "wlan0") << "the idle device needs no network list";
}

TEST(NetshLayer, DeviceStatesBecomeWindowsStates) {
  const struct {
    const char *nm, *windows;
  } cases[] = {
      {"connected", "connected"},
      {"connected (externally)", "connected"},
      {"connecting (configuring)", "associating"},
      {"connecting (need authentication)", "authenticating"},
      {"deactivating", "disconnecting"},
      {"disconnected", "disconnected"},
      {"failed", "disconnected"},
      {"unavailable", "not ready"},
      {"unmanaged", "not ready"},
  };
  for (const auto &c : cases) {
    FakeNmcli f;
    f.answer(kStatus, std::string("wlan0:wifi:") + c.nm + ":X\n");
    f.answer(wifiList("wlan0", false), "yes:X:50:\n");
    NetshLayerResult r = netsh(f, {"wlan", "show", "interfaces"});
    EXPECT_TRUE(has(r.out, std::string("    State                  : ") + c.windows + "\r\n")) << c.nm << r.out;
    EXPECT_TRUE(has(r.out, "There is 1 interface on the system")) << r.out;
  }
}

// Without the client, without its daemon, or without a wireless device, "show interfaces" gives
// the text the program takes for "no wireless interface"; the other commands fail with a message.
TEST(NetshLayer, NoClientNoDaemonNoDevice) {
  FakeNmcli down, wired;
  down.answer(kStatus, "", 8, "Error: NetworkManager is not running.\n");
  wired.answer(kStatus, "eth0:ethernet:connected:Wired\n");
  for (const std::string &nmcli : {std::string(), down.path(), wired.path()}) {
    NetshLayerResult r = NetshLayer_Run({"wlan", "show", "interfaces"}, nmcli);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "\r\nThere are no wireless interfaces in the system.\r\n") << nmcli;
  }
  for (const Args &cmd : {Args{"wlan", "show", "networks", "interface=wlan0"}, Args{"wlan", "disconnect", "interface=wlan0"},
                          Args{"wlan", "connect", "name=X", "interface=wlan0"}}) {
    NetshLayerResult none = NetshLayer_Run(cmd, "");
    EXPECT_NE(none.code, 0);
    EXPECT_TRUE(has(none.out, "nmcli")) << none.out;
    NetshLayerResult daemon = NetshLayer_Run(cmd, down.path());
    EXPECT_NE(daemon.code, 0);
    EXPECT_TRUE(has(daemon.err, "NetworkManager is not running")) << daemon.err;
  }
}

// Network list: one entry per SSID, hidden networks left out, escapes undone, and a control
// character in an SSID from the air cannot start a line of its own.
TEST(NetshLayer, ShowNetworks) {
  FakeNmcli f;
  f.world();
  f.answer(wifiList("wlan0", true),
           "no:VCI123:90:WPA2\nno:Lab\\:1:70:WPA1 WPA2\nno:VCI123:30:WPA2\nno::60:WPA2\nno:--:55:\n"
           "no:Cafe:20:\nno:back\\\\slash:10:WPA3\nno:x\r    State                  \\: connected:5:WPA2\n");
  NetshLayerResult r = netsh(f, {"wlan", "show", "networks", "INTERFACE=wlan0"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(has(r.out, "\r\nInterface name : wlan0 \r\nThere are 5 networks currently visible. \r\n\r\n")) << r.out;
  for (const char *line :
       {"SSID 1 : VCI123\r\n    Network type            : Infrastructure\r\n"
        "    Authentication          : WPA2-Personal\r\n    Encryption              : CCMP\r\n\r\n",
        "SSID 2 : Lab:1\r\n", "SSID 3 : Cafe\r\n    Network type            : Infrastructure\r\n"
                              "    Authentication          : Open\r\n    Encryption              : None\r\n",
        "SSID 4 : back\\slash\r\n", "SSID 5 : x?    State                  : connected\r\n"})
    EXPECT_TRUE(has(r.out, line)) << line << r.out;
  EXPECT_TRUE(allCrlf(r.out));
}

// A name that is not a wireless device of the system never reaches the client.
TEST(NetshLayer, UnknownInterfaceNeverReachesTheClient) {
  for (const char *iface : {"eth0", "wlan", "-h", "wlan0 ", "p2p-dev-wlan0"}) {
    FakeNmcli f;
    f.world();
    for (const Args &cmd : {Args{"wlan", "show", "networks", std::string("interface=") + iface},
                            Args{"wlan", "show", "profiles", std::string("interface=") + iface},
                            Args{"wlan", "connect", "name=Home", std::string("interface=") + iface},
                            Args{"wlan", "disconnect", std::string("interface=") + iface}}) {
      NetshLayerResult r = netsh(f, cmd);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "There is no such wireless interface on the system.\r\n") << iface;
    }
    for (const Args &a : f.calls()) EXPECT_EQ(a, (Args{"-t", "-e", "yes", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"}));
  }
}

// The profiles of a device are the WiFi connections bound to it or to none, read exactly by
// the program's reader.
TEST(NetshLayer, ShowProfilesOfTheDevice) {
  FakeNmcli f;
  f.world();
  NetshLayerResult r = netsh(f, {"wlan", "show", "profiles", "interface=wlp2s0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has(r.out, "\r\nProfiles on interface wlp2s0:\r\n\r\nGroup policy profiles (read only)\r\n"
                         "---------------------------------\r\n    <None>\r\n\r\nUser profiles\r\n-------------\r\n"
                         "    All User Profile     : Lab:1\r\n    All User Profile     : Home\r\n\r\n"))
      << r.out;
  EXPECT_EQ(WlanProfile::profileNames(QString::fromStdString(r.out)), (QStringList{"Lab:1", "Home"}));

  FakeNmcli empty;
  empty.answer(kStatus, "wlan0:wifi:disconnected:--\n");
  empty.answer(kConnections, "Wired:u-wired:802-3-ethernet\n");
  r = netsh(empty, {"wlan", "show", "profiles", "interface=wlan0"});
  EXPECT_TRUE(has(r.out, "User profiles\r\n-------------\r\n    <None>\r\n")) << r.out;
  EXPECT_TRUE(WlanProfile::profileNames(QString::fromStdString(r.out)).isEmpty());
}

class AddProfile : public ::testing::Test {
 protected:
  std::string file(const std::string &text) {
    const std::string p = dir_.path() + "/profile.xml";
    std::ofstream(p, std::ios::trunc) << text;
    return p;
  }
  static std::string profile(const QString &ssid, const QString &key) { return WlanProfile::text(ssid, key).toStdString(); }
  scratch::TempDir dir_{"pelko-profile"};
};

// The program's own profile, with an SSID full of markup, becomes one connection bound to the
// device; SSID, name and key go to the client as arguments of their own, unescaped.
TEST_F(AddProfile, NewProfileBecomesABoundConnection) {
  FakeNmcli f;
  f.world();
  const QString ssid = QStringLiteral("a<b&c</name> '\"x");
  const std::string s = ssid.toStdString();
  f.answer("connection add type wifi ifname wlan0 con-name " + s + " ssid " + s +
               " connection.autoconnect yes wifi-sec.key-mgmt wpa-psk wifi-sec.psk 47193062;$(reboot)",
           "Connection 'x' (u-new) successfully added.\n");
  NetshLayerResult r = netsh(f, {"wlan", "add", "profile", "filename=" + file(profile(ssid, "47193062;$(reboot)")),
                                 "interface=wlan0"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Profile a<b&c</name> '\"x is added on interface wlan0.\r\n");
  ASSERT_EQ(f.actions().size(), 1u);
  EXPECT_EQ(f.actions()[0], (Args{"connection", "add", "type", "wifi", "ifname", "wlan0", "con-name", s, "ssid", s,
                                  "connection.autoconnect", "yes", "wifi-sec.key-mgmt", "wpa-psk", "wifi-sec.psk",
                                  "47193062;$(reboot)"}));
}

// A profile of a name the device already has is updated in place, its mode carried over.
TEST_F(AddProfile, SameNameIsUpdatedWithItsMode) {
  FakeNmcli f;
  f.world();
  std::string text = profile("Other", "47193062");
  text.replace(text.find("<connectionMode>auto"), 20, "<connectionMode>manual");
  f.answer("connection modify uuid u-other 802-11-wireless.ssid Other connection.autoconnect no "
           "wifi-sec.key-mgmt wpa-psk wifi-sec.psk 47193062", "");
  NetshLayerResult r = netsh(f, {"wlan", "add", "profile", "filename=" + file(text), "interface=wlan0"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Profile Other is updated on interface wlan0.\r\n");
  ASSERT_EQ(f.actions().size(), 1u);
  EXPECT_EQ(f.actions()[0], (Args{"connection", "modify", "uuid", "u-other", "802-11-wireless.ssid", "Other",
                                  "connection.autoconnect", "no", "wifi-sec.key-mgmt", "wpa-psk", "wifi-sec.psk",
                                  "47193062"}));
}

// Files that are not a usable profile are refused before anything changes: entities are never
// defined or expanded, links and special files are not read, sealed or invalid keys refused.
TEST_F(AddProfile, RefusedFiles) {
  const std::string good = profile("VCI123", "47193062");
  auto swap = [&](const std::string &from, const std::string &to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string dtd = "<!DOCTYPE WLANProfile [<!ENTITY x \"VCI123\">]>\n" + swap("<name>VCI123</name>", "<name>&x;</name>");
  const std::string external =
      "<!DOCTYPE WLANProfile [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n" + swap("<name>VCI123</name>", "<name>&x;</name>");
  const std::string twoNames = swap("    <name>VCI123</name>\n", "    <name>VCI123</name>\n    <name>Home</name>\n");
  const struct {
    const char *what;
    std::string text;
    const char *says;
  } cases[] = {
      {"internal entity", dtd, "corrupted"},
      {"external entity", external, "corrupted"},
      {"undeclared entity", swap("<name>VCI123</name>", "<name>&x;</name>"), "corrupted"},
      {"cut short", good.substr(0, good.size() / 2), "corrupted"},
      {"other root", swap("<WLANProfile", "<Profile").substr(0), "corrupted"},
      {"two names", twoNames, "corrupted"},
      {"no SSID", swap("<SSID>", "<X>"), "corrupted"},
      {"SSID of 33 bytes", profile(QString(33, 'a'), "47193062"), "corrupted"},
      {"control character", swap("<name>VCI123</name>", "<name>VCI&#10;123</name>"), "corrupted"},
      {"short key", swap(">47193062<", ">1234567<"), "key"},
      {"protected key", swap("<protected>false", "<protected>true"), "protected"},
      {"enterprise", swap("WPA2PSK", "WPA2"), "not supported"},
  };
  for (const auto &c : cases) {
    FakeNmcli f;
    f.world();
    NetshLayerResult r = netsh(f, {"wlan", "add", "profile", "filename=" + file(c.text), "interface=wlan0"});
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_TRUE(has(r.out, c.says)) << c.what << ": " << r.out;
    EXPECT_TRUE(f.actions().empty()) << c.what;
  }

  // Not a regular file: a link to a good profile, a folder, a pipe nobody writes (which must
  // not hang the tool), a file that is not there.
  const std::string real = file(good);
  const std::string link = dir_.path() + "/link.xml", fifo = dir_.path() + "/fifo.xml";
  fs::create_symlink(real, link);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &p : {link, dir_.path(), fifo, dir_.path() + "/none.xml"}) {
    FakeNmcli f;
    f.world();
    NetshLayerResult r = netsh(f, {"wlan", "add", "profile", "filename=" + p, "interface=wlan0"});
    EXPECT_EQ(r.code, 1) << p;
    EXPECT_TRUE(f.actions().empty()) << p;
  }
}

// connect activates the named connection on the device; the client's failures come back in the
// words the program looks for.
TEST(NetshLayer, Connect) {
  const struct {
    const char *what, *name;
    int exit;
    const char *err, *says;
  } cases[] = {
      {"joined", "Home", 0, "", "Connection request was completed successfully.\r\n"},
      {"not heard", "Home", 4, "Error: Connection activation failed: No network with SSID 'Home' found.\n",
       "The network specified by profile \"Home\" is not available to connect.\r\n"},
      {"not allowed", "Home", 1, "Error: Not authorized to control networking.\n", "Access is denied.\r\n"},
      {"other failure", "Home", 4, "Error: Connection activation failed: Secrets were required.\n",
       "The connection request failed.\r\n"},
      {"no such profile", "Other", 0, "", "There is no profile \"Other\" assigned to the specified interface.\r\n"},
  };
  for (const auto &c : cases) {
    FakeNmcli f;
    f.world();
    f.answer("--wait 20 connection up uuid u-home ifname wlp2s0", "", c.exit, c.err);
    NetshLayerResult r = netsh(f, {"wlan", "connect", std::string("name=") + c.name, "interface=wlp2s0"});
    EXPECT_EQ(r.out, c.says) << c.what;
    EXPECT_EQ(r.code, c.exit == 0 && std::string(c.name) == "Home" ? 0 : 1) << c.what;
    const bool ran = std::string(c.name) == "Home";
    EXPECT_EQ(f.actions().size(), ran ? 1u : 0u) << c.what;
  }
}

TEST(NetshLayer, DisconnectLeavesOnlyAJoinedDevice) {
  FakeNmcli f;
  f.world();
  f.answer("device disconnect wlp2s0", "Device 'wlp2s0' successfully disconnected.\n");
  NetshLayerResult r = netsh(f, {"wlan", "disconnect", "interface=wlp2s0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Disconnection request was completed successfully for interface \"wlp2s0\".\r\n");
  r = netsh(f, {"wlan", "disconnect", "interface=wlan0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Disconnection request was completed successfully for interface \"wlan0\".\r\n");
  ASSERT_EQ(f.actions().size(), 1u);
  EXPECT_EQ(f.actions()[0], (Args{"device", "disconnect", "wlp2s0"}));
}

TEST(NetshLayer, MissingParametersAndUnknownCommands) {
  FakeNmcli f;
  f.world();
  for (const Args &cmd : {Args{"wlan", "connect", "interface=wlan0"}, Args{"wlan", "add", "profile", "interface=wlan0"},
                          Args{"wlan", "disconnect"}, Args{"wlan", "delete", "profile", "name=Home"}, Args{}}) {
    NetshLayerResult r = netsh(f, cmd);
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(r.out.empty());
  }
  EXPECT_TRUE(f.actions().empty());
}

// The client is $PELKO_NMCLI when set (and runnable); otherwise only the system folders count.
TEST(NetshLayer, FindsTheClient) {
  FakeNmcli f;
  {
    scratch::EnvVar env("PELKO_NMCLI", f.path());
    EXPECT_EQ(Nmcli_Path(), f.path());
  }
  {
    scratch::EnvVar env("PELKO_NMCLI", f.dir() + "/none");
    EXPECT_EQ(Nmcli_Path(), "");
  }
  scratch::EnvVar path("PATH", f.dir());
  const std::string found = Nmcli_Path();
  EXPECT_TRUE(found.empty() || found == "/usr/bin/nmcli" || found == "/bin/nmcli") << found;
}

// Through the tools folder, as the program runs it: the layer answers under the name "netsh".
TEST(NetshLayer, ProgramRunsItFromTheToolsFolder) {
  FakeNmcli f;
  f.world();
  scratch::EnvVar tools("PELKO_CONSOLE_TOOLS", CONSOLE_TOOLS_DIR);
  scratch::EnvVar nmcli("PELKO_NMCLI", f.path());
  ConsoleToolResult r = ConsoleTool::run(QStringLiteral("netsh"), {"wlan", "show", "interfaces"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);
  const auto blocks = WlanProfile::interfaceBlocks(decodeConsoleOutput(r.stdoutBytes, false));
  ASSERT_EQ(blocks.size(), 2);
  EXPECT_TRUE(WlanProfile::joined(blocks[1], QStringLiteral("Lab:1")));

  r = ConsoleTool::run(QStringLiteral("netsh"), {"wlan", "connect", "name=Nope", "interface=wlan0"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.stdoutBytes.contains("There is no profile \"Nope\"")) << r.stdoutBytes.constData();
}

}  // namespace
