// main() of every test program of the desktop program: a scratch tree and loopback-only
// addresses of its own, a QApplication on the offscreen platform, then the tests.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <filesystem>
#include <string>

#include "apptest.h"
#include "qt_tsan.h"
#include "support/scratch.h"

namespace {

void setEnv(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

std::string makeScratch() {
  std::string base = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  std::string tmpl = base + "/pelko-app-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  namespace fs = std::filesystem;
  for (const char *sub : {"data", "install/bin", "tmp", "config", "runtime"}) fs::create_directories(fs::path(tmpl) / sub);
  return tmpl;
}

}  // namespace

// The offscreen platform keeps its screen objects until the process ends, and the software
// renderer of the QML tests its images and textures; the stacks of those blocks pass through the
// platform plugin and the Quick library. A test program may give a list of its own.
extern "C" __attribute__((weak)) const char *__lsan_default_suppressions() {
  return "leak:libqoffscreen.so\n"
         "leak:QWindowSystemInterface::handleScreenAdded\n"
         "leak:QPlatformScreen::QPlatformScreen\n"
         "leak:libQt5Quick.so\n"
         "leak:QImageData::create\n"
         "leak:QPlatformIntegration::createPlatformPixmap\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n";
}

// The thread checker's list of Qt's own accesses, from qt.tsan beside this file.
extern "C" __attribute__((weak)) const char *__tsan_default_suppressions() { return apptest::kQtTsanList; }

int main(int argc, char **argv) {
  std::string scratch = makeScratch();
  if (scratch.empty()) {
    fprintf(stderr, "cannot make a scratch folder\n");
    return 1;
  }
  const std::string loop = scratch::OwnLoopback(apptest::kLoopbackNet);
  setEnv("PELKO_TEST_SCRATCH", scratch);
  setEnv("PELKO_PROGRAMDATA", scratch + "/data");
  setEnv("PELKO_APP_DIR", scratch + "/install/bin");
  setEnv("TMPDIR", scratch + "/tmp");
  setEnv("XDG_CONFIG_HOME", scratch + "/config");
  setEnv("XDG_RUNTIME_DIR", scratch + "/runtime");
  chmod((scratch + "/runtime").c_str(), 0700);
  setEnv("PELKO_VCI_HOST", loop);
  // Nothing listens on the discard port of these addresses: a request fails at once.
  setEnv("PELKO_CLOUD_URL", "http://" + loop + ":9");
  setEnv("PELKO_GEOIP_URLS", "http://" + loop + ":9/a http://" + loop + ":9/b http://" + loop + ":9/c");
  // A test that runs on a real screen (under Xvfb) names its platform; the rest are offscreen.
  setEnv("QT_QPA_PLATFORM", getenv("PELKO_TEST_QPA") && *getenv("PELKO_TEST_QPA") ? getenv("PELKO_TEST_QPA") : "offscreen");
  setEnv("QT_QUICK_BACKEND", "software");
  setEnv("QML_DISABLE_DISK_CACHE", "1");
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("HTTPS_PROXY");

  int rc;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  if (!getenv("PELKO_KEEP_SCRATCH")) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  return rc;
}
