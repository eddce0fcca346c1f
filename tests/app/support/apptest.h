// What every test of the desktop program shares. Each test program runs with a QApplication on
// the offscreen platform and, before it starts, gets a scratch tree of its own (CTest runs every
// case as its own process, so every case has its own):
//   <scratch>/data        the data root ($PELKO_PROGRAMDATA)
//   <scratch>/install/bin the application folder ($PELKO_APP_DIR); its parent is <scratch>/install
//   <scratch>/tmp         $TMPDIR
//   <scratch>/config      $XDG_CONFIG_HOME
// $PELKO_VCI_HOST, $PELKO_CLOUD_URL and $PELKO_GEOIP_URLS point at loopback addresses where
// nothing listens, so no test can reach the VCI's address, the cloud or a geo-IP service.
#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QQuickView>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <ostream>

// Texts in a failed expectation print as text, not as bytes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList &s, std::ostream *os) { *os << s.join(QStringLiteral(" | ")).toStdString(); }
QT_END_NAMESPACE

namespace apptest {

QString scratchRoot();
QString dataRoot();
QString appDir();
QString tempDir();
// A loopback address of this process alone (127.77.y.z), for the simulated VCI and fake peers;
// the harness points the program's addresses there too.
constexpr int kLoopbackNet = 77;
QString ownLoopback();

// A file of that size with nothing written (a test failure when it cannot be made): sizes of
// gigabytes cost no disk. Missing folders are made.
void sparseFile(const QString &path, qint64 size);
// A file of that size whose blocks are all allocated (nothing written, so gigabytes are made at
// once, but they take that much disk while the file lives). Missing folders are made.
void allocatedFile(const QString &path, qint64 size);

// Runs the event loop until pred holds or ms pass; returns pred's last value.
bool waitFor(const std::function<bool()> &pred, int ms = 5000);
// Runs the event loop for ms.
void spin(int ms);

// The visible top-level window of that object name; null when none is on the screen.
QQuickWindow *topLevel(const QString &name);

// The lines of this run's file log (time stamps included), read from disk.
QStringList fileLogLines();
// How many of them contain text.
int fileLogCount(const QString &text);
// How many of them are exactly text after the time stamp.
int fileLogLineCount(const QString &text);

// Debug, warning and critical lines of the program, for the life of the object. Lines written
// on other threads are kept too.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture &) = delete;
  DebugCapture &operator=(const DebugCapture &) = delete;

  QStringList lines() const;
  int count(const QString &text) const;  // lines that contain text
  bool has(const QString &text) const { return count(text) > 0; }
  void clear();
};

// Loads a QML file (a path or a qrc URL) in a view on the software Quick backend, with the
// given objects as context properties. Null with the error text when it does not load.
std::unique_ptr<QQuickView> loadQml(const QString &file, const QVariantMap &context, QString *error = nullptr);
// Saves a picture of the view as PNG; false when nothing could be grabbed.
bool saveScreenshot(QQuickView &view, const QString &pngPath);
// The same for a window made by a QML file whose root is a Window: its content is grabbed.
bool saveScreenshot(QQuickWindow &window, const QString &pngPath);

}  // namespace apptest
