// The program's start: one instance per user session, administrator rights, the backends the
// screens use, the main window loaded from the resources and placed at the bottom-right.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSharedMemory>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWindow>
#include <functional>
#include <memory>

#include <sys/types.h>

class Elevation;

namespace Startup {

inline const char kServerName[] = "PELKOBox_SingleInstanceServer";
inline const char kSharedMemoryKey[] = "857360656774";
inline const char kActivate[] = "activate";
inline const char kRunas[] = "runas";
inline const char kMainUrl[] = "qrc:/main.qml";
inline const char kOrganisation[] = "Korvantix";
inline const char kOrganisationDomain[] = "pelko-cloud.example";
inline const char kApplication[] = "PK-J2534_ToolBox";

// The exit code of a start that must end here, or that it goes on.
struct Verdict {
  bool goOn = true;
  int exitCode = 0;
};

// The one running instance: a second start hands it "activate" and ends; the running one
// brings its main window to the front. The name's socket lies in a folder only the session's
// user can write (see folder()), and a server is believed only when it is that user's.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  SingleInstance();
  ~SingleInstance() override;

  // A running instance was told (exit 0), holds the key (exit 0), or the key could be neither
  // attached nor made (exit -1); otherwise this is the instance and it goes on.
  Verdict acquire();
  // Gives the name up, so that a restarted copy of this program becomes the instance.
  void release();
  // Takes the name again after a restart that did not happen.
  void reacquire();
  bool listening() const { return m_server.isListening(); }
  // The path of the name's socket while this instance listens.
  QString socketPath() const { return m_server.isListening() ? m_path : QString(); }
  // The session's user: the one pkexec names for the copy it started as root, else this
  // process's. The folder of the name: the user's runtime folder ($XDG_RUNTIME_DIR, not for the
  // copy pkexec started, then /run/user/<uid>) when the user owns it and no one else may enter
  // it, else "pelko-<uid>" in the temporary folder, made so. Empty when neither is safe: the
  // start then goes on without the name.
  static uid_t sessionUser();
  static QString folder();
  // Test seam: called with the folder once it is checked and open, before the name in it is
  // looked at.
  static void setFolderHook(std::function<void(const QString &folder)> hook);
  void setWindow(QWindow *window) { m_window = window; }

 signals:
  void activated();

 private:
  void onNewConnection();
  bool listen();
  // The folder of the name, checked and open: its descriptor and its path, or -1.
  static int openFolder(QString *path);
  // The name's socket by a path through the folder's descriptor, which names the folder that
  // was checked whatever its path names since.
  QString throughFolder() const;

  int m_dirFd = -1;  // the folder of the name, open while this instance may listen in it
  QLocalServer m_server;
  QString m_path;  // the name's socket
  std::unique_ptr<QSharedMemory> m_memory;
  QPointer<QWindow> m_window;
};

// The first argument after the program is exactly "runas": this copy is the restarted one, or
// the user asked it to go on without asking again.
bool restartedElevated(const QStringList &arguments);

// Administrator rights: a start without them restarts the program through the layer, unless it
// is the restarted copy. The instance gives its name to the restarted copy first and takes it
// back when the restart did not happen. Ends the start (exit 0) once the copy runs.
Verdict elevate(Elevation &elevation, const QStringList &arguments, SingleInstance &instance);

// Where a window of size goes in the available area: its right and bottom edges on the area's
// last pixel column and row. A window larger than the area gets a negative coordinate.
QPoint bottomRight(const QRect &available, const QSize &size);
// Puts the window at the bottom-right of the primary screen (the first one when there is no
// primary) and shows it in front.
void placeBottomRight(QWindow *window);

// The screens' font: the bundled file beside the program when it is there; without it the
// system's copy of the same design stands in for the family the screens name.
void loadFont();

// The whole start; the application object exists already.
int run(Elevation &elevation);

}  // namespace Startup
