// A stand-in for the Windows console tools "netstat", "ipconfig" and "netsh", for the
// application's tests. The test links (or copies) this program under the tools' names into a
// folder that is also the scenario: under its "answers" folder, for every argument line the
// program may be asked, a folder named after the tool and its arguments joined by blanks ('/' written as "%2F"), e.g.
// "netstat -ano", "ipconfig", "ipconfig %2Fall", "netsh wlan show interfaces". In it one folder
// per answer, "1", "2", ... taken in call order, the last one repeating, each with optional files:
//   stdout     raw bytes printed on standard output
//   stderr     raw bytes printed on standard error
//   exit       the exit status (decimal, default 0)
//   delay_ms   a pause before anything is printed (a large one: a tool that never finishes)
// Every call is appended to "calls.log" in the folder: milliseconds since the epoch, a tab, the
// argument line. An argument line without a folder prints a line on standard error, exits 1.
//
// With a "wlan" folder in the scenario, "netsh wlan ..." keeps a small wireless world there
// (argument lines that have an answer folder still take that answer: scripted failures):
//   wlan/interfaces  the wireless interfaces, one name a line
//   wlan/visible     the SSIDs the interfaces hear, one a line
//   wlan/lang        "zh": Chinese output in GB18030; else English; CRLF line ends either way
//   wlan/keys        the pass phrases of networks that have one, one a line: "<ssid> <key>" in hex
//   wlan/state       profiles and joins, one a line, fields in hex:
//                    "P <interface> <profile name> <ssid> <profile file>", "C <interface> <ssid>"
// "add profile" stores the profile for the interface (replacing one of the same name),
// "connect" joins when the interface has the profile and its network is visible, and, for a
// network with a pass phrase, when the profile's <keyMaterial> is that pass phrase: with another
// key the request is taken (as the system takes it) but the interface ends up disconnected,
// "disconnect" leaves; the "show" commands are rendered from that state.
#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path &p, bool *present = nullptr) {
  std::ifstream f(p, std::ios::binary);
  if (present) *present = static_cast<bool>(f);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The call number of this argument line, counted in a file under a lock.
int nextCall(const fs::path &keyDir) {
  int fd = ::open((keyDir / ".calls").c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return 1;
  ::flock(fd, LOCK_EX);
  char buf[32] = {0};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  int calls = n > 0 ? std::atoi(buf) : 0;
  ++calls;
  std::string text = std::to_string(calls) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, text.data(), text.size(), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return calls;
}

void logCall(const fs::path &dir, const std::string &key) {
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  std::string line = std::to_string(ms) + "\t" + key + "\n";
  int fd = ::open((dir / "calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  writeAll(fd, line);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

// ---- the wireless world of netsh ----

std::string hex(const std::string &s) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out.empty() ? "-" : out;
}

std::string unhex(const std::string &s) {
  if (s == "-") return {};
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

struct Profile {
  std::string iface, name, ssid, xml;
};

struct World {
  std::vector<std::string> interfaces, visible;
  std::vector<std::pair<std::string, std::string>> keys;  // ssid, pass phrase
  bool zh = false;
  std::vector<Profile> profiles;
  std::vector<std::pair<std::string, std::string>> joined;  // interface, ssid

  const Profile *profile(const std::string &iface, const std::string &name) const {
    for (const Profile &p : profiles)
      if (p.iface == iface && p.name == name) return &p;
    return nullptr;
  }
  std::string ssidOn(const std::string &iface) const {
    for (const auto &j : joined)
      if (j.first == iface) return j.second;
    return {};
  }
  // False when the network asks for a pass phrase and the profile holds another.
  bool keyFits(const std::string &ssid, const std::string &material) const {
    for (const auto &k : keys)
      if (k.first == ssid) return k.second == material;
    return true;
  }
  bool hasInterface(const std::string &iface) const {
    for (const std::string &i : interfaces)
      if (i == iface) return true;
    return false;
  }
};

World loadWorld(const fs::path &w) {
  World world;
  world.interfaces = lines(readFile(w / "interfaces"));
  world.visible = lines(readFile(w / "visible"));
  world.zh = readFile(w / "lang").rfind("zh", 0) == 0;
  for (const std::string &l : lines(readFile(w / "keys"))) {
    std::istringstream f(l);
    std::string ssid, key;
    if (f >> ssid >> key) world.keys.emplace_back(unhex(ssid), unhex(key));
  }
  for (const std::string &l : lines(readFile(w / "state"))) {
    std::istringstream f(l);
    std::string kind, a, b, c, d;
    f >> kind >> a >> b;
    if (kind == "P" && (f >> c >> d)) world.profiles.push_back({unhex(a), unhex(b), unhex(c), unhex(d)});
    if (kind == "C") world.joined.emplace_back(unhex(a), unhex(b));
  }
  return world;
}

void saveWorld(const fs::path &w, const World &world) {
  std::string text;
  for (const Profile &p : world.profiles)
    text += "P " + hex(p.iface) + " " + hex(p.name) + " " + hex(p.ssid) + " " + hex(p.xml) + "\n";
  for (const auto &j : world.joined) text += "C " + hex(j.first) + " " + hex(j.second) + "\n";
  // Written whole under another name and renamed: a test reading the world meanwhile sees the
  // old state or the new one, never a file cut short.
  const fs::path tmp = w / ("state." + std::to_string(::getpid()));
  { std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text; }
  std::error_code ec;
  fs::rename(tmp, w / "state", ec);
}

std::string xmlUnescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    static const std::pair<const char *, char> refs[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto &r : refs) {
      size_t n = strlen(r.first);
      if (s.compare(i, n, r.first) == 0) {
        out += r.second;
        i += n - 1;
        done = true;
        break;
      }
    }
    if (!done) out += s[i];
  }
  return out;
}

// The text of the first <tag> after from.
bool element(const std::string &xml, const std::string &tag, size_t from, std::string *value) {
  size_t a = xml.find("<" + tag + ">", from);
  if (a == std::string::npos) return false;
  a += tag.size() + 2;
  size_t b = xml.find("</" + tag + ">", a);
  if (b == std::string::npos) return false;
  *value = xmlUnescape(xml.substr(a, b - a));
  return true;
}

std::string crlf(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string gb18030(const std::string &utf8) {
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
  std::string out(utf8.size() * 4 + 16, '\0');
  char *in = const_cast<char *>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char *o = out.data();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

std::string pad(const std::string &label, size_t width) {
  std::string s = "    " + label;
  while (s.size() < width) s += ' ';
  return s + ": ";
}

int netshWorld(const fs::path &w, int argc, char **argv) {
  int lock = ::open((w / ".lock").c_str(), O_RDWR | O_CREAT, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  World world = loadWorld(w);
  std::vector<std::string> words;
  std::string iface, name, filename;
  bool hasIface = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string lower;
    for (char c : a) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("interface=", 0) == 0) {
      iface = a.substr(10);
      hasIface = true;
    } else if (lower.rfind("name=", 0) == 0) {
      name = a.substr(5);
    } else if (lower.rfind("filename=", 0) == 0) {
      filename = a.substr(9);
    } else {
      words.push_back(lower);
    }
  }
  const bool zh = world.zh;
  std::string out, err;
  int code = 0;
  auto noInterface = [&] {
    out += zh ? "系统上没有这样的无线接口。\n" : "There is no such wireless interface on the system.\n";
    code = 1;
  };
  auto is = [&](std::initializer_list<const char *> w) {
    if (words.size() != w.size()) return false;
    size_t i = 0;
    for (const char *x : w)
      if (words[i++] != x) return false;
    return true;
  };

  if (is({"wlan", "show", "interfaces"})) {
    if (world.interfaces.empty()) {
      out += zh ? "\n系统上没有无线接口。\n" : "\nThere are no wireless interfaces in the system.\n";
    } else {
      out += zh ? "\n系统上有 " + std::to_string(world.interfaces.size()) + " 个接口:\n\n"
                : "\nThere are " + std::to_string(world.interfaces.size()) + " interfaces on the system:\n\n";
      int n = 0;
      for (const std::string &i : world.interfaces) {
        const std::string ssid = world.ssidOn(i);
        ++n;
        out += pad(zh ? "名称" : "Name", 27) + i + "\n";
        out += pad(zh ? "描述" : "Description", 27) + "Fake Wireless Adapter " + std::to_string(n) + "\n";
        out += pad("GUID", 27) + "00000000-0000-4000-8000-00000000000" + std::to_string(n % 10) + "\n";
        out += pad(zh ? "物理地址" : "Physical address", 27) + "02:00:00:00:00:0" + std::to_string(n % 10) + "\n";
        if (ssid.empty()) {
          out += pad(zh ? "状态" : "State", 27) + (zh ? "已断开连接" : "disconnected") + "\n";
        } else {
          out += pad(zh ? "状态" : "State", 27) + (zh ? "已连接" : "connected") + "\n";
          out += pad("SSID", 27) + ssid + "\n";
          out += pad("BSSID", 27) + "16:56:04:00:00:01\n";
          out += pad(zh ? "网络类型" : "Network type", 27) + (zh ? "结构" : "Infrastructure") + "\n";
          out += pad(zh ? "身份验证" : "Authentication", 27) + (zh ? "WPA2 - 个人" : "WPA2-Personal") + "\n";
          out += pad(zh ? "配置文件" : "Profile", 27) + ssid + "\n";
        }
        out += "\n";
      }
      out += pad(zh ? "承载网络状态" : "Hosted network status", 27) + (zh ? "不可用" : "Not available") + "\n";
    }
  } else if (is({"wlan", "show", "networks"})) {
    if (!world.hasInterface(iface)) {
      noInterface();
    } else {
      out += (zh ? "\n接口名称 : " : "\nInterface name : ") + iface + " \n";
      out += zh ? "当前有 " + std::to_string(world.visible.size()) + " 个网络可见。\n\n"
                : "There are " + std::to_string(world.visible.size()) + " networks currently visible. \n\n";
      int n = 0;
      for (const std::string &v : world.visible) {
        out += "SSID " + std::to_string(++n) + " : " + v + "\n";
        out += pad(zh ? "网络类型" : "Network type", 28) + (zh ? "结构" : "Infrastructure") + "\n";
        out += pad(zh ? "身份验证" : "Authentication", 28) + (zh ? "WPA2 - 个人" : "WPA2-Personal") + "\n\n";
      }
    }
  } else if (is({"wlan", "show", "profiles"})) {
    std::vector<std::string> which;
    if (hasIface) which.push_back(iface);
    else which = world.interfaces;
    if (hasIface && !world.hasInterface(iface)) {
      noInterface();
    } else {
      for (const std::string &i : which) {
        out += zh ? "\n接口 " + i + " 上的配置文件:\n\n组策略配置文件(只读)\n---------------------------------\n    <无>\n\n用户配置文件\n-------------\n"
                  : "\nProfiles on interface " + i +
                        ":\n\nGroup policy profiles (read only)\n---------------------------------\n    <None>\n\nUser "
                        "profiles\n-------------\n";
        bool any = false;
        for (const Profile &p : world.profiles) {
          if (p.iface != i) continue;
          out += (zh ? "    所有用户配置文件 : " : "    All User Profile     : ") + p.name + "\n";
          any = true;
        }
        if (!any) out += zh ? "    <无>\n" : "    <None>\n";
        out += "\n";
      }
    }
  } else if (is({"wlan", "add", "profile"})) {
    bool present = false;
    const std::string xml = readFile(filename, &present);
    std::string pname, pssid;
    size_t ssidAt = xml.find("<SSID>");
    if (!hasIface || !world.hasInterface(iface)) {
      noInterface();
    } else if (!present) {
      out += zh ? "系统找不到指定的文件。\n" : "The system cannot find the file specified.\n";
      code = 1;
    } else if (!element(xml, "name", 0, &pname) || ssidAt == std::string::npos || !element(xml, "name", ssidAt, &pssid)) {
      out += zh ? "配置文件格式错误。\n" : "The profile format is wrong.\n";
      code = 1;
    } else {
      bool replaced = false;
      for (Profile &p : world.profiles)
        if (p.iface == iface && p.name == pname) {
          p = {iface, pname, pssid, xml};
          replaced = true;
        }
      if (!replaced) world.profiles.push_back({iface, pname, pssid, xml});
      out += zh ? "配置文件 " + pname + " 已添加到接口 " + iface + "。\n"
                : "Profile " + pname + " is added on interface " + iface + ".\n";
    }
  } else if (is({"wlan", "connect"})) {
    const Profile *p = world.profile(iface, name);
    if (!hasIface || !world.hasInterface(iface)) {
      noInterface();
    } else if (!p) {
      out += zh ? "没有分配给指定接口的配置文件 \"" + name + "\"。\n"
                : "There is no profile \"" + name + "\" assigned to the specified interface.\n";
      code = 1;
    } else {
      bool heard = false;
      for (const std::string &v : world.visible) heard |= v == p->ssid;
      if (!heard) {
        out += zh ? "由配置文件 \"" + name + "\" 指定的网络无法用于连接。\n"
                  : "The network specified by profile \"" + name + "\" is not available to connect.\n";
        code = 1;
      } else {
        std::string material;
        element(p->xml, "keyMaterial", 0, &material);
        std::vector<std::pair<std::string, std::string>> kept;
        for (const auto &j : world.joined)
          if (j.first != iface) kept.push_back(j);
        // A wrong key fails later, in the association: the request itself is taken.
        if (world.keyFits(p->ssid, material)) kept.emplace_back(iface, p->ssid);
        world.joined = kept;
        out += zh ? "已成功完成连接请求。\n" : "Connection request was completed successfully.\n";
      }
    }
  } else if (is({"wlan", "disconnect"})) {
    if (!hasIface || !world.hasInterface(iface)) {
      noInterface();
    } else {
      std::vector<std::pair<std::string, std::string>> kept;
      for (const auto &j : world.joined)
        if (j.first != iface) kept.push_back(j);
      world.joined = kept;
      out += zh ? "已在接口 \"" + iface + "\" 上成功完成断开连接请求。\n"
                : "Disconnection request was completed successfully for interface \"" + iface + "\".\n";
    }
  } else {
    out += "The following command was not found: " + std::string(argc > 1 ? argv[1] : "") + ".\n";
    code = 1;
  }
  saveWorld(w, world);
  if (lock >= 0) ::close(lock);
  out = crlf(out);
  err = crlf(err);
  if (zh) {
    out = gb18030(out);
    err = gb18030(err);
  }
  writeAll(1, out);
  writeAll(2, err);
  return code;
}

}  // namespace

int main(int argc, char **argv) {
  const fs::path self(argv[0]);
  const fs::path dir = self.parent_path().empty() ? fs::path(".") : self.parent_path();
  std::string key = self.filename().string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string safe;
    for (char c : a) safe += c == '/' ? std::string("%2F") : std::string(1, c);
    key += " " + safe;
  }
  logCall(dir, key);

  const fs::path keyDir = dir / "answers" / key;
  std::error_code ec;
  if (self.filename() == "netsh" && fs::is_directory(dir / "wlan", ec) && !fs::is_directory(keyDir, ec))
    return netshWorld(dir / "wlan", argc, argv);
  if (!fs::is_directory(keyDir, ec)) {
    std::string msg = "fakeconsole: no answer for: " + key + "\n";
    writeAll(2, msg);
    return 1;
  }
  int call = nextCall(keyDir);
  fs::path answer;
  for (int n = call; n >= 1; --n) {
    if (fs::is_directory(keyDir / std::to_string(n), ec)) {
      answer = keyDir / std::to_string(n);
      break;
    }
  }
  if (answer.empty()) {
    writeAll(2, "fakeconsole: no answers under: " + key + "\n");
    return 1;
  }
  bool has = false;
  std::string delay = readFile(answer / "delay_ms", &has);
  if (has) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(delay.c_str())));
  writeAll(1, readFile(answer / "stdout"));
  writeAll(2, readFile(answer / "stderr"));
  std::string code = readFile(answer / "exit", &has);
  return has ? std::atoi(code.c_str()) : 0;
}
