// The link's frame log: off by default, its folder beside the application folder, its file
// name and line format, and the hex text of the bytes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "apptest.h"
#include "core/apppaths.h"
#include "core/globals.h"
#include "vci/comchannel.h"

namespace {

QString toolLog() { return QDir(apptest::appDir() + "/..").absolutePath() + "/tool-log"; }

QStringList files() { return QDir(toolLog()).entryList(QDir::Files, QDir::Name); }

}  // namespace

TEST(FrameLog, OffUntilSwitchedOn) {
  ComChannel ch;
  EXPECT_FALSE(globals().frame_log_enabled);
  ch.logEntry(QStringLiteral("[Tx]>> 55 AA \r\n"));
  EXPECT_FALSE(QDir(toolLog()).exists());
}

TEST(FrameLog, FileNameAndLines) {
  apptest::DebugCapture dbg;
  ComChannel ch;
  ch.setFrameLogEnabled(true);
  EXPECT_TRUE(globals().frame_log_open);
  ASSERT_EQ(files().size(), 1);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{8}-\\d{6}-log\\.txt$")).match(files()[0]).hasMatch()) << files()[0].toStdString();
  EXPECT_TRUE(dbg.has("Navigated to parent directory successfully"));
  EXPECT_TRUE(dbg.has("Log file opened successfully"));

  QByteArray frame(40, '\x5A');
  ch.logEntry(QStringLiteral("[Tx]>> %1\r\n").arg(ComChannel::byteArrayToHexString(frame)));
  ch.logEntry(QStringLiteral("Jump to BOOT...\r\n"));
  ch.setFrameLogEnabled(false);
  EXPECT_FALSE(globals().frame_log_open);
  ch.logEntry(QStringLiteral("dropped while off"));

  QFile f(toolLog() + "/" + files()[0]);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Each line is "<time>: <text>\n"; the texts' own "\r\n" stays in front of the line end.
  const QString stamp = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: ");
  QRegularExpression whole("^" + stamp + "(\\[Tx\\]>> [^\\r]*)\r\n\n" + stamp + "Jump to BOOT\\.\\.\\.\r\n\n$");
  QString text = QString::fromUtf8(f.readAll());
  auto m = whole.match(text);
  ASSERT_TRUE(m.hasMatch()) << text.toStdString();
  // 32 bytes of the 40, each as two digits and a blank.
  EXPECT_EQ(m.captured(1), "[Tx]>> " + QString("5A ").repeated(32));
  EXPECT_EQ(ComChannel::byteArrayToHexString(frame).size(), 96);
}

TEST(FrameLog, HexText) {
  const quint8 b[] = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(ComChannel::bytesToHexString(b, 4), QStringLiteral("00 0F A0 FF "));
  EXPECT_EQ(ComChannel::bytesToHexString(b, 0), QString());
  EXPECT_EQ(ComChannel::byteArrayToHexString(QByteArray()), QString());
}

TEST(FrameLog, AFolderThatCannotBeMadeCostsOnlyTheLog) {
  // A file where the folder should be.
  QFile blocker(toolLog());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  apptest::DebugCapture dbg;
  ComChannel ch;
  ch.setFrameLogEnabled(true);
  EXPECT_FALSE(globals().frame_log_open);
  ch.logEntry(QStringLiteral("[Rx]>> 00 \r\n"));
  EXPECT_TRUE(dbg.has("Failed to create log directory:"));
  EXPECT_TRUE(dbg.has("Failed to log entry, file not open"));
}
