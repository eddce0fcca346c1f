// The drivers' ini file: written by the desktop application, read by the drivers. It
// switches the .tra trace ([api_j2534] log_enable) and names the local address that UDP
// discovery binds to ([wifi] BINDIP). The J2534 driver reads the first *.ini beside its
// own file and reloads it when its modification time changes; every function is safe
// to call from any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#define J2534INI_FIELD_SIZE 32  // section names, keys and values, terminating zero included
#define J2534INI_LINE_SIZE 128  // longer lines are cut; the rest of the line is ignored
#define J2534INI_PATH_SIZE 4096  // a Linux path, not the 260 characters of Windows
#define J2534INI_POLL_US 6000000u
#define J2534INI_MAX_SIZE (1u << 20)  // a larger file is refused whole, the settings in force kept
// The reason in the console line of a refused file.
#define J2534INI_NOT_REGULAR_TEXT "not a regular file"
#define J2534INI_TOO_LARGE_TEXT "larger than"

struct J2534IniPair {
  char key[J2534INI_FIELD_SIZE];
  char value[J2534INI_FIELD_SIZE];
};

struct J2534IniSection {
  char name[J2534INI_FIELD_SIZE];
  J2534IniPair *pairs;
  uint32_t count;
  uint32_t capacity;
};

struct J2534IniFile {
  J2534IniSection *sections;
  uint32_t count;
  uint32_t capacity;
};

// Reads one file into result, which must be empty (zeroed or freed). False when the file
// cannot be read: missing, not a regular file, or larger than J2534INI_MAX_SIZE (the last
// two with a console line). Pairs before the first section go into a section with an empty
// name; lines whose key does not fit J2534INI_FIELD_SIZE are skipped.
bool J2534Ini_Parse(J2534IniFile *result, const char *path);
// The same, keeping only the pairs whose key is in keys (a null-terminated list; null keeps
// every pair) and only the sections that hold one. Returns 0, or the RegFileStatus of a file
// that could not be read; info, when given, gets the status of the file read.
int J2534Ini_ParseKeys(J2534IniFile *result, const char *path, const char *const *keys, struct stat *info);
// Parses text of len bytes (any bytes) as a file with the same rules.
void J2534Ini_ParseText(J2534IniFile *result, const char *text, size_t len, const char *const *keys);
void J2534Ini_Free(J2534IniFile *result);
// Trims white space at both ends in place; returns s moved past the leading blanks.
char *J2534Ini_Trim(char *s);
// Results of J2534Ini_AddPair.
enum J2534IniAddResult {
  J2534INI_ADDED = 0,
  J2534INI_ERR_NOT_ADDED = -1,  // the key does not fit or memory ran out
};

// Appends a pair (the value cut to 31 characters). J2534INI_ADDED, or
// J2534INI_ERR_NOT_ADDED when the key does not fit or memory ran out.
int J2534Ini_AddPair(J2534IniSection *section, const char *key, const char *value);

// Finds the first *.ini beside the driver, parses it and applies its keys. Always 0.
int J2534Ini_Load(void);
// Loads when nothing was loaded yet, then again when the file's modification time changed.
void J2534Ini_ReloadIfChanged(void);
// First step of every export: the reload check, at most once per J2534INI_POLL_US.
void J2534Ini_Poll(void);
// Runs the reload check, then copies BINDIP (cut to size - 1). Returns its length, 0 when
// empty.
size_t J2534Ini_GetBindIp(char *buf, size_t size);
size_t J2534Ini_GetBindIfac(char *buf, size_t size);
// The trace flag of the last load, and a reopen of the trace when the flag is on but the
// trace was closed since (PassThruClose closes it, and the file may not change again).
bool J2534Ini_LogEnabled(void);
void J2534Ini_ReapplyTrace(void);
// Path of the ini in use (empty when none was found).
size_t J2534Ini_GetPath(char *buf, size_t size);

// Monotonic clock of the poll interval in microseconds; null restores Time_MonoUs.
typedef uint64_t (*J2534IniClockFn)(void);
void J2534Ini_SetClock(J2534IniClockFn fn);
// Forgets every setting and the file in use (a fresh process, for tests).
void J2534Ini_Reset(void);
