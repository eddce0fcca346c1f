/*
 * Builds, reads back and stores the WPA2 pass-phrase profile written for a join, and reads the
 * text that "netsh wlan show" prints. text() fills the template with escaped values, write()
 * stores it in a folder of the effective user through a save file, and parse() with unescape()
 * recovers the SSID and key from a stored profile. profileNames(), interfaceBlocks(), block() and
 * joined() turn console output into names and flags for the join flows. joinGuard() and the
 * sleeper are process-wide state that those flows share.
 */
#include "network/wlanprofile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>

#include "core/apppaths.h"

namespace {

// The system's WLAN profile, version 1; %1 the SSID (twice), %2 the pass phrase.
const char kTemplate[] =
    "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\n"
    "    <name>%1</name>\n"
    "    <SSIDConfig>\n"
    "        <SSID>\n"
    "            <name>%1</name>\n"
    "        </SSID>\n"
    "    </SSIDConfig>\n"
    "    <connectionType>ESS</connectionType>\n"
    "    <connectionMode>auto</connectionMode>\n"
    "    <MSM>\n"
    "        <security>\n"
    "            <authEncryption>\n"
    "                <authentication>WPA2PSK</authentication>\n"
    "                <encryption>AES</encryption>\n"
    "                <useOneX>false</useOneX>\n"
    "            </authEncryption>\n"
    "            <sharedKey>\n"
    "                <keyType>passPhrase</keyType>\n"
    "                <protected>false</protected>\n"
    "                <keyMaterial>%2</keyMaterial>\n"
    "            </sharedKey>\n"
    "        </security>\n"
    "    </MSM>\n"
    "</WLANProfile>";

// The text after the first ':' that follows the label, trimmed.
QString valueAfterLabel(const QString &line) {
  // Only the first colon splits, so "SSID 1 : Lab:1" gives "Lab:1"; a line with no colon gives a
  // null string.
  int colon = line.indexOf(QLatin1Char(':'));
  return colon < 0 ? QString() : line.mid(colon + 1).trimmed();
}

// A plain prefix test on a trimmed line, so a label matches any line that merely begins with those
// letters.
bool startsWithAny(const QString &line, std::initializer_list<const char *> labels) {
  for (const char *l : labels)
    if (line.startsWith(QString::fromUtf8(l))) return true;
  return false;
}

}  // namespace

QString WlanProfile::path() { return AppPaths::wifiProfile(); }

// Replaces the five XML special characters with entities, so a&"b becomes a&amp;&quot;b; the
// reserve fits the usual case where nothing needs escaping.
QString WlanProfile::escape(const QString &s) {
  QString out;
  out.reserve(s.size());
  for (QChar c : s) {
    switch (c.unicode()) {
      case '&': out += QLatin1String("&amp;"); break;
      case '<': out += QLatin1String("&lt;"); break;
      case '>': out += QLatin1String("&gt;"); break;
      case '"': out += QLatin1String("&quot;"); break;
      case '\'': out += QLatin1String("&apos;"); break;
      default: out += c;
    }
  }
  return out;
}

QString WlanProfile::unescape(const QString &s) {
  // Without an '&' there is no reference to resolve, so the input is returned as it is.
  if (!s.contains(QLatin1Char('&'))) return s;
  QString out;
  out.reserve(s.size());
  for (int i = 0; i < s.size(); ++i) {
    if (s.at(i) != QLatin1Char('&')) {
      out += s.at(i);
      continue;
    }
    // The reference runs from after the '&' to the next ';'. With no ';' at all, ref is empty and
    // matches nothing, so the '&' is copied literally.
    int semi = s.indexOf(QLatin1Char(';'), i + 1);
    const QString ref = semi < 0 ? QString() : s.mid(i + 1, semi - i - 1);
    QString rep;
    if (ref == QLatin1String("amp")) rep = QStringLiteral("&");
    else if (ref == QLatin1String("lt")) rep = QStringLiteral("<");
    else if (ref == QLatin1String("gt")) rep = QStringLiteral(">");
    else if (ref == QLatin1String("quot")) rep = QStringLiteral("\"");
    else if (ref == QLatin1String("apos")) rep = QStringLiteral("'");
    else if (ref.startsWith(QLatin1Char('#')) && ref.size() > 1) {
      bool ok = false;
      // A numeric reference is hex after "#x" or "#X" and decimal otherwise: "&#x41;" and "&#65;"
      // both give 'A', while "&#x;" fails to parse and stays as it stands.
      uint code = ref.at(1) == QLatin1Char('x') || ref.at(1) == QLatin1Char('X') ? ref.mid(2).toUInt(&ok, 16)
                                                                               : ref.mid(1).toUInt(&ok, 10);
      // Only real code points pass. Zero, surrogate values (0xD800 to 0xDFFF) and anything above
      // 0x10FFFF leave rep null, so the text is kept literally.
      if (ok && code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) rep = QString::fromUcs4(&code, 1);
    }
    if (rep.isNull()) {  // not a reference: kept as it stands
      out += s.at(i);
      continue;
    }
    out += rep;
    // Jumps to the ';', and the loop's ++i then moves past it, so the whole reference is consumed.
    i = semi;
  }
  return out;
}

QString WlanProfile::text(const QString &ssid, const QString &passPhrase) {
  // One arg() call: a "%2" inside the SSID is not filled in again.
  return QString::fromUtf8(kTemplate).arg(escape(ssid), escape(passPhrase));
}

WlanProfile::ReadStatus WlanProfile::parse(const QString &text, QString *ssid, QString *passPhrase) {
  // The regexes are compiled once. The lazy '.' stops at the first closing tag and, without the
  // dot-matches-all option, cannot cross a line break, so each value must sit on one line. The
  // first <name> in the text is the one taken.
  static const QRegularExpression nameRe(QStringLiteral("<name>(.*?)</name>"));
  static const QRegularExpression keyRe(QStringLiteral("<keyMaterial>(.*?)</keyMaterial>"));
  QRegularExpressionMatch name = nameRe.match(text);
  // The outputs are written only on Ok. On NoName or NoKey the caller's strings keep their old
  // values.
  if (!name.hasMatch()) return ReadStatus::NoName;
  QRegularExpressionMatch key = keyRe.match(text);
  if (!key.hasMatch()) return ReadStatus::NoKey;
  if (ssid) *ssid = unescape(name.captured(1));
  if (passPhrase) *passPhrase = unescape(key.captured(1));
  return ReadStatus::Ok;
}

// Makes sure the wifi folder exists and belongs to the effective user, then replaces the profile
// in one rename. Every failure returns false and fills why when it is given.
bool WlanProfile::write(const QString &text, QString *why) {
  const QString dir = AppPaths::wifiDir();
  struct stat st;
  // A folder someone else placed (or a link) would let them read the key or redirect the file.
  const int dirFd = AppPaths::openDir(dir, AppPaths::kPrivateMode, false);
  if (dirFd >= 0) {
    // Ownership is checked on the open descriptor, not on the path, so the folder tested is the
    // same one whose mode is then tightened.
    const bool own = ::fstat(dirFd, &st) == 0 && st.st_uid == ::geteuid();
    if (own) ::fchmod(dirFd, AppPaths::kPrivateMode);
    ::close(dirFd);
    if (!own) {
      if (why) *why = QStringLiteral("%1 is not a folder of this user").arg(dir);
      return false;
    }
  } else if (errno != ENOENT) {
    if (why) *why = QStringLiteral("%1 is not a folder of this user").arg(dir);
    return false;
  } else if (!AppPaths::makeDir(dir, AppPaths::kPrivateMode)) {
    if (why) *why = QStringLiteral("cannot make %1").arg(dir);
    return false;
  }
  // The save file would write through a link to its target: a link (or anything but a plain
  // file) under the profile's name is removed first. The folder is this user's alone, so
  // nothing can be planted again in between.
  const QByteArray fileBytes = QFile::encodeName(path());
  // A plain file is left for the save file to replace, and a missing entry (lstat fails) needs
  // nothing. Anything else that cannot be unlinked stops the write.
  if (::lstat(fileBytes.constData(), &st) == 0 && !S_ISREG(st.st_mode) && ::unlink(fileBytes.constData()) != 0) {
    if (why) *why = QStringLiteral("cannot remove what lies at %1").arg(path());
    return false;
  }
  QSaveFile f(path());
  // Without the direct-write fallback, a failure to make the temporary file makes open() fail
  // instead of writing straight into the target.
  f.setDirectWriteFallback(false);
  if (!f.open(QIODevice::WriteOnly)) {
    if (why) *why = f.errorString();
    return false;
  }
  // Owner-only read and write are set on the temporary file before the pass phrase is written into
  // it.
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  f.write(text.toUtf8());
  // commit() renames the temporary file over the profile. On failure the old profile stays in
  // place and the temporary file is discarded.
  if (!f.commit()) {
    if (why) *why = f.errorString();
    return false;
  }
  return true;
}

// Only C0 controls (below 0x20) and DEL count; C1 characters and other Unicode pass.
bool WlanProfile::containsControlChars(const QString &s) {
  for (QChar c : s)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
  return false;
}

// The checks run in order and the first one that fails gives the message, so an empty SSID reports
// length 0 before any other check.
QString WlanProfile::refusal(const QString &ssid, const QString &passPhrase) {
  // The SSID limit is in UTF-8 bytes, so "café" counts 5. The pass phrase is counted in UTF-16
  // units, so a character outside the BMP counts 2.
  const int ssidBytes = ssid.toUtf8().size();
  if (ssidBytes < 1 || ssidBytes > 32) return QStringLiteral("the SSID must be 1 to 32 bytes long (it is %1)").arg(ssidBytes);
  if (containsControlChars(ssid)) return QStringLiteral("the SSID contains a control character");
  if (ssid.contains(QLatin1Char('"'))) return QStringLiteral("the SSID contains a '\"'");
  if (passPhrase.size() < 8 || passPhrase.size() > 63)
    return QStringLiteral("the pass phrase must be 8 to 63 characters long (it is %1)").arg(passPhrase.size());
  if (containsControlChars(passPhrase)) return QStringLiteral("the pass phrase contains a control character");
  if (passPhrase.contains(QLatin1Char('"'))) return QStringLiteral("the pass phrase contains a '\"'");
  return {};
}

QStringList WlanProfile::profileNames(const QString &text) {
  QStringList names;
  for (const QString &raw : text.split(QLatin1Char('\n'))) {
    // Lines are trimmed so that the indented labels match. "All User Profile     : Home" yields
    // "Home", and a label with an empty value is skipped.
    const QString line = raw.trimmed();
    if (!startsWithAny(line, {"All User Profile", "所有用户配置文件"})) continue;
    const QString name = valueAfterLabel(line);
    if (!name.isEmpty()) names << name;
  }
  return names;
}

QList<WlanProfile::InterfaceBlock> WlanProfile::interfaceBlocks(const QString &text) {
  QList<InterfaceBlock> blocks;
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (int i = 0; i < lines.size(); ++i) {
    const QString line = lines[i].trimmed();
    // A Name line opens a new block. State and SSID lines attach to the latest block, and lines
    // before the first Name are ignored.
    if (startsWithAny(line, {"Name", "名称"})) {
      InterfaceBlock b;
      b.name = valueAfterLabel(line);
      b.nameLine = i;
      blocks << b;
      continue;
    }
    if (blocks.isEmpty()) continue;
    InterfaceBlock &b = blocks.last();
    // A later State line overwrites the earlier values, which is why stateLine and state come from
    // the last one.
    if (startsWithAny(line, {"State", "状态"})) {
      b.stateLine = i;
      b.state = valueAfterLabel(line);
      // The disconnected test comes first because "disconnected" contains "connected". "State :
      // connected" gives connected true; "State : disconnected" gives disconnected true and
      // connected false.
      b.disconnected = line.contains(QLatin1String("disconnected")) || line.contains(QStringLiteral("已断开连接"));
      b.connected = !b.disconnected && (b.state.contains(QStringLiteral("已连接")) ||
                                        b.state.contains(QLatin1String("connected"), Qt::CaseInsensitive));
    } else if (startsWithAny(line, {"SSID", "网络"})) {
      // "网络类型" (network type) also starts so: kept as a value, compared on its own.
      b.ssids << valueAfterLabel(line);
    }
  }
  return blocks;
}

// A linear search that returns the first exact match. The pointer points into blocks, so it is
// valid only while that list lives unchanged.
const WlanProfile::InterfaceBlock *WlanProfile::block(const QList<InterfaceBlock> &blocks, const QString &interfaceName) {
  for (const InterfaceBlock &b : blocks)
    if (b.name == interfaceName) return &b;
  return nullptr;
}

// ssid must equal one collected value exactly. A disconnected block is never joined, because its
// connected flag is false.
bool WlanProfile::joined(const InterfaceBlock &b, const QString &ssid) { return b.connected && b.ssids.contains(ssid); }

std::recursive_mutex &WlanProfile::joinGuard() {
  // A function-local static is created once on first use, even when callers arrive concurrently.
  static std::recursive_mutex m;
  return m;
}

namespace {
std::mutex g_sleeperLock;
std::function<void(int)> g_sleeper;
}  // namespace

void WlanProfile::sleep(int ms) {
  std::function<void(int)> s;
  {
    std::lock_guard<std::mutex> g(g_sleeperLock);
    // The sleeper is copied under the lock and called outside it, so a long pause does not block
    // setSleeper. A sleeper that calls setSleeper does not deadlock either.
    s = g_sleeper;
  }
  if (s) s(ms);
  else QThread::msleep(static_cast<unsigned long>(ms));
}

void WlanProfile::setSleeper(std::function<void(int ms)> sleeper) {
  std::lock_guard<std::mutex> g(g_sleeperLock);
  // An empty function clears the sleeper, so sleep() falls back to QThread::msleep.
  g_sleeper = std::move(sleeper);
}
