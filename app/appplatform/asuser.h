// Work the elevated copy does for the user who asked for it, with that user's own rights rather
// than root's: reading a file the user chose, and starting a program on the user's desktop.
// Each runs in a child process that has taken the user's ids and groups before it touches
// anything, so the kernel checks the user's rights on every folder and link of a path, as it
// would for the user's own programs.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

namespace AsUser {

// A user's ids as the user database gives them.
struct Ids {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  QByteArray name;
  QByteArray home;
};

// The user's ids; false when the database does not know the user.
bool lookup(uid_t uid, Ids *out);

enum class Read {
  Ok,
  Refused,     // the user may not open it, or it is not there
  NotRegular,  // a folder, a FIFO, a device...
  TooLarge,
  Failed,      // no child, or no answer in time
};

// Reads the whole file at path as the user: only a regular file of at most maxBytes, opened
// without waiting (a FIFO never holds the call up), within timeoutMs.
Read readFile(const Ids &user, const QString &path, qint64 maxBytes, QByteArray *out, int timeoutMs = 10000);

// What a program started for the user is given: HOME, USER and LOGNAME of the user, a plain
// PATH, the display and locale variables of this process (the elevated copy checked them at
// its start), the cookie file as the user gave it, and the user's runtime folder and session
// bus when they are the user's own. Nothing else of root's environment.
QStringList environment(const Ids &user);

// Starts argv (its first word an absolute path) as the user with env, detached, in a session
// of its own, in the user's home, with /dev/null on its standard streams and no other file of
// this process. True once the program runs.
bool start(const Ids &user, const QStringList &argv, const QStringList &env);

// Opens folder in the user's file manager, as the user: xdg-open with environment(user).
bool openFolder(uid_t uid, const QString &folder);

// Test seam: the program openFolder runs in place of xdg-open (empty: xdg-open again).
void setFolderOpener(const QString &program);

}  // namespace AsUser
