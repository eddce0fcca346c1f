// The log cache: the drivers' and the device controller's traces in the data root's "logs" and
// the problem-report logs in the application folder's parent "log". The main window offers to
// clear it when it grows large; the settings page shows its size and clears it.
#pragma once

#include <QString>
#include <QStringList>

namespace LogCache {

// The two folders, in the order they are measured and emptied.
QStringList folders();

// Bytes of every file in path and, recursively, in its sub-folders, in MiB. A missing folder
// counts 0. Links are counted as links and never followed, so a link to a large tree
// elsewhere does not count that tree.
double folderSizeMiB(const QString &path);

// folderSizeMiB of both folders, added.
double totalMiB();

// Removes every file in path and its sub-folders; the folders stay. A read-only file gets
// write permission for its owner first; a file that cannot be removed is skipped with a
// debug line, and so is a file that a process holds open (this program's own logs, a running
// driver's trace): removing it would not stop the writer, only hide what it writes. False only
// when path does not exist. A link, to a file or a folder, is removed as a link: nothing
// outside path is touched. notRemoved, when given, gets the number of files left behind.
bool emptyFolder(const QString &path, int *notRemoved = nullptr);

// Empties the first folder and, when it exists, the second (the cache cleaning of the main and
// settings windows). True when nothing was left behind.
bool emptyAll();

}  // namespace LogCache
