// The one small zip writer of the program: the box log and the problem report's logs go through
// it. Each file becomes one deflated entry named by the file's name alone; the content is
// streamed, never read whole. The archive is created new: an existing file or link at its path
// is an error, never written through.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace ZipWriter {

// Writes the archive. Missing or unreadable files are skipped with a debug line, and so is
// anything but a regular file with one name in its folder: each file is opened once, without
// following a link, by its name in a descriptor of its folder, checked on that descriptor and
// read through it (the log folders may be writable by other users while the program runs as
// root). True when the archive was made and closed without error (it may hold fewer entries
// than files).
bool zipFiles(const QStringList &files, const QString &zipPath);

// Test seam: called with a file's path once its folder is open and before the file is.
void setOpenHook(std::function<void(const QString &path)> hook);

}  // namespace ZipWriter
