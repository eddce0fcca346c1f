// The WLAN profile the program writes for a join, and the readings of "netsh wlan" output that
// the joins share.
//
// The profile file is kept between runs (the automatic join reads it back at the next start). It
// holds the pass phrase in clear text, so it lives in a folder of the program's own (0700) and is
// written to a temporary file that is then renamed over the old one: a link planted under its
// name is replaced, never followed.
//
// The values are checked before anything is written or run, and escaped in the XML; they reach
// the console tools as separate arguments, never through a shell.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>

class WlanProfile {
 public:
  // Where the profile lies (the folder is made on first write).
  static QString path();

  // The profile text for ssid and passPhrase, values escaped.
  static QString text(const QString &ssid, const QString &passPhrase);

  // The first <name> (the SSID) and the <keyMaterial> of a profile text, unescaped.
  enum class ReadStatus { Ok, NoName, NoKey };
  static ReadStatus parse(const QString &text, QString *ssid, QString *passPhrase);

  // Writes text as the profile file. False, with the reason, when it could not be written.
  static bool write(const QString &text, QString *why = nullptr);

  // Why ssid and passPhrase cannot be joined with, or empty when they can: an SSID of 1 to 32
  // bytes in UTF-8, a pass phrase of 8 to 63 characters, neither with a control character or a
  // '"' (the quoting of the Windows command line cannot carry one).
  static QString refusal(const QString &ssid, const QString &passPhrase);
  static bool containsControlChars(const QString &s);

  static QString escape(const QString &s);
  static QString unescape(const QString &s);

  // The profile names of "netsh wlan show profiles": the "All User Profile : NAME" lines
  // ("所有用户配置文件 : NAME"), NAME being the text after the first ':' after the label, trimmed.
  static QStringList profileNames(const QString &text);

  // One interface block of "netsh wlan show interfaces".
  struct InterfaceBlock {
    QString name;
    QString state;        // the value of the State line, trimmed
    QStringList ssids;    // values of the lines that start with "SSID" or "网络"
    bool disconnected = false;  // the State line says disconnected ("已断开连接")
    bool connected = false;     // the State line says connected ("已连接"), not disconnected
    int nameLine = -1;          // index of the Name line in the text split on '\n'
    int stateLine = -1;         // of the (last) State line; -1 when there is none
  };
  // Blocks in output order. Names and values are the text after the first ':' after the label,
  // trimmed ("Lab:1" stays "Lab:1").
  static QList<InterfaceBlock> interfaceBlocks(const QString &text);
  // The block whose name is exactly interfaceName; null when the output does not show it.
  static const InterfaceBlock *block(const QList<InterfaceBlock> &blocks, const QString &interfaceName);
  // Joined: that block is connected and shows ssid on its SSID line.
  static bool joined(const InterfaceBlock &b, const QString &ssid);

  // One join at a time in the process: the automatic joins and the WiFi screen's joins share
  // it. Recursive, so a flow that holds it may call a join that takes it again.
  static std::recursive_mutex &joinGuard();

  // The pauses of the joins and of the WiFi checks (the system needs them between commands).
  // Tests put a sleeper of their own; null restores the thread sleep.
  static void sleep(int ms);
  static void setSleeper(std::function<void(int ms)> sleeper);
};
