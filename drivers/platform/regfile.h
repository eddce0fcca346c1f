// Reading a file that someone else may have put in place: only a regular file is read, it is
// opened non-blocking (a FIFO or device node swapped in between the look and the open never
// blocks the reader), and never more than a cap is read (a huge file, or one that grows
// while it is read, is refused whole).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

enum RegFileStatus {
  REGFILE_OK = 0,
  REGFILE_MISSING = -1,      // no such file, or it cannot be opened or read
  REGFILE_NOT_REGULAR = -2,  // a FIFO, device node, socket or folder (after following links)
  REGFILE_TOO_BIG = -3,      // more than the cap
};

// Reads the regular file at path (links are followed) into out, at most cap bytes. info, when
// given, gets the status of the file that was read (its modification time matches the text).
// Returns a RegFileStatus; out is left empty on failure.
int RegFile_Read(const char *path, size_t cap, std::string *out, struct stat *info = nullptr);
