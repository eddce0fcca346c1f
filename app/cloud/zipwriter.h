// The one small zip writer of the program: the box log and the problem report's logs go through
// it. Each file becomes one deflated entry named by the file's name alone; the content is
// streamed, never read whole. The archive is created new: an existing file or link at its path
// is an error, never written through.
#pragma once

#include <QString>
#include <QStringList>

namespace ZipWriter {

// Writes the archive. Missing or unreadable files are skipped with a debug line. True when the
// archive was made and closed without error (it may hold fewer entries than files).
bool zipFiles(const QStringList &files, const QString &zipPath);

}  // namespace ZipWriter
