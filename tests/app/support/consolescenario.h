// A folder of fake console tools for one test: netstat, ipconfig and netsh linked to the fake
// console program, $PELKO_CONSOLE_TOOLS pointed at it, and the answers the test gives.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <fstream>
#include <memory>

#include "scratch.h"

class ConsoleScenario {
 public:
  ConsoleScenario() : dir_("pelko-console"), env_("PELKO_CONSOLE_TOOLS", dir_.path()) {
    for (const char *tool : {"netstat", "ipconfig", "netsh"})
      std::filesystem::create_symlink(FAKECONSOLE_PATH, std::filesystem::path(dir_.path()) / tool);
  }

  const std::string &path() const { return dir_.path(); }

  // Answer number n (1-based; the last one repeats) for an argument line such as
  // "ipconfig /all".
  void answer(const std::string &argLine, int n, const QByteArray &out, int exitCode = 0, int delayMs = 0,
              const QByteArray &err = QByteArray()) {
    std::string key;
    for (char c : argLine) key += c == '/' ? std::string("%2F") : std::string(1, c);
    auto folder = std::filesystem::path(dir_.path()) / "answers" / key / std::to_string(n);
    std::filesystem::create_directories(folder);
    write(folder / "stdout", out);
    write(folder / "stderr", err);
    write(folder / "exit", QByteArray::number(exitCode));
    if (delayMs) write(folder / "delay_ms", QByteArray::number(delayMs));
  }
  void answerFixture(const std::string &argLine, const char *fixture) { answer(argLine, 1, fixtureBytes(fixture)); }

  // The argument lines called so far, in order.
  QStringList calls() const {
    QFile f(QString::fromStdString(dir_.path() + "/calls.log"));
    QStringList lines;
    if (!f.open(QIODevice::ReadOnly)) return lines;
    for (const QByteArray &l : f.readAll().split('\n'))
      if (!l.isEmpty()) lines << QString::fromUtf8(l.mid(l.indexOf('\t') + 1));
    return lines;
  }

  static QByteArray fixtureBytes(const char *name) {
    QFile f(QStringLiteral(CONSOLE_FIXTURES "/") + QString::fromLatin1(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    return f.readAll();
  }

 private:
  static void write(const std::filesystem::path &p, const QByteArray &b) {
    std::ofstream(p, std::ios::binary).write(b.constData(), b.size());
  }
  scratch::TempDir dir_;
  scratch::EnvVar env_;
};
