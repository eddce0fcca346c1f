// Starting another program: the layer between the updater and the operating system.
//
// The updater hands over the program that came out of a fetched package: the layer makes it
// executable (zip extraction keeps no mode bits), starts it detached from this process and then
// ends this program's event loop, so that the new program can take over. Tests put a
// RecordingLauncher in place, which starts nothing and only records the call.
#pragma once

#include <QString>
#include <QStringList>

class Launcher {
 public:
  virtual ~Launcher() = default;
  // The file name of this program: the name a package's program must carry.
  virtual QString programName() = 0;
  // Marks the program executable by its owner only and starts it detached. False when it did
  // not start.
  virtual bool startDetached(const QString &program, const QStringList &arguments = {}) = 0;
  // Ends the application's event loop.
  virtual void quitApplication() = 0;

  // The launcher the program uses: the process launcher unless a test set another (null
  // restores it).
  static Launcher &current();
  static void setCurrent(Launcher *launcher);
};

class ProcessLauncher : public Launcher {
 public:
  QString programName() override;
  bool startDetached(const QString &program, const QStringList &arguments = {}) override;
  void quitApplication() override;
};

// The test double: records what would have been started.
class RecordingLauncher : public Launcher {
 public:
  QString name = QStringLiteral("PK-J2534_ToolBox");
  bool startResult = true;
  QStringList started;
  int quits = 0;

  QString programName() override { return name; }
  bool startDetached(const QString &program, const QStringList &) override {
    started << program;
    return startResult;
  }
  void quitApplication() override { ++quits; }
};
