// The main window, its pages, the settings window, the tray menu and the wired-connection help,
// offscreen on the software backend over mock backends (each checked against the real class)
// and the real tray element and file log: what each state shows in both languages, what the
// buttons call and open, the DoIP replies and the persistent DoIP state; a screenshot of each
// screen.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QQmlEngine>
#include <functional>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QVariantMap>

#include "apptest.h"
#include "cloud/updatefirmware.h"
#include "cloud/uploadlog.h"
#include "qmlwindow.h"
#include "screenmocks.h"
#include "core/log.h"
#include "shell/mainwindow.h"
#include "shell/settings.h"
#include "shell/systemtray.h"

// Q_INIT_RESOURCE cannot be used inside a namespace, so the call sits in a plain static function
// above it.
static void initResources() { Q_INIT_RESOURCE(qml); }

namespace {

const QString kShots = QStringLiteral(PELKO_SCREENSHOT_DIR);
// A languageflag of 1 gives the "zh" tag and any other value gives "en". The tag is used in trace
// names and screenshot file names.
const char *tag(int flag) { return flag == 1 ? "zh" : "en"; }

// Writes a backend property and then runs the event loop for 20 ms, so the QML bindings and
// handlers have reacted before the test checks them.
void set(QObject *o, const char *property, const QVariant &value) {
  o->setProperty(property, value);
  apptest::spin(20);
}

// The four backends a window is given. Windows hold them by pointer as context objects, so a
// Screens must outlive every window it opens. In the tests it is declared first and therefore
// destroyed last.
struct Screens {
  MockMainwindow main;
  MockSettings settings;
  MockUpdatefirmware update;
  MockUploadlog upload;

  explicit Screens(int language = 0) {
    initResources();
    // Screens is built many times, but a function-local static registers the tray element only
    // once per process.
    static const int registered = qmlRegisterType<SystemTray>("SystemTray", 1, 0, "SystemTray");
    (void)registered;
    // The language is set before any window opens, so the first bindings already see it.
    main.languageflag = language;
  }
  // Loads the file from the qml resource with the backends, the real Log and the upload backend
  // under the names the screens use. A 30 ms spin lets the window finish loading.
  std::unique_ptr<apptest::QmlWindow> open(const char *file) {
    auto w = std::make_unique<apptest::QmlWindow>(
        QString("qrc:/%1").arg(file), QMap<QString, QObject *>{{"mainwindow", &main},
                                                                {"settings", &settings},
                                                                {"Log", &Log::instance()},
                                                                {"updatefirmware", &update},
                                                                {"Uploadlog", &upload}});
    apptest::spin(30);
    return w;
  }
};

// The tray menus that exist, after deferred deletes (a menu is a window of its own).
QList<QQuickWindow *> trayMenus() {
  // A menu that was closed with a deferred delete still exists as a top-level window until
  // deferred deletes run. Without this step it would still be counted.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  apptest::spin(20);
  QList<QQuickWindow *> out;
  for (QWindow *top : QGuiApplication::topLevelWindows())
    if (top->objectName() == "trayMenu") out << qobject_cast<QQuickWindow *>(top);
  return out;
}

// Gives the objectName of the page the loader currently shows, or an empty string when there is no
// loader or no loaded item.
QString pageName(apptest::QmlWindow &w) {
  QObject *loader = w.find("pageLoader");
  QObject *item = loader ? loader->property("item").value<QObject *>() : nullptr;
  return item ? item->objectName() : QString();
}

// A base size through the window's scaling, as the screens size themselves.
int scaled(QQuickWindow *w, int base) { return qRound(base * w->property("dpiScale").toDouble()); }

// The image URL as a string, so that tests can match its end against an icon path.
QString source(apptest::QmlWindow &w, const QString &name) { return w.find(name)->property("source").toUrl().toString(); }

// Windows of that name that the main window made and that are still there, after deferred deletes.
int alive(apptest::QmlWindow &w, const QString &name) {
  // Deferred deletes run first, so that a window which has just closed and deleted itself is no
  // longer counted.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  apptest::spin(20);
  return w.childWindows(name).size();
}

}  // namespace

// Each test backend is compared with the real class's meta-object. A screen therefore cannot pass
// here by using a property, signal or method the real backend lacks.
TEST(MainScreens, TheMocksOfferOnlyWhatTheBackendsHave) {
  apptest::expectMockMatches(mainwindow::staticMetaObject, MockMainwindow::staticMetaObject);
  apptest::expectMockMatches(Settings::staticMetaObject, MockSettings::staticMetaObject);
  apptest::expectMockMatches(Updatefirmware::staticMetaObject, MockUpdatefirmware::staticMetaObject);
  apptest::expectMockMatches(uploadlog::staticMetaObject, MockUploadlog::staticMetaObject);
}

TEST(MainScreens, PageFollowsPagestatusAndTheInformationPageReadsTheLogSwitchEachTime) {
  Screens s;
  auto w = s.open("main.qml");
  ASSERT_TRUE(w->window);
  // Opening the main window asks once for the log cache check.
  EXPECT_EQ(s.main.count("logcache_check"), 1);
  EXPECT_EQ(w->window->title(), "PK-J2534 ToolBox");
  EXPECT_EQ(w->window->width(), scaled(w->window.get(), 360));
  EXPECT_EQ(w->window->height(), scaled(w->window.get(), 300));
  EXPECT_TRUE(w->window->flags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(w->window->flags() & Qt::FramelessWindowHint);
  EXPECT_EQ(apptest::fileLogCount("Language flag: 0"), 1);
  // The count is taken before the resize, so exactly one new log line must follow one width
  // change, and it must name the new width.
  const int widthLines = apptest::fileLogCount("Window width change: ");
  const int wider = w->window->width() + 10;
  w->window->setWidth(wider);
  EXPECT_TRUE(apptest::waitFor([&] { return apptest::fileLogCount("Window width change: ") == widthLines + 1; }));
  EXPECT_EQ(apptest::fileLogCount(QString("Window width change: %1px").arg(wider)), 1);
  // pagestatus 0, 1 and 2 choose the connecting, information and disconnected pages. Any other
  // value, such as 7 or -1, falls back to the connecting page.
  const struct {
    int page;
    const char *shown;
  } rows[] = {{0, "connectingPage"}, {1, "infoPage"}, {2, "disconnectedPage"}, {1, "infoPage"},
              {7, "connectingPage"}, {2, "disconnectedPage"}, {-1, "connectingPage"}};
  // log_init runs each time the information page is shown. It is shown twice in these rows, so the
  // count ends at 2.
  int infoShown = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.page);
    set(&s.main, "pagestatus", r.page);
    EXPECT_EQ(pageName(*w), r.shown);
    if (QString(r.shown) == "infoPage") ++infoShown;
    EXPECT_EQ(s.main.count("log_init"), infoShown);
  }
}

TEST(MainScreens, StatusIconAndTheButtonsThatWaitForTheFirstLinkResult) {
  Screens s;
  auto w = s.open("main.qml");
  ASSERT_TRUE(w->window);
  // Only status 1 (USB) and status 2 (WiFi) have their own icons. The values -1, 0 and 3 all show
  // the not-connected icon.
  const struct {
    int status;
    const char *icon;
  } icons[] = {{-1, "/img/not_on.svg"}, {0, "/img/not_on.svg"}, {1, "/img/usb_on.svg"}, {2, "/img/wifi_on.svg"}, {3, "/img/not_on.svg"}};
  for (const auto &r : icons) {
    SCOPED_TRACE(r.status);
    set(&s.main, "connectstatus", r.status);
    EXPECT_TRUE(source(*w, "statusButton").endsWith(r.icon)) << source(*w, "statusButton").toStdString();
  }

  // Connecting page: neither button reacts to a real click.
  set(&s.main, "connectstatus", 2);
  // The page is still the connecting page (pagestatus 0), so both buttons are disabled.
  EXPECT_FALSE(w->enabled("statusButton"));
  EXPECT_FALSE(w->enabled("settingsButton"));
  // The click is delivered to the buttons, which is why mouseClick returns true, yet no window may
  // appear.
  EXPECT_TRUE(w->mouseClick("statusButton"));
  EXPECT_TRUE(w->mouseClick("settingsButton"));
  EXPECT_EQ(alive(*w, "wifiWindow") + alive(*w, "settingWindow"), 0);

  // Over USB the status button opens no WiFi window; over WiFi or without a link it does.
  set(&s.main, "pagestatus", 2);
  set(&s.main, "connectstatus", 1);
  // The disconnected page enables the buttons again.
  ASSERT_TRUE(w->enabled("statusButton"));
  w->mouseClick("statusButton");
  // With status 1, a link over USB, the click opens nothing.
  EXPECT_EQ(alive(*w, "wifiWindow"), 0);
  set(&s.main, "connectstatus", 0);
  w->mouseClick("statusButton");
  // With status 0, no link, the click opens the WiFi window, and that window's backend setup runs
  // once.
  EXPECT_EQ(alive(*w, "wifiWindow"), 1);
  EXPECT_EQ(s.main.count("wificonnect_init"), 1);
}

TEST(MainScreens, AButtonKeepsItsWindowWhileOpenAndMakesANewOneAfterItClosed) {
  Screens s;
  auto w = s.open("main.qml");
  ASSERT_TRUE(w->window);
  set(&s.main, "pagestatus", 2);
  w->click("wireButton");
  ASSERT_EQ(alive(*w, "wireTipsWindow"), 1);
  // A guarded pointer, so that the window's later destruction shows up as null instead of leaving
  // a dangling pointer.
  QPointer<QQuickWindow> first = w->childWindows("wireTipsWindow").value(0);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(first->modality(), Qt::ApplicationModal);
  EXPECT_EQ(first->width(), scaled(first, 600));
  EXPECT_EQ(first->height(), scaled(first, 500));
  // Hiding does not destroy the window. The next click must show the same window again rather than
  // make a second one.
  first->hide();
  w->click("wireButton");  // still there: shown again, not made twice
  EXPECT_EQ(alive(*w, "wireTipsWindow"), 1);
  EXPECT_TRUE(first && first->isVisible());

  // The close button destroys the window. The main window has to forget it so that the next click
  // builds a new one.
  apptest::QmlWindow::mouseClick(apptest::QmlWindow::itemIn(first, "closeButton"));
  EXPECT_EQ(alive(*w, "wireTipsWindow"), 0);
  EXPECT_TRUE(first.isNull());
  // A QML TypeError here would mean the main window was still using the destroyed window.
  apptest::DebugCapture dbg;
  w->click("wireButton");
  EXPECT_EQ(alive(*w, "wireTipsWindow"), 1);
  EXPECT_TRUE(w->childWindows("wireTipsWindow").value(0)->isVisible());
  EXPECT_FALSE(dbg.has("TypeError")) << dbg.lines().join("\n").toStdString();

  // A window that goes without closing (its owner destroys it) is forgotten as well.
  delete w->childWindows("wireTipsWindow").value(0);
  // The window is destroyed without being closed first, so the main window has to notice the
  // destruction itself.
  w->click("wireButton");
  EXPECT_EQ(alive(*w, "wireTipsWindow"), 1);
  EXPECT_FALSE(dbg.has("TypeError")) << dbg.lines().join("\n").toStdString();
}

// The resume call (widgetclose) runs only when the status rises from 0 to 1 or 2. A rise from -1
// does not count. Traced: 0→1 makes 1, 0→2 makes 2, -1→1 stays at 2, and the last 0→1 makes 3. The
// tray's connectionStatus mirrors every value.
TEST(MainScreens, ResumeCalledOncePerLinkThatComesUpAfterNone) {
  Screens s;
  auto w = s.open("main.qml");
  ASSERT_TRUE(w->window);
  QObject *tray = w->find("systemTray");
  ASSERT_TRUE(tray);
  const struct {
    int status, resumes;
  } steps[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 1}, {1, 1}, {0, 1}, {2, 2}, {-1, 2}, {1, 2}, {0, 2}, {0, 2}, {1, 3}};
  for (const auto &st : steps) {
    SCOPED_TRACE(st.status);
    set(&s.main, "connectstatus", st.status);
    EXPECT_EQ(s.main.count("widgetclose"), st.resumes);
    EXPECT_EQ(tray->property("connectionStatus").toInt(), st.status);
  }
}

TEST(MainScreens, LogCacheQuestionInBothLanguages) {
  for (int flag : {1, 0}) {
    SCOPED_TRACE(tag(flag));
    Screens s(flag);
    auto w = s.open("main.qml");
    ASSERT_TRUE(w->window);
    set(&s.main, "pagestatus", 1);
    // The backend's signal brings up the confirm box, which is read back through the window's
    // confirmBox property.
    emit s.main.deleteLogCache();
    QObject *box = w->window->property("confirmBox").value<QObject *>();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->property("title").toString(), flag ? "提示" : "Tips");
    EXPECT_EQ(box->property("content").toString(),
              flag ? "系统检测到当前日志缓存超过2GB，请及时清理，以保证系统稳定运行。"
                   : "The system detects that the current log cache has exceeded 2 GB, please clear it in time to "
                     "ensure stable operation of the system.");
    EXPECT_EQ(box->property("confirmText").toString(), flag ? "确认" : "Confirm");
    EXPECT_EQ(box->property("cancelText").toString(), flag ? "取消" : "Cancel");
    w->shot(kShots, QString("main_%1_logcache").arg(tag(flag)));

    // Cancel clears nothing; confirm clears through the settings page, whose answer shows here.
    w->click("cancelButton");
    // Cancelling only closes the box and makes no call on the settings backend.
    EXPECT_EQ(s.settings.calls.count("on_cache_clean_clicked"), 0);
    emit s.main.deleteLogCache();
    w->click("confirmButton");
    EXPECT_EQ(s.settings.calls.count("on_cache_clean_clicked"), 1);
    // The clearing was asked for from this window, so the settings backend's success answer is
    // shown here as a message.
    emit s.settings.cleanSuccess();
    EXPECT_EQ(w->message(), qMakePair(QString(flag ? "成功" : "Success"),
                                      QString(flag ? "已成功清除缓存!" : "The cache was cleared successfully!")));
    w->click("messageOk");
    // A failure is reported by the main backend itself.
    emit s.main.cleanFail();
    EXPECT_EQ(w->message(), qMakePair(QString(flag ? "错误" : "Error"), QString(flag ? "清除缓存失败!" : "Failed to clear cache!")));
    w->click("messageOk");
    // No clearing is pending from this window now, so a success from the settings backend shows no
    // message here. The message stays an empty pair.
    emit s.settings.cleanSuccess();  // the settings window's own clearing is not this window's
    EXPECT_EQ(w->message(), qMakePair(QString(), QString()));
  }
}

TEST(MainScreens, InformationPageRowsMarksAndButtons) {
  Screens s;
  auto w = s.open("main.qml");
  ASSERT_TRUE(w->window);
  set(&s.main, "pagestatus", 1);
  // The texts come from the main backend's fixed test values.
  EXPECT_EQ(w->text("snText"), "PK0123456789012");
  EXPECT_EQ(w->text("firmwareText"), "2.3.4");
  EXPECT_EQ(w->text("driverText"), "1.0.7.2");
  EXPECT_FALSE(w->visible("firmwareUpdateButton"));
  EXPECT_FALSE(w->visible("driverUpdateButton"));
  // The two update signals show the two update buttons independently of each other, and a false
  // signal hides its button again.
  emit s.main.verUpdate(true);
  emit s.main.dllVerUpdate(true);
  EXPECT_TRUE(w->visible("firmwareUpdateButton"));
  EXPECT_TRUE(w->visible("driverUpdateButton"));
  w->shot(kShots, "main_en_info_updates");
  emit s.main.dllVerUpdate(false);
  EXPECT_FALSE(w->visible("driverUpdateButton"));

  // The log switch asks for the other state; the picture follows the backend.
  EXPECT_TRUE(source(*w, "logSwitchImage").endsWith("/img/turn_off.svg"));
  // The click only asks the backend for the opposite state. The picture changes only once
  // logenabel changes on the backend.
  w->mouseClick("logSwitch");
  EXPECT_EQ(s.main.calls.filter("set_ini_value"), QStringList{"set_ini_value 1"});
  set(&s.main, "logenabel", 1);
  EXPECT_TRUE(source(*w, "logSwitchImage").endsWith("/img/turn_on.svg"));
  w->mouseClick("logSwitch");
  // The second click, now with logging on, asks for 0.
  EXPECT_EQ(s.main.calls.filter("set_ini_value").value(1), "set_ini_value 0");

  // Each button opens its own window, and the update and upload windows call their backend's setup
  // once.
  w->click("firmwareUpdateButton");
  EXPECT_EQ(alive(*w, "updateWindow"), 1);
  EXPECT_EQ(s.update.calls.count("update_init"), 1);
  w->childWindows("updateWindow").value(0)->close();
  w->click("logHelpButton");
  EXPECT_EQ(alive(*w, "logtipsWindow"), 1);
  w->childWindows("logtipsWindow").value(0)->close();
  w->click("feedbackButton");
  EXPECT_EQ(alive(*w, "uploadlogWindow"), 1);
  EXPECT_EQ(s.upload.calls.count("init"), 1);
}

// The refresh button calls tryconnect once and then raises the connecting overlay. A second click
// lands on the overlay and calls nothing.
TEST(MainScreens, DisconnectedPageTriesAgainAndOpensTheHelpWindows) {
  Screens s;
  auto w = s.open("main.qml");
  ASSERT_TRUE(w->window);
  set(&s.main, "pagestatus", 2);
  EXPECT_FALSE(w->visible("connectingOverlay"));
  w->mouseClick("refreshButton");
  EXPECT_EQ(s.main.count("tryconnect"), 1);
  EXPECT_TRUE(w->visible("connectingOverlay"));
  w->mouseClick("refreshButton");  // under the overlay
  EXPECT_EQ(s.main.count("tryconnect"), 1);
  w->click("wifiButton");
  EXPECT_EQ(alive(*w, "wifiWindow"), 1);
}

// Without a tray (offscreen) minimise goes to the task bar, so the window can come back; the
// tray's click brings it back from there too.
TEST(MainScreens, MinimiseWithoutATrayAndCloseQuits) {
  // The tray is not available offscreen.
  Screens s;
  auto w = s.open("main.qml");
  ASSERT_TRUE(w->window);
  QSignalSpy quit(&w->engine, &QQmlEngine::quit);
  ASSERT_FALSE(w->find("systemTray")->property("available").toBool());
  // Minimising leaves the window minimised, not hidden, and does not quit. The tray's restore
  // signal brings it back to windowed.
  w->mouseClick("minimizeButton");
  EXPECT_TRUE(apptest::waitFor([&] { return w->window->visibility() == QWindow::Minimized; }));
  EXPECT_EQ(quit.count(), 0);
  QMetaObject::invokeMethod(w->find("systemTray"), "restoreRequested");
  EXPECT_TRUE(apptest::waitFor([&] { return w->window->visibility() == QWindow::Windowed; }));
  // The close button quits through the engine.
  w->mouseClick("mainCloseButton");
  EXPECT_EQ(quit.count(), 1);
}

// Worked rows for keepInside: at (790, 590) a 160×140 menu in an 800×600 area moves to (800−160,
// 600−140) = (640, 460). On a second screen starting at x 1920, the right edge is 3840, so x
// becomes 3840−160 = 3680 and y becomes 1040−140 = 900. Negative points are clamped to 0.
TEST(MainScreens, OneTrayMenuAtATimeInsideTheScreen) {
  // keepInside(point, size, area): moved left or up just enough, never out of the area.
  const struct {
    QPointF at;
    QSizeF size;
    QRectF area;
    QPointF want;
  } rows[] = {
      {{100, 100}, {160, 140}, {0, 0, 800, 600}, {100, 100}},
      {{790, 590}, {160, 140}, {0, 0, 800, 600}, {640, 460}},
      {{640, 460}, {160, 140}, {0, 0, 800, 600}, {640, 460}},  // just fits
      {{3830, 1030}, {160, 140}, {1920, 0, 1920, 1040}, {3680, 900}},
      {{-20, -5}, {160, 140}, {0, 0, 800, 600}, {0, 0}},
      {{500, 500}, {900, 700}, {0, 0, 800, 600}, {0, 0}},  // larger than the area: its top left
  };
  // Language 1, so that the menu texts checked below are the language-1 labels.
  Screens s(1);
  auto w = s.open("main.qml");
  ASSERT_TRUE(w->window);
  for (const auto &r : rows)
    EXPECT_EQ(w->callWith("keepInside", {r.at, r.size, r.area}).toPointF(), r.want)
        << r.at.x() << "," << r.at.y();

  QObject *tray = w->find("systemTray");
  const QRect screen = w->window->screen()->availableGeometry();
  // The tray's request opens the menu with its top left at the given point when it fits.
  QMetaObject::invokeMethod(tray, "contextMenuRequested", Q_ARG(int, 100), Q_ARG(int, 100));
  ASSERT_EQ(trayMenus().size(), 1);
  QPointer<QQuickWindow> first = trayMenus().value(0);
  EXPECT_EQ(first->position(), QPoint(100, 100));
  // A second request near the bottom-right corner destroys the first menu. It opens a new menu
  // there, moved inside the screen's available area.
  QMetaObject::invokeMethod(tray, "contextMenuRequested", Q_ARG(int, screen.right() - 3), Q_ARG(int, screen.bottom() - 3));
  ASSERT_EQ(trayMenus().size(), 1);
  EXPECT_TRUE(first.isNull());
  QQuickWindow *menu = trayMenus().value(0);
  EXPECT_TRUE(menu->isVisible());
  EXPECT_TRUE(screen.contains(menu->geometry())) << menu->x() << "," << menu->y();
  EXPECT_EQ(apptest::QmlWindow::itemIn(menu, "trayRestore")->property("text").toString(), "恢复窗口");
  EXPECT_EQ(apptest::QmlWindow::itemIn(menu, "trayMinimize")->property("text").toString(), "最小化");
  EXPECT_EQ(apptest::QmlWindow::itemIn(menu, "trayFeedback")->property("text").toString(), "反馈");
  EXPECT_EQ(apptest::QmlWindow::itemIn(menu, "trayQuit")->property("text").toString(), "退出程序");
  EXPECT_TRUE(apptest::saveScreenshot(*menu, kShots + "/traymenu_zh.png"));

  // Closing the main window closes its menu.
  w->window->close();
  EXPECT_TRUE(trayMenus().isEmpty());
}

TEST(MainScreens, TrayMenuEntries) {
  Screens s;
  auto w = s.open("main.qml");
  ASSERT_TRUE(w->window);
  QSignalSpy quit(&w->engine, &QQmlEngine::quit);
  QObject *tray = w->find("systemTray");
  // Opens the menu at (50, 50), triggers one entry's clicked signal, and checks that the menu is
  // gone afterwards.
  auto choose = [&](const char *entry) {
    QMetaObject::invokeMethod(tray, "contextMenuRequested", Q_ARG(int, 50), Q_ARG(int, 50));
    QQuickWindow *menu = trayMenus().value(0);
    ASSERT_TRUE(menu);
    QObject *item = apptest::QmlWindow::itemIn(menu, entry);
    ASSERT_TRUE(item);
    QMetaObject::invokeMethod(item, "clicked");
    EXPECT_TRUE(trayMenus().isEmpty()) << entry;  // a choice closes the menu
  };
  // The minimise entry hides the window, and the restore entry shows it again.
  choose("trayMinimize");
  EXPECT_FALSE(w->window->isVisible());
  choose("trayRestore");
  EXPECT_TRUE(w->window->isVisible());
  w->window->hide();
  // Feedback works from a hidden window: it shows the window and opens the upload window.
  choose("trayFeedback");
  EXPECT_TRUE(w->window->isVisible());
  EXPECT_EQ(alive(*w, "uploadlogWindow"), 1);
  // The language-0 labels, read from a menu that is left open for the screenshot.
  QMetaObject::invokeMethod(tray, "contextMenuRequested", Q_ARG(int, 50), Q_ARG(int, 50));
  EXPECT_EQ(apptest::QmlWindow::itemIn(trayMenus().value(0), "trayRestore")->property("text").toString(), "Recovery window");
  EXPECT_EQ(apptest::QmlWindow::itemIn(trayMenus().value(0), "trayQuit")->property("text").toString(), "Quit");
  EXPECT_TRUE(apptest::saveScreenshot(*trayMenus().value(0), kShots + "/traymenu_en.png"));
  EXPECT_EQ(quit.count(), 0);
  // Only the quit entry makes the engine quit.
  choose("trayQuit");
  EXPECT_EQ(quit.count(), 1);
}

// The settings window on its own: the persistent DoIP state lives in the program's settings file.
namespace {

// Opens the settings file, native format and user scope, under the organisation and application
// names the test checks the program carries. Closing the settings window writes its DoIP group
// there.
QSettings doipFile() {
  return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Korvantix", "PK-J2534_ToolBox");
}

}  // namespace

TEST(SettingWindow, DoipRepliesHeightsAndThePersistentState) {
  Screens s;
  auto w = s.open("Setting.qml");
  ASSERT_TRUE(w->window);
  // Opening the settings window calls widgetopen on the main backend before anything else. Closing
  // it calls widgetclose.
  EXPECT_EQ(s.main.calls.value(0), "widgetopen");
  EXPECT_TRUE(s.settings.calls.contains("setting_init"));
  EXPECT_TRUE(s.settings.calls.contains("init_doipEnable false"));
  EXPECT_EQ(QCoreApplication::organizationName(), "Korvantix");
  EXPECT_EQ(QCoreApplication::applicationName(), "PK-J2534_ToolBox");
  EXPECT_EQ(w->window->width(), scaled(w->window.get(), 720));
  EXPECT_EQ(w->window->height(), scaled(w->window.get(), 600));
  EXPECT_EQ(w->window->modality(), Qt::ApplicationModal);
  // The cache size and version texts are the settings backend's fixed test values.
  EXPECT_EQ(w->text("cacheText"), "12.50 MB");
  EXPECT_EQ(w->text("logLocationText"), AppPaths::logsDir());
  EXPECT_EQ(w->text("versionText"), "V1.2.0");
  w->shot(kShots, "setting_en_off");

  // The lock keeps the switch from being sent again during the rest. The rest is set through
  // doipRest, in milliseconds, and is shortened to 50 here so the rows below run quickly.
  QObject *lock = w->find("doipLock");
  ASSERT_TRUE(lock);
  w->window->setProperty("doipRest", 50);
  // Waits until the previous rest has ended, sets the reply the backend will give, and then clicks
  // the switch.
  auto doip = [&](const char *reply) {
    EXPECT_TRUE(apptest::waitFor([&] { return !lock->property("running").toBool(); }, 3000));
    s.settings.doipReply = reply;
    w->mouseClick("doipSwitch");
  };
  // Each refusal shows its message but leaves the window at base height 600, the mode list hidden
  // and the switch drawn off.
  const struct {
    const char *reply, *title, *text;
  } refusals[] = {
      {"wireConnect", "Tips", "This feature requires a wired connection!"},
      {"vciConnect", "Tips", "Please check the VCI connection!"},
      {"sendError", "Error", "The DOIP mode switch fails, check the VCI connection"},
  };
  for (const auto &r : refusals) {
    SCOPED_TRACE(r.reply);
    doip(r.reply);
    EXPECT_EQ(w->message(), qMakePair(QString(r.title), QString(r.text)));
    EXPECT_EQ(w->window->height(), scaled(w->window.get(), 600));
    EXPECT_FALSE(w->visible("doipModes"));
    EXPECT_TRUE(source(*w, "doipSwitchImage").endsWith("/img/turn_off.svg"));
    w->click("messageOk");
  }
  // A refused switch never tells the main backend any DoIP state.
  EXPECT_TRUE(s.main.calls.filter("getdoipinfo").isEmpty());

  // On: the window grows by the mode list and shows mode 1, which the page's switch has already
  // put the VCI in.
  w->window->setProperty("doipRest", 1000);
  // The rest is made long (1000) so the second click below falls inside it.
  doip("sendSuccess");
  EXPECT_TRUE(source(*w, "doipSwitchImage").endsWith("/img/turn_on.svg"));
  // The mode list adds 108 base units: 600 + 108 = 708.
  EXPECT_EQ(w->window->height(), scaled(w->window.get(), 708));
  EXPECT_TRUE(w->visible("doipModes"));
  EXPECT_TRUE(s.settings.calls.contains("doip_status_update true"));
  EXPECT_FALSE(s.settings.calls.contains("mode 1"));
  EXPECT_EQ(s.main.calls.filter("getdoipinfo"), QStringList{"getdoipinfo true 1"});
  EXPECT_TRUE(w->find("doipMode1")->property("checked").toBool());
  // A second click within the rest is not sent.
  const int switches = s.settings.calls.count("on_doippushButton_clicked");
  w->mouseClick("doipSwitch");
  EXPECT_EQ(s.settings.calls.count("on_doippushButton_clicked"), switches);
  w->window->setProperty("doipRest", 50);
  // Stopping the lock by hand ends the long rest early.
  lock->setProperty("running", false);
  w->shot(kShots, "setting_en_on");

  // Mode 2 taken; mode 1 refused by the VCI: the window keeps showing mode 2 and saves nothing.
  w->mouseClick("doipMode2");
  EXPECT_EQ(s.main.calls.filter("getdoipinfo").last(), "getdoipinfo true 2");
  // The backend refuses mode 1 with that text. The error message adds the text on a second line
  // after the general DoIP failure text.
  s.settings.failingModes = {1};
  s.settings.doipFailure = "mode1 refused";
  w->mouseClick("doipMode1");
  EXPECT_EQ(s.settings.calls.last(), "mode 1");
  EXPECT_EQ(w->message().first, "Error");
  EXPECT_EQ(w->message().second,
            "The DOIP mode switch fails, check the VCI connection\nSwitching to pin communication mode 1 failed: the VCI "
            "refused the command.");
  // The radio buttons go back to the mode the VCI still has, and getdoipinfo is not called again.
  EXPECT_TRUE(w->find("doipMode2")->property("checked").toBool());
  EXPECT_FALSE(w->find("doipMode1")->property("checked").toBool());
  EXPECT_EQ(s.main.calls.filter("getdoipinfo").last(), "getdoipinfo true 2");
  w->click("messageOk");

  // Closing saves the state and lets the device controller go on.
  w->window->close();
  EXPECT_EQ(s.main.calls.last(), "widgetclose");
  // The window is destroyed and the loop spun so the state can be written before the file is read.
  w.reset();
  apptest::spin(20);
  {
    QSettings file = doipFile();
    file.beginGroup("DOIPSettings");
    EXPECT_EQ(file.value("doipEnabled").toBool(), true);
    EXPECT_EQ(file.value("selectedMode").toInt(), 2);
  }

  // Opened again: the state comes from the backend and the controls follow it.
  s.main.calls.clear();
  s.settings.calls.clear();
  // The backend's state decides the controls when the window opens again: on, mode 2, height 708.
  s.main.doipStatus = true;
  s.main.doipMode = 2;
  w = s.open("Setting.qml");
  lock = w->find("doipLock");
  w->window->setProperty("doipRest", 50);
  EXPECT_EQ(w->window->height(), scaled(w->window.get(), 708));
  EXPECT_TRUE(s.settings.calls.contains("init_doipEnable true"));
  EXPECT_TRUE(w->find("doipMode2")->property("checked").toBool());
  // Off through the switch.
  doip("doipClose");
  EXPECT_EQ(w->window->height(), scaled(w->window.get(), 600));
  EXPECT_FALSE(w->visible("doipModes"));
  // The link went to WiFi: off and mode 1, told to the backend.
  s.main.doipStatus = true;
  doip("sendSuccess");
  EXPECT_EQ(w->window->height(), scaled(w->window.get(), 708));
  // A link over WiFi turns DoIP off in mode 1, tells both backends, and shrinks the window.
  emit s.main.doipConnectWifi();
  EXPECT_EQ(s.main.calls.filter("getdoipinfo").last(), "getdoipinfo false 1");
  EXPECT_EQ(w->window->height(), scaled(w->window.get(), 600));
  EXPECT_EQ(s.settings.calls.last(), "init_doipEnable false");
}

TEST(SettingWindow, VersionCheckRestsAfterEachClickAndEveryReplyIsShown) {
  for (int flag : {1, 0}) {
    SCOPED_TRACE(tag(flag));
    Screens s(flag);
    auto w = s.open("Setting.qml");
    ASSERT_TRUE(w->window);
    EXPECT_EQ(w->window->title(), flag ? "设置" : "Setting");
    w->shot(kShots, QString("setting_%1").arg(tag(flag)));
    // The version check's rest is tested in one language only. After the click the button is
    // disabled, a second click is lost, and the button comes back within 6 s.
    if (flag) {
      w->mouseClick("checkUpdateButton");
      EXPECT_EQ(s.settings.calls.count("on_check_boxver_clicked"), 1);
      EXPECT_FALSE(w->enabled("checkUpdateButton"));
      w->mouseClick("checkUpdateButton");
      EXPECT_EQ(s.settings.calls.count("on_check_boxver_clicked"), 1);
      EXPECT_TRUE(apptest::waitFor([&] { return w->enabled("checkUpdateButton"); }, 6000));
    }

    const struct {
      const char *signal, *zh[2], *en[2];
    } rows[] = {
        {"snEmpty", {"提示", "请先连接下位机!"}, {"Tips", "Please connect the VCI first!"}},
        {"isLastestversion", {"提示", "当前已是最新版本!"}, {"Tips", "It is currently the latest version!"}},
        {"netWorkError", {"错误", "获取版本信息失败，请检查网络连接"}, {"Error", "Failed to get the software version please check the network connection"}},
        {"cleanSuccess", {"成功", "已成功清除缓存!"}, {"Success", "The cache was cleared successfully!"}},
        {"cleanFail", {"错误", "清除缓存失败!"}, {"Error", "Failed to clear cache!"}},
    };
    for (const auto &r : rows) {
      SCOPED_TRACE(r.signal);
      // Each signal is emitted by name. Its message must show the title and text of the window's
      // language.
      QMetaObject::invokeMethod(&s.settings, r.signal);
      const char *const *want = flag ? r.zh : r.en;
      EXPECT_EQ(w->message(), qMakePair(QString(want[0]), QString(want[1])));
      w->click("messageOk");
    }
    emit s.settings.showUpdate();
    EXPECT_TRUE(w->visible("updateMark"));

    // The offered version is put into the confirm question. Confirming asks the backend to fetch
    // the package (get_exefile).
    emit s.settings.updateFlag("1.3.0");
    QObject *box = w->window->property("confirmBox").value<QObject *>();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->property("title").toString(), flag ? "确定" : "Confirm");
    EXPECT_EQ(box->property("content").toString(),
              flag ? "最新版本: V 1.3.0, 您确定要继续更新吗？" : "Latest version: V 1.3.0. Are you sure you want to proceed with the update?");
    EXPECT_EQ(box->property("confirmText").toString(), flag ? "确认更新" : "Confirm update");
    w->shot(kShots, QString("setting_%1_update").arg(tag(flag)));
    w->click("confirmButton");
    EXPECT_EQ(s.settings.calls.count("get_exefile"), 1);

    emit s.settings.updateWaiting();
    EXPECT_TRUE(w->waiting());
    // A network failure ends the wait at once. Its message appears only after a delay, which is
    // why the test waits up to 4 s.
    emit s.settings.netWorkFail();
    EXPECT_FALSE(w->waiting());
    EXPECT_TRUE(apptest::waitFor([&] { return !w->message().first.isEmpty(); }, 4000));
    EXPECT_EQ(w->message().second, flag ? "请检查您的网络连接！" : "Please check your network connection!");
    w->click("messageOk");
    // A package fetched but not started ends the wait too.
    emit s.settings.updateWaiting();
    EXPECT_TRUE(w->waiting());
    // An update failure ends the wait and shows its message at once.
    emit s.settings.updateFail();
    EXPECT_FALSE(w->waiting());
    EXPECT_EQ(w->message(), flag ? qMakePair(QString("错误"), QString("升级失败!")) : qMakePair(QString("Error"), QString("Update failed!")));
    w->click("messageOk");

    // Cache clearing is asked first.
    w->mouseClick("cleanCacheButton");
    box = w->window->property("confirmBox").value<QObject *>();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->property("content").toString(),
              flag ? "您确定要继续清除缓存吗?" : "Are you sure you want to go ahead and clear your cache?");
    EXPECT_EQ(s.settings.calls.count("on_cache_clean_clicked"), 0);
    w->click("confirmButton");
    EXPECT_EQ(s.settings.calls.count("on_cache_clean_clicked"), 1);
    w->mouseClick("logLocationLink");
    EXPECT_EQ(s.settings.calls.count("on_goto_loglocation_clicked"), 1);
  }
}

// ---- texts from outside the program: the VCI, the cloud, files and the console tools ----------

namespace {

// An item's own text as the user sees it: drawn as the characters it holds, not as markup. A
// marked-up text drawn as markup is far narrower than its characters.
void expectPlain(QQuickItem *t, const QString &literal, const QString &field, bool wraps) {
  // A wrapping item is checked only for its format and text. Its width is the item's own width,
  // not the width of its characters.
  SCOPED_TRACE(field.toStdString());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->property("textFormat").toInt(), 0) << "not Text.PlainText";
  EXPECT_TRUE(t->property("text").toString().contains(literal));
  if (wraps) return;
  const QFontMetricsF metrics(t->property("font").value<QFont>());
  // Text items report their drawn width as implicitWidth, and the other editable kinds report it
  // as contentWidth.
  const qreal drawn = t->inherits("QQuickText") ? t->implicitWidth() : t->property("contentWidth").toReal();
  // The width must be within 2 px of the font's advance for the literal characters. Markup drawn
  // as markup would hide its tags and come out narrower.
  EXPECT_NEAR(drawn, metrics.horizontalAdvance(literal), 2.0);
}

// The popup entries of a combo box, opened.
QQuickItem *comboEntry(apptest::QmlWindow &w, const QString &box, const QString &entry) {
  // Returns null when the box or the list is missing. The 50 ms spin after opening the popup lets
  // its entries be created.
  QObject *combo = w.find(box);
  if (!combo) return nullptr;
  QObject *popup = combo->property("popup").value<QObject *>();
  QMetaObject::invokeMethod(popup, "open");
  apptest::spin(50);
  QQuickItem *list = qobject_cast<QQuickItem *>(popup->property("contentItem").value<QObject *>());
  return list ? apptest::QmlWindow::findItem(list, entry) : nullptr;
}

}  // namespace

// Every field that shows a text from outside the program, fed with markup: each draws the
// characters as they are, in every window.
TEST(MainScreens, OutsideTextsAreDrawnAsTheyAre) {
  // The second tag is never closed, so the text is not well-formed markup.
  const QString markup = "<u>PK</u><s>23";
  const QString fileMarkup = "<u>PK<s>23.tra";  // a file name holds no "/"
  Screens s;
  // Every backend value that reaches a screen is set to the markup before any window opens.
  s.main.snshow = s.main.vershow = s.main.dllvershow = markup;
  s.main.wifilist = QStringList{markup};
  s.main.interfaces = QStringList{markup};
  s.settings.boxver = markup;
  s.settings.logLocation = markup;
  s.update.curver = s.update.curdllver = s.update.newdllver = markup;
  s.update.verinfo = s.update.dllverinfo = markup;
  s.update.versionPairs = QVariantList{QVariantMap{{"version", markup}, {"filepath", "/fw/x.bin"}}};
  s.upload.Description = markup;
  s.upload.loglist_choose = QStringList{"/data/logs/" + fileMarkup};
  s.upload.images = QStringList{"/pictures/" + fileMarkup};
  s.upload.Logcheck = QVariantList{QVariantMap{{"fileName", fileMarkup}, {"time", markup}, {"size", markup}}};

  // One window per case: its file, an optional step that makes the fields appear, and the fields
  // to check.
  const struct Case {
    const char *file;
    std::function<void(apptest::QmlWindow &)> prepare;
    std::vector<const char *> fields;
  } cases[] = {
      {"main.qml", [&](apptest::QmlWindow &) { set(&s.main, "pagestatus", 1); }, {"snText", "firmwareText", "driverText"}},
      {"Setting.qml", [&](apptest::QmlWindow &) { emit s.settings.showCache(markup); },
       {"versionText", "cacheText", "logLocationText"}},
      {"wificonnect.qml", nullptr, {"ssidText"}},
      {"update.qml", nullptr, {"fwCurrent", "dllCurrent", "dllLatest", "fwNotes", "dllNotes"}},
      {"uploadlog.qml", nullptr, {"descriptionArea", "chosenLogName", "pictureName"}},
      {"loglist.qml", nullptr, {"logFileName", "logFileTime", "logFileSize"}},
  };
  for (const Case &c : cases) {
    auto w = s.open(c.file);
    ASSERT_TRUE(w->window) << c.file;
    if (c.prepare) c.prepare(*w);
    for (const char *field : c.fields) {
      // Fields whose name contains "Name" show only the file name, so they are checked against the
      // markup file name without its folder. Fields ending in "Area" wrap.
      const bool file = QString(field).contains("Name");
      // visibleOne picks the visible item of that name, since delegates can repeat a name.
      expectPlain(qobject_cast<QQuickItem *>(w->visibleOne(field)), file ? fileMarkup : markup,
                  QString("%1 %2").arg(c.file, field), QString(field).endsWith("Area"));
    }
    if (QString(c.file) == "wificonnect.qml") {
      expectPlain(comboEntry(*w, "interfaceBox", "interfaceOption"), markup, "interface list", false);
    }
    if (QString(c.file) == "update.qml") {
      expectPlain(comboEntry(*w, "versionBox", "versionOption"), markup, "version list", false);
    }
    if (QString(c.file) == "Setting.qml") {
      // The dialogs: a question with the offered version, a message, a wait.
      emit s.settings.updateFlag(markup);
      expectPlain(qobject_cast<QQuickItem *>(w->visibleOne("messageContent")), markup, "update question", true);
      // The message and wait dialogs are fed markup directly through the window's own functions,
      // with markup in the title as well.
      w->callWith("showMessage", {"<b>T</b>", markup, QVariant()});
      QObject *box = w->window->property("messageBox").value<QObject *>();
      ASSERT_TRUE(box);
      expectPlain(apptest::QmlWindow::findItem(qobject_cast<QQuickItem *>(box->property("contentItem").value<QObject *>()),
                                               "messageContent"),
                  markup, "message", true);
      w->callWith("showWaiting", {"<b>T</b>", markup});
      QObject *wait = w->window->property("waitingBox").value<QObject *>();
      ASSERT_TRUE(wait);
      expectPlain(apptest::QmlWindow::findItem(qobject_cast<QQuickItem *>(wait->property("contentItem").value<QObject *>()),
                                               "messageContent"),
                  markup, "wait", false);
      // The wait is closed so that it does not cover the next window.
      w->call("hideWaiting");
    }
  }
}

// The feedback window's chosen names keep off their list's left border; the update window's two
// Upgrade buttons stand on one line.
TEST(MainScreens, FeedbackNamesInsideTheirListsAndUpgradeButtonsInLine) {
  Screens s;
  // One chosen log and one picture, so each list has a name to measure.
  s.upload.loglist_choose = QStringList{"/data/logs/a.tra"};
  s.upload.images = QStringList{"/pictures/a.png"};
  auto f = s.open("uploadlog.qml");
  ASSERT_TRUE(f->window);
  // Each pair names a list and the name item inside it, split at "/". The name must start at least
  // 4 scaled units from the list's left edge.
  for (const char *pair : {"chosenLogs/chosenLogName", "pictureList/pictureName"}) {
    const QStringList names = QString(pair).split('/');
    auto *list = qobject_cast<QQuickItem *>(f->find(names[0]));
    auto *name = qobject_cast<QQuickItem *>(f->visibleOne(names[1]));
    ASSERT_TRUE(list && name) << pair;
    const qreal left = name->mapToItem(list, QPointF(0, 0)).x();
    EXPECT_GE(left, scaled(f->window.get(), 4)) << pair << ": the name starts on the list's border";
  }
  auto u = s.open("update.qml");
  ASSERT_TRUE(u->window);
  auto *fw = qobject_cast<QQuickItem *>(u->find("fwUpgradeButton"));
  auto *dll = qobject_cast<QQuickItem *>(u->find("dllUpgradeButton"));
  ASSERT_TRUE(fw && dll);
  // The two buttons share the same top in scene coordinates and the same height.
  EXPECT_EQ(fw->mapToScene(QPointF(0, 0)).y(), dll->mapToScene(QPointF(0, 0)).y());
  EXPECT_EQ(fw->height(), dll->height());
}

// The language box writes the choice; the screens switch when the backend's flag follows.
TEST(MainScreens, LanguageSwitch) {
  Screens s(0);
  auto main = s.open("main.qml");
  set(&s.main, "pagestatus", 1);
  auto setting = s.open("Setting.qml");
  ASSERT_TRUE(main->window && setting->window);
  QObject *box = setting->find("languageBox");
  EXPECT_EQ(box->property("currentIndex").toInt(), 0);
  // Setting the index and emitting activated imitates a user's choice. Only activated writes the
  // setting.
  box->setProperty("currentIndex", 1);
  QMetaObject::invokeMethod(box, "activated", Q_ARG(int, 1));
  EXPECT_EQ(s.settings.calls.filter("set_ini_value"), QStringList{"set_ini_value 1"});
  // Writing the setting alone does not change the language. The titles change only when the
  // backend's languageflag changes.
  EXPECT_EQ(setting->window->title(), "Setting");
  set(&s.main, "languageflag", 1);
  EXPECT_EQ(setting->window->title(), "设置");
  EXPECT_EQ(main->text("feedbackButton"), "反馈");
}

// Every screen in both languages.
TEST(MainScreens, Screenshots) {
  // Each page is shown with a matching status and one text that must follow the language, then
  // shot.
  for (int flag : {1, 0}) {
    Screens s(flag);
    auto w = s.open("main.qml");
    ASSERT_TRUE(w->window);
    const struct {
      int page, status;
      const char *name;
      const char *text;
      const char *zh, *en;
    } pages[] = {{0, -1, "connecting", "connectingText", "Connecting….", "Connecting…."},
                 {1, 1, "info", "feedbackButton", "反馈", "Feedback"},
                 {2, 0, "disconnected", "disconnectedText", "设备未连接", "Device Not Connected"}};
    for (const auto &p : pages) {
      SCOPED_TRACE(p.name);
      set(&s.main, "pagestatus", p.page);
      set(&s.main, "connectstatus", p.status);
      EXPECT_EQ(w->text(p.text), flag ? p.zh : p.en);
      w->shot(kShots, QString("main_%1_%2").arg(tag(flag), p.name));
    }
    w->click("wireButton");
    QQuickWindow *wire = w->childWindows("wireTipsWindow").value(0);
    ASSERT_TRUE(wire);
    // The help window's title is the same in both languages, while its heading and steps follow
    // the language.
    EXPECT_EQ(wire->title(), "Wire Connect");
    EXPECT_EQ(apptest::QmlWindow::itemIn(wire, "headingText")->property("text").toString(), flag ? "有线连接" : "Wire Connect");
    const QString steps = apptest::QmlWindow::itemIn(wire, "stepsText")->property("text").toString();
    EXPECT_TRUE(steps.startsWith(flag ? "1、在打开软件前先将原厂诊断软件关闭\n\n2、" : "1. Close the factory diagnostic software"));
    EXPECT_TRUE(steps.endsWith(flag ? "5、自动检测并提示有线连接成功" : "5. The application will automatically establish communication"));
    // The wired-connection help is given time to draw before its screenshot is taken.
    apptest::spin(50);
    EXPECT_TRUE(apptest::saveScreenshot(*wire, kShots + QString("/wiretips_%1.png").arg(tag(flag))));
  }
}

