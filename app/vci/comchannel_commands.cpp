// The VCI's command set: one method per command, each judging the reply in rBuffer by its exact
// length and fixed offsets (results start at offset 25, so n result bytes make 26 + n), and the
// chains built on them, firmware download included.
#include <QFile>
#include <QThread>
#include <QtDebug>
#include <vector>

#include "core/globals.h"
#include "core/log.h"
#include "vci/comchannel.h"
#include "vci/serialportmanager.h"

namespace {

// Replies are judged by exact length, so a command that reads n result bytes from here expects 26
// + n; a 4-byte version, for example, needs a 30-byte reply.
constexpr int kResultOffset = 25;

// The serial number's keys, undone in this order.
constexpr quint32 kSnKey1 = 0x5E3A91C7;
constexpr quint32 kSnKey2 = 0x2B7D4F08;

constexpr quint16 kCmdVersion = 0x60C0;
constexpr quint16 kCmdSerialNumber = 0x60C1;
constexpr quint16 kCmdDeviceCode = 0x60C2;
constexpr quint16 kCmdJumpToBoot = 0x60C8;
constexpr quint16 kCmdEnterApp = 0x60C9;
constexpr quint16 kCmdFirmwareBlock = 0x60CA;
// Sent right after a jump command; its 27-byte reply carries one result byte at offset 25 that
// tells which program runs.
constexpr quint16 kCmdQueryMode = 0x60CB;
constexpr quint16 kCmdDoipSpecial = 0x6001;
constexpr quint16 kCmdDoipChange = 0x6005;
constexpr quint16 kCmdVoltage = 0x6020;
// doip_connect and doip_disconnect share this code; only their single data byte differs (1 to
// connect, 0 to disconnect).
constexpr quint16 kCmdDoipConnect = 0x6119;
constexpr quint16 kCmdDoipChange2 = 0x6122;
constexpr quint16 kCmdToken = 0x6501;

QString upperHex(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex().toUpper()); }

quint8 byteAt(const QByteArray &b, int i) { return static_cast<quint8>(b.at(i)); }

// Bytes up to the first zero, as text.
QString textUpToZero(const QByteArray &bytes) {
  // With no zero byte the whole array becomes the text, so a 15-byte serial number with no
  // terminator keeps all 15 characters.
  int end = bytes.indexOf('\0');
  return QString::fromUtf8(end < 0 ? bytes : bytes.left(end));
}

// The serial number and the device type from the VCI's 16 scrambled bytes.
void decodeSerialNumber(QByteArray raw, QString &sn, QString &type) {
  // raw is a QByteArray taken by value, and data() detaches it, so unscrambling in place leaves
  // rBuffer as it was received.
  quint8 *p = reinterpret_cast<quint8 *>(raw.data());
  ComChannel::scramble_bytes(kSnKey1, p, 16, 1);
  ComChannel::scramble_bytes(kSnKey2, p, 16, 1);
  sn = textUpToZero(raw.left(15));
  // Byte 15 is printed in hex without padding: 0x0A gives "VCI-A" and 0x1F gives "VCI-1F".
  type = QStringLiteral("VCI-") + QString::number(p[15], 16).toUpper();
}

// Version text: (B3 B2) "." (B1 B0), each pair read as a 16-bit number.
QString versionText(const QByteArray &b4) {
  const quint8 b0 = byteAt(b4, 0), b1 = byteAt(b4, 1), b2 = byteAt(b4, 2), b3 = byteAt(b4, 3);
  // Bytes 02 00 01 00 give b3*256+b2 = 1 and b1*256+b0 = 2, so the text is "1.2".
  return QString::number(b3 * 256 + b2) + QLatin1Char('.') + QString::number(b1 * 256 + b0);
}

// Either the TCP flag or the serial flag at 1 counts as a link in use; DownloadFirmware uses this
// to tell a lost link from a block the VCI did not answer.
bool linkInUse(const Globals *g) { return g->wifi_connect_flag == 1 || g->port_connect_flag == 1; }

}  // namespace

bool ComChannel::exchange(quint16 command, const quint8 *data, quint16 len, int length, const char *lenLabel,
                          const char *bufLabel) {
  bool sent = sendCommand(command, data, len);
  if (lenLabel) {
    qDebug() << lenLabel << g->rBuffer.size();
    qDebug().noquote() << bufLabel << upperHex(g->rBuffer);
  }
  // A reply of the wrong length fails the command even when the sender saw a whole reply, and the
  // offsets the callers read are then never reached.
  return sent && g->rBuffer.size() == length;
}

bool ComChannel::statusCommand(quint16 command, const quint8 *data, quint16 len, const char *name,
                               const char *successLine) {
  const QByteArray lenLabel = QByteArray(name) + " rBuffer.len";
  const QByteArray bufLabel = QByteArray(name) + " rBuffer";
  // 28 bytes means two result bytes, at offsets 25 and 26; only the second is checked, and it must
  // be 0.
  if (!exchange(command, data, len, 28, lenLabel.constData(), bufLabel.constData())) return false;
  if (byteAt(g->rBuffer, 26) != 0) return false;
  qDebug() << successLine;
  return true;
}

bool ComChannel::enterapp_doip() {
  return statusCommand(kCmdEnterApp, nullptr, 0, "enterapp_doip", "------enter app is------:Success");
}

bool ComChannel::doip_change() {
  const quint8 data[] = {0x1A, 0x01};
  return statusCommand(kCmdDoipChange, data, 2, "doip_change", "------doip_change is------:Success");
}

bool ComChannel::doip_change2() {
  const quint8 data[] = {0x00};
  return statusCommand(kCmdDoipChange2, data, 1, "doip_change", "------doip_change is------:Success");
}

bool ComChannel::doip2_special() {
  const quint8 data[] = {0x00, 0x8C, 0x64};
  return statusCommand(kCmdDoipSpecial, data, 3, "doip2_special", "------doip2_special is------:Success");
}

bool ComChannel::doip_connect() {
  const quint8 data[] = {0x01};
  return statusCommand(kCmdDoipConnect, data, 1, "doip_connect", "------doip_connect is------:Success");
}

bool ComChannel::doip_disconnect() {
  const quint8 data[] = {0x00};
  return statusCommand(kCmdDoipConnect, data, 1, "doip_disconnect", "------doip_disconnect is------:Success");
}

void ComChannel::takeSerialNumber(const QString &sn, const QString &type) {
  // A first read with vci_SN still empty also lands here, so the version and update offer are
  // reset then too; reading the same serial again changes nothing.
  if (sn != g->vci_SN) {
    // Another VCI: the version and the update offer known so far are the earlier one's, and
    // must not show beside this serial number until its own are read.
    if (!g->vci_SN.isEmpty()) qDebug() << "Another VCI answers:" << sn << "in place of" << g->vci_SN;
    g->current_ver.clear();
    g->update_point = false;
  }
  g->vci_SN = sn;
  g->vci_type = type;
}

bool ComChannel::readVersion(QString &version) {
  // On failure the version output keeps its earlier text.
  if (!exchange(kCmdVersion, nullptr, 0, 30, nullptr, nullptr)) return false;
  const QByteArray b = g->rBuffer.mid(kResultOffset, 4);
  // The big-endian number is only logged; for bytes 02 00 01 00 it logs 2000100, while the shown
  // text stays "1.2".
  const quint32 v = quint32(byteAt(b, 0)) << 24 | quint32(byteAt(b, 1)) << 16 | quint32(byteAt(b, 2)) << 8 |
                    byteAt(b, 3);
  version = versionText(b);
  qDebug() << "the version :" << version;
  qDebug() << "version_str=" << version;
  qDebug().noquote() << QStringLiteral("版本=%1").arg(QString::number(v, 16).toUpper());
  logEntry(QStringLiteral("版本信息:%1\r\n").arg(version));
  return true;
}

bool ComChannel::readDeviceSn(QString &sn, QString &type) {
  // 42 bytes carry the 16 scrambled bytes at offsets 25 to 40.
  if (!exchange(kCmdSerialNumber, nullptr, 0, 42, nullptr, nullptr)) return false;
  // Kept as the VCI sends it; whoever puts it in a profile, a command line or a request escapes it.
  decodeSerialNumber(g->rBuffer.mid(kResultOffset, 16), sn, type);
  takeSerialNumber(sn, type);
  qDebug() << "DeviceSN == " << sn;
  qDebug() << "Device_type == " << type;
  return true;
}

bool ComChannel::readDeviceCode(QString &code) {
  if (!exchange(kCmdDeviceCode, nullptr, 0, 37, nullptr, nullptr)) return false;
  // 37 bytes hold 11 code bytes; the text stops at the first zero among them.
  code = textUpToZero(g->rBuffer.mid(kResultOffset, 11));
  return true;
}

bool ComChannel::readVoltage(QString &voltage) {
  if (!exchange(kCmdVoltage, nullptr, 0, 28, nullptr, nullptr)) return false;
  // Big-endian millivolts: bytes 30 39 give 12345, shown as "12.3V". A reading of 0 fails the
  // command and leaves voltage untouched.
  const int w = byteAt(g->rBuffer, kResultOffset) * 256 + byteAt(g->rBuffer, kResultOffset + 1);
  if (w == 0) return false;
  // Millivolts as volts with one decimal, truncated.
  voltage = QString::number(w / 1000) + QLatin1Char('.') + QString::number((w % 1000) / 100) + QLatin1Char('V');
  qDebug() << "the voltage is:" << voltage;
  logEntry(QStringLiteral("the voltage is: ") + voltage);
  return true;
}

bool ComChannel::gettoken(const QString &number) {
  // Decimal digits only: no sign, no blanks; toULongLong then catches what exceeds 64 bits.
  bool ok = !number.isEmpty() && number.size() <= 20;
  for (QChar c : number) ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
  quint64 value = ok ? number.toULongLong(&ok, 10) : 0;
  if (!ok) {
    qWarning() << "Failed to convert QString to uint64_t";
    return false;
  }
  quint8 data[8];
  // The number goes out big-endian, its most significant byte in data[0].
  for (int i = 0; i < 8; ++i) data[i] = static_cast<quint8>(value >> (56 - 8 * i));
  if (!exchange(kCmdToken, data, 8, 58, "gettoken rBuffer.len", "gettokenrBuffer")) {
    // A failed request clears any token held before, so an earlier VCI's token is not used
    // afterwards.
    g->vci_token.clear();
    Log::instance().writeLog(QStringLiteral("Failed to get token E102"));
    qDebug() << "------the token is null------";
    return false;
  }
  // The 32 result bytes become 64 upper-case hex digits.
  g->vci_token = upperHex(g->rBuffer.mid(kResultOffset, 32));
  qDebug() << "------the token is------:" << g->vci_token;
  return true;
}

bool ComChannel::jumpToBoot() {
  logEntry(QStringLiteral("Jump to BOOT...\r\n"));
  // Whatever this send returns, the mode query below decides; a jump that leaves no reply still
  // succeeds if the VCI then reports the boot loader.
  sendCommand(kCmdJumpToBoot, nullptr, 0);
  // Only the mode query's reply is judged: 0 = the boot loader runs.
  if (exchange(kCmdQueryMode, nullptr, 0, 27, nullptr, nullptr) && byteAt(g->rBuffer, kResultOffset) == 0) {
    logEntry(QStringLiteral("Succeeded in jumping to BOOT. Procedure!\r\n"));
    return true;
  }
  logEntry(QStringLiteral("Failed to jump to BOOT. Procedure!\r\n"));
  return false;
}

bool ComChannel::jumpToApp() {
  logEntry(QStringLiteral("Jump to APP\r\n"));
  sendCommand(kCmdEnterApp, nullptr, 0);
  // 1 = the application runs.
  if (exchange(kCmdQueryMode, nullptr, 0, 27, nullptr, nullptr) && byteAt(g->rBuffer, kResultOffset) == 1) {
    qDebug() << "Successfully jump to APP!\r\n";
    Log::instance().writeLog(QStringLiteral("Successfully jump to APP!\r\n"));
    return true;
  }
  qDebug() << "Failed to jump to APP!\r\n";
  Log::instance().writeLog(QStringLiteral("Failed to jump to APP!\r\n"));
  return false;
}

bool ComChannel::readVersionRaw(QString &version) {
  const quint8 frame[] = {0x60, 0xC0};
  sendBinary(frame, 2);
  // The two bytes are handed to sendBinary as they are, not built into a frame, and the reply must
  // be exactly the 4 bare version bytes, with no header around them.
  if (g->rBuffer.size() != 4) return false;
  version = versionText(g->rBuffer);
  return true;
}

bool ComChannel::readDeviceSnRaw(QString &sn, QString &type) {
  const quint8 frame[] = {0x60, 0xC1};
  sendBinary(frame, 2);
  // Here the reply must be the 16 scrambled bytes alone; decodeSerialNumber copies them, so
  // rBuffer stays scrambled.
  if (g->rBuffer.size() != 16) return false;
  decodeSerialNumber(g->rBuffer, sn, type);
  takeSerialNumber(sn, type);
  return true;
}

// Order matters: the && chain stops at the first command that fails and leaves the later ones
// unsent.
bool ComChannel::openDoip1() { return enterapp_doip() && doip_change() && doip_change2() && doip_connect(); }

bool ComChannel::openDoip2() {
  return enterapp_doip() && doip_change() && doip2_special() && doip_change2() && doip_connect();
}

bool ComChannel::readAllInfo(QString &version, QString &sn, QString &type, QString &code, QString &voltage) {
  return readVersion(version) && readDeviceSn(sn, type) && readDeviceCode(code) && readVoltage(voltage);
}

bool ComChannel::connectDevice(QString &version, QString &sn, QString &type) {
  // The serial port is reopened only when serial is the link and TCP is not; the 50 ms pause sits
  // between the close and the new open.
  if (g->wifi_connect_flag != 1 && g->port_connect_flag == 1) {
    m_serial->closePort();
    QThread::msleep(50);
    if (!m_serial->openTargetPort()) {
      g->serial_connect_failed = true;
      qDebug() << "串口连接失败!\r\n";
      Log::instance().writeLog(QStringLiteral("Serial connection failed!\r\n"));
      return false;
    }
  }
  if (!readVersion(version)) {
    qDebug() << "readVersion连接失败!\r\n";
    return false;
  }
  // serial_connect_failed is cleared only once the serial number has also been read; a failed
  // version read leaves it as it was.
  if (readDeviceSn(sn, type)) {
    g->serial_connect_failed = false;
    logEntry(QStringLiteral("连接成功!\r\n"));
    return true;
  }
  logEntry(QStringLiteral("连接失败!\r\n"));
  return false;
}

bool ComChannel::restartDevice(QString &version, QString &sn, QString &type) {
  logEntry(QStringLiteral("Restart the device...\r\n"));
  // Each step runs only if the one before it succeeded, so a VCI that never reaches boot is not
  // sent the jump to the application.
  return jumpToBoot() && jumpToApp() && connectDevice(version, sn, type);
}

bool ComChannel::DownloadFirmware(const QString &path, quint32 address, quint16 perFrame) {
  qDebug() << "开始下载...";
  // A size of 0 would divide by zero below, and anything larger than kMaxAddressData does not fit
  // one address frame.
  if (perFrame == 0 || perFrame > vciframe::kMaxAddressData) {
    qDebug() << "DownloadFirmware: frame size" << perFrame << "refused";
    logEntry(QStringLiteral("Download failure\r\n"));
    return false;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    qDebug() << "DownloadFirmware: cannot open" << path << file.errorString();
    return false;
  }
  const quint64 size = quint64(file.size());
  // Frames round up: 1000 bytes at 256 per frame give 3 full frames plus one, 4 in all, and
  // lastSize is 232.
  const quint64 frames64 = size / perFrame + (size % perFrame ? 1 : 0);
  // Every frame needs a count and an address of its own within 32 bits.
  if (frames64 > 0xFFFFFFFFull || quint64(address) + frames64 * perFrame > 0x100000000ull) {
    qDebug() << "DownloadFirmware: image of" << size << "bytes does not fit from address" << Qt::hex << address;
    logEntry(QStringLiteral("Download failure\r\n"));
    return false;
  }
  const quint32 frameCount = quint32(frames64);
  // An empty file makes frameCount 0; the loop is skipped, so size is never a divisor, and the
  // download reports 100 and succeeds.
  const quint32 lastSize = size % perFrame ? quint32(size % perFrame) : perFrame;
  logEntry(QStringLiteral("DownloadFirmware fileSize:%1 perFrameSize:%2 lastFrameSize:%3 frameCount:%4\r\n")
               .arg(size)
               .arg(perFrame)
               .arg(lastSize)
               .arg(frameCount));

  std::vector<quint8> block(size_t(perFrame) + 4);
  quint32 a = address;
  auto linkLost = [&] {
    file.close();
    Q_EMIT downloadSignal(0);
    qDebug() << "Download failure.....";
    logEntry(QStringLiteral("Download failure\r\n"));
    return false;
  };
  for (quint32 i = 1; i <= frameCount; ++i) {
    logEntry(QStringLiteral("DownloadFirmware [%1/%2] addr:0x%3\r\n").arg(i).arg(frameCount).arg(QString::number(a, 16).toUpper()));
    // Only the first perFrame bytes are reset; the short last frame is padded with 0xFF and still
    // sent as a full perFrame bytes.
    std::fill(block.begin(), block.begin() + perFrame, 0xFF);
    const qint64 want = i == frameCount ? lastSize : perFrame;
    const qint64 got = file.read(reinterpret_cast<char *>(block.data()), want);
    if (got != want) {
      file.close();
      logEntry(QStringLiteral("File read failure readLen:%1  rLen:%2\r\n").arg(want).arg(got));
      return false;
    }
    // A block counts as delivered only when its sender saw the VCI's whole reply.
    bool delivered = sendAddressCommand(kCmdFirmwareBlock, a, block.data(), perFrame);
    // Each block gets two calls, and each sender already tries up to five times inside one call.
    if (!delivered) delivered = sendAddressCommand(kCmdFirmwareBlock, a, block.data(), perFrame);
    if (!delivered) {
      // A lost link resets progress to 0 through linkLost; a VCI that simply does not answer fails
      // without a progress signal.
      if (!linkInUse(g)) return linkLost();
      file.close();
      logEntry(QStringLiteral("Download failure\r\n"));
      return false;
    }
    if (!linkInUse(g)) return linkLost();
    // Progress is emitted before a advances, so it runs behind by one frame: for 1000 bytes at 256
    // per frame the values are 0, 25, 51 and 76, then 100 after the loop.
    Q_EMIT downloadSignal(int(quint64(a - address) * 100 / size));
    a += perFrame;
  }
  file.close();
  logEntry(QStringLiteral("DownloadFirmware over \r\n"));
  Q_EMIT downloadSignal(100);
  return true;
}
