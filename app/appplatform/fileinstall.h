// Installing a file over another in one step, as the driver is installed: the new bytes are
// written beside the target into a temporary file, synced, made readable to all (0644) and
// renamed over the target. The old file stays whole until the new one is complete; on any
// failure the temporary file is gone and the target is as it was.
#pragma once

#include <QString>

class FileInstall {
 public:
  // Copies source over target; false with the reason in error. The target's folder must exist.
  static bool replaceWithCopy(const QString &source, const QString &target, QString *error);
};
