// File version records of executables, read without loading them.
//
// A library of this project carries its version record (platform/versionrecord.h: the Windows
// fixed-file-info layout) in an ELF section of its own. The reader finds that section through
// the section headers and hands the record back in the Windows byte order (little endian).
//
// FileVersionInfo is the interface the program calls, shaped after the three steps it needs
// (size of the version data, the data, its root record) with Windows system error codes;
// tests put a double in its place with setCurrent().
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

#include "platform/versionrecord.h"  // the record as the driver's build writes it

namespace FileVersion {
constexpr uint32_t kSignature = kFixedFileInfoSignature;
constexpr const char *kSectionName = PELKO_VERSION_SECTION;
// System error codes as the program reports them.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorBadFormat = 11;               // not an executable
constexpr uint32_t kErrorResourceTypeNotFound = 1813;  // no version record
}  // namespace FileVersion

class FileVersionInfo {
 public:
  virtual ~FileVersionInfo() = default;
  // Size of the file's version data; 0 with the error code when there is none.
  virtual uint32_t infoSize(const QString &path, uint32_t *error) = 0;
  // The version data; false with the error code.
  virtual bool info(const QString &path, QByteArray *data, uint32_t *error) = 0;
  // The fixed file information at the root of the data; false with the error code.
  virtual bool queryRoot(const QByteArray &data, FixedFileInfo *out, uint32_t *error) = 0;

  // The instance the program uses: the ELF reader unless a test set another (null restores it).
  static FileVersionInfo &current();
  static void setCurrent(FileVersionInfo *info);
};

// The reader of version records in ELF files.
class ElfFileVersionInfo : public FileVersionInfo {
 public:
  uint32_t infoSize(const QString &path, uint32_t *error) override;
  bool info(const QString &path, QByteArray *data, uint32_t *error) override;
  bool queryRoot(const QByteArray &data, FixedFileInfo *out, uint32_t *error) override;

  // The record's bytes, little endian; false with the error code.
  static bool readRecord(const QString &path, QByteArray *record, uint32_t *error);
};
