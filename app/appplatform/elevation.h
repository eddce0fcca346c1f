// Administrator rights for the program: the layer between start-up and the operating system.
//
// Administrator means an effective user id of 0. A program started without it restarts itself
// through pkexec, which asks the user for the right to run it as root. The restarted copy gets
// only what it needs to show its windows on the user's display in the user's language; nothing
// else of the user's environment steers a process that runs as root, and the copy drops the
// program's own PELKO_ settings variables (they point tests and unprivileged runs at stand-ins)
// to work with the built-in defaults. Tests put a FakeElevation in place.
#pragma once

#include <sys/types.h>

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class Elevation {
 public:
  virtual ~Elevation() = default;
  virtual bool isAdmin() const = 0;
  // Starts program with arguments as administrator, detached from this process. True once the
  // elevated copy runs; false when it cannot be started or the user refused.
  virtual bool restartElevated(const QString &program, const QStringList &arguments) = 0;

  // The layer the program uses: the system one unless a test set another (null restores it).
  static Elevation &current();
  static void setCurrent(Elevation *elevation);
};

class SystemElevation : public Elevation {
 public:
  bool isAdmin() const override;
  bool restartElevated(const QString &program, const QStringList &arguments) override;

  // The variables the elevated copy is given, as NAME=value: DISPLAY, XAUTHORITY when it names
  // a regular file that user owns, WAYLAND_DISPLAY, LANG and LC_ALL when they are locale names,
  // QT_SCALE_FACTOR when it is a number; each only when its value has the expected shape (and
  // never with a control character in it).
  static QStringList forwardedEnvironment(const QProcessEnvironment &env, uid_t user);
  static QStringList forwardedEnvironment();

  // This process is the copy that pkexec started as root (pkexec names the asking user in
  // PKEXEC_UID). A root user who starts the program directly keeps the environment given.
  static bool isElevatedCopy();
  // The user who asked pkexec for this root copy; 0 in any other process.
  static uid_t askingUser();
  // In the elevated copy: removes every PELKO_ variable from the environment. Called first in
  // main, before any thread runs or anything reads them.
  static void dropUserSettings();
  // In the elevated copy, before the application object opens the display: the forwarded
  // variables are checked again here, since the user could change what they name after the
  // user's copy looked. DISPLAY, WAYLAND_DISPLAY, LANG, LC_ALL and QT_SCALE_FACTOR of the wrong
  // shape are removed. The cookie file is read once, through descriptors that follow no link
  // the user could have placed, and only when it is a regular file of the asking user's of at
  // most kMaxXauthorityBytes; XAUTHORITY then names a private copy of it that only root can
  // read, else an empty one, so that the X library never falls back on root's own cookies.
  static void checkForwardedEnvironment();
  // The cookie file the asking user gave, as given, when checkForwardedEnvironment took it;
  // empty otherwise. For a program started as that user.
  static QString usersXauthority();
  static constexpr qint64 kMaxXauthorityBytes = 1024 * 1024;
  // How long the user may take to answer the password prompt.
  static constexpr int kPromptTimeoutMs = 300000;
};

// The test double: records the restarts asked for.
class FakeElevation : public Elevation {
 public:
  bool admin = false;
  bool restartResult = false;
  QStringList restarts;  // "program arg1 arg2"

  bool isAdmin() const override { return admin; }
  bool restartElevated(const QString &program, const QStringList &arguments) override {
    restarts << (QStringList{program} + arguments).join(QLatin1Char(' '));
    return restartResult;
  }
};
