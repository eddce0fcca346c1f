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

// The offscreen platform plugin keeps its screen objects (a QObject and its guard among them)
// until the process ends, and so does Qt Quick for a window a test loaded; the stacks stop in the
// uninstrumented libraries.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libqoffscreen.so\n"
         "leak:libQt5Gui.so\n"
         "leak:libQt5Core.so\n"
         "leak:libQt5Quick.so\n";
}
