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
// data to the GUI thread through Qt's locks, which the checker cannot see. Only accesses made
// from inside Qt's and GLib's libraries are let through, as in the other application tests; the
// program's own code and the tests' threads are checked. The last line: glibc frees a joined
// thread's dynamic TLS (the driver library's, loaded by path) inside pthread_join, before the
// checker's join takes effect, so the free looks unordered with that thread's allocation.
extern "C" const char *__tsan_default_suppressions() {
  return "called_from_lib:libQt5Core.so.5\n"
         "called_from_lib:libQt5Network.so.5\n"
         "called_from_lib:libQt5DBus.so.5\n"
         "called_from_lib:libQt5Gui.so.5\n"
         "called_from_lib:libQt5Qml.so.5\n"
         "called_from_lib:libQt5QmlModels.so.5\n"
         "called_from_lib:libQt5Quick.so.5\n"
         "called_from_lib:libQt5QuickTemplates2.so.5\n"
         "called_from_lib:libQt5QuickControls2.so.5\n"
         "called_from_lib:libqoffscreen.so\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "race:_dl_deallocate_tls\n";
}

// The offscreen platform plugin keeps its screen objects (a QObject and its guard among them)
// until the process ends; the stacks stop in the uninstrumented libraries.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libqoffscreen.so\n"
         "leak:libQt5Gui.so\n"
         "leak:libQt5Core.so\n";
}
