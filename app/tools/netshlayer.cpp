/*
 * Answers the "netsh wlan" commands the program uses from NetworkManager's nmcli client, in the
 * Windows tool's English text. NetshLayer_Run hands the arguments to Netsh::run, which splits them
 * into keywords and name=value parameters and picks the command. The commands learn the system
 * through Facts, which runs nmcli in terse, escaped form and parses its lines with
 * NetshLayer_SplitTerse, and they change it through Facts::act. Adding a profile first reads a
 * WLANProfile XML file into a WlanProfileFile and then adds or modifies an nmcli connection; the
 * built text gets CRLF ends only at the end.
 */
#include "netshlayer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>
#include <cerrno>
#include <map>

#include "tooltext.h"
#include "appplatform/nmcli.h"

namespace {

// ---- running the client ----

struct Nmcli {
  // True when nmcli could be launched at all; actionFailed tells a missing client from a refusing
  // one by this.
  bool started = false;
  bool ok = false;  // started, ended by itself with status 0
  std::string out, err;
};

Nmcli runNmcli(const std::string &path, const std::vector<std::string> &args, int timeoutMs) {
  ChildProcessResult c = Nmcli_Run(path, args, timeoutMs);
  Nmcli r;
  r.started = c.started;
  // A run that timed out or ended with a nonzero status is not ok, even when it printed something.
  r.ok = c.finished && c.exitCode == 0;
  r.out = std::move(c.out);
  r.err = std::move(c.err);
  // On a timeout the note is added to whatever the client had written to stderr.
  if (c.started && !c.finished) r.err += "nmcli did not answer in time\n";
  return r;
}

// Splits on \n, drops a trailing \r from each line and skips empty lines, so "a\r\n\r\nb" gives
// "a" and "b".
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    std::string l = text.substr(from, nl - from);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) out.push_back(l);
    from = nl + 1;
  }
  return out;
}

// ---- facts ----

struct Device {
  std::string name, state, connection;
};

struct Network {
  bool active = false;
  std::string ssid, signal, security;
};

struct Profile {
  std::string name, uuid;
};

class Facts {
 public:
  // An empty path means no client was found; haveClient then reads false.
  explicit Facts(std::string nmcli) : nmcli_(std::move(nmcli)) {}
  bool haveClient() const { return !nmcli_.empty(); }

  // The wireless devices; false when the client could not tell.
  bool devices(std::vector<Device> *out, std::string *why) {
    // The fields come back as DEVICE, TYPE, STATE, CONNECTION, so f[1] is the type and f[3] the
    // connection, "--" when there is none.
    Nmcli r = run({"-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"}, why);
    if (!r.ok) return false;
    for (const std::string &l : lines(r.out)) {
      std::vector<std::string> f = NetshLayer_SplitTerse(l);
      if (f.size() < 4 || f[1] != "wifi") continue;
      out->push_back({f[0], f[2], f[3] == "--" ? std::string() : f[3]});
    }
    return true;
  }

  bool networks(const std::string &device, bool rescan, std::vector<Network> *out, std::string *why) {
    // With rescan the client may scan again before answering; "no" lists what it already knows,
    // which is faster.
    Nmcli r = run({"-f", "ACTIVE,SSID,SIGNAL,SECURITY", "device", "wifi", "list", "--rescan", rescan ? "auto" : "no",
                   "ifname", device},
                  why);
    if (!r.ok) return false;
    for (const std::string &l : lines(r.out)) {
      std::vector<std::string> f = NetshLayer_SplitTerse(l);
      if (f.size() < 4) continue;
      Network n;
      // nmcli marks the network the device is on with "yes" in ACTIVE.
      n.active = f[0] == "yes";
      n.ssid = f[1] == "--" ? std::string() : f[1];
      n.signal = f[2];
      n.security = f[3] == "--" ? std::string() : f[3];
      out->push_back(n);
    }
    return true;
  }

  // The WiFi connections usable on device: bound to it, or to no device.
  bool profiles(const std::string &device, std::vector<Profile> *out, std::string *why) {
    Nmcli r = run({"-f", "NAME,UUID,TYPE", "connection", "show"}, why);
    if (!r.ok) return false;
    for (const std::string &l : lines(r.out)) {
      std::vector<std::string> f = NetshLayer_SplitTerse(l);
      if (f.size() < 3 || f[2] != "802-11-wireless") continue;
      // One more client run for each WiFi connection, asking which interface it is bound to; if
      // any of these fails the whole listing fails.
      Nmcli b = run({"-f", "connection.interface-name", "connection", "show", "uuid", f[1]}, why);
      if (!b.ok) return false;
      std::string bound;
      for (const std::string &bl : lines(b.out)) {
        std::vector<std::string> bf = NetshLayer_SplitTerse(bl);
        if (bf.size() >= 2 && bf[0] == "connection.interface-name") bound = bf[1] == "--" ? std::string() : bf[1];
      }
      // A connection bound to no interface can be used on any, so it is listed for every device.
      if (bound.empty() || bound == device) out->push_back({f[0], f[1]});
    }
    return true;
  }

  // Runs an action of the client (add, modify, up, disconnect): no terse switches needed.
  Nmcli act(const std::vector<std::string> &args, int timeoutMs = 15000) { return runNmcli(nmcli_, args, timeoutMs); }

 private:
  Nmcli run(std::vector<std::string> args, std::string *why) {
    // "-t -e yes" makes the client separate fields with ':' and escape ':' and '\' inside values,
    // which NetshLayer_SplitTerse undoes.
    args.insert(args.begin(), {"-t", "-e", "yes"});
    Nmcli r = runNmcli(nmcli_, args, 15000);
    // why gets the client's stderr, or a fixed sentence when it never started; the result is
    // returned either way.
    if (!r.ok && why) *why = r.started ? r.err : "nmcli could not be started";
    return r;
  }
  std::string nmcli_;
};

// ---- the Windows tool's text ----

// Values from the air (SSIDs) or from other users (connection names) are printed on one line:
// a control character in one could otherwise forge lines the readers believe.
std::string clean(const std::string &s) {
  std::string out;
  // Each control byte, including \r and \n, becomes '?'; bytes of 0x80 and above pass unchanged,
  // so UTF-8 names stay readable.
  for (unsigned char c : s) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

// The label is padded so the colon follows column 4 + width: with 23, "    Name" is padded to 27
// characters, then ": value".
std::string row(const std::string &label, const std::string &value, size_t width = 23) {
  std::string s = "    " + label;
  while (s.size() < 4 + width) s += ' ';
  return s + ": " + clean(value) + "\n";
}

const char kNoInterfaces[] = "\nThere are no wireless interfaces in the system.\n";
const char kNoSuchInterface[] = "There is no such wireless interface on the system.\n";

std::string windowsState(const std::string &s) {
  // rfind at position 0 tests a prefix, so "connected (externally)" also reads as connected.
  if (s.rfind("connected", 0) == 0) return "connected";
  // This exact state is tested before the "connecting" prefix, which would otherwise catch it.
  if (s == "connecting (need authentication)") return "authenticating";
  if (s.rfind("connecting", 0) == 0) return "associating";
  if (s == "deactivating") return "disconnecting";
  if (s == "disconnected" || s == "failed") return "disconnected";
  // Any other state, such as "unavailable" or "unmanaged", reads as not ready.
  return "not ready";
}

std::string authentication(const std::string &security) {
  // The checks go from strongest to weakest: "WPA2 802.1X" reads as Enterprise and "WPA2 WPA3" as
  // WPA3-Personal.
  if (security.find("802.1X") != std::string::npos) return "WPA2-Enterprise";
  if (security.find("WPA3") != std::string::npos) return "WPA3-Personal";
  if (security.find("WPA2") != std::string::npos) return "WPA2-Personal";
  if (security.find("WPA") != std::string::npos) return "WPA-Personal";
  return "Open";
}

std::string encryption(const std::string &security) {
  // Any WPA flavour reports CCMP; only a security without WPA but with WEP reports WEP.
  if (security.find("WPA") != std::string::npos) return "CCMP";
  if (security.find("WEP") != std::string::npos) return "WEP";
  return "None";
}

// ---- the profile file ----

struct WlanProfileFile {
  std::string name, ssid, auth, keyType, key;
  bool manual = false;
};

bool hasControl(const QString &s) {
  for (QChar c : s)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
  return false;
}

// Reads the profile the program wrote. No document type declaration is accepted, so no entity
// is ever defined, let alone expanded; only the five predefined ones and character references
// are read.
bool readProfile(const std::string &path, WlanProfileFile *p, std::string *why) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps a FIFO
  // from blocking the open before fstat rejects it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ENOENT ? "The system cannot find the file specified.\n" : "The profile file cannot be read.\n";
    return false;
  }
  struct stat st;
  // Only a regular file of at most 64 KiB is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024) {
    close(fd);
    *why = "The profile file is not a regular file of a profile's size.\n";
    return false;
  }
  QByteArray bytes;
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0 && bytes.size() <= 64 * 1024) bytes.append(buf, static_cast<int>(got));
  close(fd);

  const std::string corrupt = "Profile format error. The network connection profile is corrupted.\n";
  // Maps each element path from the root to its slot in values and seen; other elements are read
  // but ignored.
  static const std::map<QString, int> wanted = {
      {QStringLiteral("WLANProfile/name"), 0},
      {QStringLiteral("WLANProfile/SSIDConfig/SSID/name"), 1},
      {QStringLiteral("WLANProfile/connectionMode"), 2},
      {QStringLiteral("WLANProfile/MSM/security/authEncryption/authentication"), 3},
      {QStringLiteral("WLANProfile/MSM/security/sharedKey/keyType"), 4},
      {QStringLiteral("WLANProfile/MSM/security/sharedKey/protected"), 5},
      {QStringLiteral("WLANProfile/MSM/security/sharedKey/keyMaterial"), 6},
  };
  QString values[7];
  bool seen[7] = {};
  // The names of the open elements, root first; joined with '/' they give the keys above.
  QStringList path_;
  QXmlStreamReader r(bytes);
  while (!r.atEnd()) {
    switch (r.readNext()) {
      // A DTD or an unresolved entity reference makes the file corrupt, so no entity can be
      // declared or expanded.
      case QXmlStreamReader::DTD:
      case QXmlStreamReader::EntityReference:
        *why = corrupt;
        return false;
      case QXmlStreamReader::StartElement:
        // The root element must be WLANProfile, so every key starts at the true root.
        if (path_.isEmpty() && r.name() != QLatin1String("WLANProfile")) {
          *why = corrupt;
          return false;
        }
        path_ << r.name().toString();
        break;
      case QXmlStreamReader::Characters: {
        auto it = wanted.find(path_.join(QLatin1Char('/')));
        // Text is appended because the reader may hand one element's text over in several pieces.
        if (it != wanted.end()) values[it->second] += r.text();
        break;
      }
      case QXmlStreamReader::EndElement: {
        auto it = wanted.find(path_.join(QLatin1Char('/')));
        if (it != wanted.end()) {
          // Two of one element leave it open which one counts: refused.
          if (seen[it->second]) {
            *why = corrupt;
            return false;
          }
          seen[it->second] = true;
        }
        // Every end element removes its name, keeping path_ in step with the open elements.
        path_.removeLast();
        break;
      }
      default:
        break;
    }
  }
  // Malformed or truncated XML ends the loop with an error and is refused as corrupt.
  if (r.hasError()) {
    *why = corrupt;
    return false;
  }
  // Name and SSID are taken as written: blanks at either end belong to an SSID.
  const QString name = values[0], ssid = values[1], auth = values[3].trimmed();
  const QString keyType = values[4].trimmed(), key = values[6];
  // The SSID limit is counted in UTF-8 bytes, 1 to 32, not in characters.
  const int ssidBytes = ssid.toUtf8().size();
  if (name.isEmpty() || hasControl(name) || ssidBytes < 1 || ssidBytes > 32 || hasControl(ssid)) {
    *why = corrupt;
    return false;
  }
  p->name = name.toStdString();
  p->ssid = ssid.toStdString();
  // connectionMode "manual" turns autoconnect off when the connection is written.
  p->manual = values[2].trimmed() == QLatin1String("manual");
  if (auth == QLatin1String("open")) {
    p->auth = "open";
    return true;
  }
  if (auth != QLatin1String("WPA2PSK") && auth != QLatin1String("WPAPSK") && auth != QLatin1String("WPA3SAE")) {
    *why = "The authentication of the profile is not supported.\n";
    return false;
  }
  // WPA2PSK and WPAPSK both become nmcli's "wpa-psk"; WPA3SAE becomes "sae".
  p->auth = auth == QLatin1String("WPA3SAE") ? "sae" : "wpa-psk";
  // A protected key is sealed by the system that wrote it and cannot be used here.
  if (values[5].trimmed() == QLatin1String("true")) {
    *why = "The key of the profile is protected and cannot be used.\n";
    return false;
  }
  bool keyOk = !hasControl(key);
  if (keyType == QLatin1String("networkKey")) {
    // A networkKey must be exactly 64 hex digits.
    keyOk = keyOk && key.size() == 64;
    // Characters above ASCII are tested as 'x', which is no hex digit, so they fail the key.
    for (QChar c : key) keyOk = keyOk && isxdigit(c.unicode() < 0x80 ? c.toLatin1() : 'x');
  } else {
    // Any other keyType must be passPhrase with 8 to 63 characters, counted in UTF-16 units.
    keyOk = keyOk && keyType == QLatin1String("passPhrase") && key.size() >= 8 && key.size() <= 63;
  }
  if (!keyOk) {
    *why = "The key of the profile is not valid.\n";
    return false;
  }
  p->key = key.toStdString();
  return true;
}

// ---- the commands ----

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Command {
  std::vector<std::string> words;           // keywords, lower case
  std::map<std::string, std::string> params;  // name (lower case) -> value as given
};

// "name=Home" sets params["name"] to "Home", with the value's case and any later '=' kept; an
// argument starting with '=' counts as a keyword, and a repeated parameter keeps its last value.
Command parse(const std::vector<std::string> &args) {
  Command c;
  for (const std::string &a : args) {
    size_t eq = a.find('=');
    if (eq != std::string::npos && eq > 0) c.params[lower(a.substr(0, eq))] = a.substr(eq + 1);
    else c.words.push_back(lower(a));
  }
  return c;
}

// The client's words say the user may not do this.
bool denied(const std::string &err) {
  // The error text is lowered first, so the tests match any letter case.
  const std::string e = lower(err);
  return e.find("not authorized") != std::string::npos || e.find("insufficient privileges") != std::string::npos ||
         e.find("permission denied") != std::string::npos;
}

class Netsh {
 public:
  explicit Netsh(const std::string &nmcli) : facts_(nmcli) {}

  NetshLayerResult run(const std::vector<std::string> &args) {
    const Command c = parse(args);
    // True only when the keywords are exactly these, same count and order; stray words make no
    // command match.
    auto is = [&](std::initializer_list<const char *> w) {
      if (c.words.size() != w.size()) return false;
      size_t i = 0;
      for (const char *x : w)
        if (c.words[i++] != x) return false;
      return true;
    };
    auto param = [&](const char *n, std::string *v) {
      auto it = c.params.find(n);
      if (it == c.params.end()) return false;
      *v = it->second;
      return true;
    };
    std::string iface, name, file;
    const bool hasIface = param("interface", &iface);
    // Shown before the client check because showInterfaces answers "no interfaces" by itself when
    // there is no client.
    if (is({"wlan", "show", "interfaces"})) return showInterfaces();
    if (!facts_.haveClient()) return fail("NetworkManager's command-line client (nmcli) is not installed.\n");
    if (is({"wlan", "show", "networks"})) return showNetworks(hasIface ? &iface : nullptr);
    if (is({"wlan", "show", "profiles"})) return showProfiles(hasIface ? &iface : nullptr);
    if (is({"wlan", "add", "profile"})) {
      if (!param("filename", &file) || !hasIface) return fail(usage("add profile filename=PATH interface=NAME"));
      return addProfile(file, iface);
    }
    if (is({"wlan", "connect"})) {
      if (!param("name", &name) || !hasIface) return fail(usage("connect name=NAME interface=NAME"));
      return connect(name, iface);
    }
    if (is({"wlan", "disconnect"})) {
      if (!hasIface) return fail(usage("disconnect interface=NAME"));
      return disconnect(iface);
    }
    std::string line;
    // The unknown command is echoed as given, joined by single spaces and with control characters
    // replaced.
    for (const std::string &a : args) line += (line.empty() ? "" : " ") + a;
    return fail("The following command was not found: " + clean(line) + ".\n");
  }

 private:
  // Every refusal exits with code 1; err carries the client's own words when there are any.
  static NetshLayerResult fail(const std::string &text, const std::string &err = {}) {
    NetshLayerResult r;
    r.out = text;
    r.err = err;
    r.code = 1;
    return r;
  }
  static NetshLayerResult ok(const std::string &text) {
    NetshLayerResult r;
    r.out = text;
    return r;
  }
  static std::string usage(const std::string &form) {
    return "One or more essential parameters were not entered.\nVerify the required parameters, and reenter them.\n"
           "Usage: netsh wlan " + form + "\n";
  }

  // The wireless device of that kernel name; fills r with the refusal when there is none.
  bool device(const std::string &iface, Device *d, NetshLayerResult *r) {
    std::vector<Device> all;
    std::string why;
    // A device listing that fails is reported apart from a device that is simply missing.
    if (!facts_.devices(&all, &why)) {
      *r = fail("The wireless devices cannot be listed.\n", why);
      return false;
    }
    for (const Device &x : all)
      if (x.name == iface) {
        *d = x;
        return true;
      }
    *r = fail(kNoSuchInterface);
    return false;
  }

  // The devices the command is about: the named one, or all when none is named.
  bool devicesFor(const std::string *iface, std::vector<Device> *out, NetshLayerResult *r) {
    if (iface) {
      Device d;
      if (!device(*iface, &d, r)) return false;
      out->push_back(d);
      return true;
    }
    std::string why;
    if (facts_.devices(out, &why)) return true;
    *r = fail("The wireless devices cannot be listed.\n", why);
    return false;
  }

  NetshLayerResult showInterfaces() {
    std::vector<Device> all;
    std::string why;
    // This command never fails: no client, a failed listing or no devices all read as no wireless
    // interfaces.
    if (!facts_.haveClient() || !facts_.devices(&all, &why) || all.empty()) return ok(kNoInterfaces);
    std::string t = all.size() == 1 ? "\nThere is 1 interface on the system: \n\n"
                                    : "\nThere are " + std::to_string(all.size()) + " interfaces on the system: \n\n";
    for (const Device &d : all) {
      const std::string state = windowsState(d.state);
      t += row("Name", d.name);
      t += row("Description", d.name);
      t += row("State", state);
      // Only a connected device gets the network rows.
      if (state == "connected") {
        std::vector<Network> heard;
        Network active;
        // The cached list is read without a rescan and errors are ignored; with no active entry
        // the SSID prints empty and authentication reads "Open".
        if (facts_.networks(d.name, false, &heard, nullptr))
          for (const Network &n : heard)
            if (n.active) active = n;
        t += row("SSID", active.ssid);
        t += row("Network type", "Infrastructure");
        t += row("Authentication", authentication(active.security));
        t += row("Cipher", encryption(active.security));
        t += row("Connection mode", "Profile");
        // The signal row is left out when the client gave no value.
        if (!active.signal.empty()) t += row("Signal", active.signal + "%");
        t += row("Profile", d.connection);
      }
      t += "\n";
    }
    // The closing hosted-network line comes once, after all devices.
    t += row("Hosted network status", "Not available") + "\n";
    return ok(t);
  }

  NetshLayerResult showNetworks(const std::string *iface) {
    std::vector<Device> devs;
    NetshLayerResult r;
    if (!devicesFor(iface, &devs, &r)) return r;
    std::string t;
    for (const Device &d : devs) {
      std::vector<Network> heard;
      std::string why;
      if (!facts_.networks(d.name, true, &heard, &why)) return fail("The networks cannot be listed.\n", why);
      // One entry per network name, as the Windows tool groups its access points.
      std::vector<Network> nets;
      for (const Network &n : heard) {
        // Networks without a name are hidden ones and are not listed.
        if (n.ssid.empty()) continue;
        bool dup = false;
        // The first entry of each SSID in the client's order is kept; the count printed below is
        // taken after this.
        for (const Network &m : nets) dup = dup || m.ssid == n.ssid;
        if (!dup) nets.push_back(n);
      }
      t += "\nInterface name : " + clean(d.name) + " \n";
      t += nets.size() == 1 ? "There is 1 network currently visible. \n\n"
                            : "There are " + std::to_string(nets.size()) + " networks currently visible. \n\n";
      int n = 0;
      for (const Network &net : nets) {
        t += "SSID " + std::to_string(++n) + " : " + clean(net.ssid) + "\n";
        t += row("Network type", "Infrastructure", 24);
        t += row("Authentication", authentication(net.security), 24);
        t += row("Encryption", encryption(net.security), 24) + "\n";
      }
    }
    return ok(t);
  }

  NetshLayerResult showProfiles(const std::string *iface) {
    std::vector<Device> devs;
    NetshLayerResult r;
    if (!devicesFor(iface, &devs, &r)) return r;
    std::string t;
    for (const Device &d : devs) {
      std::vector<Profile> ps;
      std::string why;
      if (!facts_.profiles(d.name, &ps, &why)) return fail("The profiles cannot be listed.\n", why);
      // The group policy section is always empty; only user profiles are listed.
      t += "\nProfiles on interface " + clean(d.name) +
           ":\n\nGroup policy profiles (read only)\n---------------------------------\n    <None>\n\n"
           "User profiles\n-------------\n";
      for (const Profile &p : ps) t += "    All User Profile     : " + clean(p.name) + "\n";
      if (ps.empty()) t += "    <None>\n";
      t += "\n";
    }
    return ok(t);
  }

  // The connection of that name usable on the device; false when there is none.
  bool profileNamed(const std::string &iface, const std::string &name, Profile *p, NetshLayerResult *r) {
    std::vector<Profile> ps;
    std::string why;
    if (!facts_.profiles(iface, &ps, &why)) {
      *r = fail("The profiles cannot be listed.\n", why);
      return false;
    }
    for (const Profile &x : ps)
      if (x.name == name) {
        *p = x;
        return true;
      }
    return false;
  }

  NetshLayerResult actionFailed(const Nmcli &n, const std::string &text) {
    // A client that could not start is reported as such, without any stderr.
    if (!n.started) return fail("nmcli could not be started.\n");
    // A refusal worded as a permission problem becomes "Access is denied."; the client's stderr
    // goes to err in both cases.
    return fail(denied(n.err) ? "Access is denied.\n" : text, n.err);
  }

  NetshLayerResult addProfile(const std::string &file, const std::string &iface) {
    Device d;
    NetshLayerResult r;
    if (!device(iface, &d, &r)) return r;
    WlanProfileFile pf;
    std::string why;
    if (!readProfile(file, &pf, &why)) return fail(why);
    Profile old;
    // A connection of the same name usable on the device is updated instead of added a second
    // time.
    const bool update = profileNamed(iface, pf.name, &old, &r);
    if (r.code) return r;

    std::vector<std::string> security;
    if (pf.auth != "open") security = {"wifi-sec.key-mgmt", pf.auth, "wifi-sec.psk", pf.key};
    const std::string autoconnect = pf.manual ? "no" : "yes";
    // A secured profile over an existing one is modified in place, so the connection keeps its
    // UUID.
    if (update && pf.auth != "open") {
      std::vector<std::string> a = {"connection", "modify", "uuid", old.uuid, "802-11-wireless.ssid", pf.ssid,
                                    "connection.autoconnect", autoconnect};
      a.insert(a.end(), security.begin(), security.end());
      Nmcli n = facts_.act(a);
      if (!n.ok) return actionFailed(n, "The profile cannot be updated.\n");
      return ok("Profile " + clean(pf.name) + " is updated on interface " + clean(iface) + ".\n");
    }
    if (update) {
      // An open network keeps no security settings: the old connection makes room.
      Nmcli n = facts_.act({"connection", "delete", "uuid", old.uuid});
      if (!n.ok) return actionFailed(n, "The profile cannot be updated.\n");
    }
    // ifname binds the new connection to this device, so profiles() lists it for this device only.
    std::vector<std::string> a = {"connection", "add",      "type", "wifi", "ifname", iface, "con-name", pf.name,
                                  "ssid",       pf.ssid,    "connection.autoconnect", autoconnect};
    a.insert(a.end(), security.begin(), security.end());
    Nmcli n = facts_.act(a);
    if (!n.ok) return actionFailed(n, "The profile cannot be added.\n");
    return ok("Profile " + clean(pf.name) + (update ? " is updated" : " is added") + " on interface " + clean(iface) +
              ".\n");
  }

  NetshLayerResult connect(const std::string &name, const std::string &iface) {
    Device d;
    NetshLayerResult r;
    if (!device(iface, &d, &r)) return r;
    Profile p;
    if (!profileNamed(iface, name, &p, &r)) {
      if (r.code) return r;
      return fail("There is no profile \"" + clean(name) + "\" assigned to the specified interface.\n");
    }
    // The program checks the join itself afterwards; the wait stays within its own.
    Nmcli n = facts_.act({"--wait", "20", "connection", "up", "uuid", p.uuid, "ifname", iface}, 25000);
    if (n.ok) return ok("Connection request was completed successfully.\n");
    const std::string e = lower(n.err);
    // Error text about a missing network or SSID gets the "not available" message; any other
    // failure gets the general one.
    if (e.find("no network with ssid") != std::string::npos || e.find("not found") != std::string::npos)
      return actionFailed(n, "The network specified by profile \"" + clean(name) + "\" is not available to connect.\n");
    return actionFailed(n, "The connection request failed.\n");
  }

  NetshLayerResult disconnect(const std::string &iface) {
    Device d;
    NetshLayerResult r;
    if (!device(iface, &d, &r)) return r;
    const std::string done = "Disconnection request was completed successfully for interface \"" + clean(iface) + "\".\n";
    const std::string state = windowsState(d.state);
    // Leaving a network the device is not on is no error, as on Windows.
    if (state == "disconnected" || state == "not ready") return ok(done);
    Nmcli n = facts_.act({"device", "disconnect", iface});
    if (!n.ok) return actionFailed(n, "The disconnection request failed.\n");
    return ok(done);
  }

  Facts facts_;
};

}  // namespace

// Example: "a\:b:c" gives "a:b" and "c"; an empty line gives one empty field, a trailing ':' adds
// an empty field, and a backslash before any other character is kept as written.
std::vector<std::string> NetshLayer_SplitTerse(const std::string &line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

NetshLayerResult NetshLayer_Run(const std::vector<std::string> &args, const std::string &nmcli) {
  NetshLayerResult r = Netsh(nmcli).run(args);
  // Only here are both streams given CRLF ends, once for the whole text.
  r.out = ToolText_Crlf(r.out);
  r.err = ToolText_Crlf(r.err);
  return r;
}
