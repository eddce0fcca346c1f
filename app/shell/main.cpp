// PK-J2534_ToolBox: the desktop program that manages the VCI.
#include <QApplication>

#include "appplatform/elevation.h"
#include "shell/startup.h"

static void initResources() { Q_INIT_RESOURCE(qml); }

int main(int argc, char *argv[]) {
  // Before anything reads the environment or starts a thread, and before the display opens.
  SystemElevation::dropUserSettings();
  SystemElevation::checkForwardedEnvironment();
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
  // Widgets are there for the tray icon and the file dialogs.
  QApplication app(argc, argv);
  initResources();
  return Startup::run(Elevation::current());
}
