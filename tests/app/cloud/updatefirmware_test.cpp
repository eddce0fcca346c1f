// The firmware and driver update page over a scripted VCI link: the version list, the flash
// with its confirmation and every way it ends, the driver install.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <deque>

#include "cloud/getresourfile.h"
#include "cloud/updatefirmware.h"
#include "cloudtest.h"
#include "core/apppaths.h"
#include "shell/deviceinfo.h"
#include "core/globals.h"

using cloudtest::answer;

namespace {

// A VCI link that answers from scripts; an empty script answers with its default.
class ScriptedLink : public UpdatefirmwareLink {
 public:
  std::deque<QString> versions;  // readVersion answers; "" fails
  QString lastVersion = "1.0";
  bool transferOk = true;
  std::deque<bool> jumpToAppAnswers;
  bool jumpToAppDefault = false;
  std::deque<QString> connectAnswers;  // "" fails
  QString sn = "SN1", type = "VCI-R6";  // the VCI on the link
  std::function<void()> duringTransfer;  // runs halfway through the transfer
  QStringList calls;

  void connectToVci() override { calls << "connectToVci"; }
  bool readVersion(QString &v) override {
    calls << "readVersion";
    if (!versions.empty()) {
      lastVersion = versions.front();
      versions.pop_front();
    }
    if (lastVersion.isEmpty()) return false;
    v = lastVersion;
    return true;
  }
  bool jumpToBoot() override {
    calls << "jumpToBoot";
    return false;  // its answer must not matter
  }
  bool DownloadFirmware(const QString &path, quint32 address, quint16 perFrame) override {
    calls << QString("DownloadFirmware %1 %2 %3").arg(QFileInfo(path).fileName()).arg(address, 0, 16).arg(perFrame);
    if (progress) {
      progress(0);
      progress(50);
      if (duringTransfer) duringTransfer();
      progress(100);
    }
    return transferOk;
  }
  bool jumpToApp() override {
    calls << "jumpToApp";
    if (jumpToAppAnswers.empty()) return jumpToAppDefault;
    bool a = jumpToAppAnswers.front();
    jumpToAppAnswers.pop_front();
    return a;
  }
  bool readDeviceSn(QString &s, QString &t) override {
    calls << "readDeviceSn";
    s = sn;
    t = type;
    return true;
  }
  bool readDeviceCode(QString &code) override {
    code = "C";
    return true;
  }
  bool connectDevice(QString &v, QString &s, QString &t) override {
    calls << "connectDevice";
    QString a = connectAnswers.empty() ? QString() : connectAnswers.front();
    if (!connectAnswers.empty()) connectAnswers.pop_front();
    if (a.isEmpty()) return false;
    v = a;
    s = sn;
    t = type;
    return true;
  }
};

UpdatefirmwareTimings fast() {
  UpdatefirmwareTimings t;
  t.finish = 10;
  t.notes = 10;
  t.confirmWait = 5;
  t.confirmAttempts = 4;
  return t;
}

QString firmware(const QString &ver, const QByteArray &content = "image", const QString &model = "r6") {
  const QString dir = AppPaths::firmwareDir(model == "r6" ? "mvci_r6" : "mvci_" + model);
  QDir().mkpath(dir);
  QString path = dir + "/mvci" + model + "-v" + ver + ".bin";
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(content);
  return path;
}

struct Page {
  ScriptedLink *link;
  std::unique_ptr<Updatefirmware> page;
  Page() {
    auto l = std::make_unique<ScriptedLink>();
    link = l.get();
    page = std::make_unique<Updatefirmware>(std::move(l), fast());
  }
};

void setUpVci(const QString &current) {
  Globals &g = globals();
  g.vci_type = "VCI-R6";
  g.vci_SN = "SN1";
  g.current_ver = current;
  g.update_flag_ver = "2.0";
  g.wifi_connect_flag = 0;
  g.port_connect_flag = 1;
  read_allinfo_enabled = true;
}

// The VCI at 1.0, firmware 2.0 on disk, and a flash of it that the first restart check confirms;
// the file's path.
QString setUpConfirmedFlash(Page &p) {
  setUpVci("1.0");
  const QString file = firmware("2.0");
  p.link->versions = {"1.0", "2.0"};
  p.link->jumpToAppDefault = true;
  return file;
}

}  // namespace

TEST(VersionList, OrderAndNames) {
  setUpVci("1.0");
  Page p;
  p.page->populateComboBox();  // no folder yet: nothing
  EXPECT_TRUE(p.page->getVersionPairs().isEmpty());
  for (const char *v : {"1.2", "1.10", "2.0"}) firmware(v);
  QFile(AppPaths::firmwareDir("mvci_r6") + "/plain.bin").open(QIODevice::WriteOnly);
  QSignalSpy changed(p.page.get(), &Updatefirmware::versionPairsChanged);
  p.page->populateComboBox();
  QStringList versions;
  for (const QVariant &v : p.page->getVersionPairs()) versions << v.toMap().value("version").toString();
  EXPECT_EQ(versions, QStringList({"2.0", "1.2", "1.10"}));
  EXPECT_EQ(changed.size(), 1);
  EXPECT_EQ(p.page->getFilePathForIndex(1), AppPaths::firmwareDir("mvci_r6") + "/mvcir6-v1.2.bin");
  EXPECT_EQ(p.page->getFilePathForIndex(3), "");
  EXPECT_EQ(p.page->getFilePathForIndex(-1), "");
  // A folder without firmware leaves the list as it was.
  QDir(AppPaths::firmwareDir("mvci_r6")).removeRecursively();
  QDir().mkpath(AppPaths::firmwareDir("mvci_r6"));
  p.page->populateComboBox();
  EXPECT_EQ(p.page->getVersionPairs().size(), 3);
}

// Every way a flash ends: the window is told, the progress area hidden, the link given back.
TEST(Flash, EveryEnd) {
  enum Outcome { Success, Fail, Same };
  struct Case {
    const char *name;
    std::function<void(ScriptedLink &)> script;
    QString chosenVersion;  // "" chooses no file
    Outcome outcome;
    QStringList mustCall, mustNotCall;
  } cases[] = {
      {"same version", [](ScriptedLink &) {}, "1.0", Same, {"readVersion"}, {"readDeviceSn", "jumpToBoot", "jumpToApp"}},
      {"version read fails", [](ScriptedLink &l) { l.versions = {""}; }, "2.0", Fail, {}, {"jumpToBoot"}},
      {"no file chosen", [](ScriptedLink &) {}, "", Fail, {}, {"jumpToBoot"}},
      {"transfer fails", [](ScriptedLink &l) { l.transferOk = false; }, "2.0", Fail, {"jumpToBoot"}, {"jumpToApp"}},
      {"confirmed after the restart",
       [](ScriptedLink &l) {
         l.versions = {"1.0", "", "2.0"};
         l.jumpToAppAnswers = {true, true};
       },
       "2.0", Success, {"jumpToApp"}, {"connectDevice"}},
      {"confirmed over a reopened port",
       [](ScriptedLink &l) {
         l.versions = {"1.0"};
         l.connectAnswers = {"", "2.0"};
       },
       "2.0", Success, {"connectDevice"}, {}},
      {"comes back unchanged",
       [](ScriptedLink &l) {
         l.versions = {"1.0", "1.0"};
         l.jumpToAppDefault = true;
       },
       "2.0", Fail, {"jumpToApp"}, {}},
      {"never comes back", [](ScriptedLink &) {}, "2.0", Fail, {"connectDevice"}, {}},
      {"back with the old version over a reopened port",
       [](ScriptedLink &l) { l.connectAnswers = {"1.0", "1.0", "1.0", "1.0"}; }, "2.0", Fail, {"connectDevice"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setUpVci("1.0");
    const QString file = firmware("2.0");
    firmware("1.0");
    Page p;
    c.script(*p.link);
    p.page->update_init();
    QSignalSpy success(p.page.get(), &Updatefirmware::updatesuccess);
    QSignalSpy fail(p.page.get(), &Updatefirmware::updatefail);
    QSignalSpy same(p.page.get(), &Updatefirmware::sameversion);
    QSignalSpy hide(p.page.get(), &Updatefirmware::hideWidget);
    QSignalSpy progress(p.page.get(), &Updatefirmware::updateProgress);
    p.page->on_pushButton_update_clicked(c.chosenVersion.isEmpty() ? QString() : file,
                                         c.chosenVersion.isEmpty() ? QString() : c.chosenVersion);
    ASSERT_TRUE(apptest::waitFor([&] { return !p.page->flashing(); }, 3000));
    apptest::spin(50);
    EXPECT_EQ(success.size(), c.outcome == Success ? 1 : 0);
    EXPECT_EQ(fail.size(), c.outcome == Fail ? 1 : 0);
    EXPECT_EQ(same.size(), c.outcome == Same ? 1 : 0);
    EXPECT_EQ(hide.size(), 1);
    EXPECT_TRUE(read_allinfo_enabled);
    for (const QString &call : c.mustCall) EXPECT_TRUE(p.link->calls.contains(call)) << call.toStdString();
    for (const QString &call : c.mustNotCall) EXPECT_FALSE(p.link->calls.contains(call)) << call.toStdString();
    if (c.outcome == Success) {
      EXPECT_EQ(globals().current_ver, "2.0");
      EXPECT_EQ(p.page->curver(), "2.0");
      EXPECT_TRUE(p.link->calls.contains("DownloadFirmware mvcir6-v2.0.bin 10020000 1024"));
      EXPECT_EQ(deploySettings().value("ota.filepath").toString(), file);
      EXPECT_EQ(progress.size(), 3);
    } else {
      EXPECT_EQ(globals().current_ver, "1.0");
    }
  }
}

// The link belongs to the flash while it runs, and a second opening of the window does not
// double the progress steps.
TEST(Flash, OwnsTheLinkAndReopeningDoesNotDoubleSignals) {
  Page p;
  const QString file = setUpConfirmedFlash(p);
  p.page->update_init();
  p.page->update_init();
  QSignalSpy progress(p.page.get(), &Updatefirmware::updateProgress);
  QSignalSpy success(p.page.get(), &Updatefirmware::updatesuccess);
  bool ownedDuringWait = false;
  QObject::connect(p.page.get(), &Updatefirmware::showLoading, [&] { ownedDuringWait = !read_allinfo_enabled; });
  p.page->on_pushButton_update_clicked(file, "2.0");
  ASSERT_TRUE(apptest::waitFor([&] { return success.size() == 1; }));
  apptest::spin(50);
  EXPECT_TRUE(ownedDuringWait);
  EXPECT_EQ(progress.size(), 3);
  EXPECT_EQ(success.size(), 1);
  EXPECT_EQ(p.link->calls.count("jumpToApp"), 1);
}

// A file that the list does not hold is not flashed.
TEST(Flash, OnlyListedFiles) {
  setUpVci("1.0");
  firmware("2.0");
  const QString outside = cloudtest::writeFile("mvcir6-v3.0.bin", "x");
  Page p;
  p.page->update_init();
  QSignalSpy fail(p.page.get(), &Updatefirmware::updatefail);
  p.page->on_pushButton_update_clicked(outside, "3.0");
  EXPECT_EQ(fail.size(), 1);
  EXPECT_FALSE(p.link->calls.join(",").contains("DownloadFirmware"));
}

// The flash goes only to the VCI the list was built for. Another VCI in its place, of another
// type or another of the same type, is sent nothing: the window is told, and the list is built
// for the VCI now there (the other type's files, or none). Once the list is its own, the flash
// goes to it.
TEST(Flash, OnlyToTheVciTheListWasBuiltFor) {
  struct Case {
    const char *name;
    QString sn, type;
    QStringList listed;  // the versions listed for it afterwards
  } cases[] = {
      {"another type", "SN7", "VCI-R7", {"3.0"}},
      {"another of the same type", "SN2", "VCI-R6", {"2.0"}},
      {"another type without firmware on disk", "SN5", "VCI-R5", {}},
  };
  auto versions = [](Updatefirmware &page) {
    QStringList v;
    for (const QVariant &p : page.getVersionPairs()) v << p.toMap().value("version").toString();
    return v;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setUpVci("1.0");
    QDir(AppPaths::firmwareDir("mvci")).removeRecursively();
    const QString r6 = firmware("2.0");
    firmware("3.0", "r7 image", "r7");
    Page p;
    p.page->update_init();
    ASSERT_EQ(versions(*p.page), QStringList{"2.0"});

    // Another VCI answers on the link when "Upgrade" is pressed.
    p.link->sn = c.sn;
    p.link->type = c.type;
    p.link->versions = {"4.1"};
    QSignalSpy changed(p.page.get(), &Updatefirmware::vciChanged);
    QSignalSpy fail(p.page.get(), &Updatefirmware::updatefail);
    QSignalSpy hide(p.page.get(), &Updatefirmware::hideWidget);
    p.page->on_pushButton_update_clicked(r6, "2.0");
    EXPECT_FALSE(p.page->flashing());
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(fail.size(), 0);
    EXPECT_EQ(hide.size(), 1);
    EXPECT_TRUE(read_allinfo_enabled);
    EXPECT_EQ(p.link->calls, (QStringList{"readVersion", "readDeviceSn"}));
    EXPECT_EQ(versions(*p.page), c.listed);
    EXPECT_EQ(p.page->curver(), "4.1");

    // The list is this VCI's now: its own file is flashed into it.
    if (c.listed.isEmpty()) continue;
    globals().vci_SN = c.sn;
    globals().vci_type = c.type;
    p.link->calls.clear();
    p.link->jumpToAppDefault = true;
    p.link->versions = {"4.1", "9.9"};
    QSignalSpy success(p.page.get(), &Updatefirmware::updatesuccess);
    p.page->on_pushButton_update_clicked(p.page->getFilePathForIndex(0), c.listed[0]);
    ASSERT_TRUE(apptest::waitFor([&] { return success.size() == 1; }, 3000));
    EXPECT_TRUE(p.link->calls.contains(QString("DownloadFirmware mvci%1-v%2.bin 10020000 1024")
                                           .arg(c.type == "VCI-R7" ? "r7" : "r6", c.listed[0])));
    EXPECT_EQ(changed.size(), 1);
  }
}

// While the window is open the list follows the VCI the controller reads.
TEST(VersionList, FollowsTheConnectedVci) {
  setUpVci("1.0");
  firmware("2.0");
  firmware("3.0", "r7 image", "r7");
  Page p;
  p.page->update_init();
  ASSERT_EQ(p.page->getVersionPairs().size(), 1);
  Globals &g = globals();
  g.current_ver = "3.1";
  g.vci_SN = "SN7";
  g.vci_type = "VCI-R7";
  ASSERT_TRUE(apptest::waitFor([&] {
    return p.page->getFilePathForIndex(0) == AppPaths::firmwareDir("mvci_r7") + "/mvcir7-v3.0.bin";
  }));
  EXPECT_EQ(p.page->getVersionPairs().size(), 1);
  EXPECT_EQ(p.page->curver(), "3.1");
}

// A window opened again while a flash runs, or an "Upgrade" pressed meanwhile, is shown the
// running flash (its progress and texts) instead of an idle window; the flash's end reaches it.
TEST(Flash, AWindowOpenedDuringAFlashIsShownIt) {
  Page p;
  const QString file = setUpConfirmedFlash(p);
  p.page->update_init();
  QStringList shown;  // what the window is told during the transfer
  auto record = [&](const QString &what) {
    if (p.page->flashing()) shown << what;
  };
  QObject::connect(p.page.get(), &Updatefirmware::showWidget, [&] { record("showWidget"); });
  QObject::connect(p.page.get(), &Updatefirmware::hideWidget, [&] { record("hideWidget"); });
  QObject::connect(p.page.get(), &Updatefirmware::showProgress, [&] { record("showProgress"); });
  QObject::connect(p.page.get(), &Updatefirmware::hideLoading, [&] { record("hideLoading"); });
  QObject::connect(p.page.get(), &Updatefirmware::updateProgress, [&](int v) { record(QString::number(v)); });
  QObject::connect(p.page.get(), &Updatefirmware::updateStatus, [&](const QString &t) { record(t); });
  QSignalSpy success(p.page.get(), &Updatefirmware::updatesuccess);
  QSignalSpy hide(p.page.get(), &Updatefirmware::hideWidget);
  const QString status = "Don't close the interface when it is being updated.";
  const QStringList running{"showWidget", "showProgress", "50", "hideLoading", status};
  p.link->duringTransfer = [&] {
    shown.clear();
    p.page->update_init();  // a window opened again
    EXPECT_EQ(shown, running);
    shown.clear();
    p.page->on_pushButton_update_clicked(file, "2.0");  // its "Upgrade"
    EXPECT_EQ(shown, running);
    shown.clear();
  };
  p.page->on_pushButton_update_clicked(file, "2.0");
  ASSERT_TRUE(apptest::waitFor([&] { return success.size() == 1; }));
  EXPECT_EQ(hide.size(), 1);  // only at the flash's end
  EXPECT_EQ(p.link->calls.count("DownloadFirmware mvcir6-v2.0.bin 10020000 1024"), 1);
}

namespace {

// The built driver under another name, so that its version record is a real one.
QString builtDriverVersion() { return QString(PELKO_PROJECT_VERSION) + ".0"; }

void copyBuiltDriver(const QString &to) {
  QDir().mkpath(QFileInfo(to).absolutePath());
  QFile::remove(to);
  ASSERT_TRUE(QFile::copy(PELKO_J2534_LIB, to));
}

}  // namespace

TEST(DriverInstall, SameMismatchAndSuccess) {
  const QString fetched = AppPaths::dllDir() + "/Pelko J2534.so";
  const QString installed = AppPaths::installedDriver();
  QDir().mkpath(AppPaths::appsDir());
  {
    QFile f(installed);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old driver");
  }
  {
    QFile ini(AppPaths::driverIni());
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[api_j2534]\nlog_enable=0\n");
  }
  Globals &g = globals();
  Page p;
  QSignalSpy success(p.page.get(), &Updatefirmware::updatesuccess);
  QSignalSpy fail(p.page.get(), &Updatefirmware::updatefail);
  QSignalSpy same(p.page.get(), &Updatefirmware::sameversion);

  g.dll_latest_ver = "1.0.0.0";
  g.dll_installed_ver = "1.0.0.0";
  p.page->on_dll_update_clicked();
  EXPECT_EQ(same.size(), 1);

  // Nothing offered yet, nothing fetched, a cut file, a library of another version.
  g.dll_installed_ver = "0.9.0.0";
  g.dll_latest_ver = "";
  p.page->on_dll_update_clicked();
  g.dll_latest_ver = builtDriverVersion();
  QFile::remove(fetched);
  p.page->on_dll_update_clicked();
  copyBuiltDriver(fetched);
  {
    QFile f(fetched);
    ASSERT_TRUE(f.resize(200));
  }
  p.page->on_dll_update_clicked();
  copyBuiltDriver(fetched);
  g.dll_latest_ver = "9.9.9.9";
  p.page->on_dll_update_clicked();
  EXPECT_EQ(fail.size(), 4);
  EXPECT_EQ(success.size(), 0);
  {
    QFile f(installed);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "old driver");
  }

  g.dll_latest_ver = builtDriverVersion();
  p.page->on_dll_update_clicked();
  EXPECT_EQ(success.size(), 1);
  EXPECT_EQ(g.dll_installed_ver, builtDriverVersion());
  EXPECT_EQ(GetResourFile::getDllFileVersion(installed), builtDriverVersion());
  EXPECT_EQ(p.page->curdllver(), builtDriverVersion());
  EXPECT_EQ(QFileInfo(installed).permissions() & QFileDevice::ReadOther, QFileDevice::ReadOther);
  // Only the driver and its ini beside it: no temporary file left.
  EXPECT_EQ(QDir(AppPaths::appsDir()).entryList(QDir::Files, QDir::Name),
            QStringList({"Pelko J2534.ini", "Pelko J2534.so"}));
}

// Release notes: a reply for a version no longer selected is dropped; no entry gives "无".
TEST(ReleaseNotes, SelectionAndMissingEntry) {
  cloudtest::CloudFixture f;
  ASSERT_TRUE(f.ok);
  setUpVci("1.0");
  Globals &g = globals();
  g.vci_SN = "SN1";
  const QByteArray entry =
      R"({"MVCIR6_VCI":[{"ver":"2.0","VciType":"V6","url":"u","time":"2024-05-06 07:08","notes":"two"}]})";
  fakecloud::Route slow = answer(200, fakecloud::FakeCloud::envelope(0, entry));
  slow.delayMs = 300;
  f.cloud.setRoute("POST", "/qorvinkelsvc/dev/mvci", slow);
  Page p;
  p.page->update_init();
  g.fw_notes.clear();
  p.page->get_verinfo("2.0");
  apptest::spin(50);
  p.page->get_verinfo("1.5");  // chosen before the first answer came
  ASSERT_TRUE(apptest::waitFor([&] { return f.cloud.requests().size() == 2 && !g.fw_notes.isEmpty(); }));
  apptest::spin(400);
  EXPECT_EQ(g.fw_notes, "Update Log:\nVersion:    1.5\nUpdate time:     \nUpdated content:\n无");
  ASSERT_TRUE(apptest::waitFor([&] { return p.page->verinfo() == g.fw_notes; }));

  f.cloud.setRoute("POST", "/qorvinkelsvc/dev/mvci", answer(200, fakecloud::FakeCloud::envelope(0, entry)));
  p.page->get_verinfo("2.0");
  ASSERT_TRUE(apptest::waitFor([&] { return g.fw_notes.contains("two"); }));
  EXPECT_EQ(g.fw_notes, "Update Log:\nVersion:    2.0\nUpdate time:     2024-05-06 07:08\nUpdated content:\ntwo");
  EXPECT_EQ(g.new_ver, "2.0");

  // No serial number: nothing is asked.
  g.vci_SN.clear();
  p.page->get_verinfo("2.0");
  apptest::spin(50);
  EXPECT_EQ(f.cloud.count("POST", "/qorvinkelsvc/dev/mvci"), 3);
}
