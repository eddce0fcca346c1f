// A QML window of the program under test, offscreen: created from the program's resources
// with mock context objects, shown, and read or clicked by object name. Popups (message boxes,
// waiting popups) live below the content item; findChild looks in both places.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QPair>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QTest>
#include <QVariantMap>
#include <memory>

#include "apptest.h"

namespace apptest {

class QmlWindow {
 public:
  // url: "qrc:/x.qml"; context: name -> object.
  QmlWindow(const QString &url, const QMap<QString, QObject *> &context) {
    for (auto it = context.begin(); it != context.end(); ++it) engine.rootContext()->setContextProperty(it.key(), it.value());
    QQmlComponent c(&engine, QUrl(url));
    window.reset(qobject_cast<QQuickWindow *>(c.create()));
    if (!window) {
      ADD_FAILURE() << c.errorString().toStdString();
      return;
    }
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
  }

  // By object name: the object tree first, then the visual tree (delegates of views have no
  // object parent).
  QObject *find(const QString &name) const {
    QObject *o = window->findChild<QObject *>(name);
    if (!o) o = window->contentItem()->findChild<QObject *>(name);
    return o ? o : findItem(window->contentItem(), name);
  }
  static QQuickItem *findItem(QQuickItem *item, const QString &name) {
    if (item->objectName() == name) return item;
    for (QQuickItem *child : item->childItems())
      if (QQuickItem *found = findItem(child, name)) return found;
    return nullptr;
  }
  // The visible one of the objects of that name, else the last.
  QObject *visibleOne(const QString &name) const {
    QObject *found = nullptr;
    for (QObject *c : window->findChildren<QObject *>(name) + window->contentItem()->findChildren<QObject *>(name)) {
      found = c;
      if (c->property("visible").toBool()) return c;
    }
    return found ? found : find(name);
  }
  QString text(const QString &name) const {
    QObject *o = find(name);
    return o ? o->property("text").toString() : QStringLiteral("<none>");
  }
  bool enabled(const QString &name) const { return find(name) && find(name)->property("enabled").toBool(); }
  bool visible(const QString &name) const { return find(name) && find(name)->property("visible").toBool(); }
  // The open message box of the window (its "messageBox" property): title and content.
  QPair<QString, QString> message() const {
    QObject *o = window->property("messageBox").value<QObject *>();
    if (!o || !o->property("visible").toBool()) return {};
    return {o->property("title").toString(), o->property("content").toString()};
  }
  bool waiting() const {
    QObject *o = window->property("waitingBox").value<QObject *>();
    return o && o->property("visible").toBool();
  }
  void click(const QString &name) {
    QObject *o = visibleOne(name);
    ASSERT_TRUE(o) << name.toStdString();
    QMetaObject::invokeMethod(o, "clicked");
  }
  QVariant call(const char *function, const QVariant &arg = QVariant()) {
    QVariant ret;
    if (arg.isValid())
      QMetaObject::invokeMethod(window.get(), function, Q_RETURN_ARG(QVariant, ret), Q_ARG(QVariant, arg));
    else
      QMetaObject::invokeMethod(window.get(), function, Q_RETURN_ARG(QVariant, ret));
    return ret;
  }
  // The function of the window with up to four arguments.
  QVariant callWith(const char *function, const QVariantList &args) {
    QVariant ret;
    const QVariant a = args.value(0), b = args.value(1), c = args.value(2), d = args.value(3);
    switch (args.size()) {
      case 0: QMetaObject::invokeMethod(window.get(), function, Q_RETURN_ARG(QVariant, ret)); break;
      case 1: QMetaObject::invokeMethod(window.get(), function, Q_RETURN_ARG(QVariant, ret), Q_ARG(QVariant, a)); break;
      case 2:
        QMetaObject::invokeMethod(window.get(), function, Q_RETURN_ARG(QVariant, ret), Q_ARG(QVariant, a), Q_ARG(QVariant, b));
        break;
      case 3:
        QMetaObject::invokeMethod(window.get(), function, Q_RETURN_ARG(QVariant, ret), Q_ARG(QVariant, a), Q_ARG(QVariant, b),
                                  Q_ARG(QVariant, c));
        break;
      default:
        QMetaObject::invokeMethod(window.get(), function, Q_RETURN_ARG(QVariant, ret), Q_ARG(QVariant, a), Q_ARG(QVariant, b),
                                  Q_ARG(QVariant, c), Q_ARG(QVariant, d));
    }
    return ret;
  }
  // A real left click at the centre of the item, in its own window: a disabled item or one
  // under a modal overlay does not react, unlike click().
  static bool mouseClick(QQuickItem *item) {
    if (!item || !item->window()) return false;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
  }
  bool mouseClick(const QString &name) { return mouseClick(qobject_cast<QQuickItem *>(visibleOne(name))); }
  // The windows of that object name that this window made and that still exist.
  QList<QQuickWindow *> childWindows(const QString &name) const { return window->findChildren<QQuickWindow *>(name); }
  // An item of another window, by object name, in its visual tree.
  static QQuickItem *itemIn(QQuickWindow *w, const QString &name) { return w ? findItem(w->contentItem(), name) : nullptr; }

  // Saves the window's content as dir/name.png.
  void shot(const QString &dir, const QString &name) {
    spin(50);
    auto grab = window->contentItem()->grabToImage();
    ASSERT_TRUE(grab);
    ASSERT_TRUE(waitFor([&] { return !grab->image().isNull(); }, 5000));
    QDir().mkpath(dir);
    EXPECT_TRUE(grab->image().save(dir + "/" + name + ".png"));
  }

  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

// A mock backend is a window's contract with the real one: every property, signal and
// invokable the mock offers must be one the real backend has, of the same type.
inline void expectMockMatches(const QMetaObject &real, const QMetaObject &mock) {
  for (int i = mock.propertyOffset(); i < mock.propertyCount(); ++i) {
    const QMetaProperty p = mock.property(i);
    SCOPED_TRACE(p.name());
    const int j = real.indexOfProperty(p.name());
    ASSERT_GE(j, 0);
    EXPECT_STREQ(real.property(j).typeName(), p.typeName());
    EXPECT_EQ(real.property(j).notifySignal().methodSignature(), p.notifySignal().methodSignature());
  }
  for (int i = mock.methodOffset(); i < mock.methodCount(); ++i) {
    const QMetaMethod m = mock.method(i);
    SCOPED_TRACE(m.methodSignature().constData());
    const int j = real.indexOfMethod(m.methodSignature().constData());
    ASSERT_GE(j, 0);
    EXPECT_EQ(real.method(j).methodType(), m.methodType());
    EXPECT_EQ(real.method(j).returnType(), m.returnType());
  }
}

}  // namespace apptest
