// The drivers' data root, the Linux stand-in for "C:/ProgramData/pelko".
// It is $PELKO_PROGRAMDATA when set and not empty, else /var/lib/pelko. The Windows
// paths are written with "PELKO" and "pelko" alike: on Windows that is one folder, so
// the prefix is matched without case and every spelling lands on the same root.
#pragma once

#include <cstddef>

#define DATADIR_DEFAULT_ROOT "/var/lib/pelko"
#define DATADIR_ENV "PELKO_PROGRAMDATA"

// Copies the root (no trailing '/') into out. Returns its length, or -1 when it does
// not fit.
int DataDir_Root(char *out, size_t size);

// Maps a path under C:/ProgramData/pelko (any case, '/' or '\\' separators) onto the
// data root: "C:\\ProgramData\\PELKO\\Apps\\x.ini" -> "<root>/Apps/x.ini". Returns the
// length written, or -1 for a path outside the data root or one that does not fit.
int DataDir_Map(const char *winPath, char *out, size_t size);
