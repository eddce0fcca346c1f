/*
 * Makes ProcessLauncher the default Launcher through Swappable and implements it with Qt and the
 * system. It reports this executable's file name, sets a program's mode before starting it
 * detached, and ends the event loop.
 */
#include "appplatform/launcher.h"
#include "appplatform/swappable.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

Swappable<Launcher, ProcessLauncher> g_current;

}  // namespace

Launcher &Launcher::current() { return g_current.current(); }

void Launcher::setCurrent(Launcher *launcher) { g_current.setCurrent(launcher); }

QString ProcessLauncher::programName() {
  // Without a QCoreApplication, the name is the last path segment of the /proc/self/exe link's
  // target.
  if (QCoreApplication::instance()) return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().section(QLatin1Char('/'), -1);
}

bool ProcessLauncher::startDetached(const QString &program, const QStringList &arguments) {
  // The mode is set to exactly 0700, dropping any other bits. If chmod fails, nothing is started.
  if (::chmod(QFile::encodeName(program).constData(), S_IRWXU) != 0) return false;
  // The program runs with its own folder as the working directory.
  return QProcess::startDetached(program, arguments, QFileInfo(program).absolutePath());
}

void ProcessLauncher::quitApplication() { QCoreApplication::quit(); }
