/*
 * Writes and reads the value api_j2534/log_enable in the driver ini through QSettings. The apps
 * folder is made before writing.
 */
#include "core/traceswitch.h"

#include <QDebug>
#include <QSettings>

#include "core/apppaths.h"

namespace {

const char kGroup[] = "api_j2534";
const char kKey[] = "log_enable";

}  // namespace

namespace TraceSwitch {

bool write(int value) {
  // A failed makeDir surfaces later as a failed sync status.
  AppPaths::makeDir(AppPaths::appsDir(), AppPaths::kSharedMode);
  QSettings settings(AppPaths::driverIni(), QSettings::IniFormat);
  settings.beginGroup(QLatin1String(kGroup));
  settings.setValue(QLatin1String(kKey), value);
  settings.endGroup();
  // Written now, so that a file that cannot be written is reported as such.
  settings.sync();
  const bool ok = settings.status() == QSettings::NoError;
  if (ok)
    qDebug() << "设置已成功保存到INI文件";
  else
    qDebug() << "无法保存设置到INI文件";
  return ok;
}

QString readText(bool *readable) {
  QSettings settings(AppPaths::driverIni(), QSettings::IniFormat);
  // A missing key reads as an empty string; readable reflects only the status QSettings reports.
  if (readable) *readable = settings.status() == QSettings::NoError;
  return settings.value(QStringLiteral("%1/%2").arg(QLatin1String(kGroup), QLatin1String(kKey))).toString();
}

}  // namespace TraceSwitch
