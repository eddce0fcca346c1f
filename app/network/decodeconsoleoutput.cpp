/*
 * Tries the readings in a fixed order and writes the chosen one to the file log; the last
 * fallback, the unclean UTF-8 reading, returns without a log line.
 */
#include "network/decodeconsoleoutput.h"

#include <QTextCodec>

#include "core/log.h"

namespace {

QString utf8UpToZero(const QByteArray &bytes) {
  // Example: the bytes "ok\0xy" read as "ok"; without a zero byte the whole array is read.
  int zero = bytes.indexOf('\0');
  return QString::fromUtf8(bytes.constData(), zero < 0 ? bytes.size() : zero);
}

}  // namespace

QString decodeConsoleOutput(const QByteArray &bytes, bool honourByteOrderMark) {
  if (honourByteOrderMark && bytes.startsWith("\xEF\xBB\xBF")) {
    Log::instance().writeLog(QStringLiteral("Detected UTF-8 BOM. Using UTF-8 decoding."));
    return utf8UpToZero(bytes.mid(3));
  }
  const QString utf8 = utf8UpToZero(bytes);
  if (!utf8.contains(QChar::ReplacementCharacter)) {
    Log::instance().writeLog(QStringLiteral("Choosing UTF-8 as the final decoding result."));
    return utf8;
  }
  // A null codec skips to the UTF-8 fallback.
  if (QTextCodec *gb = QTextCodec::codecForName("GB18030")) {
    const QString text = gb->toUnicode(bytes);
    if (!text.contains(QChar::ReplacementCharacter)) {
      Log::instance().writeLog(QStringLiteral("Choosing GBK as the final decoding result."));
      return text;
    }
  }
  return utf8;
}
