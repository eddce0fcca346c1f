/* The driver's version record: a fixed-file-info block in the Windows layout, in a section of
 * its own (".pelko_version"), so that a tool can read the file version from the file without
 * loading the library. The numbers come from the project version through the build. Not
 * exported: the library's exports stay the fifteen pass-thru functions. */
#include <stdint.h>

#include "platform/versionrecord.h"

#ifndef PELKO_VERSION_MAJOR
#error "the build gives the version numbers"
#endif

namespace {

constexpr uint32_t kVersionMS = (uint32_t(PELKO_VERSION_MAJOR) << 16) | (uint32_t(PELKO_VERSION_MINOR) & 0xFFFF);
constexpr uint32_t kVersionLS = (uint32_t(PELKO_VERSION_PATCH) << 16) | (uint32_t(PELKO_VERSION_TWEAK) & 0xFFFF);

}  // namespace

__attribute__((section(PELKO_VERSION_SECTION), used))
static const FixedFileInfo PelkoJ2534_VersionRecord = {
    kFixedFileInfoSignature,
    0x00010000u,  /* structure version 1.0 */
    kVersionMS,   kVersionLS,
    kVersionMS,   kVersionLS, /* product version: the same */
    0x3Fu,        /* flags mask */
    0u,           /* flags: a release */
    0x00040004u,  /* OS: 32-bit Windows NT */
    0x2u,         /* type: a library */
    0u,           0u, 0u,
};
