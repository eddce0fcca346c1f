// Which files some process holds open. Windows refuses to delete a file that is open; here a
// removal would succeed and leave the writer writing into a file nobody can see (a running
// driver's trace, the program's own file log), so the log cache asks first.
#pragma once

#include <QPair>
#include <QSet>
#include <QString>

namespace OpenFiles {

// A file by its device and inode: what a descriptor walk compares, whatever the path.
using FileId = QPair<quint64, quint64>;

// The files below folder (at any depth) that a process this user may look at (every process,
// for root) has open, as the kernel's per-process descriptor tables show.
QSet<FileId> under(const QString &folder);

}  // namespace OpenFiles
