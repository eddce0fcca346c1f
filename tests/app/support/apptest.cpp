/*
 * Shared helpers for the desktop program's tests. They read the scratch paths that main() put in
 * the environment, make sparse or fully allocated files, wait while keeping the event loop
 * running, find windows, read the file log, capture Qt messages, and load QML views and save them
 * as pictures. Qt messages are captured through one process-wide handler shared by every live
 * DebugCapture. The first capture installs the handler, the last one restores the previous
 * handler, and the previous handler still receives every message.
 */
#include "apptest.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTextStream>
#include <QThread>
#include <QUrl>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QtDebug>
#include <QtTest/QTest>
#include <mutex>

#include "support/scratch.h"
#include "core/log.h"

namespace apptest {

namespace {

// Guards the list and the counter, because the message handler may run on any thread.
std::mutex g_captureLock;
QStringList g_captured;
// The number of live DebugCapture objects; messages are kept only while it is above zero.
int g_captures = 0;
// The handler that was installed before the first capture; it is put back when the last capture
// ends.
QtMessageHandler g_previous = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg) {
  {
    std::lock_guard<std::mutex> g(g_captureLock);
    if (g_captures > 0) g_captured << msg;
  }
  // Every message still reaches the earlier handler, whether or not it was captured.
  if (g_previous) g_previous(type, ctx, msg);
}

}  // namespace

QString scratchRoot() { return qEnvironmentVariable("PELKO_TEST_SCRATCH"); }
QString dataRoot() { return qEnvironmentVariable("PELKO_PROGRAMDATA"); }
QString appDir() { return qEnvironmentVariable("PELKO_APP_DIR"); }
QString tempDir() { return qEnvironmentVariable("TMPDIR"); }

void sparseFile(const QString &path, qint64 size) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  // Resizing a newly created file extends it without writing any data, so a large size costs no
  // blocks where the filesystem supports holes.
  if (!f.open(QIODevice::WriteOnly) || !f.resize(size)) ADD_FAILURE() << "cannot make " << path.toStdString();
}

void allocatedFile(const QString &path, qint64 size) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  // A size of 0 skips fallocate, because fallocate rejects a length of zero.
  if (!f.open(QIODevice::WriteOnly) || (size > 0 && ::fallocate(f.handle(), 0, 0, size) != 0))
    ADD_FAILURE() << "cannot allocate " << path.toStdString();
}

QString ownLoopback() { return QString::fromStdString(scratch::OwnLoopback(kLoopbackNet)); }

// Each round processes events for up to 10 ms and then sleeps 1 ms. At the time-out, pred is asked
// once more, so a condition that came true in the last round still counts. With ms = 0 and a false
// pred, pred runs twice and no events are processed.
bool waitFor(const std::function<bool()> &pred, int ms) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() >= ms) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Processes events instead of sleeping, so timers and queued signals fire during the wait.
void spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

// Returns the first visible match; it is null when that window is not a QQuickWindow.
QQuickWindow *topLevel(const QString &name) {
  for (QWindow *w : QGuiApplication::topLevelWindows())
    if (w->objectName() == name && w->isVisible()) return qobject_cast<QQuickWindow *>(w);
  return nullptr;
}

QStringList fileLogLines() {
  QFile f(Log::instance().filePath());
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  QTextStream in(&f);
  in.setCodec("UTF-8");
  QStringList lines;
  while (!in.atEnd()) lines << in.readLine();
  return lines;
}

int fileLogCount(const QString &text) {
  int n = 0;
  // Counts matching lines, not occurrences: each line adds 0 or 1.
  for (const QString &l : fileLogLines()) n += l.contains(text);
  return n;
}

int fileLogLineCount(const QString &text) {
  // "] " closes the time stamp. For text "done", the line "[t] done" matches but "[t] done twice"
  // does not.
  const QString line = QStringLiteral("] ") + text;
  int n = 0;
  for (const QString &l : fileLogLines()) n += l.endsWith(line);
  return n;
}

DebugCapture::DebugCapture() {
  std::lock_guard<std::mutex> g(g_captureLock);
  // Only the first of nested captures clears the list and installs the handler; later captures
  // share that list.
  if (g_captures++ == 0) {
    g_captured.clear();
    g_previous = qInstallMessageHandler(captureHandler);
  }
}

DebugCapture::~DebugCapture() {
  std::lock_guard<std::mutex> g(g_captureLock);
  // When the last capture ends, the handler from before the first capture is restored.
  if (--g_captures == 0) qInstallMessageHandler(g_previous);
}

QStringList DebugCapture::lines() const {
  std::lock_guard<std::mutex> g(g_captureLock);
  return g_captured;
}

int DebugCapture::count(const QString &text) const {
  std::lock_guard<std::mutex> g(g_captureLock);
  int n = 0;
  for (const QString &l : g_captured) n += l.contains(text);
  return n;
}

// Empties the list that every live capture shares.
void DebugCapture::clear() {
  std::lock_guard<std::mutex> g(g_captureLock);
  g_captured.clear();
}

std::unique_ptr<QQuickView> loadQml(const QString &file, const QVariantMap &context, QString *error) {
  auto view = std::make_unique<QQuickView>();
  for (auto it = context.begin(); it != context.end(); ++it)
    view->rootContext()->setContextProperty(it.key(), it.value());
  QUrl url = file.startsWith(QLatin1String("qrc:")) ? QUrl(file) : QUrl::fromLocalFile(file);
  // The window takes the root item's size.
  view->setResizeMode(QQuickView::SizeViewToRootObject);
  view->setSource(url);
  if (view->status() != QQuickView::Ready) {
    if (error) {
      QStringList texts;
      for (const auto &e : view->errors()) texts << e.toString();
      *error = texts.join(QLatin1Char('\n'));
    }
    return nullptr;
  }
  view->show();
  return view;
}

namespace {

// The software renderer cannot read a window back; the item renders itself.
bool grabToPng(QQuickWindow &window, QQuickItem *root, const QString &pngPath) {
  // Waits up to 5 s for the window to be exposed.
  if (!QTest::qWaitForWindowExposed(&window, 5000)) {
    qWarning() << "saveScreenshot: the window was never exposed";
    return false;
  }
  QImage img;
  if (root) {
    // grabToImage is asynchronous. The loop quits on ready or after 5 s, and a grab that never
    // finished leaves the image null.
    QSharedPointer<QQuickItemGrabResult> grab = root->grabToImage();
    if (grab) {
      QEventLoop loop;
      QObject::connect(grab.data(), &QQuickItemGrabResult::ready, &loop, &QEventLoop::quit);
      QTimer::singleShot(5000, &loop, &QEventLoop::quit);
      loop.exec();
      img = grab->image();
    }
  }
  if (img.isNull()) {
    qWarning() << "saveScreenshot: nothing grabbed";
    return false;
  }
  QDir().mkpath(QFileInfo(pngPath).absolutePath());
  return img.save(pngPath, "PNG");
}

}  // namespace

// A view grabs its root object; a window grabs its content item.
bool saveScreenshot(QQuickView &view, const QString &pngPath) { return grabToPng(view, view.rootObject(), pngPath); }

bool saveScreenshot(QQuickWindow &window, const QString &pngPath) {
  return grabToPng(window, window.contentItem(), pngPath);
}

}  // namespace apptest
