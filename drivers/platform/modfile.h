// The driver's own file and the files beside it: the Linux stand-ins for
// GetModuleFileName (dladdr + realpath) and for the first match of a FindFirstFile
// pattern "*.ext" (made deterministic: names sorted without regard to case).
#pragma once

#include <cstddef>

// The lookup through one table, so that tests can put a double in its place (they point the
// driver at a folder of their own).
struct ModFileOps {
  // Resolves the file of the loaded object that holds addr. Returns the length written,
  // or -1 when it is not known or does not fit.
  int (*pathOf)(const void *addr, char *out, size_t size);
};

const ModFileOps *ModFile_Ops();
// Puts a test double in place; null restores dladdr + realpath.
void ModFile_SetOps(const ModFileOps *ops);

int ModFile_PathOf(const void *addr, char *out, size_t size);

// The real lookup, whatever is installed.
int ModFile_PathOfReal(const void *addr, char *out, size_t size);

// Writes into out the full path of the first regular file in dir whose name ends in ext
// (".ini"; compared without case), in the order of names compared without case. dir may
// end in '/' or not. Returns the length written, 0 when there is none, -1 when dir
// cannot be read or the path does not fit.
int ModFile_FindFirst(const char *dir, const char *ext, char *out, size_t size);
