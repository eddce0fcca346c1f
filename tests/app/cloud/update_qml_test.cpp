// The Upgrade Center window and the dialogs it opens, offscreen on the software backend, over a
// mock backend: the texts in both languages, the buttons during a flash, the progress, each
// message; a screenshot of each state.
#include <gtest/gtest.h>

#include <QDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QVariantMap>

#include "apptest.h"
#include "qmlwindow.h"
#include "screenmocks.h"
#include "cloud/updatefirmware.h"

static void initResources() { Q_INIT_RESOURCE(qml); }

// The mock is the window's contract with the backend: every property, signal and invokable it
// offers the window is one the real backend has, of the same type, so that the window tested
// here is the one the program shows.
TEST(UpdateScreen, TheMockOffersOnlyWhatTheBackendHas) {
  apptest::expectMockMatches(Updatefirmware::staticMetaObject, MockUpdatefirmware::staticMetaObject);
}

namespace {

struct Screen {
  MockUpdatefirmware backend;
  MockMainwindow main;
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;

  explicit Screen(int language) : main(language) {
    initResources();
    engine.rootContext()->setContextProperty("updatefirmware", &backend);
    engine.rootContext()->setContextProperty("mainwindow", &main);
    QQmlComponent c(&engine, QUrl("qrc:/update.qml"));
    window.reset(qobject_cast<QQuickWindow *>(c.create()));
    if (!window) ADD_FAILURE() << c.errorString().toStdString();
    else {
      window->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
    }
  }
  // Popups hang below the content item, the rest below the window.
  QObject *find(const char *name) const {
    QObject *o = window->findChild<QObject *>(name);
    return o ? o : window->contentItem()->findChild<QObject *>(name);
  }
  QList<QObject *> all(const char *name) const {
    return window->findChildren<QObject *>(name) + window->contentItem()->findChildren<QObject *>(name);
  }
  QString text(const char *name) const { return find(name) ? find(name)->property("text").toString() : "<none>"; }
  bool enabled(const char *name) const { return find(name) && find(name)->property("enabled").toBool(); }
  bool visible(const char *name) const { return find(name) && find(name)->property("visible").toBool(); }
  // The open message: its title and content.
  QPair<QString, QString> message() const {
    QObject *o = window->property("messageBox").value<QObject *>();
    if (!o || !o->property("visible").toBool()) return {};
    return {o->property("title").toString(), o->property("content").toString()};
  }
  void click(const char *name) {
    QObject *o = nullptr;
    for (QObject *c : all(name))
      if (c->property("visible").toBool()) o = c;
    ASSERT_TRUE(o) << name;
    QMetaObject::invokeMethod(o, "clicked");
  }
  void shot(const QString &name) {
    apptest::spin(50);
    auto grab = window->contentItem()->grabToImage();
    ASSERT_TRUE(grab);
    ASSERT_TRUE(apptest::waitFor([&] { return !grab->image().isNull(); }, 5000));
    QDir().mkpath(PELKO_SCREENSHOT_DIR);
    EXPECT_TRUE(grab->image().save(QString(PELKO_SCREENSHOT_DIR) + "/" + name + ".png"));
  }
};

}  // namespace

TEST(UpdateScreen, TextsFlashAndMessagesInBothLanguages) {
  struct Lang {
    int flag;
    const char *tag, *title, *success[2], *fail[2], *same[2];
  } langs[] = {
      {1, "zh", "升级中心", {"成功", "升级成功"}, {"错误", "升级失败!"}, {"错误", "所选版本与当前版本相同!"}},
      {0, "en", "Upgrade Center", {"Success", "File upgrade successful"}, {"Error", "Update failed!"},
       {"Error", "The selected upgrade file version is consistent with the current version!"}},
  };
  for (const Lang &l : langs) {
    SCOPED_TRACE(l.tag);
    Screen s(l.flag);
    ASSERT_TRUE(s.window);
    EXPECT_EQ(s.window->title(), l.title);
    EXPECT_EQ(s.text("titleText"), l.title);
    EXPECT_EQ(s.text("fwCurrent"), "1.0");
    EXPECT_EQ(s.text("dllLatest"), "1.1.0.0");
    EXPECT_TRUE(s.text("fwNotes").contains("faster"));
    EXPECT_TRUE(s.backend.calls.contains("update_init"));
    EXPECT_TRUE(s.backend.calls.contains("get_verinfo 2.0"));
    s.shot(QString("update_%1_idle").arg(l.tag));

    // A flash: the buttons wait, the backend is called on the next turn with the chosen file.
    s.click("fwUpgradeButton");
    EXPECT_FALSE(s.enabled("fwUpgradeButton"));
    EXPECT_FALSE(s.enabled("dllUpgradeButton"));
    EXPECT_FALSE(s.enabled("exitButton"));
    ASSERT_TRUE(apptest::waitFor([&] { return s.backend.calls.contains("flash /fw/mvcir6-v2.0.bin 2.0"); }));
    emit s.backend.showWidget();
    emit s.backend.showProgress();
    emit s.backend.updateStatus("Don't close the interface when it is being updated.");
    emit s.backend.updateProgress(42);
    EXPECT_TRUE(s.visible("progressArea"));
    EXPECT_EQ(s.text("progressText"), "42%");
    EXPECT_EQ(s.text("tipsText"), "Don't close the interface when it is being updated.");
    s.shot(QString("update_%1_progress").arg(l.tag));
    emit s.backend.hideProgress();
    emit s.backend.showLoading();
    emit s.backend.updateStatus("After download completed,wait for the device to reconnect.Don't close the screen.");
    EXPECT_TRUE(s.visible("loading"));
    EXPECT_FALSE(s.enabled("fwUpgradeButton"));
    emit s.backend.hideWidget();
    emit s.backend.updatesuccess();
    EXPECT_FALSE(s.visible("progressArea"));
    EXPECT_TRUE(s.enabled("fwUpgradeButton") && s.enabled("dllUpgradeButton") && s.enabled("exitButton"));
    EXPECT_EQ(s.message(), qMakePair(QString(l.success[0]), QString(l.success[1])));
    s.shot(QString("update_%1_success").arg(l.tag));

    // The same version, then a failure, which closes the window with its message.
    s.click("fwUpgradeButton");
    emit s.backend.hideWidget();
    emit s.backend.sameversion();
    EXPECT_TRUE(s.enabled("fwUpgradeButton"));
    EXPECT_EQ(s.message(), qMakePair(QString(l.same[0]), QString(l.same[1])));
    s.shot(QString("update_%1_same").arg(l.tag));
    s.click("fwUpgradeButton");
    emit s.backend.hideWidget();
    emit s.backend.updatefail();
    EXPECT_TRUE(s.enabled("fwUpgradeButton"));
    EXPECT_EQ(s.message(), qMakePair(QString(l.fail[0]), QString(l.fail[1])));
    s.shot(QString("update_%1_fail").arg(l.tag));
    s.click("messageOk");
    EXPECT_TRUE(apptest::waitFor([&] { return !s.window->isVisible(); }));

    // The driver half.
    Screen d(l.flag);
    d.click("dllUpgradeButton");
    ASSERT_TRUE(apptest::waitFor([&] { return d.backend.calls.contains("dll"); }));
    EXPECT_TRUE(d.enabled("dllUpgradeButton"));
  }
}

// A flash keeps the window: Esc and the window's close do nothing until its end, also in a
// window made while the backend shows a running flash. Another VCI in place of the listed one is
// said in a message that leaves the window open, and the list built for it is the one flashed.
TEST(UpdateScreen, AFlashKeepsTheWindowAndAChangedVciIsSaid) {
  struct Lang {
    int flag;
    const char *tag, *title, *text;
  } langs[] = {
      {1, "zh", "提示", "下位机已更换，版本列表已按当前下位机重新生成，请重新选择版本。"},
      {0, "en", "Tips",
       "The VCI has changed. The version list now shows the firmware of the connected VCI; choose a version again."},
  };
  for (const Lang &l : langs) {
    SCOPED_TRACE(l.tag);
    auto first = std::make_unique<Screen>(l.flag);
    Screen &s = *first;
    ASSERT_TRUE(s.window);
    s.window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(s.window.get(), 5000));
    s.click("fwUpgradeButton");
    ASSERT_TRUE(apptest::waitFor([&] { return s.backend.calls.contains("flash /fw/mvcir6-v2.0.bin 2.0"); }));
    emit s.backend.showWidget();
    QTest::keyClick(s.window.get(), Qt::Key_Escape);
    s.window->close();
    apptest::spin(50);
    EXPECT_TRUE(s.window->isVisible());
    EXPECT_FALSE(s.enabled("escShortcut"));

    // Another VCI: the message, the window stays, and the new list's first file is the choice.
    emit s.backend.hideWidget();
    emit s.backend.vciChanged();
    EXPECT_EQ(s.message(), qMakePair(QString(l.title), QString(l.text)));
    s.shot(QString("update_%1_vci_changed").arg(l.tag));
    s.click("messageOk");
    apptest::spin(50);
    EXPECT_TRUE(s.window->isVisible());
    s.backend.versionPairs = {QVariantMap{{"version", "3.0"}, {"filepath", "/fw/mvcir7-v3.0.bin"}}};
    emit s.backend.versionPairsChanged();
    s.click("fwUpgradeButton");
    ASSERT_TRUE(apptest::waitFor([&] { return s.backend.calls.contains("flash /fw/mvcir7-v3.0.bin 3.0"); }));
    emit s.backend.hideWidget();
    emit s.backend.sameversion();
    s.click("messageOk");
    first.reset();  // one Upgrade Center at a time: each keeps itself in front

    // A window made during a flash is busy until the flash's end; then Esc closes it.
    Screen t(l.flag);
    ASSERT_TRUE(t.window);
    t.window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(t.window.get(), 5000));
    emit t.backend.showWidget();
    emit t.backend.showProgress();
    emit t.backend.updateProgress(42);
    EXPECT_TRUE(t.visible("progressArea"));
    EXPECT_EQ(t.text("progressText"), "42%");
    EXPECT_FALSE(t.enabled("fwUpgradeButton") || t.enabled("dllUpgradeButton") || t.enabled("exitButton"));
    QTest::keyClick(t.window.get(), Qt::Key_Escape);
    apptest::spin(50);
    EXPECT_TRUE(t.window->isVisible());
    emit t.backend.hideWidget();
    emit t.backend.updatesuccess();
    t.click("messageOk");
    EXPECT_TRUE(t.enabled("fwUpgradeButton"));
    QTest::keyClick(t.window.get(), Qt::Key_Escape);
    EXPECT_TRUE(apptest::waitFor([&] { return !t.window->isVisible(); }));
  }
}

TEST(Dialogs, DefaultsAndSignals) {
  for (int flag : {1, 0}) {
    SCOPED_TRACE(flag);
    Screen s(flag);
    ASSERT_TRUE(s.window);
    QVariant box;
    QMetaObject::invokeMethod(s.window.get(), "showConfirmDialog", Q_RETURN_ARG(QVariant, box),
                              Q_ARG(QVariant, flag ? "提示" : "Tips"), Q_ARG(QVariant, "?"), Q_ARG(QVariant, QVariant()),
                              Q_ARG(QVariant, QVariant()), Q_ARG(QVariant, QVariant()));
    QObject *two = box.value<QObject *>();
    ASSERT_TRUE(two);
    EXPECT_EQ(two->property("confirmText").toString(), flag ? "确定" : "confirm");
    EXPECT_EQ(two->property("cancelText").toString(), flag ? "取消" : "cancel");
    s.shot(QString("dialog_two_button_%1").arg(flag ? "zh" : "en"));
    QObject *cancel = two->findChild<QObject *>("cancelButton");
    ASSERT_TRUE(cancel);
    QSignalSpy cancelSpy(two, SIGNAL(cancelled()));
    QMetaObject::invokeMethod(cancel, "clicked");
    EXPECT_EQ(cancelSpy.size(), 1);

    QVariant wait;
    QMetaObject::invokeMethod(s.window.get(), "showWaiting", Q_RETURN_ARG(QVariant, wait), Q_ARG(QVariant, QVariant()),
                              Q_ARG(QVariant, QVariant()));
    QObject *w = wait.value<QObject *>();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->property("title").toString(), "请稍候");
    EXPECT_EQ(w->property("message").toString(), "正在处理中...");
    s.shot(QString("dialog_waiting_%1").arg(flag ? "zh" : "en"));
    QMetaObject::invokeMethod(s.window.get(), "hideWaiting");
    EXPECT_FALSE(w->property("visible").toBool());
    EXPECT_TRUE(s.window->property("waitingBox").value<QObject *>() == nullptr);

    QVariant msg;
    QMetaObject::invokeMethod(s.window.get(), "showMessage", Q_RETURN_ARG(QVariant, msg), Q_ARG(QVariant, "T"),
                              Q_ARG(QVariant, "C"), Q_ARG(QVariant, QVariant()));
    QObject *ok = msg.value<QObject *>()->findChild<QObject *>("messageOk");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->property("text").toString(), flag ? "确定" : "OK");
    s.shot(QString("dialog_message_%1").arg(flag ? "zh" : "en"));
  }
}

