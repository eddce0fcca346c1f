/*
 * Checks the built J2534 library's binary interface. Its dynamic symbol table must define exactly
 * the fifteen PassThru functions; loaded by path, it must expose them but not internals, answer an
 * unknown device with the right error code and text, and stay loaded after dlclose.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "j2534.h"

namespace {

const std::set<std::string> kExports = {
    "PassThruOpen",          "PassThruClose",          "PassThruConnect",
    "PassThruDisconnect",    "PassThruReadMsgs",       "PassThruWriteMsgs",
    "PassThruStartPeriodicMsg", "PassThruStopPeriodicMsg", "PassThruStartMsgFilter",
    "PassThruStopMsgFilter", "PassThruSetProgrammingVoltage", "PassThruReadVersion",
    "PassThruGetLastError",  "PassThruIoctl",          "PassThruReset",
};

TEST(Abi, TheLibraryDefinesExactlyTheFifteenFunctions) {
  // --defined-only leaves out symbols the library imports, so only its own exports are listed.
  std::string cmd = std::string("nm -D --defined-only '") + PELKO_J2534_LIB + "'";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string addr, type, name;
    // Keeps the third field of each line, the symbol name, and skips lines with fewer fields.
    if (in >> addr >> type >> name) names.insert(name);
  }
  // A nonzero status means nm failed, so the names read may be incomplete.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(names, kExports);
}

TEST(Abi, ClientsLoadItByPathAndItStaysLoaded) {
  void *lib = dlopen(PELKO_J2534_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const std::string &name : kExports) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
  EXPECT_EQ(dlsym(lib, "J2534DevMgr_Create"), nullptr);  // internals stay inside

  auto close = reinterpret_cast<PTCLOSE>(dlsym(lib, "PassThruClose"));
  auto lastError = reinterpret_cast<PTGETLASTERROR>(dlsym(lib, "PassThruGetLastError"));
  auto reset = reinterpret_cast<PTRESET>(dlsym(lib, "PassThruReset"));
  ASSERT_TRUE(close && lastError && reset);
  // No device has been opened, so any identifier, here 77, is unknown.
  EXPECT_EQ(close(77), ERR_INVALID_DEVICE_ID);
  char text[80];
  EXPECT_EQ(lastError(text), STATUS_NOERROR);
  EXPECT_STREQ(text, "PassThru device identifier is not recognized");
  // A null text buffer is refused rather than written to.
  EXPECT_EQ(lastError(nullptr), ERR_NULL_PARAMETER);
  EXPECT_EQ(reset(), STATUS_NOERROR);

  // Never unloaded: the driver's threads may outlive a client's dlclose.
  EXPECT_EQ(dlclose(lib), 0);
  // With RTLD_NOLOAD, dlopen returns a handle only if the library is still in memory; the extra
  // reference is then released.
  void *again = dlopen(PELKO_J2534_LIB, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(again, nullptr);
  if (again) dlclose(again);
}

}  // namespace
