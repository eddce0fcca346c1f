#include "core/globals.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <deque>
#include <mutex>

#include "core/apppaths.h"

Globals &globals() {
  static Globals g;
  return g;
}

IniFile &deploySettings() {
  static IniFile s(AppPaths::deployIni());
  return s;
}

namespace {

// Changes waiting for the GUI thread, in call order. They travel through this queue rather than
// inside Qt's posted events so that the hand-over is a plain lock that every checker can see.
std::mutex g_pendingLock;
std::deque<std::function<void()>> g_pending;

void runPending() {
  for (;;) {
    std::function<void()> change;
    {
      std::lock_guard<std::mutex> lock(g_pendingLock);
      if (g_pending.empty()) return;
      change = std::move(g_pending.front());
      g_pending.pop_front();
    }
    change();
  }
}

// Runs the queue on the GUI thread. It is woken by name, so the wake-up itself carries nothing.
class PendingRunner : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void runPending() { ::runPending(); }
};

// Made on the GUI thread when the application object starts. It is never deleted: a pool task
// may still hold it while the application object ends.
std::atomic<PendingRunner *> g_runner{nullptr};

void makeRunner() {
  if (!g_runner.load()) g_runner.store(new PendingRunner);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(makeRunner)

void Globals::onGuiThread(std::function<void()> change) {
  QCoreApplication *app = QCoreApplication::instance();
  PendingRunner *runner = g_runner.load();
  if (!app || !runner || QThread::currentThread() == app->thread()) {
    change();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_pendingLock);
    g_pending.push_back(std::move(change));
  }
  QMetaObject::invokeMethod(runner, "runPending", Qt::QueuedConnection);
}

void Globals::setIsconnectedinterfaces(const QString &v) {
  onGuiThread([this, v] { isconnectedinterfaces = v; });
}

void Globals::setAllInterfaces(const QStringList &v) {
  onGuiThread([this, v] { allInterfaces = v; });
}

void Globals::setSelectedInterface(const QString &v) {
  onGuiThread([this, v] { selected_interface = v; });
}

void Globals::setWifiSsids(const QStringList &v) {
  onGuiThread([this, v] { wifi_ssids = v; });
}

void Globals::setWindowsVer(const QString &v) {
  onGuiThread([this, v] { windows_ver = v; });
}

std::atomic<bool> read_allinfo_enabled{true};

#include "globals.moc"
