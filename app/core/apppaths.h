// Where the program's files live on Linux. Every folder and file the program names goes
// through here; no other code spells a path.
//
// Two places matter:
// - the data root, shared with the drivers ($PELKO_PROGRAMDATA, else /var/lib/pelko): the
//   installed driver and its ini in "Apps", the drivers' traces in "logs", the driver cache in
//   "dllCache". "C:/ProgramData/PELKO/..." in any spelling means this root.
// - the application folder: the program's own folder, or $PELKO_APP_DIR. "deploy.ini", the
//   program's "log" and the fetched "dll" lie in it; "language", the problem-report "log",
//   "logzip", the firmware folders and "tool-log" lie in its parent, as in the installed tree.
// The process's working directory never matters: an elevated restart may change it.
#pragma once

#include <QString>
#include <string>
#include <vector>

class AppPaths {
 public:
  // Folder modes.
  static constexpr int kSharedMode = 0755;   // Apps, dllCache
  static constexpr int kLogsMode = 01777;    // logs: drivers loaded by any user trace there
  static constexpr int kPrivateMode = 0700;  // the program's own folders

  // Data root and what lies in it.
  static QString dataRoot();
  static QString appsDir();          // <root>/Apps
  static QString installedDriver();  // <root>/Apps/Pelko J2534.so
  static QString driverIni();        // <root>/Apps/Pelko J2534.ini
  static QString logsDir();          // <root>/logs
  static QString dllCacheDir();      // <root>/dllCache
  static QString updateDir();        // <root>/update, private: fetched application packages
  static QString wifiDir();          // <root>/wifi, private: the WLAN profile of the joins
  static QString wifiProfile();      // <root>/wifi/temp_wifi_profile.xml

  // "C:/ProgramData/pelko/<rest>" (any case, either slash) -> <root>/<rest>; any other text is
  // returned unchanged.
  static QString mapWindowsPath(const QString &path);

  // Application folder and what lies in and beside it.
  static QString appDir();
  static QString appParentDir();     // appDir() itself when it has no parent
  static QString deployIni();        // <app>/deploy.ini
  static QString appLogDir();        // <app>/log
  static QString dllDir();           // <app>/dll
  static QString languageIni();      // <parent>/language/language.ini
  static QString reportLogDir();     // <parent>/log
  static QString logzipDir();        // <parent>/logzip
  static QString firmwareDir(const QString &name);  // <parent>/<name>: "mvci", "mvci_r6", "mvci_r7"
  static QString frameLogDir();      // <parent>/tool-log

  // Makes path with its missing parents and gives the last folder the mode, also when it
  // existed. False when the folder cannot be made or opened. Each folder is opened relative to
  // the one before and the mode is set on the folder opened: the last folder, one made here
  // and one inside a folder others can write to are never reached through a link; a link
  // there is refused with a file-log line.
  static bool makeDir(const QString &path, int mode);
  // The same without the file-log line (the file log's own folder): why gets the reason.
  static bool makeDir(const QString &path, int mode, QString *why);
  // A descriptor of the folder (close-on-exec), reached as makeDir reaches it, made and given
  // the mode when make is set, else neither; -1 when it cannot be had (why, when given, gets
  // the reason; errno is ENOENT for a missing folder, ELOOP for a link).
  static int openDir(const QString &path, int mode, bool make, QString *why = nullptr);
  // The names in the folder dirFd (without "." and ".."), read through a descriptor of its own
  // so that dirFd stays usable.
  static std::vector<std::string> namesIn(int dirFd);
  // Removes the folder path with everything in it; its parent is reached as openDir reaches it.
  // Nothing is followed through a link: a link in the folder is removed as the link, and a link
  // in the folder's place is left. False when something stayed.
  static bool removeDir(const QString &path);
  // The same for the folder name inside the folder dirFd.
  static bool removeDirAt(int dirFd, const char *name);
};
