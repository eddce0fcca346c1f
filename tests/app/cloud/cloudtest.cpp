#include <gtest/gtest.h>

#include <QCoreApplication>

namespace {

// The network stack loads its bearer plugins from the library paths; they talk to the system
// bus on a thread of their own, which these tests neither need nor want (and which the thread
// checker cannot see into). The platform plugin is loaded by then.
class NoBearerPlugins : public ::testing::Environment {
 public:
  void SetUp() override { QCoreApplication::setLibraryPaths({}); }
};

const auto *g_env = ::testing::AddGlobalTestEnvironment(new NoBearerPlugins);

}  // namespace

// Qt is not built with the thread checker: the network stack's own threads (HTTP, bearer) hand
// data to the GUI thread through Qt's locks, which the checker cannot see. The program's cloud
// code runs on the GUI thread alone; what remains to check is the tests' own threads.
extern "C" const char *__tsan_default_suppressions() {
  return "race:libQt5Core.so\n"
         "race:libQt5Network.so\n"
         "race:libQt5DBus.so\n"
         "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n";
}

// The offscreen platform plugin keeps its screen objects (a QObject and its guard among them)
// until the process ends; the stacks stop in the uninstrumented libraries.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libqoffscreen.so\n"
         "leak:libQt5Gui.so\n"
         "leak:libQt5Core.so\n";
}
