// The log cache: the drivers' and the device controller's traces in the data root's "logs" and
// the problem-report logs in the application folder's parent "log". The main window offers to
// clear it when it grows large; the settings page shows its size and clears it.
//
// The logs folder is writable by every user while the program runs as root: a user may swap a
// folder in it for a link at any moment. Both folders are walked by descriptor, each folder
// opened relative to the one holding it without following a link, each file measured and
// removed by its name in the folder already open: a swap can make the walk skip a part of the
// tree, never leave it.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace LogCache {

// The two folders, in the order they are measured and emptied.
QStringList folders();

// The space the files in path and, recursively, in its sub-folders take, in MiB: a file counts
// its length, or the blocks it holds when they are fewer (a sparse file). A missing folder
// counts 0. Links are counted as links and never followed, so a link to a large tree
// elsewhere does not count that tree.
double folderSizeMiB(const QString &path);

// folderSizeMiB of both folders, added.
double totalMiB();

// totalMiB on the thread pool (a large cache takes seconds to walk); done gets the result on
// the GUI thread, unless context is gone by then.
void measure(QObject *context, std::function<void(double)> done);

// Removes every file in path and its sub-folders; the folders stay. A read-only file gets
// write permission for its owner first; a file that cannot be removed is skipped with a
// debug line, and so is a file that a process holds open (this program's own logs, a running
// driver's trace): removing it would not stop the writer, only hide what it writes. False only
// when path does not exist or is not a folder (a link in its place included). A link, to a
// file or a folder, is removed as a link: nothing outside path is touched. notRemoved, when
// given, gets the number of files left behind.
bool emptyFolder(const QString &path, int *notRemoved = nullptr);

// Empties the first folder and, when it exists, the second (the cache cleaning of the main and
// settings windows). True when nothing was left behind.
bool emptyAll();

// emptyAll on the thread pool; done gets its result on the GUI thread, unless context is gone
// by then.
void clear(QObject *context, std::function<void(bool cleaned)> done);

// Test seam: called with an entry's path once the walk has looked at it and before it
// descends into it, counts it or removes it. Null for none; set while no walk runs.
void setEntryHook(std::function<void(const QString &path)> hook);

}  // namespace LogCache
