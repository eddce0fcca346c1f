// The settings page backend: the version rule, the update check and its timer, the cache text
// over allocated files and the cache clearing, the log folder through a captured URL handler, the
// language file, and the DoIP switch and modes over the shared channel with a sender double that
// answers as the VCI does.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QUrl>
#include <vector>

#include "apptest.h"
#include "appplatform/asuser.h"
#include "core/apppaths.h"
#include "shell/deviceinfo.h"
#include "core/globals.h"
#include "shell/settings.h"
#include "core/signalmediator.h"
#include "vci/comchannel.h"
#include "vcitest.h"

using vcitest::hex;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

using apptest::sparseFile;

Settings::Timings fast() {
  Settings::Timings t;
  t.versionCheck = 20;
  t.cacheRefresh = 10;
  return t;
}

// Which signals of the page came, by name, in order.
class SignalLog {
 public:
  explicit SignalLog(Settings &s) {
    const QMetaObject *mo = s.metaObject();
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
      const QMetaMethod m = mo->method(i);
      // A property's change notice is no answer of the page.
      if (m.methodType() != QMetaMethod::Signal || m.name() == "doipFailureChanged") continue;
      spies.emplace_back(new QSignalSpy(&s, ("2" + m.methodSignature()).constData()));
      names << QString::fromLatin1(m.name());
    }
  }
  ~SignalLog() {
    for (QSignalSpy *s : spies) delete s;
  }
  // The names of the signals that came, each as often as it came, sorted and joined by ",".
  std::string fired() const {
    QStringList out;
    for (size_t i = 0; i < spies.size(); ++i)
      for (int n = 0; n < spies[i]->size(); ++n) out << names[int(i)];
    out.sort();
    return out.join(',').toStdString();
  }
  std::vector<QSignalSpy *> spies;
  QStringList names;
};

}  // namespace

TEST(SettingsVersion, NewerVersionRule) {
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"1.1.8", "1.1.8.1", true},   // a longer newest version counts
      {"1.1.8", "1.1.8.0", false},  // a trailing zero does not
      {"1.1.8", "1.1.8", false},    {"1.1.8", "1.1.9", true},   {"1.1.9", "1.1.8", false},
      {"1.1.8", "1.2", true},       {"1.2", "1.1.9", false},    {"1.9", "1.10", true},
      {"1.10", "1.9", false},       {"2.0", "10.0", true},      {"1.1.8", "", false},
      {"", "0.0.1", true},          {"1..2", "1.0.3", true},    {"1.x.2", "1.0.3", true},
      {"1.1.8", "1.1.8.a", false},  {"1.1.8.1", "1.1.8", false},
  };
  for (const Case &c : cases) EXPECT_EQ(Settings::isNewerVersion(c.a, c.b), c.newer) << c.a << " / " << c.b;
}

// Each press of the check button gives one answer, by serial number and offered version; the
// red mark follows the same comparison.
TEST(SettingsVersion, UpdateCheckReplies) {
  struct Case {
    const char *sn, *latest, *answer;
    bool mark;
  } cases[] = {
      {"", "1.2.0", "snEmpty", true},
      {"PK1", "1.2.0", "updateFlag", true},
      {"PK1", "1.1.8", "isLastestversion", false},
      {"PK1", "1.1.7", "isLastestversion", false},
      {"PK1", "", "netWorkError", false},
  };
  Settings s(fast());
  for (const Case &c : cases) {
    globals().vci_SN = c.sn;
    globals().app_latest_ver = c.latest;
    SignalLog log(s);
    QSignalSpy flag(&s, &Settings::updateFlag);
    s.on_check_boxver_clicked();
    s.check_exe_ver();
    QStringList want{c.answer};
    if (c.mark) want << "showUpdate";
    want.sort();
    EXPECT_EQ(log.fired(), want.join(',').toStdString()) << c.sn << " " << c.latest;
    if (flag.size() == 1) {
      EXPECT_EQ(flag[0][0].toString(), "1.2.0");
    }
  }
}

// The window opens three times: the version shows once, and the check runs once per tick.
TEST(SettingsVersion, ThreeOpeningsOneCheckPerTick) {
  globals().app_latest_ver = "1.2.0";
  Settings s(fast());
  QSignalSpy boxver(&s, &Settings::boxverChanged);
  QSignalSpy doip(&s, &Settings::getDoipStatus);
  QSignalSpy mark(&s, &Settings::showUpdate);
  QSignalSpy ticks(s.versionCheckTimer(), &QTimer::timeout);
  globals().doip_status_setting = true;
  for (int i = 0; i < 3; ++i) s.setting_init();
  EXPECT_EQ(s.boxver(), "V1.1.8");
  EXPECT_EQ(s.property("boxver").toString(), "V1.1.8");
  EXPECT_EQ(boxver.size(), 1);
  ASSERT_EQ(doip.size(), 3);
  EXPECT_TRUE(doip[0][0].toBool());
  ASSERT_TRUE(apptest::waitFor([&] { return ticks.size() >= 3; }));
  EXPECT_EQ(mark.size(), ticks.size());
}

// The cache text of both folders over allocated files: whole MiB from 100 MiB on, two decimals
// below (rounded, so 99.996 MiB reads "100.00 MB").
TEST(SettingsCache, TextOfBothFolders) {
  struct Case {
    qint64 logs, report;
    const char *text;
  } cases[] = {
      {0, 0, "0.00 MB"},
      {100 * kMiB, 0, "100 MB"},
      {50 * kMiB, 104853406 - 50 * kMiB, "100.00 MB"},  // 99.996 MiB
      {99 * kMiB, kMiB - 1, "100.00 MB"},
      {100 * kMiB + kMiB / 2, 50 * kMiB, "150 MB"},
      {kMiB + kMiB / 2, kMiB, "2.50 MB"},
      {2047 * kMiB, 0, "2047 MB"},
  };
  Settings s(fast());
  for (const Case &c : cases) {
    QDir(AppPaths::logsDir()).removeRecursively();
    QDir(AppPaths::reportLogDir()).removeRecursively();
    if (c.logs) apptest::allocatedFile(AppPaths::logsDir() + "/j2534_1.tra", c.logs);
    if (c.report) apptest::allocatedFile(AppPaths::reportLogDir() + "/sub/r.log", c.report);
    QSignalSpy cache(&s, &Settings::showCache);
    s.setting_init();
    ASSERT_TRUE(apptest::waitFor([&] { return cache.size() >= 1; }));
    ASSERT_EQ(cache.size(), 1);
    EXPECT_EQ(cache[0][0].toString(), c.text) << c.logs << " + " << c.report;
  }
}

// Clearing empties both folders (their sub-folders stay), then shows the new size and says so:
// cleanSuccess, or cleanFail when a file had to stay; a missing logs folder leaves the other as
// it is, and the page still reports the size it finds.
TEST(SettingsCache, CleaningBothFolders) {
  Settings s(fast());
  apptest::allocatedFile(AppPaths::logsDir() + "/a.tra", 3 * kMiB);
  apptest::allocatedFile(AppPaths::logsDir() + "/sub/b.tra", kMiB);
  apptest::allocatedFile(AppPaths::reportLogDir() + "/r.zip", kMiB);
  QFile::setPermissions(AppPaths::logsDir() + "/a.tra", QFileDevice::ReadOwner);
  QSignalSpy cache(&s, &Settings::showCache);
  QSignalSpy done(&s, &Settings::cleanSuccess);
  QStringList order;
  QObject::connect(&s, &Settings::showCache, [&] { order << "showCache"; });
  QObject::connect(&s, &Settings::cleanSuccess, [&] { order << "cleanSuccess"; });
  s.on_cache_clean_clicked();
  EXPECT_EQ(done.size(), 0);  // after the refresh wait
  ASSERT_TRUE(apptest::waitFor([&] { return done.size() == 1; }));
  EXPECT_EQ(order, (QStringList{"showCache", "cleanSuccess"}));
  EXPECT_EQ(cache[0][0].toString(), "0.00 MB");
  EXPECT_TRUE(QFileInfo(AppPaths::logsDir() + "/sub").isDir());
  EXPECT_FALSE(QFileInfo::exists(AppPaths::logsDir() + "/a.tra"));
  EXPECT_FALSE(QFileInfo::exists(AppPaths::reportLogDir() + "/r.zip"));

  // A trace that a process still writes stays, and the page says the cache is not clean.
  apptest::allocatedFile(AppPaths::logsDir() + "/open.tra", kMiB);
  apptest::allocatedFile(AppPaths::reportLogDir() + "/r.zip", kMiB);
  QFile writer(AppPaths::logsDir() + "/open.tra");
  ASSERT_TRUE(writer.open(QIODevice::Append));
  QSignalSpy failed(&s, &Settings::cleanFail);
  s.on_cache_clean_clicked();
  ASSERT_TRUE(apptest::waitFor([&] { return failed.size() == 1; }));
  EXPECT_EQ(done.size(), 1);
  EXPECT_EQ(cache.last()[0].toString(), "1.00 MB");
  EXPECT_TRUE(QFileInfo::exists(AppPaths::logsDir() + "/open.tra"));
  EXPECT_FALSE(QFileInfo::exists(AppPaths::reportLogDir() + "/r.zip"));
  writer.close();

  QDir(AppPaths::logsDir()).removeRecursively();
  apptest::allocatedFile(AppPaths::reportLogDir() + "/r.zip", 2 * kMiB);
  s.on_cache_clean_clicked();
  ASSERT_TRUE(apptest::waitFor([&] { return done.size() == 2; }));
  EXPECT_EQ(cache.last()[0].toString(), "2.00 MB");
  EXPECT_TRUE(QFileInfo::exists(AppPaths::reportLogDir() + "/r.zip"));
}

namespace {
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public Q_SLOTS:
  void open(const QUrl &url) { urls << url; }
};
}  // namespace

// The log folder goes to the desktop's URL handler as a local-file URL of the data root's logs.
TEST(SettingsLogFolder, OpenedThroughTheUrlHandler) {
  Settings s(fast());
  UrlCatcher catcher;
  apptest::DebugCapture debug;
  QDesktopServices::setUrlHandler("file", &catcher, "open");
  s.on_goto_loglocation_clicked();
  ASSERT_EQ(catcher.urls.size(), 1);
  EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(AppPaths::logsDir()));
  EXPECT_TRUE(debug.has("成功打开文件夹："));
  // A handler that cannot take it: the failure line.
  QDesktopServices::setUrlHandler("file", &catcher, "missing");
  s.on_goto_loglocation_clicked();
  EXPECT_TRUE(debug.has("无法打开文件夹："));
  QDesktopServices::unsetUrlHandler("file");
  EXPECT_TRUE(debug.has("点击打开日志地址按键"));
}

// The copy that runs as root for a user (nobody) opens the folder as that user, with a clean
// environment, through the user's own program; root's URL handler is not asked.
TEST(SettingsLogFolder, TheRootCopyOpensItAsTheAskingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the elevated copy runs, with nobody (65534) asking";
  QByteArray tmpl = "/tmp/pelko-opener-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const QString dir = QString::fromLocal8Bit(tmpl);
  ::chmod(tmpl.constData(), 0777);
  const QString opener = dir + "/opener", out = dir + "/out";
  {
    QFile f(opener);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n{ id -u; id -g; pwd; echo \"$@\"; env; } > '" + QFile::encodeName(out) + ".tmp' && mv '" +
            QFile::encodeName(out) + ".tmp' '" + QFile::encodeName(out) + "'\n");
  }
  ::chmod(QFile::encodeName(opener).constData(), 0755);
  AsUser::setFolderOpener(opener);
  const QByteArray oldDisplay = qgetenv("DISPLAY");
  qputenv("DISPLAY", ":7");
  qputenv("PKEXEC_UID", QByteArray::number(65534));
  Settings s(fast());
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("file", &catcher, "open");
  apptest::DebugCapture debug;

  s.on_goto_loglocation_clicked();
  ASSERT_TRUE(apptest::waitFor([&] { return QFile::exists(out); }));
  QFile f(out);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromLocal8Bit(f.readAll()).split('\n', Qt::SkipEmptyParts);
  ASSERT_GE(lines.size(), 4);
  EXPECT_EQ(lines[0], "65534");
  EXPECT_EQ(lines[1], "65534");
  EXPECT_EQ(lines[2], "/");  // nobody's home does not exist
  EXPECT_EQ(lines[3], AppPaths::logsDir());
  QStringList names;
  for (const QString &line : lines.mid(4)) names << line.section('=', 0, 0);
  for (const char *name : {"HOME", "USER", "LOGNAME", "PATH", "DISPLAY"}) EXPECT_TRUE(names.contains(name)) << name;
  const QStringList allowed{"HOME", "USER", "LOGNAME", "PATH", "DISPLAY", "WAYLAND_DISPLAY", "LANG", "LC_ALL",
                            "PWD", "SHLVL", "_"};  // the last three the shell's own
  for (const QString &name : names) EXPECT_TRUE(allowed.contains(name)) << name.toStdString();
  EXPECT_TRUE(lines.contains("DISPLAY=:7"));
  EXPECT_TRUE(lines.contains("USER=nobody"));
  EXPECT_TRUE(catcher.urls.isEmpty());
  EXPECT_TRUE(debug.has("成功打开文件夹："));

  // No program to open it with: the failure line.
  AsUser::setFolderOpener(dir + "/missing");
  s.on_goto_loglocation_clicked();
  EXPECT_TRUE(debug.has("无法打开文件夹："));

  QDesktopServices::unsetUrlHandler("file");
  AsUser::setFolderOpener(QString());
  qunsetenv("PKEXEC_UID");
  qputenv("DISPLAY", oldDisplay);
  if (oldDisplay.isNull()) qunsetenv("DISPLAY");
  QDir(dir).removeRecursively();
}

// The language box writes the language file; the language changes only when the file took it.
TEST(SettingsLanguage, WrittenThenTaken) {
  Settings s(fast());
  apptest::DebugCapture debug;
  s.set_ini_value(1);
  EXPECT_EQ(globals().language_set, 1);
  EXPECT_TRUE(debug.has("设置已成功保存到INI文件"));
  {
    QSettings file(AppPaths::languageIni(), QSettings::IniFormat);
    EXPECT_EQ(file.value("language/language_set").toInt(), 1);
  }
  s.onLanguageChanged(0);
  EXPECT_EQ(globals().language_set, 0);
  EXPECT_TRUE(debug.has("Language changed to: English"));
  {
    QSettings file(AppPaths::languageIni(), QSettings::IniFormat);
    EXPECT_EQ(file.value("language/language_set").toInt(), 0);
  }

  // A file that cannot be written (a folder stands in its place, which holds for root too).
  ASSERT_TRUE(QFile::remove(AppPaths::languageIni()));
  ASSERT_TRUE(QDir().mkpath(AppPaths::languageIni()));
  debug.clear();
  s.set_ini_value(1);
  EXPECT_EQ(globals().language_set, 0);
  EXPECT_TRUE(debug.has("无法保存设置到INI文件"));
  EXPECT_FALSE(debug.has("设置已成功保存到INI文件"));
}

// The mediator's relays: a failed package download, and the WiFi side's DoIP switch.
TEST(SettingsRelays, DownloadFailAndWifiDoipSwitch) {
  Settings s(fast());
  QSignalSpy fail(&s, &Settings::netWorkFail);
  emit SignalMediator::instance().downloadFail();
  EXPECT_EQ(fail.size(), 1);
  globals().doip_enabled = true;
  emit SignalMediator::instance().close_setting_doip();
  EXPECT_FALSE(globals().doip_enabled);
  s.init_doipEnable(true);
  EXPECT_TRUE(globals().doip_enabled);
  s.doip_status_update(true);
  EXPECT_TRUE(globals().doip_status_setting);
}

// ---- DoIP over the shared channel, with a sender double playing the VCI -----------------------

namespace {

quint16 codeOf(const QByteArray &frame) { return quint16(quint8(frame[11]) << 8 | quint8(frame[12])); }
QByteArray dataOf(const QByteArray &frame) { return frame.mid(13, frame.size() - 14); }

class SettingsDoip : public ::testing::Test {
 protected:
  void SetUp() override {
    vcitest::useFakeSerialLink(ch, sender);
    Globals &g = globals();
    g.doip_allowed = true;
    g.doip_enabled = false;
    g.doip_status = false;
    read_allinfo_enabled = true;
    // The VCI: a version for 60C0, a status byte for the rest (refused when listed).
    sender.answer = [this](const QByteArray &req, int) {
      const quint16 seq = quint16(quint8(req[2]) << 8 | quint8(req[3]));
      const quint16 code = codeOf(req);
      if (code == 0x60C0) return vcitest::reply(seq, hex("05 00 02 00"), code);
      return vcitest::reply(seq, refused.contains(code) ? hex("00 11") : hex("00 00"), code);
    };
  }
  void TearDown() override { ch.setSender(nullptr); }

  std::vector<std::pair<quint16, QByteArray>> frames() const {
    std::vector<std::pair<quint16, QByteArray>> out;
    for (const QByteArray &f : sender.frames) out.emplace_back(codeOf(f), dataOf(f));
    return out;
  }

  ComChannel &ch = ComChannel::instance();
  vcitest::FakeSender sender{ch};
  QList<quint16> refused;
  Settings s{fast()};
};

using Frames = std::vector<std::pair<quint16, QByteArray>>;

}  // namespace

// Before any command: WiFi alone, a page that may not act, a link owned by a flash.
TEST_F(SettingsDoip, RefusedBeforeAnyCommand) {
  struct Case {
    const char *name;
    int wifi, port;
    bool allowed, linkFree;
    const char *answer;
  } cases[] = {
      {"wifi only", 1, 0, true, true, "wireConnect"},
      {"not allowed", 0, 1, false, true, "vciConnect"},
      {"flash owns the link", 0, 1, true, false, "sendError"},
  };
  for (const Case &c : cases) {
    Globals &g = globals();
    g.wifi_connect_flag = c.wifi;
    g.port_connect_flag = c.port;
    g.doip_allowed = c.allowed;
    read_allinfo_enabled = c.linkFree;
    SignalLog log(s);
    s.on_doippushButton_clicked();
    EXPECT_EQ(log.fired(), c.answer) << c.name;
    EXPECT_TRUE(sender.frames.empty()) << c.name;
    EXPECT_FALSE(g.doip_enabled) << c.name;
  }
  EXPECT_EQ(s.doipFailure(), "read busy");
  // The mode entries refuse too while a flash owns the link.
  SignalLog log(s);
  s.handleRadioButton1Selected();
  EXPECT_EQ(log.fired(), "sendError");
  EXPECT_EQ(s.doipFailure(), "mode1 busy");
  EXPECT_TRUE(sender.frames.empty());
}

// A VCI whose version read fails leaves DoIP as it was.
TEST_F(SettingsDoip, VersionReadFailingKeepsTheState) {
  sender.fail = true;
  for (bool was : {false, true}) {
    globals().doip_enabled = was;
    sender.frames.clear();
    SignalLog log(s);
    s.on_doippushButton_clicked();
    EXPECT_EQ(log.fired(), "sendError");
    EXPECT_EQ(s.doipFailure(), "read silent");
    EXPECT_EQ(globals().doip_enabled, was);
    ASSERT_EQ(sender.frames.size(), 1u);
    EXPECT_EQ(codeOf(sender.frames[0]), 0x60C0);
  }
}

// On: the version read and the mode-1 chain, then sendSuccess; off: the version read and the
// switch-off, then doipClose. A step the VCI refuses leaves the switch where the VCI is and says
// which action failed.
TEST_F(SettingsDoip, OnThenOffWithItsFrames) {
  const Frames on{{0x60C0, {}}, {0x60C9, {}}, {0x6005, hex("1A 01")}, {0x6122, hex("00")}, {0x6119, hex("01")}};
  globals().wifi_connect_flag = 1;  // WiFi beside the serial link does not stop it
  {
    refused = {0x6119};
    SignalLog log(s);
    s.on_doippushButton_clicked();
    EXPECT_EQ(log.fired(), "sendError");
    EXPECT_EQ(s.doipFailure(), "on refused");
    EXPECT_FALSE(globals().doip_enabled);
    EXPECT_FALSE(globals().doip_status);
    EXPECT_EQ(frames(), on);
    EXPECT_EQ(apptest::fileLogLineCount("Failed to open doip1."), 1);
  }
  sender.frames.clear();
  refused.clear();
  {
    SignalLog log(s);
    s.on_doippushButton_clicked();
    EXPECT_EQ(log.fired(), "sendSuccess");
    EXPECT_TRUE(globals().doip_enabled);
    EXPECT_TRUE(globals().doip_status);
    EXPECT_EQ(frames(), on);
  }
  sender.frames.clear();
  {
    SignalLog log(s);
    s.on_doippushButton_clicked();
    EXPECT_EQ(log.fired(), "doipClose");
    EXPECT_FALSE(globals().doip_enabled);
    EXPECT_FALSE(globals().doip_status);
    EXPECT_EQ(frames(), (Frames{{0x60C0, {}}, {0x6119, hex("00")}}));
    EXPECT_EQ(apptest::fileLogLineCount("Successfully closed DOIP."), 1);
  }
  // A switch-off the VCI refuses: DoIP stays on, as the VCI is.
  globals().doip_enabled = true;
  globals().doip_status = true;
  refused << 0x6119;
  SignalLog log(s);
  s.on_doippushButton_clicked();
  EXPECT_EQ(log.fired(), "sendError");
  EXPECT_EQ(s.doipFailure(), "off refused");
  EXPECT_TRUE(globals().doip_enabled);
  EXPECT_TRUE(globals().doip_status);
  EXPECT_EQ(apptest::fileLogLineCount("Failed to close DOIP."), 1);
}

// The two modes: their chains, their debug and log lines, and sendError when a step is refused.
TEST_F(SettingsDoip, ModesAndTheirFailures) {
  struct Case {
    void (Settings::*select)();
    quint16 refuse;
    Frames frames;
    const char *okLine, *failLine;
  } cases[] = {
      {&Settings::handleRadioButton1Selected, 0,
       {{0x60C9, {}}, {0x6005, hex("1A 01")}, {0x6122, hex("00")}, {0x6119, hex("01")}},
       "Successfully opened doip1.", nullptr},
      {&Settings::handleRadioButton1Selected, 0x6122,
       {{0x60C9, {}}, {0x6005, hex("1A 01")}, {0x6122, hex("00")}}, nullptr, "Failed to open doip1."},
      {&Settings::handleRadioButton2Selected, 0,
       {{0x60C9, {}}, {0x6005, hex("1A 01")}, {0x6001, hex("00 8C 64")}, {0x6122, hex("00")}, {0x6119, hex("01")}},
       "Successfully opened doip2", nullptr},
      {&Settings::handleRadioButton2Selected, 0x6119,
       {{0x60C9, {}}, {0x6005, hex("1A 01")}, {0x6001, hex("00 8C 64")}, {0x6122, hex("00")}, {0x6119, hex("01")}},
       nullptr, "Failed to open doip2."},
  };
  for (const Case &c : cases) {
    sender.frames.clear();
    refused = {c.refuse};
    SignalLog log(s);
    apptest::DebugCapture debug;
    (s.*c.select)();
    EXPECT_EQ(frames(), c.frames) << c.refuse;
    const bool one = c.select == &Settings::handleRadioButton1Selected;
    EXPECT_EQ(debug.count(one ? "radioButton1 is selected." : "radioButton2 is selected."), 1);
    if (c.okLine) {
      EXPECT_EQ(log.fired(), "");
      EXPECT_EQ(apptest::fileLogLineCount(c.okLine), 1);
    } else {
      EXPECT_EQ(log.fired(), "sendError");
      EXPECT_EQ(apptest::fileLogLineCount(c.failLine), 1);
      EXPECT_EQ(s.doipFailure(), c.select == &Settings::handleRadioButton1Selected ? "mode1 refused" : "mode2 refused");
    }
  }
}

#include "settings_test.moc"
