// Every window of the program opened and closed a hundred times, the way the program opens and
// closes it, with its dialogs shown on the way, offscreen over the mock backends: afterwards
// exactly as many objects and windows live as after the first rounds, and (in the sanitizer
// build) the heap has not grown by more than the engine's caches take. The leak checker at
// exit cannot see objects the QML engine made (their stacks pass through the Quick library,
// which the harness lets through), so the objects are counted as they are made and destroyed.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <atomic>
#include <mutex>
#include <set>
#include <functional>
#include <memory>

#include "apptest.h"
#include "qmlwindow.h"
#include "screenmocks.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELKO_HEAP_FIGURES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PELKO_HEAP_FIGURES 1
#endif
#ifdef PELKO_HEAP_FIGURES
// The sanitizer runtime's count of the bytes the program holds.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Qt's hooks for tools that follow objects: called as each QObject is made and destroyed.
extern quintptr Q_CORE_EXPORT qtHookData[];

namespace {

// The indexes of qtHookData that Qt 5 keeps stable for such tools.
enum { kHookAddQObject = 3, kHookRemoveQObject = 4 };
std::mutex g_liveLock;
std::set<QObject *> g_live;  // made while counting and not destroyed
bool g_counting = false;
void objectMade(QObject *o) {
  std::lock_guard<std::mutex> g(g_liveLock);
  if (g_counting) g_live.insert(o);
}
void objectGone(QObject *o) {
  std::lock_guard<std::mutex> g(g_liveLock);
  g_live.erase(o);
}

// The objects made between start() and survivors() that still live, by class. Textures are left
// out: the image cache keeps the last pictures for a while, whichever window showed them.
struct ObjectCount {
  ObjectCount() {
    qtHookData[kHookAddQObject] = reinterpret_cast<quintptr>(&objectMade);
    qtHookData[kHookRemoveQObject] = reinterpret_cast<quintptr>(&objectGone);
  }
  ~ObjectCount() {
    qtHookData[kHookAddQObject] = 0;
    qtHookData[kHookRemoveQObject] = 0;
  }
  void start() {
    std::lock_guard<std::mutex> g(g_liveLock);
    g_live.clear();
    g_counting = true;
  }
  QMap<QString, int> survivors() {
    std::lock_guard<std::mutex> g(g_liveLock);
    g_counting = false;
    QMap<QString, int> out;
    for (QObject *o : g_live)
      if (!o->inherits("QSGTexture") && !o->inherits("QQuickTextureFactory")) ++out[o->metaObject()->className()];
    return out;
  }
};

void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

size_t heapBytes() {
#ifdef PELKO_HEAP_FIGURES
  return __sanitizer_get_current_allocated_bytes();
#else
  return 0;
#endif
}

QQuickWindow *windowOf(const QVariant &v) { return qobject_cast<QQuickWindow *>(v.value<QObject *>()); }

using apptest::topLevel;

QObject *find(QQuickWindow *w, const QString &name) {
  for (QObject *o : w->findChildren<QObject *>(name) + w->contentItem()->findChildren<QObject *>(name))
    if (o->property("visible").toBool()) return o;
  return apptest::QmlWindow::itemIn(w, name);
}

void click(QQuickWindow *w, const char *name) {
  QObject *o = w ? find(w, name) : nullptr;
  ASSERT_TRUE(o) << name;
  QMetaObject::invokeMethod(o, "clicked");
}

// The program over its mocks: the engine and the main window live through all the rounds.
struct Program : ProgramMocks {
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;

  Program() {
    expose(engine);
    window.reset(makeMain());
  }
  QQuickWindow *makeMain() {
    QQmlComponent component(&engine, QUrl("qrc:/main.qml"));
    auto *w = qobject_cast<QQuickWindow *>(component.create());
    if (!w) ADD_FAILURE() << component.errorString().toStdString();
    else w->show();
    return w;
  }
  QQuickWindow *call(const char *function, const QVariantList &args = {}) {
    QVariant ret;
    if (args.size() == 2)
      QMetaObject::invokeMethod(window.get(), function, Q_RETURN_ARG(QVariant, ret), Q_ARG(QVariant, args[0]),
                                Q_ARG(QVariant, args[1]));
    else
      QMetaObject::invokeMethod(window.get(), function, Q_RETURN_ARG(QVariant, ret));
    return windowOf(ret);
  }
  QQuickWindow *open(const char *name, const char *file) { return call("openWindow", {name, file}); }
};

struct Round {
  const char *name;
  // Made once before the rounds (a window the rounds' windows open from), may be null.
  std::function<QQuickWindow *(Program &)> host;
  std::function<void(Program &, QQuickWindow *host)> round;
};

const Round kRounds[] = {
    {"MainWindow", nullptr,
     [](Program &p, QQuickWindow *) {
       std::unique_ptr<QQuickWindow> w(p.makeMain());
       emit p.main.deleteLogCache();  // asked in every main window, the lasting one too
       w->close();
       click(p.window.get(), "cancelButton");
     }},
    {"Settings", nullptr,
     [](Program &p, QQuickWindow *) {
       QQuickWindow *w = p.open("settings", "Setting.qml");
       ASSERT_TRUE(w);
       emit p.settings.snEmpty();
       emit p.settings.updateWaiting();
       emit p.settings.updateFail();  // the wait ends: a close during it would cancel the update
       emit p.settings.updateFlag("1.3.0");
       p.settings.doipReply = "sendSuccess";
       QMetaObject::invokeMethod(&p.settings, "sendSuccess");
       w->close();
     }},
    {"WireTips", nullptr,
     [](Program &p, QQuickWindow *) {
       QQuickWindow *w = p.open("wire", "Wire_tips.qml");
       ASSERT_TRUE(w);
       w->close();
     }},
    {"TrayMenu", nullptr,
     [](Program &p, QQuickWindow *) {
       ASSERT_TRUE(p.call("openTrayMenu", {40, 40}));
       p.call("closeTrayMenu");
     }},
    {"Wifi", nullptr,
     [](Program &p, QQuickWindow *) {
       QQuickWindow *w = p.call("openWifi");
       ASSERT_TRUE(w);
       emit p.main.showWifiLoading();
       emit p.main.showWifiBox(1);
       emit p.main.checkLocation();
       w->close();
     }},
    {"WifiTips", [](Program &p) { return p.call("openWifi"); },
     [](Program &, QQuickWindow *wifi) {
       click(wifi, "tipsButton");
       settle();
       QQuickWindow *tips = topLevel("wifiTipsWindow");
       ASSERT_TRUE(tips);
       tips->close();
     }},
    {"Update", nullptr,
     [](Program &p, QQuickWindow *) {
       QQuickWindow *w = p.open("update", "update.qml");
       ASSERT_TRUE(w);
       emit p.update.showWidget();
       emit p.update.updateProgress(50);
       emit p.update.hideWidget();
       emit p.update.updatesuccess();
       w->close();
     }},
    {"Feedback", nullptr,
     [](Program &p, QQuickWindow *) {
       QQuickWindow *w = p.call("openFeedback");
       ASSERT_TRUE(w);
       click(w, "uploadButton");
       emit p.upload.uploadError();
       w->close();
     }},
    {"LogList", [](Program &p) { return p.call("openFeedback"); },
     [](Program &, QQuickWindow *feedback) {
       click(feedback, "chooseLogsButton");
       QQuickWindow *list = topLevel("loglistWindow");
       ASSERT_TRUE(list);
       click(list, "cancelButton");
     }},
    {"LogTips", [](Program &p) { return p.call("openFeedback"); },
     [](Program &, QQuickWindow *feedback) {
       click(feedback, "logTipsButton");
       QQuickWindow *tips = topLevel("logtipsWindow");
       ASSERT_TRUE(tips);
       tips->close();
     }},
    // The feedback window destroyed (as when the main window goes) while the log list and the
    // help it opened are still open (they block its own close).
    {"FeedbackGoneWithItsWindowsOpen", nullptr,
     [](Program &p, QQuickWindow *) {
       QQuickWindow *w = p.call("openFeedback");
       ASSERT_TRUE(w);
       click(w, "chooseLogsButton");
       click(w, "logTipsButton");
       ASSERT_TRUE(topLevel("loglistWindow") && topLevel("logtipsWindow"));
       delete w;
       settle();
       EXPECT_FALSE(topLevel("loglistWindow") || topLevel("logtipsWindow")) << "left open by the feedback window";
     }},
    // A message and a question each replaced by a second while open: the second is the one shown.
    {"Dialogs", nullptr,
     [](Program &p, QQuickWindow *) {
       QVariant box;
       QQuickWindow *w = p.window.get();
       for (const char *content : {"first", "second"}) {
         QMetaObject::invokeMethod(w, "showMessage", Q_RETURN_ARG(QVariant, box), Q_ARG(QVariant, "T"),
                                   Q_ARG(QVariant, content), Q_ARG(QVariant, QVariant()));
         QMetaObject::invokeMethod(w, "showConfirmDialog", Q_RETURN_ARG(QVariant, box), Q_ARG(QVariant, "T"),
                                   Q_ARG(QVariant, content), Q_ARG(QVariant, QVariant()), Q_ARG(QVariant, QVariant()),
                                   Q_ARG(QVariant, QVariant()));
       }
       for (const char *shown : {"messageBox", "confirmBox"}) {
         QObject *b = w->property(shown).value<QObject *>();
         ASSERT_TRUE(b && b->property("visible").toBool()) << shown;
         EXPECT_EQ(b->property("content").toString(), "second") << shown;
       }
       QMetaObject::invokeMethod(w, "showWaiting", Q_RETURN_ARG(QVariant, box), Q_ARG(QVariant, "T"), Q_ARG(QVariant, "C"));
       QMetaObject::invokeMethod(w, "hideWaiting");
       click(w, "confirmButton");
       click(w, "messageOk");
     }},
};

class WindowRounds : public ::testing::TestWithParam<Round> {};

TEST_P(WindowRounds, AHundredTimesLeaveNothingBehind) {
  ObjectCount counting;
  apptest::DebugCapture log;
  Program p;
  ASSERT_TRUE(p.window);
  const Round &r = GetParam();
  QQuickWindow *host = r.host ? r.host(p) : nullptr;
  if (r.host) {
    ASSERT_TRUE(host);
  }
  auto rounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      r.round(p, host);
      settle();
      if (::testing::Test::HasFatalFailure()) return;
    }
    // What the scripts dropped goes with the engine's next collection.
    p.engine.collectGarbage();
    settle();
  };
  // The first rounds fill the engine's type and component caches.
  rounds(10);
  const int windows = QGuiApplication::allWindows().size();
  const size_t heap = heapBytes();
  counting.start();
  rounds(100);
  const QMap<QString, int> left = counting.survivors();
  for (auto it = left.begin(); it != left.end(); ++it)
    ADD_FAILURE() << it.value() << " objects of " << it.key().toStdString() << " left by 100 rounds";
  EXPECT_EQ(QGuiApplication::allWindows().size() - windows, 0) << "windows left by 100 rounds";
  EXPECT_EQ(log.lines().filter(QRegularExpression("^qrc:.*(Error|Cannot|undefined)")), QStringList());
  if (heap) {
    const long grown = long(heapBytes()) - long(heap);
    std::printf("heap after 100 rounds: %+ld bytes\n", grown);
    EXPECT_LT(grown, 512 * 1024) << "the heap grows by " << grown / 100 << " bytes a round";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWindow, WindowRounds, ::testing::ValuesIn(kRounds),
                         [](const ::testing::TestParamInfo<Round> &info) { return std::string(info.param.name); });

}  // namespace
