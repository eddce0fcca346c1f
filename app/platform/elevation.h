// Administrator rights for the program: the layer between start-up and the operating system.
//
// Administrator means an effective user id of 0. A program started without it restarts itself
// through pkexec, which asks the user for the right to run it as root; the restarted copy gets
// the display and session variables it needs to show its windows on the user's desktop and
// the program's own settings variables, so that it works on the same folders. Tests put a
// FakeElevation in place.
#pragma once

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

  // The variables the elevated copy is given, as NAME=value, from this process's environment.
  static QStringList forwardedEnvironment();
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
