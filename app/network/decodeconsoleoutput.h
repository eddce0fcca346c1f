// Turns a console tool's raw output into text. Tools print UTF-8 or, on Chinese systems, the
// GB18030 family; the parsers look for both languages' wording. The UTF-8 reading wins when it
// is clean (so pure ASCII always comes back that way), then a clean GB18030 reading, else the
// UTF-8 reading with its replacement characters. Both readings of the UTF-8 path stop at the
// first zero byte; the GB18030 reading keeps embedded zero characters.
#pragma once

#include <QByteArray>
#include <QString>

// honourByteOrderMark: output that starts with the UTF-8 byte-order mark is read as UTF-8
// after the mark, whatever follows (the network configuration's reading; the WiFi manager's
// reading treats the mark like any other bytes).
QString decodeConsoleOutput(const QByteArray &bytes, bool honourByteOrderMark);
