// Every window and state of the program on a real X screen: run by screens_xvfb.sh under Xvfb
// with a plain window manager, on the xcb platform, at the scale the script sets
// (QT_SCALE_FACTOR), over the mock backends. The windows are the program's own QML with their
// own flags, opened the way the program opens them (the main window placed by the start-up
// code, the others through its buttons). Each state is taken from the X server's screen, saved
// as <PELKO_SHOT_DIR>/<language>/<NN>-<window>-<state>.png, listed in index.html beside, and
// checked: the window inside the screen, no text cut, elided or outside its window, none drawn
// past the box that holds it, no edit whose text runs past its bottom where nothing scrolls, no
// overlapping sibling controls, Chinese drawn with real glyphs, the picture not of one colour,
// every dialog in the current language. Every window opened from another is transient for its
// opener and stacked above it, and closing it makes the opener active again. The
// fonts are set up as the program does it: with the bundled font file when the script names a
// stand-in for it (PELKO_SHOT_FONT), else without it, as on most installs.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRawFont>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextLayout>
#include <functional>
#include <memory>

#include "apptest.h"
#include "core/apppaths.h"
#include "qmlwindow.h"
#include "screenmocks.h"
#include "shell/startup.h"
#include "xscreen.h"

namespace {

using apptest::QmlWindow;

const QString kVci = QStringLiteral("PK0123456789012");
// How long a window may take to be mapped. The window manager names itself on the root window
// before it reads its configuration and theme; on a loaded machine just started (cold caches)
// it has taken more than 5 s after that to map the first window.
constexpr int kExposeMs = 30000;

bool hasHan(const QString &s) {
  for (const QChar c : s)
    if (c.script() == QChar::Script_Han) return true;
  return false;
}

QString plainText(QQuickItem *t) {
  const QString text = t->property("text").toString();
  // Text.PlainText is 0; StyledText, RichText and AutoText on marked-up text carry tags.
  if (t->property("textFormat").toInt() != 0 && Qt::mightBeRichText(text))
    return QTextDocumentFragment::fromHtml(text).toPlainText();
  return text;
}

QString describe(QQuickItem *i) {
  QString cls = QString::fromLatin1(i->metaObject()->className());
  cls = cls.left(cls.indexOf("_QML"));
  QString out = cls;
  if (!i->objectName().isEmpty()) out += " " + i->objectName();
  const QString text = i->property("text").toString().simplified();
  if (!text.isEmpty()) out += " \"" + (text.size() > 40 ? text.left(40) + "…" : text) + "\"";
  return out;
}

bool isText(QQuickItem *i) { return i->inherits("QQuickText"); }
bool isInput(QQuickItem *i) { return i->inherits("QQuickTextInput") || i->inherits("QQuickTextEdit"); }
bool isControl(QQuickItem *i) { return i->inherits("QQuickControl") && !i->inherits("QQuickPopupItem"); }

// Where a text item draws its text, in its own coordinates.
QRectF paintedRect(QQuickItem *t) {
  const qreal lp = t->property("leftPadding").toReal(), rp = t->property("rightPadding").toReal();
  const qreal tp = t->property("topPadding").toReal(), bp = t->property("bottomPadding").toReal();
  const qreal w = t->width() - lp - rp, h = t->height() - tp - bp;
  const qreal cw = t->property("contentWidth").toReal(), ch = t->property("contentHeight").toReal();
  const int ha = t->property("effectiveHorizontalAlignment").toInt();
  const int va = t->property("verticalAlignment").toInt();
  const qreal x = ha == Qt::AlignRight ? w - cw : ha == Qt::AlignHCenter ? (w - cw) / 2 : 0;
  const qreal y = va == Qt::AlignBottom ? h - ch : va == Qt::AlignVCenter ? (h - ch) / 2 : 0;
  return QRectF(lp + x, tp + y, cw, ch);
}

// The characters of s that the font (or the fonts Qt falls back to) has no glyph for.
QString missingGlyphs(const QString &s, const QFont &font, QSet<QString> *families) {
  QString han;
  for (const QChar c : s)
    if (c.script() == QChar::Script_Han) han += c;
  if (han.isEmpty()) return {};
  QTextLayout layout(han, font);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1e6);
  layout.endLayout();
  int glyphs = 0, missing = 0;
  for (const QGlyphRun &run : layout.glyphRuns()) {
    if (families) families->insert(run.rawFont().familyName());
    for (quint32 g : run.glyphIndexes()) {
      ++glyphs;
      missing += g == 0;
    }
  }
  return glyphs == 0 || missing > 0 ? han : QString();
}

// The faults of what the window shows now.
struct Inspector {
  QQuickWindow *window;
  bool english;
  QStringList faults;
  QSet<QString> cjkFamilies;
  int hanTexts = 0;

  void fault(const QString &f) { faults << f; }

  void run() {
    QQuickItem *top = window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem();
    walk(top, nullptr);
    dialogs();
  }

  // A text is cut when it does not fit its item or its item sits outside the window, or outside
  // a clipping parent (inside a view that scrolls, only when out of sight in part), and it runs
  // out of its box when what it draws passes the bounds of the box that holds it.
  void text(QQuickItem *t, QQuickItem *view) {
    const bool inFlickable = view != nullptr;
    const QString s = plainText(t);
    if (s.trimmed().isEmpty()) return;
    const QString who = describe(t);
    if (t->property("truncated").toBool()) fault(who + ": truncated (elided or line limit)");
    const qreal room = t->width() - t->property("leftPadding").toReal() - t->property("rightPadding").toReal();
    if (t->property("wrapMode").toInt() == 0) {
      if (t->implicitWidth() > t->width() + 0.5)
        fault(QString("%1: cut, needs %2 px, has %3").arg(who).arg(t->implicitWidth()).arg(t->width()));
    } else if (t->property("contentWidth").toReal() > room + 0.5) {
      fault(QString("%1: a word wider than the item, %2 px in %3").arg(who).arg(t->property("contentWidth").toReal()).arg(room));
    }
    const QRectF painted = t->mapRectToScene(paintedRect(t));
    const QRectF win(0, 0, window->width(), window->height());
    if (!win.adjusted(-0.5, -0.5, 0.5, 0.5).contains(painted))
      fault(QString("%1: drawn at %2,%3 %4x%5, outside its %6x%7 window")
                .arg(who).arg(painted.x()).arg(painted.y()).arg(painted.width()).arg(painted.height())
                .arg(window->width()).arg(window->height()));
    for (QQuickItem *p = t->parentItem(); p && !inFlickable; p = p->parentItem()) {
      if (!p->clip()) continue;
      const QRectF box = p->mapRectToScene(QRectF(0, 0, p->width(), p->height()));
      if (!box.adjusted(-0.5, -0.5, 0.5, 0.5).contains(painted)) fault(who + ": cut by the clip of " + describe(p));
    }
    inBox(t, view, who);
    textLanguage(t, s, who);
  }

  // Whether the item paints something behind what it holds: a rectangle with a colour, a
  // gradient or a border. A rectangle draws no border until one is given, though its border
  // reads 1 px of black: that pair counts as none.
  static bool drawsBackground(QQuickItem *p) {
    if (!p->inherits("QQuickRectangle")) return false;
    const QJSValue gradient = p->property("gradient").value<QJSValue>();  // a Gradient or a preset's number
    if (p->property("color").value<QColor>().alpha() > 0 || !(gradient.isUndefined() || gradient.isNull())) return true;
    const QObject *border = p->property("border").value<QObject *>();
    if (!border) return false;
    const qreal width = border->property("width").toReal();
    const QColor colour = border->property("color").value<QColor>();
    return width > 0 && colour.alpha() > 0 && !(width == 1 && colour == QColor(Qt::black));
  }
  // The background that a control or a popup draws behind its content, when it draws one.
  static QQuickItem *backgroundOf(QQuickItem *p) {
    if (!p->inherits("QQuickControl")) return nullptr;
    auto *bg = p->property("background").value<QQuickItem *>();
    return bg && bg->isVisible() && bg->opacity() > 0 && bg->width() > 0 && bg->height() > 0 ? bg : nullptr;
  }
  static bool scrolls(QQuickItem *view, bool horizontal) {
    const int direction = view->property("flickableDirection").toInt();  // Flickable.FlickableDirection
    if (direction & (horizontal ? 0x1 : 0x2)) return true;
    const qreal content = view->property(horizontal ? "contentWidth" : "contentHeight").toReal();
    return (direction == 0 || direction == 0xc) && content > (horizontal ? view->width() : view->height()) + 0.5;
  }
  // What a text draws stays inside the box that holds it: the nearest item above it that clips
  // or draws a background (a rectangle with a colour or a border, the background of a control or
  // a popup). Inside a view that scrolls, the view is the box, open along the way it scrolls.
  void inBox(QQuickItem *t, QQuickItem *view, const QString &who) {
    const QRectF painted = t->mapRectToScene(paintedRect(t));
    for (QQuickItem *p = t->parentItem(); p && p != window->contentItem(); p = p->parentItem()) {
      QQuickItem *drawn = p == view || p->clip() || drawsBackground(p) ? p : backgroundOf(p);
      if (!drawn) continue;
      QRectF box = drawn->mapRectToScene(QRectF(0, 0, drawn->width(), drawn->height()));
      if (p == view) {
        if (scrolls(p, true)) box = box.united(QRectF(painted.left(), box.top(), painted.width(), box.height()));
        if (scrolls(p, false)) box = box.united(QRectF(box.left(), painted.top(), box.width(), painted.height()));
      }
      if (!box.adjusted(-0.5, -0.5, 0.5, 0.5).contains(painted))
        fault(QString("%1: drawn at %2,%3 %4x%5, out of its box %6 at %7,%8 %9x%10")
                  .arg(who).arg(painted.x()).arg(painted.y()).arg(painted.width()).arg(painted.height())
                  .arg(describe(p)).arg(box.x()).arg(box.y()).arg(box.width()).arg(box.height()));
      return;
    }
  }

  // An edit's text taller than the edit runs over what lies below it and past the window's
  // bottom, out of reach; inside a view that scrolls, it can be scrolled to.
  void editFits(QQuickItem *t, bool inFlickable) {
    if (!t->inherits("QQuickTextEdit") || inFlickable) return;
    if (t->property("text").toString().trimmed().isEmpty()) return;
    const qreal room = t->height() - t->property("topPadding").toReal() - t->property("bottomPadding").toReal();
    const qreal need = t->property("contentHeight").toReal();
    if (need > room + 0.5) fault(QString("%1: cut at the bottom, needs %2 px, has %3").arg(describe(t)).arg(need).arg(room));
  }

  // A control or a dialog sticking out of its window is cut by the window's edge.
  void inside(QQuickItem *c) {
    if (c->width() <= 0 || c->height() <= 0) return;
    const QRectF box = c->mapRectToScene(QRectF(0, 0, c->width(), c->height()));
    if (!QRectF(0, 0, window->width(), window->height()).adjusted(-0.5, -0.5, 0.5, 0.5).contains(box))
      fault(QString("%1: at %2,%3 %4x%5, outside its %6x%7 window")
                .arg(describe(c)).arg(box.x()).arg(box.y()).arg(box.width()).arg(box.height())
                .arg(window->width()).arg(window->height()));
  }

  void textLanguage(QQuickItem *t, const QString &s, const QString &who) {
    if (!hasHan(s)) return;
    ++hanTexts;
    if (english) fault(who + ": Chinese text on an English screen");
    const QString missing = missingGlyphs(s, t->property("font").value<QFont>(), &cjkFamilies);
    if (!missing.isEmpty()) fault(who + ": no glyph for " + missing);
  }

  // view: the nearest view that scrolls, whose delegates out of sight are not drawn.
  void walk(QQuickItem *item, QQuickItem *view) {
    if (!item->isVisible() || item->opacity() <= 0) return;
    if (isText(item)) text(item, view);
    if (!view && (item->inherits("QQuickControl") || isInput(item))) inside(item);
    if (isInput(item)) {
      textLanguage(item, item->property("text").toString(), describe(item));
      editFits(item, view != nullptr);
      // A line edit scrolls its text inside itself; a text edit draws all of it.
      if (item->inherits("QQuickTextEdit") && !item->property("text").toString().trimmed().isEmpty())
        inBox(item, view, describe(item));
    }
    overlaps(item);
    if (item->inherits("QQuickFlickable")) view = item;
    for (QQuickItem *child : item->childItems()) {
      if (view && !view->mapRectToScene(QRectF(0, 0, view->width(), view->height()))
                       .intersects(child->mapRectToScene(QRectF(0, 0, child->width(), child->height()))))
        continue;
      walk(child, view);
    }
  }

  // Sibling controls and texts may touch, never cover each other (a view's two scroll bars share
  // their corner).
  void overlaps(QQuickItem *parent) {
    QList<QPair<QQuickItem *, QRectF>> shown;
    for (QQuickItem *c : parent->childItems()) {
      if (!c->isVisible() || c->opacity() <= 0 || c->width() <= 0 || c->height() <= 0) continue;
      if (isText(c)) {
        if (plainText(c).trimmed().isEmpty()) continue;
        shown << qMakePair(c, c->mapRectToItem(parent, paintedRect(c)));
      } else if ((isControl(c) && !c->inherits("QQuickScrollBar")) || isInput(c)) {
        shown << qMakePair(c, c->mapRectToItem(parent, QRectF(0, 0, c->width(), c->height())));
      }
    }
    for (int i = 0; i < shown.size(); ++i)
      for (int j = i + 1; j < shown.size(); ++j) {
        const QRectF both = shown[i].second.intersected(shown[j].second);
        if (both.width() > 1 && both.height() > 1)
          fault(QString("%1 and %2 overlap by %3x%4 px")
                    .arg(describe(shown[i].first), describe(shown[j].first)).arg(both.width()).arg(both.height()));
      }
  }

  // An open dialog speaks the window's language.
  void dialogs() {
    for (const char *name : {"messageBox", "twoButtonMessageBox", "waitingPopup"}) {
      for (QObject *box : window->contentItem()->findChildren<QObject *>(name)) {
        if (!box->property("visible").toBool()) continue;
        const QString words = box->property("title").toString() + box->property("content").toString() +
                              box->property("message").toString();
        if (!english && !hasHan(words)) fault(QString("%1 \"%2\": not in Chinese").arg(name, words));
      }
    }
  }
};

int colours(const QImage &img) {
  QSet<QRgb> seen;
  for (int y = 0; y < img.height(); y += 2) {
    const QRgb *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
    for (int x = 0; x < img.width(); x += 2) {
      seen.insert(line[x]);
      if (seen.size() > 16) return int(seen.size());
    }
  }
  return int(seen.size());
}

// The shots of one run and what was found in them, kept for index.html.
struct Album {
  QString dir;
  struct Entry {
    QString file, window;
    QRect frame;
    QStringList faults;
    QString cjkFonts;  // the fonts that drew the Chinese texts
  };
  QList<Entry> entries;
  int shots = 0;

  static Album &instance() {
    static Album a;
    return a;
  }
  void writeIndex() {
    QFile f(dir + "/index.html");
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    QTextStream out(&f);
    out.setCodec("UTF-8");
    const QSize screen = xscreen::screenSize();
    out << "<!doctype html><meta charset=utf-8><title>Screens under Xvfb</title><body style='font-family:sans-serif'>\n"
        << "<h1>Screens under Xvfb, scale " << qgetenv("QT_SCALE_FACTOR") << ", X screen " << screen.width() << "x"
        << screen.height() << " at " << xscreen::dotsPerInch() << " dpi, window manager " << xscreen::windowManagerName().toHtmlEscaped()
        << ", " << (qEnvironmentVariableIsEmpty("PELKO_SHOT_FONT") ? QString("without the bundled font") : "bundled font " + qEnvironmentVariable("PELKO_SHOT_FONT").toHtmlEscaped())
        << ", application font " << QGuiApplication::font().family().toHtmlEscaped() << "</h1>\n";
    int faulty = 0;
    for (const Entry &e : entries) faulty += !e.faults.isEmpty();
    out << "<p>" << entries.size() << " shots, " << faulty << " with faults.</p>\n";
    for (const Entry &e : entries) {
      out << "<h3 id='" << e.file << "'>" << e.file.toHtmlEscaped() << "</h3><p>" << e.window << ", frame " << e.frame.x()
          << "," << e.frame.y() << " " << e.frame.width() << "x" << e.frame.height()
          << (e.cjkFonts.isEmpty() ? QString() : ", Chinese drawn with " + e.cjkFonts.toHtmlEscaped()) << ": "
          << (e.faults.isEmpty() ? QString("no fault") : "<b>" + e.faults.join("<br>").toHtmlEscaped() + "</b>")
          << "</p><img src='" << e.file << "' style='border:1px solid #888'>\n";
    }
  }
};

// One language of the program: the backends' mocks, the engine and the main window, placed and
// shown as the start-up does.
struct Program : ProgramMocks {
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
  QString lang;
  int number = 0;
  int hanTexts = 0;

  explicit Program(int flag) : ProgramMocks(flag), lang(flag ? "zh" : "en") {
    expose(engine);
    QQmlComponent component(&engine, QUrl("qrc:/main.qml"));
    window.reset(qobject_cast<QQuickWindow *>(component.create()));
    if (!window) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    Startup::placeBottomRight(window.get());
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), kExposeMs));
  }
  ~Program() {
    for (QWindow *w : QGuiApplication::topLevelWindows())
      if (w != window.get() && w->isVisible()) w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    window.reset();
    apptest::spin(50);
  }

  void set(const char *property, const QVariant &value) {
    main.setProperty(property, value);
    apptest::spin(30);
  }
  // A window through the main window's opener, as its buttons do.
  QQuickWindow *open(const char *name, const char *file) {
    QVariant w;
    QMetaObject::invokeMethod(window.get(), "openWindow", Q_RETURN_ARG(QVariant, w), Q_ARG(QVariant, name),
                              Q_ARG(QVariant, file));
    auto *q = qobject_cast<QQuickWindow *>(w.value<QObject *>());
    EXPECT_TRUE(q) << file;
    opened(q, window.get());
    return q;
  }
  // A window opened from another is the window manager's transient of its opener, so that the
  // manager keeps it over the opener it may lock, and is stacked above it. Empty when it is.
  static QString overItsOpener(QQuickWindow *w, QQuickWindow *opener) {
    const unsigned long id = w->winId(), owner = opener->winId();
    const unsigned long transientFor = xscreen::transientFor(id);
    if (transientFor != owner)
      return QString("%1 is transient for the X window 0x%2, not for %3 (0x%4)")
          .arg(w->objectName()).arg(transientFor, 0, 16).arg(opener->objectName()).arg(owner, 0, 16);
    QList<unsigned long> order;
    if (!apptest::waitFor([&] {
          order = xscreen::stacking();
          return order.contains(owner) && order.indexOf(id) > order.indexOf(owner);
        }))
      return QString("%1 is not stacked above %2 (at %3 and %4 of %5, from the bottom)")
          .arg(w->objectName(), opener->objectName()).arg(order.indexOf(id)).arg(order.indexOf(owner)).arg(order.size());
    return {};
  }
  // A window opened from another: shown, and over its opener.
  static void opened(QQuickWindow *w, QQuickWindow *opener) {
    if (!w) return;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w, kExposeMs)) << w->objectName().toStdString();
    if (!opener) return;
    const QString fault = overItsOpener(w, opener);
    EXPECT_TRUE(fault.isEmpty()) << fault.toStdString();
  }
  // Closing a window opened from another gives the opener back.
  static void backTo(QQuickWindow *opener) {
    if (!opener) return;
    EXPECT_TRUE(apptest::waitFor([&] { return xscreen::activeWindow() == opener->winId(); }))
        << opener->objectName().toStdString() << " is not active again, the window manager made 0x" << std::hex
        << xscreen::activeWindow() << " active";
  }
  static QQuickWindow *topLevel(const QString &name) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return apptest::topLevel(name);
  }
  static QObject *find(QQuickWindow *w, const QString &name) {
    QObject *found = nullptr;
    for (QObject *o : w->findChildren<QObject *>(name) + w->contentItem()->findChildren<QObject *>(name)) {
      found = o;
      if (o->property("visible").toBool()) return o;
    }
    return found ? found : QmlWindow::itemIn(w, name);
  }
  static void click(QQuickWindow *w, const QString &name) {
    QObject *o = w ? find(w, name) : nullptr;
    ASSERT_TRUE(o) << name.toStdString();
    QMetaObject::invokeMethod(o, "clicked");
    apptest::spin(30);
  }
  static void mouseClick(QQuickWindow *w, const QString &name) {
    EXPECT_TRUE(QmlWindow::mouseClick(qobject_cast<QQuickItem *>(w ? find(w, name) : nullptr))) << name.toStdString();
    apptest::spin(30);
  }
  static void ok(QQuickWindow *w) { click(w, "messageOk"); }
  static bool waiting(QQuickWindow *w) {
    QObject *o = w->property("waitingBox").value<QObject *>();
    return o && o->property("visible").toBool();
  }

  // The state shown now: taken from the X screen, saved and checked.
  void shot(QQuickWindow *w, const QString &name) {
    ASSERT_TRUE(w) << name.toStdString();
    apptest::spin(150);
    Album &album = Album::instance();
    const QString file = QString("%1/%2-%3.png").arg(lang).arg(++number, 2, 10, QChar('0')).arg(name);
    SCOPED_TRACE(file.toStdString());
    Album::Entry entry{file, w->objectName(), {}, {}, {}};
    if (!w->isVisible() || !w->isExposed()) entry.faults << "the window is not shown";
    const QRect frame = xscreen::frameOf(w->winId());
    const QRect screen(QPoint(0, 0), xscreen::screenSize());
    entry.frame = frame;
    if (frame.isEmpty()) entry.faults << "the X server knows no frame of the window";
    else if (!screen.contains(frame))
      entry.faults << QString("the window (%1,%2 %3x%4) is not inside the %5x%6 screen")
                          .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())
                          .arg(screen.width()).arg(screen.height());
    const QImage img = xscreen::grab(frame.intersected(screen));
    if (img.isNull() || colours(img) < 2) entry.faults << "the picture is empty (one colour)";
    QDir().mkpath(QFileInfo(album.dir + "/" + file).path());
    if (!img.isNull()) {
      EXPECT_TRUE(img.save(album.dir + "/" + file));
    }
    Inspector inspector{w, lang == "en", {}, {}, 0};
    inspector.run();
    entry.faults += inspector.faults;
    hanTexts += inspector.hanTexts;
    QStringList families = inspector.cjkFamilies.values();
    families.sort();
    entry.cjkFonts = families.join(", ");
    for (const QString &f : entry.faults) ADD_FAILURE() << file.toStdString() << ": " << f.toStdString();
    album.entries << entry;
  }
};

QStringList pictures() {
  QStringList out;
  for (int i = 0; i < 3; ++i) {
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(QColor::fromHsv(i * 100, 160, 220));
    const QString path = apptest::tempDir() + QString("/picture%1.png").arg(i);
    img.save(path);
    out << path;
  }
  return out;
}

void mainScreens(Program &p) {
  const bool zh = p.lang == "zh";
  QQuickWindow *w = p.window.get();
  p.set("connectstatus", -1);
  p.set("pagestatus", 0);
  p.shot(w, "main-connecting");
  p.set("pagestatus", 1);
  p.set("connectstatus", 1);
  p.shot(w, "main-info");
  emit p.main.verUpdate(true);
  emit p.main.dllVerUpdate(true);
  p.set("logenabel", 1);
  p.shot(w, "main-info-updates-logging");
  p.set("pagestatus", 2);
  p.set("connectstatus", 0);
  p.shot(w, "main-disconnected");
  // The retry's overlay ends by itself; its ten seconds are cut short here.
  for (QObject *timer : Program::find(w, "disconnectedPage")->findChildren<QObject *>())
    if (timer->inherits("QQmlTimer") && timer->property("interval").toInt() == 10000) timer->setProperty("interval", 1000);
  Program::click(w, "refreshButton");
  p.shot(w, "main-disconnected-retrying");
  EXPECT_TRUE(apptest::waitFor([&] { return !Program::find(w, "connectingOverlay")->property("visible").toBool(); }, 3000))
      << "the retry's overlay never ends";

  // The log cache question and both of its ends.
  for (const char *end : {"cleanSuccess", "cleanFail"}) {
    emit p.main.deleteLogCache();
    if (QString(end) == "cleanSuccess") p.shot(w, "main-logcache-question");
    Program::click(w, "confirmButton");
    QMetaObject::invokeMethod(&p.settings, end);
    p.shot(w, QString("main-logcache-%1").arg(end));
    Program::ok(w);
  }

  // The tray menu at the screen's bottom-right corner, where the tray icon is.
  const QRect area = w->screen()->availableGeometry();
  QVariant menu;
  QMetaObject::invokeMethod(w, "openTrayMenu", Q_RETURN_ARG(QVariant, menu), Q_ARG(QVariant, area.right() - 3),
                            Q_ARG(QVariant, area.bottom() - 3));
  auto *tray = qobject_cast<QQuickWindow *>(menu.value<QObject *>());
  ASSERT_TRUE(tray);
  EXPECT_TRUE(QTest::qWaitForWindowExposed(tray, kExposeMs));
  p.shot(tray, "traymenu");
  QMetaObject::invokeMethod(w, "closeTrayMenu");

  QQuickWindow *wire = p.open("wire", "Wire_tips.qml");
  p.shot(wire, "wiretips");
  wire->close();
  Program::backTo(w);
  // The log help of the information page.
  p.set("pagestatus", 1);
  if (QQuickWindow *help = p.open("logtips", "logtips.qml")) {
    help->close();
    Program::backTo(w);
  }
  (void)zh;
}

void settingScreens(Program &p) {
  p.set("pagestatus", 1);
  p.set("connectstatus", 1);
  QQuickWindow *s = p.open("settings", "Setting.qml");
  ASSERT_TRUE(s);
  p.shot(s, "setting-doip-off");
  emit p.settings.showUpdate();
  p.shot(s, "setting-new-version-mark");
  for (const char *signal : {"snEmpty", "isLastestversion", "netWorkError", "cleanSuccess", "cleanFail", "vciConnect",
                             "wireConnect", "sendError"}) {
    QMetaObject::invokeMethod(&p.settings, signal);
    p.shot(s, QString("setting-message-%1").arg(signal));
    Program::ok(s);
  }
  emit p.settings.updateFlag("1.3.0");
  p.shot(s, "setting-question-update");
  Program::click(s, "cancelButton");
  emit p.settings.updateWaiting();
  p.shot(s, "setting-waiting-update");
  emit p.settings.netWorkFail();
  EXPECT_FALSE(Program::waiting(s)) << "the update's wait outlives its failure";
  EXPECT_TRUE(apptest::waitFor([&] {
    QObject *m = s->property("messageBox").value<QObject *>();
    return m && m->property("visible").toBool();
  }, 5000));
  p.shot(s, "setting-message-netWorkFail");
  Program::ok(s);
  Program::mouseClick(s, "cleanCacheButton");
  p.shot(s, "setting-question-clean-cache");
  Program::click(s, "cancelButton");

  p.settings.doipReply = "sendSuccess";
  Program::mouseClick(s, "doipSwitch");
  p.shot(s, "setting-doip-on");
  Program::mouseClick(s, "doipMode2");
  p.shot(s, "setting-doip-on-mode2");
  s->close();
  Program::backTo(p.window.get());
}

void wifiScreens(Program &p) {
  p.set("pagestatus", 2);
  p.set("connectstatus", 0);
  QQuickWindow *w = p.open("wifi", "wificonnect.qml");
  ASSERT_TRUE(w);
  p.shot(w, "wifi-empty");
  p.main.interfaces = QStringList{"Wi-Fi", "Wi-Fi 2"};
  p.main.wifilist = QStringList{kVci, "HomeNet", "Lab"};
  p.main.joined = QStringList{kVci};
  emit p.main.interfacesChanged();
  emit p.main.wifilistchanged();
  apptest::spin(50);
  p.shot(w, "wifi-listed");
  QList<QQuickItem *> items;
  std::function<void(QQuickItem *)> collect = [&](QQuickItem *i) {
    if (i->objectName() == "wifiItem" && i->property("name").toString() == "HomeNet") items << i;
    for (QQuickItem *c : i->childItems()) collect(c);
  };
  collect(w->contentItem());
  ASSERT_FALSE(items.isEmpty());
  QMetaObject::invokeMethod(items.first(), "clicked");
  p.shot(w, "wifi-listed-expanded");
  emit p.main.showWifiLoading();
  p.shot(w, "wifi-joining");
  for (int status = 0; status <= 7; ++status) {
    if (status > 0) emit p.main.showWifiLoading();
    emit p.main.showWifiBox(status);
    EXPECT_FALSE(w->property("loading").toBool()) << "the join's overlay outlives status " << status;
    p.shot(w, QString("wifi-message-status%1").arg(status));
    Program::ok(w);
  }
  Program::click(w, "tipsButton");
  QQuickWindow *tips = w->findChild<QQuickWindow *>("wifiTipsWindow");
  Program::opened(tips, w);
  p.shot(tips, "wifitips");
  if (tips) {
    tips->close();
    Program::backTo(w);
  }
  emit p.main.checkLocation();
  p.shot(w, "wifi-question-location");
  Program::click(w, "cancelButton");
  EXPECT_TRUE(apptest::waitFor([&] { return !Program::topLevel("wifiWindow"); })) << "the location question's cancel";
  Program::backTo(p.window.get());
}

void updateScreens(Program &p) {
  p.set("pagestatus", 1);
  p.set("connectstatus", 1);
  QQuickWindow *u = p.open("update", "update.qml");
  ASSERT_TRUE(u);
  p.shot(u, "update-idle");
  auto flash = [&] {
    Program::click(u, "fwUpgradeButton");
    EXPECT_TRUE(apptest::waitFor([&] { return p.update.calls.filter("flash ").size() > 0; }));
    p.update.calls.clear();
  };
  flash();
  emit p.update.showWidget();
  emit p.update.showProgress();
  emit p.update.updateStatus("Don't close the interface when it is being updated.");
  emit p.update.updateProgress(42);
  p.shot(u, "update-flashing");
  emit p.update.hideProgress();
  emit p.update.showLoading();
  emit p.update.updateStatus("After download completed,wait for the device to reconnect.Don't close the screen.");
  p.shot(u, "update-flashing-reconnect");
  emit p.update.hideWidget();
  emit p.update.updatesuccess();
  p.shot(u, "update-message-success");
  Program::ok(u);
  flash();
  emit p.update.hideWidget();
  emit p.update.sameversion();
  p.shot(u, "update-message-sameversion");
  Program::ok(u);
  flash();
  emit p.update.hideWidget();
  emit p.update.updatefail();
  p.shot(u, "update-message-fail");
  Program::ok(u);
  EXPECT_TRUE(apptest::waitFor([&] { return !Program::topLevel("updateWindow"); })) << "a failed update closes its window";
  Program::backTo(p.window.get());
}

void feedbackScreens(Program &p) {
  auto openFeedback = [&] {
    QVariant opened;
    QMetaObject::invokeMethod(p.window.get(), "openFeedback", Q_RETURN_ARG(QVariant, opened));
    auto *f = qobject_cast<QQuickWindow *>(opened.value<QObject *>());
    Program::opened(f, p.window.get());
    return f;
  };
  QQuickWindow *f = openFeedback();
  ASSERT_TRUE(f);
  p.upload.loglist_choose.clear();
  emit p.upload.loglist_chooseChanged();
  p.shot(f, "feedback-empty");

  const bool zh = p.lang == "zh";
  p.upload.Email = "service.engineer@example.com";
  p.upload.VehicleBrand = zh ? "东风" : "Mercedes-Benz";
  p.upload.VehicleAge = "2019";
  p.upload.VehicleModel = zh ? "风神 AX7 四驱旗舰版" : "Sprinter 316 CDI long wheelbase";
  p.upload.SoftwareName = "XENTRY Diagnosis";
  p.upload.SoftwareVersion = "2024.06";
  p.upload.Description = zh ? "刷写发动机控制单元时通讯中断，下位机重新连接后无法继续。"
                            : "Communication stopped while flashing the engine control unit; after the VCI came back the "
                              "session could not continue.";
  for (const char *sig : {"EmailChanged", "VehicleBrandChanged", "VehicleAgeChanged", "VehicleModelChanged",
                          "SoftwareNameChanged", "SoftwareVersionChanged", "DescriptionChanged"})
    QMetaObject::invokeMethod(&p.upload, sig);
  p.upload.loglist_choose = QStringList{"/var/lib/pelko/logs/2026-12-01_100000.tra", "/var/lib/pelko/logs/b.tra"};
  emit p.upload.loglist_chooseChanged();
  p.upload.images = pictures();
  emit p.upload.imagePathsUpdated();
  p.shot(f, "feedback-filled");

  Program::click(f, "uploadButton");
  p.shot(f, "feedback-waiting-upload");
  for (const char *signal : {"vciConnectStatus", "emailEmpty", "fileEmpty", "vehicleEmpty", "softwareEmpty",
                             "descriptionEmpty", "uploadError", "uploadSuccess", "netWorkError"}) {
    if (QString(signal) != "vciConnectStatus") Program::click(f, "uploadButton");
    QMetaObject::invokeMethod(&p.upload, signal);
    EXPECT_FALSE(Program::waiting(f)) << "the upload's wait outlives " << signal;
    p.shot(f, QString("feedback-message-%1").arg(signal));
    Program::ok(f);
  }
  // A network failure's message closes the window.
  EXPECT_TRUE(apptest::waitFor([&] { return !Program::topLevel("uploadlogWindow"); })) << "the network failure's end";
  Program::backTo(p.window.get());
  f = openFeedback();
  ASSERT_TRUE(f);

  // The log list and the help are windows of their own, opened by the feedback window's buttons.
  auto openFrom = [&](const char *button, const char *name) {
    Program::click(f, button);
    QQuickWindow *opened = nullptr;
    EXPECT_TRUE(apptest::waitFor([&] { return (opened = Program::topLevel(name)) != nullptr; })) << name;
    Program::opened(opened, f);
    return opened;
  };
  QQuickWindow *list = openFrom("chooseLogsButton", "loglistWindow");
  p.shot(list, "loglist");
  if (list) Program::click(list, "cancelButton");
  Program::backTo(f);
  const QVariantList logs = p.upload.Logcheck;
  p.upload.Logcheck.clear();
  list = openFrom("chooseLogsButton", "loglistWindow");
  p.shot(list, "loglist-empty");
  if (list) Program::click(list, "cancelButton");
  Program::backTo(f);
  p.upload.Logcheck = logs;

  QQuickWindow *tips = openFrom("logTipsButton", "logtipsWindow");
  p.shot(tips, "logtips");
  if (tips) tips->close();
  Program::backTo(f);
  f->close();
  Program::backTo(p.window.get());
}

void everyScreen(int flag) {
  Program p(flag);
  ASSERT_TRUE(p.window);
  mainScreens(p);
  settingScreens(p);
  wifiScreens(p);
  updateScreens(p);
  feedbackScreens(p);
  if (flag) {
    EXPECT_GT(p.hanTexts, 0) << "the Chinese screens showed no Chinese text";
  }
}

class XvfbScreens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Album::instance().dir = qEnvironmentVariable("PELKO_SHOT_DIR");
    // The bundled font, when the run has a stand-in for it, goes where the program looks for it.
    const QString font = qEnvironmentVariable("PELKO_SHOT_FONT");
    if (!font.isEmpty()) {
      const QString to = AppPaths::appDir() + "/fonts/SourceHanSansCN-Normal.ttf";
      QDir().mkpath(QFileInfo(to).path());
      ASSERT_TRUE(QFile::copy(font, to)) << font.toStdString();
    }
    Startup::loadFont();
    // The stand-in's family plays the bundled font's, which the screens name.
    if (!font.isEmpty()) QFont::insertSubstitution("Source Han Sans CN", QGuiApplication::font().family());
    ASSERT_TRUE(xscreen::open()) << "no X server at $DISPLAY";
    // Every window of the tests is shown once the window manager is at work.
    xscreen::waitForWindowManager(kExposeMs);
  }
  static void TearDownTestSuite() {
    Album::instance().writeIndex();
    xscreen::close();
  }
};

TEST_F(XvfbScreens, TheRealScreenAndItsWindowManager) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  EXPECT_TRUE(xscreen::waitForWindowManager(10000)) << "no window manager runs on the screen";
  const qreal scale = qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble() : 1;
  EXPECT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), scale);
  EXPECT_FALSE(Album::instance().dir.isEmpty()) << "PELKO_SHOT_DIR names the folder of the shots";
}

// The check sees what it is for: a text that runs out of the box holding it while another fits
// its own, and a window opened without its opener as its parent while another has it.
TEST_F(XvfbScreens, TheCheckSeesATextOutOfItsBoxAndAWindowWithoutItsOpener) {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(
import QtQuick 2.15
import QtQuick.Window 2.15
Window {
    id: root
    objectName: "opener"
    width: 320; height: 200
    color: "#E9ECF0"
    Rectangle {
        x: 20; y: 20; width: 160; height: 40
        color: "#FFFFFF"
        Text { objectName: "fits"; x: 8; y: 8; text: "Fits"; font.pixelSize: 12 }
    }
    Rectangle {
        x: 20; y: 80; width: 160; height: 40
        color: "#FFFFFF"
        Text { objectName: "planted"; x: 8; y: 8; text: "A text much wider than the white box"; font.pixelSize: 12 }
    }
    Component { id: dialog; Window { flags: Qt.Dialog; width: 160; height: 100; color: "#FFFFFF" } }
    function open(parented) {
        var w = dialog.createObject(parented ? root : null, { objectName: parented ? "parented" : "orphan" })
        w.show()
        return w
    }
}
)", QUrl("qrc:/planted.qml"));
  std::unique_ptr<QQuickWindow> opener(qobject_cast<QQuickWindow *>(component.create()));
  ASSERT_TRUE(opener) << component.errorString().toStdString();
  opener->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(opener.get(), kExposeMs));

  Inspector inspector{opener.get(), true, {}, {}, 0};
  inspector.run();
  ASSERT_EQ(inspector.faults.size(), 1) << inspector.faults.join("\n").toStdString();
  EXPECT_TRUE(inspector.faults[0].contains("planted") && inspector.faults[0].contains("out of its box"))
      << inspector.faults[0].toStdString();

  for (const bool parented : {false, true}) {
    QVariant w;
    QMetaObject::invokeMethod(opener.get(), "open", Q_RETURN_ARG(QVariant, w), Q_ARG(QVariant, parented));
    std::unique_ptr<QQuickWindow> child(qobject_cast<QQuickWindow *>(w.value<QObject *>()));
    ASSERT_TRUE(child);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(child.get(), kExposeMs));
    EXPECT_EQ(Program::overItsOpener(child.get(), opener.get()).isEmpty(), parented) << child->objectName().toStdString();
  }
}

TEST_F(XvfbScreens, English) { everyScreen(0); }
TEST_F(XvfbScreens, Chinese) { everyScreen(1); }

}  // namespace
