// The WiFi window, its network items and the WiFi help window, offscreen on the software backend,
// over a mock main window backend: the texts in both languages, the message of every status,
// the location question, the connect and disconnect clicks and the loading overlay; a
// screenshot of each state.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include "apptest.h"
#include "qmlwindow.h"
#include "screenmocks.h"
#include "shell/mainwindow.h"

static void initResources() { Q_INIT_RESOURCE(qml); }

namespace {

const QString kVci = QStringLiteral("PK0123456789012");

// The items of the visual tree with that object name (view delegates have no object parent).
void collect(QQuickItem *item, const QString &name, QList<QQuickItem *> *out) {
  if (item->objectName() == name) *out << item;
  for (QQuickItem *child : item->childItems()) collect(child, name, out);
}

struct WifiWindow {
  MockMainwindow backend;
  apptest::QmlWindow qml;
  QQuickWindow *window;

  explicit WifiWindow(int language)
      : backend(language), qml(url(), {{"mainwindow", &backend}}), window(qml.window.get()) {}
  static QString url() {
    initResources();
    return QStringLiteral("qrc:/wificonnect.qml");
  }
  QList<QQuickItem *> items(const QString &name, QQuickItem *under = nullptr) const {
    QList<QQuickItem *> out;
    collect(under ? under : window->contentItem(), name, &out);
    return out;
  }
  QQuickItem *item(const QString &name, QQuickItem *under = nullptr) const {
    for (QQuickItem *i : items(name, under))
      if (i->isVisible()) return i;
    return nullptr;
  }
  QString text(const QString &name) const { return qml.text(name); }
  bool overlay() const { return item(QStringLiteral("loadingOverlay")) != nullptr; }
  void click(QObject *o) const {
    ASSERT_TRUE(o);
    QMetaObject::invokeMethod(o, "clicked");
  }
  void click(const QString &name) const { click(item(name)); }
  // The list's item of the network, expanded.
  QQuickItem *expand(const QString &ssid) {
    for (QQuickItem *i : items(QStringLiteral("wifiItem"))) {
      if (i->property("name").toString() != ssid) continue;
      if (!i->property("expanded").toBool()) click(i);
      return i;
    }
    ADD_FAILURE() << "no item " << ssid.toStdString();
    return nullptr;
  }
  // The open dialog the window holds in that property ("messageBox", "confirmBox"): title and
  // content.
  QPair<QString, QString> dialog(const char *property) const {
    QObject *box = window->property(property).value<QObject *>();
    if (!box || !box->property("visible").toBool()) return {};
    return {box->property("title").toString(), box->property("content").toString()};
  }
  QObject *confirmBox() const { return window->property("confirmBox").value<QObject *>(); }
  void setLists(const QStringList &interfaces, const QStringList &networks, const QStringList &joined) {
    backend.interfaces = interfaces;
    backend.wifilist = networks;
    backend.joined = joined;
    emit backend.interfacesChanged();
    emit backend.wifilistchanged();
    apptest::spin(30);
  }
  void shot(const QString &name) {
    apptest::spin(50);
    EXPECT_TRUE(apptest::saveScreenshot(*window, QString(PELKO_SCREENSHOT_DIR) + "/" + name + ".png"));
  }
};

const char *tag(int flag) { return flag == 1 ? "zh" : "en"; }

}  // namespace

TEST(WifiScreen, TheMockOffersOnlyWhatTheBackendHas) {
  apptest::expectMockMatches(mainwindow::staticMetaObject, MockMainwindow::staticMetaObject);
}

TEST(WifiScreen, TextsInBothLanguages) {
  struct Lang {
    int flag;
    const char *noCards, *header, *connected, *notConnected, *connect, *connectTip, *disconnect, *disconnectTip,
        *tipsTitle, *tipsHeading;
  } langs[] = {
      {1, "当前没有可用网卡", "可用 WiFi 网络 (3)", "已连接", "未连接", "连接", "连接到网络", "断开连接", "断开连接",
       "WIFI 连接", "Wifi连接"},
      {0, "No available network cards", "WiFi network available (3)", "Connected", "Not connected", "connect",
       "connect to WIFI", "Disconnect", "Disconnect to WIFI", "WIFI Connect", "Connect via Wi-Fi"},
  };
  for (const Lang &l : langs) {
    SCOPED_TRACE(tag(l.flag));
    WifiWindow w(l.flag);
    ASSERT_TRUE(w.window);
    EXPECT_EQ(w.backend.calls, QStringList{"wificonnect_init"});
    QQuickItem *box = w.item("interfaceBox");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->property("displayText").toString(), l.noCards);
    EXPECT_EQ(w.text("listHeader"), QString(l.flag == 1 ? "可用 WiFi 网络 (0)" : "WiFi network available (0)"));
    w.shot(QString("wifi_%1_empty").arg(tag(l.flag)));

    // The interfaces arrive: the first (the system's choice) is shown and its networks asked for.
    w.setLists({"Wi-Fi 2", "Wi-Fi"}, {kVci, "HomeNet", "Lab"}, {kVci});
    EXPECT_EQ(box->property("displayText").toString(), "Wi-Fi 2");
    EXPECT_TRUE(w.backend.calls.contains("getwifi_interfaces Wi-Fi 2"));
    EXPECT_EQ(w.text("listHeader"), l.header);
    QStringList statuses;
    for (QQuickItem *i : w.items("wifiItem")) statuses << w.item("statusText", i)->property("text").toString();
    EXPECT_EQ(statuses, (QStringList{l.connected, l.notConnected, l.notConnected}));

    // One item open at a time; the joined one offers to leave, the others to join.
    QQuickItem *vci = w.expand(kVci);
    QQuickItem *leave = w.item("disconnectButton", vci);
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->property("text").toString(), l.disconnect);
    EXPECT_EQ(vci->property("disconnectTip").toString(), l.disconnectTip);
    QQuickItem *home = w.expand("HomeNet");
    EXPECT_FALSE(vci->property("expanded").toBool());
    QQuickItem *join = w.item("connectButton", home);
    ASSERT_TRUE(join);
    EXPECT_EQ(join->property("text").toString(), l.connect);
    EXPECT_EQ(home->property("connectTip").toString(), l.connectTip);
    EXPECT_EQ(w.item("connectButton", vci), nullptr);
    w.shot(QString("wifi_%1_list").arg(tag(l.flag)));

    // The help window.
    w.click("tipsButton");
    QQuickWindow *tips = w.window->findChild<QQuickWindow *>("wifiTipsWindow");
    ASSERT_TRUE(tips);
    EXPECT_EQ(tips->title(), l.tipsTitle);
    QList<QQuickItem *> found;
    collect(tips->contentItem(), "tipsHeading", &found);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0]->property("text").toString(), l.tipsHeading);
    found.clear();
    collect(tips->contentItem(), "tipsStep", &found);
    ASSERT_EQ(found.size(), 7);
    EXPECT_TRUE(found[6]->property("text").toString().startsWith("7. "));
    EXPECT_TRUE(apptest::saveScreenshot(*tips, QString(PELKO_SCREENSHOT_DIR) + "/wifi_" + tag(l.flag) + "_tips.png"));
  }
}

// The message of every status code: its title and text in both languages; the join's overlay
// goes with it, and a join that is done refreshes the list.
TEST(WifiScreen, StatusMessages) {
  struct Row {
    int code;
    const char *zhTitle, *zhText, *enTitle, *enText;
  } rows[] = {
      {0, "错误", "扫描无线接口失败。", "Error", "Failed to scan wireless interfaces."},
      {1, "提示", "已经连接到该WiFi", "Tips", "Already connected to that WiFi."},
      {2, "错误", "未找到有效的无线接口。", "Error", "No valid wireless interface found."},
      {3, "错误", "扫描可用 WiFi 网络失败。", "Error", "Failed to scan available WiFi networks."},
      {4, "错误", "输入的 SSID 未在可用 WiFi 列表中找到。", "Error",
       "The entered SSID was not found in the available WiFi list."},
      {5, "错误", "断开当前 WiFi 失败请先手动断开", "error",
       "Disconnecting the current WiFi fails,please manually disconnect the WiFi"},
      {6, "提示", "连接 WiFi 完成", "Tips", "Connecting to WiFi is done!"},
      {7, "错误", "未能连接到目标 SSID 或连接未激活", "error",
       "Failed to connect to the target SSID or connection was not activated"},
      {16, "错误", "未能连接到目标 SSID 或连接未激活", "error",
       "Failed to connect to the target SSID or connection was not activated"},
  };
  for (int flag : {1, 0}) {
    SCOPED_TRACE(tag(flag));
    WifiWindow w(flag);
    ASSERT_TRUE(w.window);
    w.setLists({"Wi-Fi"}, {kVci}, {});
    for (const Row &r : rows) {
      SCOPED_TRACE(r.code);
      emit w.backend.showWifiLoading();
      ASSERT_TRUE(w.overlay());
      w.backend.calls.clear();
      emit w.backend.showWifiBox(r.code);
      EXPECT_EQ(w.dialog("messageBox"), qMakePair(QString(flag == 1 ? r.zhTitle : r.enTitle),
                                                  QString(flag == 1 ? r.zhText : r.enText)));
      EXPECT_FALSE(w.overlay());
      EXPECT_EQ(w.backend.calls.contains("getwifi_interfaces Wi-Fi"), r.code == 6);
      if (r.code == 4 || r.code == 6) w.shot(QString("wifi_%1_status%2").arg(tag(flag)).arg(r.code));
    }
  }
}

// The location question: confirm opens the system page and closes the window, cancel only
// closes it.
TEST(WifiScreen, LocationQuestion) {
  for (int flag : {1, 0}) {
    SCOPED_TRACE(tag(flag));
    for (bool confirm : {true, false}) {
      WifiWindow w(flag);
      ASSERT_TRUE(w.window);
      emit w.backend.showWifiLoading();
      emit w.backend.hideWifiLoading();
      emit w.backend.checkLocation();
      const QPair<QString, QString> d = w.dialog("confirmBox");
      EXPECT_EQ(d.second, QString(flag == 1 ? "请在“隐私和安全设置”中的“位置”页上启用位置服务以获取wifi连接权限"
                                            : "Please enable location services on the Location page in Privacy & "
                                              "Security Settings to get WiFi connection permissions"));
      EXPECT_EQ(w.confirmBox()->property("confirmText").toString(), QString(flag == 1 ? "确认" : "Confirm"));
      EXPECT_EQ(w.confirmBox()->property("cancelText").toString(), QString(flag == 1 ? "取消" : "Cancel"));
      EXPECT_FALSE(w.overlay());
      if (confirm) w.shot(QString("wifi_%1_location").arg(tag(flag)));
      w.click(confirm ? "confirmButton" : "cancelButton");
      EXPECT_TRUE(apptest::waitFor([&] { return !w.window->isVisible(); }));
      EXPECT_EQ(w.backend.calls.contains("openLocationfunc"), confirm);
    }
  }
}

// Connect and disconnect clicks reach the backend with the network and the interface; the
// overlay is up while a join or a refresh runs and down when both ended, whatever the order.
TEST(WifiScreen, ClicksAndTheOverlay) {
  WifiWindow w(0);
  ASSERT_TRUE(w.window);
  w.window->setProperty("refreshDelay", 20);
  w.window->setProperty("disconnectRefreshDelay", 20);
  w.setLists({"Wi-Fi"}, {kVci, "HomeNet"}, {"HomeNet"});

  // A join: the overlay until the backend's end; a refresh meanwhile does not take it down.
  w.click(w.item("connectButton", w.expand(kVci)));
  EXPECT_TRUE(w.backend.calls.contains("wifi_connect_click " + kVci));
  EXPECT_TRUE(w.overlay());
  w.shot("wifi_en_joining");
  w.backend.calls.clear();
  w.click("refreshButton");
  ASSERT_TRUE(apptest::waitFor([&] { return w.backend.calls.contains("getwifi_interfaces Wi-Fi"); }));
  EXPECT_EQ(w.backend.calls.first(), "check_wifiinterfaces");
  apptest::spin(30);
  EXPECT_TRUE(w.overlay());
  emit w.backend.hideWifiLoading();
  EXPECT_FALSE(w.overlay());

  // A disconnect: the overlay until the refresh after it.
  w.backend.calls.clear();
  w.click(w.item("disconnectButton", w.expand("HomeNet")));
  EXPECT_EQ(w.backend.calls.value(0), "wifi_disconnect_click Wi-Fi");
  EXPECT_TRUE(w.overlay());
  ASSERT_TRUE(apptest::waitFor([&] { return !w.overlay(); }));
  EXPECT_TRUE(w.backend.calls.contains("getwifi_interfaces Wi-Fi"));

  // The backend's finish refreshes the list and closes the open item.
  w.expand(kVci);
  w.backend.calls.clear();
  emit w.backend.wifiConnectFinish();
  EXPECT_EQ(w.backend.calls, QStringList{"getwifi_interfaces Wi-Fi"});
  EXPECT_EQ(w.window->property("expandedIndex").toInt(), -1);
}

