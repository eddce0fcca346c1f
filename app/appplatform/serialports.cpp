#include "appplatform/serialports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "platform/comports.h"

namespace {

QString readText(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.read(4096)).trimmed();
}

bool readHexId(const QString &path, quint16 *out) {
  const QString text = readText(path);
  bool ok = false;
  const uint v = text.toUInt(&ok, 16);
  if (!ok || v > 0xFFFF) return false;
  *out = static_cast<quint16>(v);
  return true;
}

// DEVNAME of the tty's uevent; the tty's own name when the file does not say.
QString devName(const QString &ttyDir, const QString &tty) {
  const QStringList lines = readText(ttyDir + QStringLiteral("/uevent")).split(QLatin1Char('\n'));
  for (const QString &line : lines) {
    if (line.startsWith(QLatin1String("DEVNAME=")) && line.size() > 8) return line.mid(8).trimmed();
  }
  return tty;
}

// Walks up from the tty's device (a USB interface, or a usb-serial port below one) to the USB
// device that carries idVendor and idProduct, never above the root.
bool findUsbDevice(const QString &deviceDir, const QString &root, QString *usbDir, quint16 *vid, quint16 *pid) {
  QString dir = deviceDir;
  for (int depth = 0; depth < 8 && dir.size() > root.size() && dir.startsWith(root); depth++) {
    if (readHexId(dir + QStringLiteral("/idVendor"), vid) && readHexId(dir + QStringLiteral("/idProduct"), pid)) {
      *usbDir = dir;
      return true;
    }
    const int slash = dir.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0) break;
    dir.truncate(slash);
  }
  return false;
}

// A port of the serial core exists for all its minors; "type" is 0 (PORT_UNKNOWN) where no
// UART answered.
bool isSerialCoreUart(const QString &ttyDir) {
  bool ok = false;
  const int type = readText(ttyDir + QStringLiteral("/type")).toInt(&ok);
  return ok && type != 0;
}

}  // namespace

QList<SerialPortEntry> listSysfsSerialPorts(const QString &sysfsRoot) {
  QList<SerialPortEntry> ports;
  const QString root = QFileInfo(sysfsRoot).canonicalFilePath();
  if (root.isEmpty()) return ports;
  const QString classDir = root + QStringLiteral("/class/tty");
  QStringList ttys = QDir(classDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::NoSort);
  std::sort(ttys.begin(), ttys.end());  // plain byte order, whatever the locale

  for (const QString &tty : ttys) {
    const QString ttyDir = classDir + QLatin1Char('/') + tty;
    const QString device = QFileInfo(ttyDir + QStringLiteral("/device")).canonicalFilePath();
    if (device.isEmpty()) continue;

    SerialPortEntry e;
    QString usbDir;
    quint16 vid = 0, pid = 0;
    if (findUsbDevice(device, root, &usbDir, &vid, &pid)) {
      e.hasVendorIdentifier = e.hasProductIdentifier = true;
      e.vendorIdentifier = vid;
      e.productIdentifier = pid;
      e.description = readText(usbDir + QStringLiteral("/product"));
      e.manufacturer = readText(usbDir + QStringLiteral("/manufacturer"));
    } else if (!isSerialCoreUart(ttyDir)) {
      continue;
    }
    e.systemLocation = QStringLiteral("/dev/") + devName(ttyDir, tty);
    e.portName = e.systemLocation;
    ports << e;
  }
  return ports;
}

namespace {

class SysfsLister : public SerialPortLister {
 public:
  // The root is read on every listing, so a changed $PELKO_SYSFS_ROOT counts at once.
  QList<SerialPortEntry> ports() const override {
    return listSysfsSerialPorts(QString::fromStdString(ComPorts_SysfsRoot()));
  }
};

}  // namespace

std::unique_ptr<SerialPortLister> SerialPortLister::system() { return std::make_unique<SysfsLister>(); }
