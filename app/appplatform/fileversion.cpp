/*
 * Finds a version record inside an ELF file by reading only headers and one section. ElfFile
 * bounds every read by the file size taken when it is built, and decodes words in the byte order
 * and width the ELF header gives. readRecord moves from the file header to the section headers,
 * the section-name table and the named section, then rewrites the record as little-endian 32-bit
 * words. infoSize and info each call readRecord, so each call reads the file again.
 */
#include "appplatform/fileversion.h"
#include "appplatform/swappable.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <cstring>

namespace {

// Caps on sizes taken from the file, so a damaged header cannot ask for huge reads; kMaxNames is
// 16 MiB.
constexpr qint64 kMaxSections = 1 << 16;
constexpr qint64 kMaxNames = 16 << 20;  // section-name table
constexpr qint64 kMaxRecord = 4096;

class ElfFile {
 public:
  explicit ElfFile(QFile &f) : m_f(f), m_size(f.size()) {}

  // Reads n bytes at off; false when they are not all in the file.
  bool read(qint64 off, qint64 n, QByteArray *out) {
    // Comparing n with m_size - off, not off + n with m_size, keeps the check from overflowing on
    // huge values.
    if (off < 0 || n < 0 || off > m_size || n > m_size - off) return false;
    if (!m_f.seek(off)) return false;
    *out = m_f.read(n);
    // A short read counts as failure, so callers can index the whole buffer.
    return out->size() == n;
  }
  // There is no bounds check here: each caller passes a buffer it read at full length that covers
  // off + width. Any width other than 2 or 4 reads 8 bytes.
  uint64_t word(const QByteArray &b, int off, int width) const {
    const uchar *p = reinterpret_cast<const uchar *>(b.constData()) + off;
    switch (width) {
      case 2: return m_le ? qFromLittleEndian<quint16>(p) : qFromBigEndian<quint16>(p);
      case 4: return m_le ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p);
      default: return m_le ? qFromLittleEndian<quint64>(p) : qFromBigEndian<quint64>(p);
    }
  }

  // Defaults until readRecord sets both from the file header, which it does before any other
  // word() call.
  bool m_le = true;
  bool m_64 = true;

 private:
  QFile &m_f;
  qint64 m_size;
};

struct Section {
  uint64_t name, type, offset, size, link;
};

// Section i's header starts at shoff + i * entsize. The field offsets are those of the ELF
// section-header layout for the 64-bit and 32-bit classes.
bool sectionAt(ElfFile &elf, uint64_t shoff, uint64_t entsize, uint64_t i, Section *s) {
  QByteArray h;
  if (!elf.read(static_cast<qint64>(shoff + i * entsize), static_cast<qint64>(entsize), &h)) return false;
  s->name = elf.word(h, 0, 4);
  s->type = elf.word(h, 4, 4);
  if (elf.m_64) {
    s->offset = elf.word(h, 24, 8);
    s->size = elf.word(h, 32, 8);
    s->link = elf.word(h, 40, 4);
  } else {
    s->offset = elf.word(h, 16, 4);
    s->size = elf.word(h, 20, 4);
    s->link = elf.word(h, 24, 4);
  }
  return true;
}

// Holds a test's double when one is set, otherwise the ElfFileVersionInfo built on first use.
Swappable<FileVersionInfo, ElfFileVersionInfo> g_current;

}  // namespace

FileVersionInfo &FileVersionInfo::current() { return g_current.current(); }

void FileVersionInfo::setCurrent(FileVersionInfo *info) { g_current.setCurrent(info); }

bool ElfFileVersionInfo::readRecord(const QString &path, QByteArray *record, uint32_t *error) {
  using namespace FileVersion;
  QFileInfo fi(path);
  if (!fi.exists()) {
    *error = kErrorFileNotFound;
    return false;
  }
  QFile f(path);
  // A regular file that cannot be opened gives access denied. A path that exists but is not a
  // regular file, such as a folder, gives bad format.
  if (!fi.isFile() || !f.open(QIODevice::ReadOnly)) {
    *error = fi.isFile() ? kErrorAccessDenied : kErrorBadFormat;
    return false;
  }
  *error = kErrorBadFormat;
  ElfFile elf(f);
  QByteArray hdr;
  // 52 bytes is the size of a 32-bit ELF header. It is read first because a short 32-bit file may
  // hold fewer than 64 bytes.
  if (!elf.read(0, 52, &hdr) || !hdr.startsWith("\x7f" "ELF")) return false;
  // Byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5 is the data encoding (1 for little
  // endian, 2 for big endian).
  const char cls = hdr[4], data = hdr[5];
  if ((cls != 1 && cls != 2) || (data != 1 && data != 2)) return false;
  elf.m_64 = cls == 2;
  elf.m_le = data == 1;
  if (elf.m_64 && !elf.read(0, 64, &hdr)) return false;
  const uint64_t shoff = elf.m_64 ? elf.word(hdr, 0x28, 8) : elf.word(hdr, 0x20, 4);
  const uint64_t entsize = elf.word(hdr, elf.m_64 ? 0x3A : 0x2E, 2);
  uint64_t shnum = elf.word(hdr, elf.m_64 ? 0x3C : 0x30, 2);
  uint64_t shstrndx = elf.word(hdr, elf.m_64 ? 0x3E : 0x32, 2);
  // A file without section headers is a valid executable with no record, so it reports no version
  // record rather than bad format.
  if (shoff == 0) {
    *error = kErrorResourceTypeNotFound;  // no section headers at all (stripped of them)
    return false;
  }
  // entsize must cover every field sectionAt reads, up to byte 44 for 64-bit and byte 28 for
  // 32-bit.
  if (entsize < (elf.m_64 ? 64u : 40u)) return false;
  Section first;
  if (!sectionAt(elf, shoff, entsize, 0, &first)) return false;
  // With extended numbering the real section count is in section 0's size field, and a name-table
  // index of 0xFFFF means the real index is in section 0's link field.
  if (shnum == 0) shnum = first.size;          // extended numbering
  if (shstrndx == 0xFFFF) shstrndx = first.link;
  if (shnum == 0 || shnum > kMaxSections || shstrndx >= shnum) return false;
  Section names;
  if (!sectionAt(elf, shoff, entsize, shstrndx, &names) || names.size > kMaxNames) return false;
  QByteArray table;
  if (!elf.read(static_cast<qint64>(names.offset), static_cast<qint64>(names.size), &table)) return false;
  const QByteArray wanted(kSectionName);
  // Section 0 is the null entry, so the search starts at 1.
  for (uint64_t i = 1; i < shnum; ++i) {
    Section s;
    if (!sectionAt(elf, shoff, entsize, i, &s)) return false;
    // Names that start outside the table are skipped. strnlen is bounded by the bytes left, so a
    // name without a terminator at the end of the table is not overrun.
    if (s.name >= static_cast<uint64_t>(table.size())) continue;
    const char *n = table.constData() + s.name;
    const size_t room = static_cast<size_t>(table.size() - static_cast<int>(s.name));
    // The length must match exactly, so a longer name that merely starts with the wanted one is
    // skipped. For example, with "abc" wanted, "abcd" has length 4 and is not a match.
    if (strnlen(n, room) != static_cast<size_t>(wanted.size()) || wanted != QByteArray(n, wanted.size())) continue;
    const uint64_t kNoBits = 8;
    // A NOBITS section has no bytes in the file. A record shorter than FixedFileInfo or longer
    // than 4096 bytes is rejected as missing.
    if (s.type == kNoBits || s.size < sizeof(FixedFileInfo) || s.size > kMaxRecord) {
      *error = kErrorResourceTypeNotFound;
      return false;
    }
    QByteArray raw;
    // Only the fixed record's size is read, even when the section is longer.
    if (!elf.read(static_cast<qint64>(s.offset), static_cast<qint64>(sizeof(FixedFileInfo)), &raw)) return false;
    // The record in the Windows byte order.
    QByteArray le(raw.size(), '\0');
    // Each 32-bit word is read in the file's byte order and stored little endian. In a big-endian
    // file, the bytes 00 00 00 01 become 01 00 00 00.
    for (int w = 0; w < raw.size() / 4; ++w)
      qToLittleEndian<quint32>(static_cast<quint32>(elf.word(raw, w * 4, 4)), le.data() + w * 4);
    if (qFromLittleEndian<quint32>(le.constData()) != FileVersion::kSignature) {
      *error = kErrorResourceTypeNotFound;
      return false;
    }
    *record = le;
    *error = 0;
    return true;
  }
  *error = kErrorResourceTypeNotFound;
  return false;
}

uint32_t ElfFileVersionInfo::infoSize(const QString &path, uint32_t *error) {
  QByteArray record;
  // The record is read in full only to measure it. On failure the size is 0 and the error code is
  // the one readRecord set.
  return readRecord(path, &record, error) ? static_cast<uint32_t>(record.size()) : 0;
}

bool ElfFileVersionInfo::info(const QString &path, QByteArray *data, uint32_t *error) {
  return readRecord(path, data, error);
}

// Checks the size and the signature in the first word, then copies the record into out one word at
// a time, converting from little endian to host order.
bool ElfFileVersionInfo::queryRoot(const QByteArray &data, FixedFileInfo *out, uint32_t *error) {
  if (data.size() < static_cast<int>(sizeof(FixedFileInfo)) ||
      qFromLittleEndian<quint32>(data.constData()) != FileVersion::kSignature) {
    *error = FileVersion::kErrorResourceTypeNotFound;
    return false;
  }
  uint32_t *words = reinterpret_cast<uint32_t *>(out);
  for (size_t w = 0; w < sizeof(FixedFileInfo) / 4; ++w) words[w] = qFromLittleEndian<quint32>(data.constData() + w * 4);
  *error = 0;
  return true;
}
