// The WLAN profile and the joins, against the stateful fake netsh.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QXmlStreamReader>
#include <QtConcurrent>
#include <future>
#include <thread>

#include "apptest.h"
#include "network/deviceconfig.h"
#include "core/pooljobs.h"
#include "core/apppaths.h"
#include "appplatform/consoletool.h"
#include "core/globals.h"
#include "wlanworld.h"

namespace {

const QString kVci = QStringLiteral("PK0123456789012");
// The pass phrase handed to the joins; the profile text must carry it unchanged as keyMaterial.
const QString kKey = QStringLiteral("47193062");

// Builds a QString from a UTF-8 literal holding Chinese text, which toGb18030 then encodes.
QString gb(const char *utf8) { return QString::fromUtf8(utf8); }
// Encodes the way the Chinese console prints, so decodeConsoleOutput must bring the text back.
QByteArray toGb18030(const QString &s) { return QTextCodec::codecForName("GB18030")->fromUnicode(s); }

// One deviceconfig is shared by every join in a test, so locks and the joined-interface record
// carry over between joins.
class WifiJoin : public ::testing::Test {
 protected:
  void SetUp() override { ConsoleTool::setTimeoutMs(5000); }
  void TearDown() override { ConsoleTool::setTimeoutMs(ConsoleTool::kDefaultTimeoutMs); }

  int joinOnPool(const QString &ssid, const QString &key, const QString &iface) {
    // Qualified with ::, so it calls the free function of the same name instead of this member.
    return ::joinOnPool(config, ssid, key, iface);
  }

  // The scenario in use until a test body builds its own; per the comment further down, the last
  // scenario made is the one in use.
  ConsoleScenario tools;
  // Sleeps accumulate across a test, so tests compare only the part recorded after their own start
  // index.
  RecordingSleeper sleeper;
  WifiSignals signals_;
  deviceconfig config;
};

// The system's profile layout, byte for byte, with the values escaped.
TEST(WlanProfileText, LayoutAndEscaping) {
  // Every value is escaped: < and > become entities, ' becomes &apos;, an & becomes &amp; (so an
  // existing "&amp;" ends up as "&amp;amp;"), and "%1" is kept literally, so no argument
  // substitution reaches the values.
  const QString expected = QStringLiteral(
      "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\n"
      "    <name>a&lt;b&amp;c&lt;/name&gt;</name>\n"
      "    <SSIDConfig>\n"
      "        <SSID>\n"
      "            <name>a&lt;b&amp;c&lt;/name&gt;</name>\n"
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
      "                <keyMaterial>k&apos;y%1&gt;&amp;amp;</keyMaterial>\n"
      "            </sharedKey>\n"
      "        </security>\n"
      "    </MSM>\n"
      "</WLANProfile>");
  // Each value is built to break a naive template: a closing tag and ampersand in the SSID, and an
  // apostrophe, "%1" and an entity in the key.
  const QString ssid = QStringLiteral("a<b&c</name>"), key = QStringLiteral("k'y%1>&amp;");
  const QString text = WlanProfile::text(ssid, key);
  EXPECT_EQ(text, expected);

  // An XML reader sees one profile with the values as given; the read-back gives them too.
  QXmlStreamReader xml(text);
  QStringList names;
  QString material;
  // Only start elements are looked at; "name" occurs twice, once as the profile name and once as
  // the SSID's name.
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    if (xml.name() == QLatin1String("name")) names << xml.readElementText();
    else if (xml.name() == QLatin1String("keyMaterial")) material = xml.readElementText();
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  EXPECT_EQ(names, (QStringList{ssid, ssid}));
  EXPECT_EQ(material, key);
  QString readSsid, readKey;
  // parse must give back exactly what text wrote, even for these values.
  ASSERT_EQ(WlanProfile::parse(text, &readSsid, &readKey), WlanProfile::ReadStatus::Ok);
  EXPECT_EQ(readSsid, ssid);
  EXPECT_EQ(readKey, key);
  // "%2" in the SSID stays as it is.
  EXPECT_TRUE(WlanProfile::text(QStringLiteral("x%2y"), kKey).contains(QStringLiteral("<name>x%2y</name>")));
}

TEST(WlanProfileText, WhatIsRefused) {
  struct Row {
    const char *name;
    QString ssid, key;
    bool refused;
  };
  // The SSID must be 1 to 32 UTF-8 bytes (U+7F51 takes three, so ten characters fit and eleven do
  // not) with no control character, DEL or double quote; markup is allowed because it gets
  // escaped. The pass phrase must be 8 to 63 characters, with no tab or quote.
  const Row rows[] = {
      {"vci", kVci, kKey, false},
      {"32 bytes", QString(32, QLatin1Char('s')), kKey, false},
      {"33 bytes", QString(33, QLatin1Char('s')), kKey, true},
      {"10 chinese characters (30 bytes)", QString(10, QChar(0x7F51)), kKey, false},
      {"11 chinese characters (33 bytes)", QString(11, QChar(0x7F51)), kKey, true},
      {"empty ssid", QString(), kKey, true},
      {"control character", QStringLiteral("PK\n123"), kKey, true},
      {"delete character", QStringLiteral("PK\x7f"), kKey, true},
      {"quote", QStringLiteral("PK\"123"), kKey, true},
      {"markup is fine", QStringLiteral("a<b&c</name>"), kKey, false},
      {"short pass phrase", kVci, QStringLiteral("1234567"), true},
      {"63 characters", kVci, QString(63, QLatin1Char('k')), false},
      {"64 characters", kVci, QString(64, QLatin1Char('k')), true},
      {"tab in pass phrase", kVci, QStringLiteral("4719\t3062"), true},
      {"quote in pass phrase", kVci, QStringLiteral("4719\"3062"), true},
  };
  // refusal returns an empty string when the input is accepted and a reason otherwise.
  for (const Row &r : rows) EXPECT_EQ(!WlanProfile::refusal(r.ssid, r.key).isEmpty(), r.refused) << r.name;
  // 0x1f counts as a control character; space and tilde do not.
  EXPECT_TRUE(deviceconfig::containsControlChars(QStringLiteral("a\x1f")));
  EXPECT_FALSE(deviceconfig::containsControlChars(QStringLiteral("a b~")));
}

// Every state the tool prints, in both languages, as the program reads the tool's bytes: only
// "disconnected" makes an interface idle, only "connected" joins it to its network ("disconnected"
// and "disconnecting" hold the word "connect", "已断开连接" does not hold "已连接").
TEST(WlanProfileText, EveryStateWordOfTheInterfaceList) {
  const struct {
    const char *english, *chinese;
    bool idle, connected;
  } words[] = {
      {"connected", "已连接", false, true},
      {"disconnected", "已断开连接", true, false},
      {"disconnecting", "正在断开连接", false, false},
      {"associating", "正在关联", false, false},
      {"authenticating", "正在进行身份验证", false, false},
      {"discovering", "正在发现", false, false},
  };
  for (const auto &w : words) {
    for (bool chinese : {false, true}) {
      SCOPED_TRACE(chinese ? w.chinese : w.english);
      // The first block carries the state under test together with the VCI's SSID; the second is
      // always connected to HomeNet, so splitting into blocks and reading each one are checked
      // separately.
      const QString text = chinese ? QStringLiteral("\r\n系统上有 2 个接口:\r\n\r\n"
                                                    "    名称                   : WLAN\r\n"
                                                    "    状态                   : %1\r\n"
                                                    "    SSID                   : %2\r\n\r\n"
                                                    "    名称                   : WLAN 2\r\n"
                                                    "    状态                   : 已连接\r\n"
                                                    "    SSID                   : HomeNet\r\n")
                                                        .arg(gb(w.chinese), kVci)
                                   : QStringLiteral("\r\nThere are 2 interfaces on the system:\r\n\r\n"
                                                    "    Name                   : Wi-Fi\r\n"
                                                    "    State                  : %1\r\n"
                                                    "    SSID                   : %2\r\n\r\n"
                                                    "    Name                   : Wi-Fi 2\r\n"
                                                    "    State                  : connected\r\n"
                                                    "    SSID                   : HomeNet\r\n")
                                                        .arg(QLatin1String(w.english), kVci);
      const QByteArray bytes = chinese ? toGb18030(text) : text.toUtf8();
      // The bytes are decoded first, as the program reads the tool's output, and then split into
      // one block per interface.
      const auto blocks = WlanProfile::interfaceBlocks(deviceconfig::decodeConsoleOutput(bytes));
      ASSERT_EQ(blocks.size(), 2);
      EXPECT_EQ(blocks[0].disconnected, w.idle);
      EXPECT_EQ(blocks[0].connected, w.connected);
      // Being joined needs both the connected state and the SSID, so a disconnected block that
      // shows the VCI's SSID is still not joined.
      EXPECT_EQ(WlanProfile::joined(blocks[0], kVci), w.connected);
      EXPECT_TRUE(WlanProfile::joined(blocks[1], QStringLiteral("HomeNet")));
      EXPECT_FALSE(blocks[1].disconnected);
    }
  }
}

TEST_F(WifiJoin, HappyJoinEnglishAndChinese) {
  for (bool chinese : {false, true}) {
    SCOPED_TRACE(chinese ? "chinese" : "english");
    ConsoleScenario s;
    // Wi-Fi 2 is listed first, so the join has to use the interface it is given, not the first one
    // shown.
    WlanWorld world(s, {"Wi-Fi 2", "Wi-Fi"}, {"HomeNet", kVci.toStdString()}, chinese);
    signals_.seen.clear();
    Globals &g = globals();
    g.isconnectwifi = false;
    g.wifi_setup_mode = 0;
    // Preset to values the join must change: setup mode becomes 2 and wifi_disconnected becomes 0.
    g.wifi_disconnected = 1;
    const size_t sleepsBefore = sleeper.sleeps().size();

    EXPECT_EQ(joinOnPool(kVci, kKey, QStringLiteral("Wi-Fi")), 0);

    // List profiles, add the profile, connect, then five status reads, with a 2000 ms pause before
    // the connect and five 1000 ms pauses after it.
    QStringList expected{QStringLiteral("netsh wlan show profiles interface=Wi-Fi"), addLine(QStringLiteral("Wi-Fi")),
                         QStringLiteral("netsh wlan connect name=%1 interface=Wi-Fi").arg(kVci)};
    for (int i = 0; i < 5; ++i) expected << QStringLiteral("netsh wlan show interfaces");
    EXPECT_EQ(s.calls(), expected);
    // The file on disk holds exactly the profile text for this SSID and key.
    EXPECT_EQ(fileText(WlanProfile::path()), WlanProfile::text(kVci, kKey));
    ASSERT_EQ(world.profiles().size(), 1u);
    EXPECT_EQ(world.profiles()[0].iface, "Wi-Fi");
    EXPECT_EQ(world.profiles()[0].name, kVci.toStdString());
    EXPECT_EQ(signals_.seen,
              (QStringList{QStringLiteral("hidewifigif"), QStringLiteral("wifimessage(6)"), QStringLiteral("connectwifisuccesssign")}));
    EXPECT_EQ(g.isconnectedinterfaces, QStringLiteral("Wi-Fi"));
    EXPECT_TRUE(g.isconnectwifi);
    EXPECT_EQ(g.wifi_setup_mode, 2);
    EXPECT_EQ(g.wifi_disconnected, 0);
    EXPECT_EQ(config.joinedInterfaceName(), QStringLiteral("Wi-Fi"));
    std::vector<int> sleeps = sleeper.sleeps();
    EXPECT_EQ(std::vector<int>(sleeps.begin() + static_cast<long>(sleepsBefore), sleeps.end()),
              (std::vector<int>{2000, 1000, 1000, 1000, 1000, 1000}));
  }
  // Each line is logged once per language pass, so twice in all; the colon in the first one is the
  // full-width character, as written.
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("The connected Wi-Fi interface is：Wi-Fi")), 2);
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Wi-Fi connected")), 2);
  // The file is private.
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(AppPaths::wifiDir()).constData(), &st), 0);
  // The directory is 0700 and the file has no group or other bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(QFile::encodeName(WlanProfile::path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// A nearby access point's name is markup: the system gets a well-formed profile of exactly that
// name, and the join goes through.
TEST_F(WifiJoin, HostileSsidIsEscaped) {
  // A name that would close the name element early if it were pasted into the template unescaped.
  const std::string hostile = "a<b&c</name>";
  WlanWorld world(tools, {"Wi-Fi"}, {hostile});
  EXPECT_EQ(joinOnPool(QString::fromStdString(hostile), kKey, QStringLiteral("Wi-Fi")), 0);
  ASSERT_EQ(world.profiles().size(), 1u);
  EXPECT_EQ(world.profiles()[0].name, hostile);
  EXPECT_EQ(world.profiles()[0].ssid, hostile);
  ASSERT_EQ(world.joins().size(), 1u);
  EXPECT_EQ(world.joins()[0].second, hostile);
}

TEST_F(WifiJoin, BadInputIsRefusedBeforeAnythingRuns) {
  WlanWorld world(tools, {"Wi-Fi"}, {kVci.toStdString()});
  struct Row {
    const char *name;
    QString ssid, key, iface;
  };
  // Every row fails the input check, and an empty interface is refused the same way.
  const Row rows[] = {
      {"control character", QStringLiteral("PK\x01"), kKey, QStringLiteral("Wi-Fi")},
      {"quote", QStringLiteral("PK\" x"), kKey, QStringLiteral("Wi-Fi")},
      {"33 bytes", QString(33, QLatin1Char('s')), kKey, QStringLiteral("Wi-Fi")},
      {"short pass phrase", kVci, QStringLiteral("1234"), QStringLiteral("Wi-Fi")},
      {"no interface", kVci, kKey, QString()},
  };
  for (const Row &r : rows) {
    signals_.seen.clear();
    EXPECT_EQ(joinOnPool(r.ssid, r.key, r.iface), deviceconfig::kInputRefused) << r.name;
    EXPECT_EQ(signals_.seen, (QStringList{QStringLiteral("hidewifigif"), QStringLiteral("wifimessage(7)")})) << r.name;
  }
  // None of the refusals ran a tool or left a profile file, and each row logged one refusal, five
  // in all.
  EXPECT_TRUE(tools.calls().isEmpty());
  EXPECT_FALSE(QFile::exists(WlanProfile::path()));
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("WiFi join refused:")), 5);
}

// The tool's failure words are found in either stream and either language; each failure takes
// the overlay down and tells the user.
TEST_F(WifiJoin, FailureCodes) {
  const QString connectLine = QStringLiteral("netsh wlan connect name=%1 interface=Wi-Fi").arg(kVci);
  struct Row {
    const char *name;
    QString line;
    QByteArray out, err;
    int code, message;
  };
  // Each row fails one command; the failure words come in either language and on either stream,
  // and map to a return code and to the message number the user sees.
  const Row rows[] = {
      {"add: access denied, chinese, stdout", addLine(QStringLiteral("Wi-Fi")), toGb18030(gb("拒绝访问。\r\n")), {}, 8, 7},
      {"add: access denied, english, stderr", addLine(QStringLiteral("Wi-Fi")), {}, "Access is denied.\r\n", 8, 7},
      {"connect: network not found, chinese, stderr", connectLine, {}, toGb18030(gb("未找到网络。\r\n")), 11, 4},
      {"connect: connection failed, chinese, stdout", connectLine, toGb18030(gb("连接失败。\r\n")), {}, 12, 7},
      {"connect: english, stdout", connectLine,
       "The network specified by profile \"x\" is not available to connect.\r\n", {}, 11, 4},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ConsoleScenario s;
    WlanWorld world(s, {"Wi-Fi"}, {kVci.toStdString()});
    // Exit status 1, with the failure words on stdout or stderr.
    s.answer(r.line.toStdString(), 1, r.out, 1, 0, r.err);
    signals_.seen.clear();
    EXPECT_EQ(joinOnPool(kVci, kKey, QStringLiteral("Wi-Fi")), r.code);
    EXPECT_EQ(signals_.seen, (QStringList{QStringLiteral("hidewifigif"), QStringLiteral("wifimessage(%1)").arg(r.message)}));
    // When adding the profile fails, the join stops before the connect.
    if (r.code == 8) {
      EXPECT_FALSE(s.calls().contains(connectLine));
    }
    // No failure reaches the status checks.
    EXPECT_FALSE(s.calls().contains(QStringLiteral("netsh wlan show interfaces")));
  }

  // A tool that never finishes: listing the profiles, then the status check.
  ConsoleTool::setTimeoutMs(300);
  {
    ConsoleScenario s;
    WlanWorld world(s, {"Wi-Fi"}, {kVci.toStdString()});
    s.answer("netsh wlan show profiles interface=Wi-Fi", 1, QByteArray(), 0, 60000);
    // Listing the profiles times out, so the join returns kProfilesNotListed.
    EXPECT_EQ(joinOnPool(kVci, kKey, QStringLiteral("Wi-Fi")), deviceconfig::kProfilesNotListed);
  }
  {
    ConsoleScenario s;
    WlanWorld world(s, {"Wi-Fi"}, {kVci.toStdString()});
    s.answer("netsh wlan show interfaces", 1, QByteArray(), 0, 60000);
    signals_.seen.clear();
    // The status read times out, and the user gets message 7.
    EXPECT_EQ(joinOnPool(kVci, kKey, QStringLiteral("Wi-Fi")), deviceconfig::kStatusNotRead);
    EXPECT_EQ(signals_.seen, (QStringList{QStringLiteral("hidewifigif"), QStringLiteral("wifimessage(7)")}));
  }
}

// Only the block of exactly the interface counts, and only on the target network: five checks,
// then 16.
TEST_F(WifiJoin, VerificationNeedsTheInterfaceOnTheNetwork) {
  struct Row {
    const char *name;
    std::vector<std::pair<std::string, std::string>> after;  // joins the status shows
  };
  const Row rows[] = {
      {"Wi-Fi 2 is the one connected", {{"Wi-Fi 2", kVci.toStdString()}}},
      {"Wi-Fi fell back to another network", {{"Wi-Fi", "HomeNet"}}},
      {"interface not shown", {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // What the status shows is scripted; connect itself says it went well.
    ConsoleScenario shown;
    ConsoleScenario s;  // the tools in use: the last scenario made
    {
      // For "interface not shown", Wi-Fi is left out of the status altogether.
      WlanWorld view(shown, r.name == std::string("interface not shown") ? std::vector<std::string>{"Wi-Fi 2"}
                                                                           : std::vector<std::string>{"Wi-Fi 2", "Wi-Fi"},
                     {});
      for (const auto &j : r.after) view.joined(j.first, j.second);
    }
    WlanWorld world(s, {"Wi-Fi 2", "Wi-Fi"}, {kVci.toStdString()});
    const QByteArray status = [&] {
      QProcess p;
      // Runs the netsh in shown's directory directly to capture its bytes.
      p.start(QString::fromStdString(shown.path() + "/netsh"), {"wlan", "show", "interfaces"});
      p.waitForFinished(10000);
      return p.readAllStandardOutput();
    }();
    // Every one of the five status reads gets the same captured text, so none of them shows Wi-Fi
    // on the VCI's network.
    s.answer("netsh wlan show interfaces", 1, status);
    const size_t sleepsBefore = sleeper.sleeps().size();
    signals_.seen.clear();
    EXPECT_EQ(joinOnPool(kVci, kKey, QStringLiteral("Wi-Fi")), deviceconfig::kNotJoined);
    EXPECT_EQ(s.calls().count(QStringLiteral("netsh wlan show interfaces")), 5);
    EXPECT_EQ(sleeper.sleeps().size() - sleepsBefore, 6u);  // 2 s before connect, 1 s after each check
    EXPECT_EQ(signals_.seen, (QStringList{QStringLiteral("hidewifigif"), QStringLiteral("wifimessage(7)")}));
  }
}

// Clicking a saved network of the user's own: the system's profile (and its key) stays; the
// join connects with it. A profile whose name only contains the SSID does not count.
TEST_F(WifiJoin, SavedProfileOfTheUsersNetworkIsKept) {
  // The user's own saved profile, with its own key; a join to HomeNet must keep it as it is.
  const std::string home = "<WLANProfile><name>HomeNet</name><keyMaterial>home-secret</keyMaterial></WLANProfile>";
  WlanWorld world(tools, {"Wi-Fi"}, {"HomeNet", "HomeNet 2"});
  world.saved("Wi-Fi", "HomeNet", home);
  world.saved("Wi-Fi", "My HomeNet 2", "<x/>");
  EXPECT_EQ(joinOnPool(QStringLiteral("HomeNet"), kKey, QStringLiteral("Wi-Fi")), 0);
  // A profile whose name is exactly the SSID is connected with directly: nothing is added and no
  // file is written.
  EXPECT_FALSE(tools.calls().contains(addLine(QStringLiteral("Wi-Fi"))));
  EXPECT_EQ(world.profiles()[0].xml, home);
  EXPECT_FALSE(QFile::exists(WlanProfile::path()));

  // "My HomeNet 2" only contains the SSID, so this join adds a new profile, and the HomeNet
  // profile stays unchanged.
  EXPECT_EQ(joinOnPool(QStringLiteral("HomeNet 2"), kKey, QStringLiteral("Wi-Fi")), 0);
  EXPECT_TRUE(tools.calls().contains(addLine(QStringLiteral("Wi-Fi"))));
  EXPECT_EQ(world.profiles()[0].xml, home);
}

// A broken leftover is logged and rewritten; a link planted under the file's name is replaced,
// not followed.
TEST_F(WifiJoin, BrokenLeftoverAndPlantedLink) {
  // The private directory is made first, so the leftovers can be placed inside it.
  AppPaths::makeDir(AppPaths::wifiDir(), AppPaths::kPrivateMode);
  // A truncated profile and one without a key: each is logged as unreadable, rewritten with the
  // fresh text, and the join still succeeds.
  for (const char *broken : {"<WLANProfile><name>PK01", "<WLANProfile><name>x</name>"}) {
    ConsoleScenario s;
    WlanWorld world(s, {"Wi-Fi"}, {kVci.toStdString()});
    scratch::WriteFile(WlanProfile::path().toStdString(), broken);
    EXPECT_EQ(joinOnPool(kVci, kKey, QStringLiteral("Wi-Fi")), 0) << broken;
    EXPECT_EQ(fileText(WlanProfile::path()), WlanProfile::text(kVci, kKey));
  }
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("cannot be read")), 2);

  // A file outside the profile directory, with a link to it planted under the profile's name;
  // after the join, the file is untouched and the path is no longer a link.
  const std::string victim = apptest::scratchRoot().toStdString() + "/victim.txt";
  scratch::WriteFile(victim, "untouched");
  ConsoleScenario s;
  WlanWorld world(s, {"Wi-Fi"}, {kVci.toStdString()});
  QFile::remove(WlanProfile::path());
  ASSERT_EQ(::symlink(victim.c_str(), QFile::encodeName(WlanProfile::path()).constData()), 0);
  EXPECT_EQ(joinOnPool(kVci, kKey, QStringLiteral("Wi-Fi")), 0);
  EXPECT_EQ(fileText(QString::fromStdString(victim)), QStringLiteral("untouched"));
  EXPECT_FALSE(QFileInfo(WlanProfile::path()).isSymLink());
}

// Two joins at once run one after the other; the automatic join steps aside while one runs.
TEST_F(WifiJoin, JoinsDoNotOverlap) {
  WlanWorld world(tools, {"Wi-Fi", "Wi-Fi 2"}, {kVci.toStdString(), "Other"});
  std::atomic<int> a{-1}, b{-1};
  std::thread ta([&] { a = config.connectFromTempProfile(kVci, kKey, QStringLiteral("Wi-Fi")); });
  std::thread tb([&] { b = config.connectFromTempProfile(QStringLiteral("Other"), kKey, QStringLiteral("Wi-Fi 2")); });
  // Waits up to 60000 ms for both results before joining the threads.
  ASSERT_TRUE(apptest::waitFor([&] { return a != -1 && b != -1; }, 60000));
  ta.join();
  tb.join();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  // Each join's eight calls stand together.
  const QStringList calls = tools.calls();
  ASSERT_EQ(calls.size(), 16);
  // Which join runs first is not fixed, so each half's interface is taken from how its first call
  // ends; "interface=Wi-Fi" does not end with "Wi-Fi 2".
  for (int half : {0, 8}) {
    const QString iface = calls[half].endsWith(QLatin1String("Wi-Fi 2")) ? QStringLiteral("Wi-Fi 2") : QStringLiteral("Wi-Fi");
    EXPECT_EQ(calls[half + 1], addLine(iface));
    EXPECT_TRUE(calls[half + 2].endsWith(QStringLiteral("interface=") + iface));
  }

  // While a join waits between its commands, the automatic join is skipped.
  ConsoleScenario s;
  WlanWorld w2(s, {"Wi-Fi"}, {kVci.toStdString()});
  apptest::DebugCapture debug;
  std::atomic<bool> automaticRan{false};
  // At the join's 2000 ms pause before the connect, the automatic join runs once on another thread
  // and is waited for; it must log that it is skipped, and only one connect happens.
  WlanProfile::setSleeper([&](int ms) {
    if (ms == 2000 && !automaticRan) {
      std::thread([&] { config.connectWithExistingProfile(); }).join();
      automaticRan = true;
    }
  });
  EXPECT_EQ(joinOnPool(kVci, kKey, QStringLiteral("Wi-Fi")), 0);
  EXPECT_TRUE(automaticRan);
  EXPECT_EQ(debug.count(QStringLiteral("the automatic join is skipped")), 1);
  EXPECT_EQ(s.calls().count(QStringLiteral("netsh wlan connect name=%1 interface=Wi-Fi").arg(kVci)), 1);
}

}  // namespace

namespace {

// The automatic join with the profile an earlier join left.
TEST_F(WifiJoin, AutomaticJoinWithTheLeftProfile) {
  scratch::EnvVar vciHost("PELKO_VCI_HOST", "16.56.4.254");
  Globals &g = globals();
  const std::string vci = kVci.toStdString();
  // The system's own profile under the VCI's name with a different key; the automatic join must
  // leave it as it is.
  const std::string home = "<WLANProfile><name>" + vci + "</name><keyMaterial>users-own</keyMaterial></WLANProfile>";

  // No profile left: nothing runs, the change screen may close.
  g.close_wifi_changewidget = false;
  // No profile file: nothing runs and the change screen may close; the profile written next serves
  // the cases below.
  config.connectWithExistingProfile();
  EXPECT_TRUE(g.close_wifi_changewidget);
  EXPECT_TRUE(tools.calls().isEmpty());
  ASSERT_TRUE(WlanProfile::write(WlanProfile::text(kVci, kKey)));

  {
    SCOPED_TRACE("one interface, on another network");
    ConsoleScenario s;
    WlanWorld world(s, {"Wi-Fi"}, {vci, "HomeNet"});
    world.saved("Wi-Fi", vci, home);
    world.joined("Wi-Fi", "HomeNet");
    g.connect_flag = 0;
    config.connectWithExistingProfile();
    // The only interface is on another network: after the status and the profile list nothing more
    // runs, and connect_flag becomes 2.
    EXPECT_EQ(g.connect_flag, 2);
    EXPECT_EQ(s.calls(), (QStringList{QStringLiteral("netsh wlan show interfaces"),
                                      QStringLiteral("netsh wlan show profiles interface=Wi-Fi")}));
  }
  {
    SCOPED_TRACE("already on the VCI's network");
    ConsoleScenario s;
    WlanWorld world(s, {"Wi-Fi 2", "Wi-Fi"}, {vci});
    world.joined("Wi-Fi", vci);
    s.answerFixture("ipconfig", "ipconfig_en.txt");
    g.wifi_setup_state = 0;
    config.connectWithExistingProfile();
    apptest::spin(20);
    EXPECT_EQ(g.isconnectedinterfaces, QStringLiteral("Wi-Fi"));
    EXPECT_EQ(g.wifi_setup_state, 3);
    EXPECT_EQ(bindIp(), QStringLiteral("16.56.4.2"));
    // Already on the VCI's network, there is no connect, only ipconfig, which records the
    // interface, state 3 and the bind address.
    EXPECT_EQ(s.calls(), (QStringList{QStringLiteral("netsh wlan show interfaces"), QStringLiteral("ipconfig")}));
  }
  for (bool heard : {false, true}) {
    SCOPED_TRACE(heard ? "joined" : "network not heard");
    ConsoleScenario s;
    // Wi-Fi is idle and keeps the profile: chosen over Wi-Fi 2, which is busy elsewhere.
    WlanWorld world(s, {"Wi-Fi", "Wi-Fi 2"}, heard ? std::vector<std::string>{vci, "HomeNet"} : std::vector<std::string>{"HomeNet"});
    world.saved("Wi-Fi", vci, home);
    world.saved("Wi-Fi 2", vci, home);
    world.joined("Wi-Fi 2", "HomeNet");
    QByteArray ipconfig = ConsoleScenario::fixtureBytes("ipconfig_en.txt");
    s.answer("ipconfig", 1, ipconfig);
    g.wifi_state = 0;
    const size_t sleepsBefore = sleeper.sleeps().size();
    config.connectWithExistingProfile();
    apptest::spin(20);
    // Profiles are listed on both interfaces before the connect goes to the idle Wi-Fi; only when
    // the network is heard do the five status reads and ipconfig follow.
    QStringList expected{QStringLiteral("netsh wlan show interfaces"), QStringLiteral("netsh wlan show profiles interface=Wi-Fi"),
                         QStringLiteral("netsh wlan show profiles interface=Wi-Fi 2"),
                         QStringLiteral("netsh wlan connect name=%1 interface=Wi-Fi").arg(kVci)};
    if (heard) {
      for (int i = 0; i < 5; ++i) expected << QStringLiteral("netsh wlan show interfaces");
      expected << QStringLiteral("ipconfig");
    }
    EXPECT_EQ(s.calls(), expected);
    // The system's profiles are used as they stand: the key kept under that name stays.
    for (const auto &p : world.profiles()) EXPECT_EQ(p.xml, home);
    EXPECT_EQ(g.wifi_state, heard ? 2 : 0);
    if (heard) {
      EXPECT_EQ(config.joinedInterfaceName(), QStringLiteral("Wi-Fi"));
      EXPECT_EQ(bindIp(), QStringLiteral("16.56.4.2"));
      std::vector<int> sleeps = sleeper.sleeps();
      // Here there are seven pauses, 2000 ms and then six of 1000 ms, one more than in a manual
      // join.
      EXPECT_EQ(std::vector<int>(sleeps.begin() + static_cast<long>(sleepsBefore), sleeps.end()),
                (std::vector<int>{2000, 1000, 1000, 1000, 1000, 1000, 1000}));
    }
  }
  // Only the pass where the network is heard logs the success, so the line appears once.
  EXPECT_EQ(apptest::fileLogCount(QStringLiteral("Automatically connected to Wi-Fi successfully:PK0123456789012")), 1);
}

}  // namespace
