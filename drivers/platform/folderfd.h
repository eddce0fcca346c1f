// Folders reached by descriptor, one name at a time, each opened relative to the one before.
// A folder that others may write to can hold a link where a folder is expected; opened this
// way, such a link is seen and refused instead of followed, and a mode is set on the folder
// that was opened, never on whatever a path names a moment later.
#pragma once

#include <sys/types.h>

#include <cstddef>

// How far a link on the way may be followed.
enum FolderFdFollow {
  // A folder that already exists on the way may be a link, unless it lies below a folder
  // made by this call; the last folder never is one.
  FOLDERFD_FOLLOW_EXISTING = 0,
  // As above, and only where the folder holding the link can be written by nobody but root
  // and this user: a link in a folder others can write to is refused.
  FOLDERFD_FOLLOW_TRUSTED = 1,
};

// Why a walk stopped.
enum FolderFdStatus {
  FOLDERFD_OK = 0,
  FOLDERFD_LINK = 1,        // a link where a folder should be
  FOLDERFD_NOT_FOLDER = 2,  // something else that is no folder
  FOLDERFD_MKDIR = 3,       // a missing folder could not be made (err)
  FOLDERFD_OPEN = 4,        // a folder could not be opened (err)
};

struct FolderFdOptions {
  int follow;          // FolderFdFollow
  bool make;           // make missing folders; else a missing one stops the walk (FOLDERFD_OPEN, ENOENT)
  mode_t pathMode;     // a folder made on the way
  mode_t lastMode;     // the last folder, when made
  bool fixLastMode;    // give the last folder lastMode also when it existed
};

// Where and why the walk stopped: the folder's path up to and with the name that failed.
struct FolderFdStop {
  int status;  // FolderFdStatus
  int err;     // the failing call's errno
  size_t prefixLength;  // bytes of folder naming the folder that failed
};

// Opens folder (absolute, or relative to the working folder) for reading with O_DIRECTORY
// and close-on-exec, walking it name by name. A folder made here is made private first and
// then given its mode on its descriptor, so it is never open to others without it. Returns
// the descriptor, or -1 with *stop filled (stop may be null).
int FolderFd_Open(const char *folder, const FolderFdOptions *options, FolderFdStop *stop);

// Opens the folder name inside the folder dirFd without following a link; -1 with errno as
// openat leaves it (ELOOP or ENOTDIR for a link).
int FolderFd_OpenAt(int dirFd, const char *name);
