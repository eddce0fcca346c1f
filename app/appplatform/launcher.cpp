#include "appplatform/launcher.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

Launcher *g_current = nullptr;

}  // namespace

Launcher &Launcher::current() {
  static ProcessLauncher process;
  return g_current ? *g_current : process;
}

void Launcher::setCurrent(Launcher *launcher) { g_current = launcher; }

QString ProcessLauncher::programName() {
  if (QCoreApplication::instance()) return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().section(QLatin1Char('/'), -1);
}

bool ProcessLauncher::startDetached(const QString &program, const QStringList &arguments) {
  if (::chmod(QFile::encodeName(program).constData(), S_IRWXU) != 0) return false;
  return QProcess::startDetached(program, arguments, QFileInfo(program).absolutePath());
}

void ProcessLauncher::quitApplication() { QCoreApplication::quit(); }
