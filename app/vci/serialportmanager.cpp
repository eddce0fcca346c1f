#include "vci/serialportmanager.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaMethod>
#include <QMutexLocker>
#include <QtDebug>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "appplatform/asuser.h"
#include "core/globals.h"
#include "core/log.h"

namespace {

const QString kNameKey = QStringLiteral("serialport.name");
const QString kRateKey = QStringLiteral("serialport.baudrate");
constexpr int kDefaultRate = 115200;

// A frame that makes no progress for this long counts as not sent.
constexpr int kWriteStallMs = 1000;

std::atomic<int> g_pendingDataCalls{0};

// "0x" and four upper-case hex digits.
QString hexId(quint16 id) {
  return QStringLiteral("0x") + QString::number(id, 16).rightJustified(4, QLatin1Char('0')).toUpper();
}

// A name from deploy.ini may be the device path or the bare device name ("ttyACM0").
QString devicePath(const QString &name) {
  return name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
}

bool sameName(const SerialPortEntry &e, const QString &name) {
  if (name.isEmpty()) return false;
  return e.portName == name || e.systemLocation == name || e.systemLocation == devicePath(name);
}

bool isVci(const SerialPortEntry &e) {
  return e.hasProductIdentifier && e.productIdentifier == SerialPortManager::kVciProductId;
}

bool listsVciAs(const QList<SerialPortEntry> &ports, const QString &name) {
  return std::any_of(ports.begin(), ports.end(), [&](const SerialPortEntry &e) { return sameName(e, name) && isVci(e); });
}

// Every port with its ids, to the debug output and the file log.
void logPorts(const QList<SerialPortEntry> &ports) {
  Log &log = Log::instance();
  qDebug() << "Available serial ports:";
  log.writeLog(QStringLiteral("Available serial ports:"));
  for (const SerialPortEntry &e : ports) {
    const QString pid = hexId(e.hasProductIdentifier ? e.productIdentifier : 0);
    const QString vid = hexId(e.hasVendorIdentifier ? e.vendorIdentifier : 0);
    qDebug() << "Port:" << e.portName << "| Description:" << e.description << "| Manufacturer:" << e.manufacturer
             << "| PID:" << pid << "| System Location:" << e.systemLocation;
    // The match is on the product id alone; the vendor id tells a look-alike apart when reading logs.
    qDebug() << "Port:" << e.portName << "| VID:" << vid;
    log.writeLog(QStringLiteral("Port:%1  |  Description:%2  |  Manufacturer:%3  |  PID:%4  |  System Location:%5")
                     .arg(e.portName, e.description, e.manufacturer, pid, e.systemLocation));
  }
}

// The folders in which QSerialPort looks for a port's lock file, in its order: the first one it
// may read in which the file exists, or which it may write, holds the lock.
const char *const kLockDirs[] = {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp",
                                 "/tmp",      "/var/tmp",   "/var/lock/lockdev", "/run/lock"};

// Whether uid may open the device for reading and writing by its mode.
bool mayOpen(uid_t uid, const struct stat &dev) {
  const mode_t rw = S_IRUSR | S_IWUSR;
  if (uid == 0) return true;
  if (dev.st_uid == uid) return (dev.st_mode & rw) == rw;
  AsUser::Ids user;
  const bool inGroup = AsUser::lookup(uid, &user) &&
                       std::find(user.groups.begin(), user.groups.end(), dev.st_gid) != user.groups.end();
  if (inGroup) return (dev.st_mode & (rw >> 3)) == (rw >> 3);
  return (dev.st_mode & (rw >> 6)) == (rw >> 6);
}

// The ids a live process runs with (real, effective, saved and file-system user), from
// /proc; false when no such process runs.
bool processUsers(long pid, uid_t users[4]) {
  const QByteArray path = "/proc/" + QByteArray::number(static_cast<qlonglong>(pid)) + "/status";
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8192];
  ssize_t n = -1;
  do n = ::read(fd, text, sizeof text - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  char *at = std::strstr(text, "\nUid:");
  if (!at) return false;
  at += 5;
  for (int i = 0; i < 4; ++i) {
    char *end = nullptr;
    const unsigned long v = std::strtoul(at, &end, 10);
    if (end == at) return false;
    users[i] = static_cast<uid_t>(v);
    at = end;
  }
  return true;
}

// The lock file in the shared lock folder names the process that holds the port. Anyone may
// write one there, so only a lock that a process which may hold the port could have made is
// believed: a regular file, owned by a user the live process it names runs as, and that user
// one who may use the device (or this process's own). Anything else is not believed: it is
// removed before the port is opened, where the folder lets this process, with a line in the
// file log. A link above all is never read: the lock's own check would read wherever it points.
// A file still empty (its process writing it) is left to the lock's own check.
void dropLockOfAnotherUser(const QString &device) {
  QString port = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
  const QByteArray name = QFile::encodeName(QStringLiteral("LCK..") + port.replace(QLatin1Char('/'), QLatin1Char('_')));
  for (const char *dir : kLockDirs) {
    if (::access(dir, R_OK) != 0) continue;
    const int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;
    struct stat lock {};
    const bool exists = ::fstatat(dfd, name.constData(), &lock, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists) {
      const bool used = ::access(dir, W_OK) == 0;
      ::close(dfd);
      if (used) return;
      continue;
    }
    // This folder's file is the lock. Read by its descriptor, never through a link or a FIFO.
    const QString path = QLatin1String(dir) + QLatin1Char('/') + QFile::decodeName(name);
    QString why;
    if (!S_ISREG(lock.st_mode)) {
      why = QStringLiteral("The lock file %1 is no regular file (a link or another kind) and is not believed").arg(path);
    } else {
      char text[256] = {};
      ssize_t n = -1;
      const int fd = ::openat(dfd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd >= 0) {
        struct stat opened {};
        if (::fstat(fd, &opened) == 0 && opened.st_dev == lock.st_dev && opened.st_ino == lock.st_ino)
          n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
      }
      char *end = text;
      const long pid = n > 0 ? std::strtol(text, &end, 10) : 0;
      uid_t users[4] = {};
      struct stat dev {};
      if (n <= 0) {
        // Unreadable, or empty while its process writes it: the lock's own check judges it.
      } else if (end == text || pid <= 0 || !processUsers(pid, users)) {
        why = QStringLiteral("The lock file %1 names no live process and is not believed").arg(path);
      } else if (std::find(users, users + 4, lock.st_uid) == users + 4) {
        why = QStringLiteral("The lock file %1 names process %2 (uid %3) but belongs to uid %4 and is not believed")
                  .arg(path)
                  .arg(pid)
                  .arg(users[1])
                  .arg(lock.st_uid);
      } else if (lock.st_uid != ::geteuid() && ::stat(QFile::encodeName(device).constData(), &dev) == 0 &&
                 !mayOpen(lock.st_uid, dev)) {
        why = QStringLiteral("The lock file of a process of another user (%1, uid %2) that may not use %3 is not believed: %4")
                  .arg(pid)
                  .arg(lock.st_uid)
                  .arg(device, path);
      }
    }
    if (!why.isEmpty()) {
      // Removed only when the name still holds what was judged.
      struct stat again {};
      const bool same = ::fstatat(dfd, name.constData(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
                        again.st_dev == lock.st_dev && again.st_ino == lock.st_ino;
      if (!same)
        why += QStringLiteral("; it changed meanwhile and stays");
      else if (::unlinkat(dfd, name.constData(), 0) != 0)
        why += QStringLiteral("; it cannot be removed: %1").arg(QString::fromLocal8Bit(strerror(errno)));
      qDebug() << why;
      Log::instance().writeLog(why);
    }
    ::close(dfd);
    return;
  }
}

}  // namespace

SerialPortManager &SerialPortManager::instance() {
  static SerialPortManager manager;
  static const bool hooked = [] {
    // The port's notifiers must not outlive the event loop: close it when the program quits.
    if (QCoreApplication *app = QCoreApplication::instance()) {
      QObject::connect(app, &QCoreApplication::aboutToQuit, &manager, [] {
        manager.m_timer.stop();
        manager.closePort();
      });
    }
    return true;
  }();
  (void)hooked;
  return manager;
}

SerialPortManager::SerialPortManager(std::unique_ptr<SerialPortLister> lister, QObject *parent)
    : QObject(parent), m_lister(lister ? std::move(lister) : SerialPortLister::system()) {
  IniFile &ini = deploySettings();
  m_name = ini.value(kNameKey).toString();
  bool ok = false;
  m_rate = ini.value(kRateKey, kDefaultRate).toInt(&ok);
  if (!ok || m_rate <= 0) m_rate = kDefaultRate;

  m_port.setPortName(m_name);
  m_port.setBaudRate(m_rate, QSerialPort::AllDirections);
  m_port.setStopBits(QSerialPort::OneStop);
  m_port.setDataBits(QSerialPort::Data8);
  m_port.setParity(QSerialPort::NoParity);
  m_port.setFlowControl(QSerialPort::NoFlowControl);
  connect(&m_port, &QSerialPort::readyRead, this, &SerialPortManager::processPendingData);
  connect(&m_port, &QSerialPort::errorOccurred, this, &SerialPortManager::onPortError);

  m_timer.setSingleShot(true);
}

SerialPortManager::~SerialPortManager() {
  if (m_port.isOpen()) {
    m_port.close();
    qDebug() << "Serial port closed in destructor";
  }
}

void SerialPortManager::setLister(std::unique_ptr<SerialPortLister> lister) {
  m_lister = lister ? std::move(lister) : SerialPortLister::system();
}

void SerialPortManager::processPendingData() {
  qDebug() << "processPendingData called:" << ++g_pendingDataCalls;
  emit dataReady();
}

void SerialPortManager::handleReadyRead() {
  QMutexLocker lock(&m_mutex);
  if (!m_timer.isActive()) m_timer.start(10);
}

QByteArray SerialPortManager::readAll() {
  QMutexLocker lock(&m_mutex);
  return m_port.readAll();
}

QByteArray SerialPortManager::readLine() {
  QMutexLocker lock(&m_mutex);
  return m_port.readLine();
}

bool SerialPortManager::canReadLine() {
  QMutexLocker lock(&m_mutex);
  return m_port.canReadLine();
}

qint64 SerialPortManager::bytesAvailable() {
  QMutexLocker lock(&m_mutex);
  return m_port.bytesAvailable();
}

bool SerialPortManager::isOpen() const { return m_port.isOpen(); }

void SerialPortManager::closePort() {
  if (!m_port.isOpen()) return;
  m_port.close();  // the descriptor's lock goes with it
  qDebug() << "Serial port closed";
}

void SerialPortManager::onPortError(QSerialPort::SerialPortError error) {
  if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError) return;
  // A device that is gone keeps its descriptor readable forever; close it so that the next
  // open looks for the VCI again. Inside a write the writer closes it once the port is idle.
  if (m_writing) {
    m_portFailed = true;
    return;
  }
  qDebug() << "Serial port error:" << m_port.errorString();
  closePort();
}

qint64 SerialPortManager::writeData(const char *data, qint64 len) {
  if (!m_port.isOpen() && !openTargetPort()) {
    qDebug() << "Cannot write to closed serial port";
    return -1;
  }
  if (len < 0 || (len > 0 && !data)) return -1;
  if (len == 0) return 0;

  m_port.clearError();
  m_portFailed = false;
  m_writing = true;
  const qint64 queued = m_port.write(data, len);
  if (queued < 0) {
    m_writing = false;
    qDebug() << "Write error:" << m_port.errorString();
    m_port.clear(QSerialPort::Output);
    return -1;
  }

  // Qt queues what the line does not take at once; stay here until the whole frame is out, so
  // that a frame is never cut short while the caller waits for its reply.
  const qint64 lineMs = len * 10 * 1000 / std::max(1, m_rate);
  const qint64 deadlineMs = kWriteStallMs + 3 * lineMs;
  QElapsedTimer clock;
  clock.start();
  while (!m_portFailed && m_port.isOpen() && m_port.bytesToWrite() > 0) {
    const qint64 left = deadlineMs - clock.elapsed();
    if (left <= 0 || !m_port.waitForBytesWritten(static_cast<int>(std::min<qint64>(left, kWriteStallMs)))) break;
  }
  m_writing = false;

  const qint64 pending = m_port.isOpen() ? m_port.bytesToWrite() : len;
  const QSerialPort::SerialPortError error = m_port.error();
  const bool failed = m_portFailed || !m_port.isOpen() ||
                      (error != QSerialPort::NoError && error != QSerialPort::TimeoutError);
  if (queued == len && pending == 0 && !failed) return len;

  if (failed) {
    qDebug() << "Write error:" << m_port.errorString();
  } else {
    qDebug() << "Partial write:" << (queued - pending) << "of" << len << "bytes";
  }
  // The rest of the frame must not follow later, glued to the next one.
  if (m_port.isOpen()) m_port.clear(QSerialPort::Output);
  if (failed) closePort();
  return -1;
}

void SerialPortManager::setPortName(const QString &name) {
  if (name == m_name) return;
  closePort();
  m_name = name;
  m_port.setPortName(name);
  deploySettings().setValue(kNameKey, name);
  deploySettings().sync();
}

void SerialPortManager::setBaudRate(int rate) {
  if (rate == m_rate || rate <= 0) return;
  closePort();
  m_rate = rate;
  m_port.setBaudRate(rate, QSerialPort::AllDirections);
  deploySettings().setValue(kRateKey, rate);
  deploySettings().sync();
}

QString SerialPortManager::portName() const { return m_name; }

int SerialPortManager::baudRate() const { return m_rate; }

bool SerialPortManager::findTargetPort(const QString &name) { return listsVciAs(m_lister->ports(), name); }

QString SerialPortManager::scanPorts(const QString &description, const QString &manufacturer) {
  for (const SerialPortEntry &e : m_lister->ports()) {
    if (e.description == description && e.manufacturer == manufacturer) return e.portName;
  }
  return {};
}

void SerialPortManager::listAvailablePorts() { logPorts(m_lister->ports()); }

bool SerialPortManager::openTargetPort() {
  Log &log = Log::instance();
  // One listing answers the whole search: each listing walks sysfs again.
  const QList<SerialPortEntry> ports = m_lister->ports();
  logPorts(ports);
  qDebug() << "ini port is:" << m_name;

  if (!listsVciAs(ports, m_name)) {
    qDebug() << "Port" << m_name << "is not the target device (PID 0x0094)";
    log.writeLog(QStringLiteral("Port %1 is not the target device (PID 0x0094)").arg(m_name));
    QString found;
    for (const SerialPortEntry &e : ports) {
      if (isVci(e)) {
        found = e.portName;
        break;
      }
    }
    if (found.isEmpty()) {
      qDebug() << "No device with PID 0x0094 found!";
      log.writeLog(QStringLiteral("No device with PID 0x0094 found!"));
      return false;
    }
    qDebug() << "Found target device on port:" << found;
    log.writeLog(QStringLiteral("Found target device on port: %1").arg(found));
    setPortName(found);
  }

  if (m_port.isOpen()) return true;

  const OpenFailure failure = openExclusive();
  if (failure == OpenFailure::None) {
    qDebug() << "Serial port opened successfully:" << m_name;
    log.writeLog(QStringLiteral("Serial port opened successfully:%1").arg(m_name));
    return true;
  }

  qDebug() << "Failed to open serial port:" << m_openError;
  log.writeLog(QStringLiteral("Failed to open serial port:%1").arg(m_openError));
  switch (failure) {
    case OpenFailure::NotFound:
      log.writeLog(QStringLiteral("Error: The device was not found"));
      break;
    case OpenFailure::Permission:
      log.writeLog(QStringLiteral("Error: Permission denied"));
      break;
    case OpenFailure::Busy:
      log.writeLog(QStringLiteral("Error: Already opened by another application"));
      break;
    default:
      log.writeLog(QStringLiteral("Unknown error"));
      break;
  }
  return false;
}

// Opens the port raw, 8N1 at the configured rate, and for this program alone: the lock file
// and TIOCEXCL that QSerialPort takes, and the advisory lock that the drivers take on their
// serial ports, so neither side writes into a frame of the other.
SerialPortManager::OpenFailure SerialPortManager::openExclusive() {
  m_openError.clear();
  dropLockOfAnotherUser(devicePath(m_name));
  if (m_port.open(QIODevice::ReadWrite)) {
    if (::flock(m_port.handle(), LOCK_EX | LOCK_NB) == 0) return OpenFailure::None;
    const int err = errno;
    m_port.close();
    m_openError = QString::fromLocal8Bit(strerror(err == EWOULDBLOCK ? EBUSY : err));
    return err == EWOULDBLOCK ? OpenFailure::Busy : OpenFailure::Other;
  }
  m_openError = m_port.errorString();
  switch (m_port.error()) {
    case QSerialPort::DeviceNotFoundError:
      return OpenFailure::NotFound;
    case QSerialPort::PermissionError: {
      // QSerialPort reports a port held by another (its lock file, or EBUSY from TIOCEXCL) as a
      // permission error; a device this process may open is busy, not forbidden.
      const QByteArray path = QFile::encodeName(devicePath(m_name));
      return ::access(path.constData(), R_OK | W_OK) == 0 ? OpenFailure::Busy : OpenFailure::Permission;
    }
    case QSerialPort::OpenError:
      return OpenFailure::Busy;
    default:
      return OpenFailure::Other;
  }
}

bool SerialPortManager::checkPortChange(const QString &description, const QString &manufacturer) {
  const QString found = scanPorts(description, manufacturer);
  if (found.isEmpty()) {
    qDebug() << "Device not found:" << description << manufacturer;
    return false;
  }
  if (found != m_name) {
    qDebug() << "Device port changed from" << m_name << "to" << found;
    setPortName(found);
    emit portChanged(found);
  }
  return openTargetPort();
}

bool SerialPortManager::connectReadyRead(QObject *receiver, const char *method) {
  if (!receiver || !method || !*method) return false;
  QByteArray name(method);
  const int paren = name.indexOf('(');
  if (paren >= 0) name.truncate(paren);
  const QMetaObject *meta = receiver->metaObject();
  if (meta->indexOfMethod(QMetaObject::normalizedSignature(name + "()").constData()) < 0) {
    qDebug() << "No method" << name << "to receive serial data";
    return false;
  }
  return static_cast<bool>(connect(&m_port, &QSerialPort::readyRead, receiver, [receiver, name] {
    QMetaObject::invokeMethod(receiver, name.constData());
  }));
}
