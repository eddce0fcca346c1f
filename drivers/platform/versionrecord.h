/* The version record of the project's libraries: a fixed-file-info block in the Windows layout
 * (thirteen 32-bit words, the first the signature), kept in an ELF section of its own so that a
 * reader finds the file version without loading the library. The driver's build writes it; the
 * application's file-version reader reads it back. */
#pragma once

#include <stdint.h>

/* The section's name, as a literal for the section attribute. */
#define PELKO_VERSION_SECTION ".pelko_version"

struct FixedFileInfo {
  uint32_t dwSignature;
  uint32_t dwStrucVersion;
  uint32_t dwFileVersionMS;
  uint32_t dwFileVersionLS;
  uint32_t dwProductVersionMS;
  uint32_t dwProductVersionLS;
  uint32_t dwFileFlagsMask;
  uint32_t dwFileFlags;
  uint32_t dwFileOS;
  uint32_t dwFileType;
  uint32_t dwFileSubtype;
  uint32_t dwFileDateMS;
  uint32_t dwFileDateLS;
};
static_assert(sizeof(FixedFileInfo) == 52, "the Windows layout is 52 bytes");

constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BDu;
