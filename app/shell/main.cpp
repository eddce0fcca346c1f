// PK-J2534_ToolBox: the desktop program that manages the VCI.
#include <QApplication>

#include "shell/log.h"

int main(int argc, char *argv[]) {
  QApplication app(argc, argv);
  Log::instance();
  return 0;
}
