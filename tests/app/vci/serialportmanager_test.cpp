// The serial port manager against a pty standing in as the VCI's USB serial port, with a lister
// double naming the ports, and the sysfs lister over a fake tree.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "apptest.h"
#include "core/apppaths.h"
#include "appplatform/serialports.h"
#include "core/globals.h"
#include "core/log.h"
#include "support/otheruser.h"
#include "support/scratch.h"
#include "vci/serialportmanager.h"

namespace {

constexpr quint16 kVci = 0x0094;

// A pty: the manager opens the slave by its path, the test plays the VCI on the master.
class Pty {
 public:
  Pty() {
    int slave = -1;
    char name[128];
    if (::openpty(&master_, &slave, name, nullptr, nullptr) == 0) {
      path_ = QString::fromLocal8Bit(name);
      ::close(slave);
      ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
  }
  ~Pty() { hangUp(); }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  const QString &path() const { return path_; }
  int master() const { return master_; }
  void hangUp() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void send(const QByteArray &bytes) { ASSERT_EQ(::write(master_, bytes.constData(), bytes.size()), bytes.size()); }

  // What the VCI receives: reads until `want` bytes came, the bytes end with endMark, or idleMs
  // passed without any byte.
  QByteArray receive(qint64 want, int idleMs = 2000, const QByteArray &endMark = QByteArray()) const {
    QByteArray got;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<int>(n));
        if (got.size() >= want || (!endMark.isEmpty() && got.endsWith(endMark))) return got;
        continue;
      }
      pollfd p = {master_, POLLIN, 0};
      int r = ::poll(&p, 1, idleMs);
      if (r == 0) return got;
      // Until the slave is open the master reports a hang-up; wait for the opener.
      if (!(p.revents & POLLIN)) ::usleep(1000);
    }
  }

 private:
  int master_ = -1;
  QString path_;
};

// The lister double: the test changes the list while the manager holds the lister, and may
// count the listings.
class FakeLister : public SerialPortLister {
 public:
  explicit FakeLister(std::shared_ptr<QList<SerialPortEntry>> list, std::shared_ptr<int> listings = nullptr)
      : list_(std::move(list)), listings_(std::move(listings)) {}
  QList<SerialPortEntry> ports() const override {
    if (listings_) ++*listings_;
    return *list_;
  }

 private:
  std::shared_ptr<QList<SerialPortEntry>> list_;
  std::shared_ptr<int> listings_;
};

SerialPortEntry usbPort(const QString &path, quint16 pid, quint16 vid = 0x4844, const QString &desc = QString(),
                        const QString &maker = QString()) {
  SerialPortEntry e;
  e.portName = e.systemLocation = path;
  e.hasProductIdentifier = e.hasVendorIdentifier = true;
  e.productIdentifier = pid;
  e.vendorIdentifier = vid;
  e.description = desc;
  e.manufacturer = maker;
  return e;
}

// A port without USB ids. Its id fields hold the VCI's value, so a match on the value alone shows.
SerialPortEntry plainPort(const QString &path) {
  SerialPortEntry e;
  e.portName = e.systemLocation = path;
  e.productIdentifier = kVci;
  return e;
}

// The file log's texts without their time stamps, from line `from` on.
QStringList logTexts(int from = 0) {
  QStringList out;
  const QStringList lines = apptest::fileLogLines();
  for (int i = from; i < lines.size(); i++) {
    const int cut = lines[i].indexOf(QLatin1String("] "));
    out << (cut >= 0 ? lines[i].mid(cut + 2) : lines[i]);
  }
  return out;
}

// Lists compared as text, so a failure shows the lines.
std::string lines(const QStringList &l) { return l.join(QLatin1Char('\n')).toStdString(); }

// deploy.ini as another reader sees it on disk.
QVariant iniValue(const QString &key) { return QSettings(AppPaths::deployIni(), QSettings::IniFormat).value(key); }

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(vci.path().isEmpty()) << "no pty"; }

  std::unique_ptr<SerialPortManager> make(const QString &configured, int rate = 0) {
    deploySettings().setValue(QStringLiteral("serialport.name"), configured);
    if (rate > 0) deploySettings().setValue(QStringLiteral("serialport.baudrate"), rate);
    deploySettings().sync();
    return std::make_unique<SerialPortManager>(std::make_unique<FakeLister>(ports));
  }
  int logMark() const { return apptest::fileLogLines().size(); }

  Pty vci;
  std::shared_ptr<QList<SerialPortEntry>> ports = std::make_shared<QList<SerialPortEntry>>();
};

TEST_F(SerialPortTest, PortSearchKeepsOrReplacesTheConfiguredPort) {
  Pty vci2;
  const QString other = QStringLiteral("/dev/ttyUSB7"), serial = QStringLiteral("/dev/ttyS0");
  const QString bare = vci2.path().mid(5);  // "pts/N"
  struct Case {
    const char *what;
    QString configured;
    QList<SerialPortEntry> listed;
    bool opened;
    QString nameAfter;
    QStringList logged;     // file-log texts, in this order
    QStringList notLogged;
  };
  const QList<SerialPortEntry> mixed = {plainPort(serial), usbPort(other, 0x1234), usbPort(vci.path(), kVci),
                                        usbPort(vci2.path(), kVci)};
  const QString notTarget = QStringLiteral("Port %1 is not the target device (PID 0x0094)");
  const QString none = QStringLiteral("No device with PID 0x0094 found!");
  const Case cases[] = {
      {"configured port absent: the first VCI port", "/dev/ttyGONE", mixed, true, vci.path(),
       {notTarget.arg("/dev/ttyGONE"), "Found target device on port: " + vci.path(),
        "Serial port opened successfully:" + vci.path()},
       {none}},
      {"configured port is another device", other, mixed, true, vci.path(),
       {notTarget.arg(other), "Found target device on port: " + vci.path()}, {none}},
      {"configured port is a VCI: kept, not the first one", vci2.path(), mixed, true, vci2.path(),
       {"Serial port opened successfully:" + vci2.path()}, {notTarget.arg(vci2.path())}},
      {"bare device name of a VCI port: kept", bare, mixed, true, bare,
       {"Serial port opened successfully:" + bare}, {notTarget.arg(bare)}},
      {"a port without USB ids never matches", serial, {plainPort(serial)}, false, serial,
       {notTarget.arg(serial), none}, {"Found target device on port: " + serial}},
      {"no ports at all", "/dev/ttyUSB0", {}, false, "/dev/ttyUSB0", {notTarget.arg("/dev/ttyUSB0"), none}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    *ports = c.listed;
    auto m = make(c.configured);
    const int mark = logMark();
    EXPECT_EQ(m->openTargetPort(), c.opened);
    EXPECT_EQ(m->isOpen(), c.opened);
    EXPECT_EQ(m->portName(), c.nameAfter);
    EXPECT_EQ(iniValue("serialport.name").toString(), c.nameAfter);
    const QStringList texts = logTexts(mark);
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.first(), "Available serial ports:");
    int at = 0;
    for (const QString &want : c.logged) {
      at = texts.indexOf(want, at);
      EXPECT_GE(at, 0) << qPrintable(want) << "\n in: " << qPrintable(texts.join('\n'));
    }
    for (const QString &unwanted : c.notLogged) EXPECT_FALSE(texts.contains(unwanted)) << qPrintable(unwanted);
  }
}

TEST_F(SerialPortTest, OneListingPerPortSearch) {
  // The system's listing walks sysfs: opening reads it once, whether the configured port is
  // the VCI's or another is searched for.
  *ports = {usbPort("/dev/ttyUSB7", 0x1234), usbPort(vci.path(), kVci)};
  for (const QString &configured : {vci.path(), QStringLiteral("/dev/ttyUSB7")}) {
    SCOPED_TRACE(configured.toStdString());
    deploySettings().setValue(QStringLiteral("serialport.name"), configured);
    auto listings = std::make_shared<int>(0);
    SerialPortManager m(std::make_unique<FakeLister>(ports, listings));
    ASSERT_TRUE(m.openTargetPort());
    EXPECT_EQ(m.portName(), vci.path());
    EXPECT_EQ(*listings, 1);
  }
}

TEST_F(SerialPortTest, ListingNamesEveryPortWithItsIds) {
  *ports = {usbPort("/dev/ttyACM0", 0xab, 0x2207, "USB Serial", "Pelko"), plainPort("/dev/ttyS0")};
  auto m = make("/dev/ttyACM0");
  apptest::DebugCapture debug;
  const int mark = logMark();
  m->listAvailablePorts();
  EXPECT_EQ(lines(logTexts(mark)), lines({"Available serial ports:",
                                         "Port:/dev/ttyACM0  |  Description:USB Serial  |  Manufacturer:Pelko  |  "
                                         "PID:0x00AB  |  System Location:/dev/ttyACM0",
                                         "Port:/dev/ttyS0  |  Description:  |  Manufacturer:  |  PID:0x0000  |  "
                                         "System Location:/dev/ttyS0"}));
  EXPECT_TRUE(debug.has("VID: \"0x2207\"")) << qPrintable(debug.lines().join('\n'));
  EXPECT_TRUE(debug.has("PID: \"0x00AB\""));
}

TEST_F(SerialPortTest, OpensRaw8N1AtTheConfiguredRateAndHoldsThePortAlone) {
  *ports = {usbPort(vci.path(), kVci)};
  auto m = make(vci.path(), 57600);
  ASSERT_TRUE(m->openTargetPort());

  termios tio{};
  ASSERT_EQ(::tcgetattr(vci.master(), &tio), 0);  // a pty master reports its slave's settings
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B57600));
  EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B57600));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);

  // A driver that opens the port takes the same advisory lock, and must not get it.
  int fd = ::open(vci.path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {  // TIOCEXCL refuses the open itself where the process has no override
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
  } else {
    EXPECT_EQ(errno, EBUSY);
  }

  m->closePort();
  fd = ::open(vci.path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "closing must release the port";
  ::close(fd);
}

TEST_F(SerialPortTest, OpenFailuresNameTheirCause) {
  const QString missing = QStringLiteral("/dev/pelko-no-such-tty");
  const QStringList causes = {"Error: The device was not found", "Error: Permission denied",
                              "Error: Already opened by another application", "Unknown error"};
  struct Case {
    const char *what;
    std::function<std::function<void()>()> hold;  // takes the port, returns its release
    QString port;
    QString cause;
    bool needsNonRoot;
  };
  const QByteArray path = vci.path().toLocal8Bit();
  const Case cases[] = {
      {"busy: this program's other handle",
       [&] {
         auto other = std::make_shared<QSerialPort>(vci.path());
         EXPECT_TRUE(other->open(QIODevice::ReadWrite));
         return [other] { other->close(); };
       },
       vci.path(), causes[2], false},
      {"busy: a driver holds the port",
       [&] {
         int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
         EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
         return [fd] { ::close(fd); };
       },
       vci.path(), causes[2], false},
      {"the device is gone", [] { return [] {}; }, missing, causes[0], false},
      {"no right to the device",
       [&] {
         ::chmod(path.constData(), 0);
         return [path] { ::chmod(path.constData(), 0620); };
       },
       vci.path(), causes[1], true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsNonRoot && ::geteuid() == 0) continue;  // root opens any mode
    *ports = {usbPort(c.port, kVci)};
    auto m = make(c.port);
    const std::function<void()> release = c.hold();
    const int mark = logMark();
    EXPECT_FALSE(m->openTargetPort());
    EXPECT_FALSE(m->isOpen());
    const QStringList texts = logTexts(mark);
    EXPECT_EQ(texts.filter(QRegularExpression("^Failed to open serial port:.+")).size(), 1) << qPrintable(texts.join('\n'));
    for (const QString &cause : causes) EXPECT_EQ(texts.contains(cause), cause == c.cause) << qPrintable(cause);
    release();
    EXPECT_EQ(m->openTargetPort(), c.port != missing) << "released, the port opens again";
  }
}

namespace {

// What a lock file of the port's holds after the process's number: the program's name and the
// host's, one a line (this program's; its children run it too).
QByteArray lockTail() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
  return QFileInfo(exe).fileName().toLocal8Bit() + '\n' + QByteArray(host) + '\n';
}

QByteArray lockText(pid_t pid, const QByteArray &tail) { return QByteArray::number(static_cast<int>(pid)) + '\n' + tail; }

bool writeNew(const QByteArray &path, const QByteArray &text) {
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
  ::close(fd);
  return written;
}

// A process of another user (nobody) that plants something at the lock file's place in the shared
// lock folder, and stays alive.
class LockPlanter {
 public:
  LockPlanter(const QString &lockPath, const std::function<bool(const QByteArray &path)> &plant)
      : path_(QFile::encodeName(lockPath)) {
    // The pty is this test's own, so a lock file already under its name is a stale one that
    // an earlier run left behind; the planted lock must be the only one.
    ::unlink(path_.constData());
    process_ = std::make_unique<scratch::OtherUserProcess>([this, plant] { return plant(path_); });
  }
  ~LockPlanter() {
    process_.reset();
    ::unlink(path_.constData());
  }
  bool planted() const { return process_->ready(); }

 private:
  const QByteArray path_;
  std::unique_ptr<scratch::OtherUserProcess> process_;
};

}  // namespace

// A lock file in the shared lock folder keeps the port only when a process that may hold the
// port could have made it: a regular file, of the user of the live process it names, a user who
// may use the device. Anything else that another user (nobody) plants there is not believed:
// removed with a line in the file log, and the port opens.
TEST_F(SerialPortTest, APlantedLockFileKeepsThePortOnlyWhenItIsALockOfAProcessThatMayHoldIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a process as a second user (nobody)";
  const QByteArray device = vci.path().toLocal8Bit();
  const QString lock = "/var/lock/LCK.." + vci.path().mid(5).replace('/', '_');
  // Text naming a live process of root's (this one), in a file of nobody's, for a link to point at.
  QByteArray tmpl = "/tmp/pelko-locktext-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  ::chmod(tmpl.constData(), 0777);
  const QByteArray tail = lockTail();
  const QByteArray rootsText = lockText(::getpid(), tail);
  const QByteArray elsewhere = tmpl + "/text";
  ASSERT_TRUE(writeNew(elsewhere, rootsText));
  struct Case {
    const char *what;
    mode_t deviceMode;
    std::function<bool(const QByteArray &path)> plant;  // as nobody
    bool opens;
    const char *logged;  // the file-log line's words when it opens
  } const cases[] = {
      {"its own live process, without the right to the device", 0620,
       [&](const QByteArray &path) { return writeNew(path, lockText(::getpid(), tail)); }, true,
       "lock file of a process of another user"},
      {"its own live process, with the right to the device", 0666,
       [&](const QByteArray &path) { return writeNew(path, lockText(::getpid(), tail)); }, false, nullptr},
      {"a link to text naming a live root process", 0666,
       [&](const QByteArray &path) { return ::symlink(elsewhere.constData(), path.constData()) == 0; }, true,
       "is no regular file"},
      {"a file naming a live root process", 0666, [&](const QByteArray &path) { return writeNew(path, rootsText); },
       true, "but belongs to uid 65534"},
      {"a file naming no live process, of another host", 0666,
       [](const QByteArray &path) { return writeNew(path, "999999999\nprogram\nelsewhere.example\n"); }, true,
       "names no live process"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chmod(device.constData(), c.deviceMode), 0);
    *ports = {usbPort(vci.path(), kVci)};
    auto m = make(vci.path());
    LockPlanter planter(lock, c.plant);
    ASSERT_TRUE(planter.planted()) << qPrintable(lock);
    const int mark = logMark();
    EXPECT_EQ(m->openTargetPort(), c.opens);
    EXPECT_EQ(m->isOpen(), c.opens);
    const QStringList texts = logTexts(mark);
    EXPECT_EQ(texts.filter("is not believed").size(), c.opens ? 1 : 0) << lines(texts);
    if (c.logged) {
      EXPECT_EQ(texts.filter(c.logged).size(), 1) << lines(texts);
    }
    m->closePort();
  }
  // A lock of root's own naming a live process of root's is a lock.
  {
    ::unlink(QFile::encodeName(lock).constData());
    ASSERT_TRUE(writeNew(QFile::encodeName(lock), rootsText));
    *ports = {usbPort(vci.path(), kVci)};
    auto m = make(vci.path());
    const int mark = logMark();
    EXPECT_FALSE(m->openTargetPort());
    EXPECT_EQ(logTexts(mark).filter("is not believed").size(), 0);
    ::unlink(QFile::encodeName(lock).constData());
  }
  ::chmod(device.constData(), 0620);
  QDir(QString::fromLocal8Bit(tmpl)).removeRecursively();
}

TEST_F(SerialPortTest, NameAndRateChangesCloseOnlyWhenTheyChange) {
  *ports = {usbPort(vci.path(), kVci)};
  auto m = make(vci.path(), 115200);
  ASSERT_TRUE(m->openTargetPort());
  apptest::DebugCapture debug;

  m->setPortName(vci.path());
  m->setBaudRate(115200);
  EXPECT_TRUE(m->isOpen());
  EXPECT_FALSE(debug.has("Serial port closed"));

  m->setBaudRate(9600);
  EXPECT_FALSE(m->isOpen());
  EXPECT_EQ(iniValue("serialport.baudrate").toInt(), 9600);
  ASSERT_TRUE(m->openTargetPort());
  m->setPortName("/dev/ttyUSB3");
  EXPECT_FALSE(m->isOpen());
  EXPECT_EQ(debug.count("Serial port closed"), 2);
  EXPECT_EQ(iniValue("serialport.name").toString(), "/dev/ttyUSB3");

  // The next start reads both back.
  SerialPortManager next(std::make_unique<FakeLister>(ports));
  EXPECT_EQ(next.portName(), "/dev/ttyUSB3");
  EXPECT_EQ(next.baudRate(), 9600);
}

TEST_F(SerialPortTest, PortChangeFollowsTheDeviceByItsStrings) {
  *ports = {usbPort("/dev/ttyUSB1", 0x1234, 0x0403, "FT232R", "FTDI"),
            usbPort(vci.path(), kVci, 0x4844, "VCI Serial", "Pelko")};
  auto m = make("/dev/ttyOLD");
  QSignalSpy changed(m.get(), &SerialPortManager::portChanged);
  apptest::DebugCapture debug;

  EXPECT_EQ(m->scanPorts("FT232R", "Pelko"), QString());
  EXPECT_TRUE(m->checkPortChange("VCI Serial", "Pelko"));
  EXPECT_TRUE(m->isOpen());
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0][0].toString(), vci.path());
  EXPECT_TRUE(m->checkPortChange("VCI Serial", "Pelko"));
  EXPECT_EQ(changed.size(), 1) << "no change, no signal";

  EXPECT_FALSE(m->checkPortChange("Other", "Maker"));
  EXPECT_TRUE(debug.has("Device not found:"));
  EXPECT_EQ(m->portName(), vci.path());
}

TEST_F(SerialPortTest, WriteSendsTheWholeFrameOrFails) {
  *ports = {usbPort(vci.path(), kVci)};
  auto m = make(vci.path());
  apptest::DebugCapture debug;

  // Far more than the line holds at once: the VCI reads while the write waits. Nothing runs the
  // event loop meanwhile, so every byte has gone out when writeData returns.
  QByteArray frame(64 * 1024, '\0');
  for (int i = 0; i < frame.size(); i++) frame[i] = static_cast<char>(i * 7 + (i >> 8));
  QByteArray got;
  std::thread vciSide([&] { got = vci.receive(frame.size()); });
  const qint64 written = m->writeData(frame.constData(), frame.size());  // opens the port itself
  vciSide.join();
  EXPECT_EQ(written, frame.size());
  EXPECT_TRUE(got == frame) << got.size() << " bytes arrived";

  // A line that stops taking bytes: the frame fails within the stall bound, and its unsent tail
  // never follows the next frame.
  const QByteArray stuck(256 * 1024, 'x');
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(m->writeData(stuck.constData(), stuck.size()), -1);
  EXPECT_LT(t.elapsed(), 5000);
  EXPECT_TRUE(debug.has("Partial write:"));
  EXPECT_TRUE(m->isOpen());
  const QRegularExpressionMatch partial =
      QRegularExpression("Partial write: (\\d+) of 262144 bytes").match(debug.lines().join('\n'));
  ASSERT_TRUE(partial.hasMatch()) << lines(debug.lines());
  const int inLine = partial.captured(1).toInt();
  ASSERT_LT(inLine, stuck.size());
  // The VCI reads again: what reached the line before the next frame, then the next frame alone.
  std::thread reader([&] { got = vci.receive(stuck.size() + 4, 3000, "next"); });
  EXPECT_EQ(m->writeData("next", 4), 4);
  reader.join();
  ASSERT_TRUE(got.endsWith("next")) << got.size() << " bytes";
  EXPECT_LE(got.size() - 4, inLine) << "the stuck frame's tail came before the next frame";
  EXPECT_EQ(got.left(got.size() - 4).count('x'), got.size() - 4);
  EXPECT_EQ(vci.receive(1, 100), QByteArray()) << "the stuck frame's tail came after the next frame";

  // No VCI at all.
  *ports = {};
  m->closePort();
  EXPECT_EQ(m->writeData("abc", 3), -1);
  EXPECT_TRUE(debug.has("Cannot write to closed serial port"));
}

TEST_F(SerialPortTest, AHungUpPortIsClosedAndTheVciFoundAgain) {
  *ports = {usbPort(vci.path(), kVci)};
  auto m = make(vci.path());
  apptest::DebugCapture debug;

  // While idle: the dead descriptor would wake the loop without end; the port is closed.
  ASSERT_TRUE(m->openTargetPort());
  vci.hangUp();
  EXPECT_TRUE(apptest::waitFor([&] { return !m->isOpen(); }, 10000));

  // During a write: the write fails, and the VCI back on another port is used again.
  Pty back;
  *ports = {usbPort(back.path(), kVci)};
  ASSERT_TRUE(m->openTargetPort());
  back.hangUp();
  EXPECT_EQ(m->writeData("abc", 3), -1);
  EXPECT_FALSE(m->isOpen());
  EXPECT_TRUE(debug.has("Write error:"));

  Pty again;
  *ports = {usbPort(again.path(), kVci)};
  EXPECT_EQ(m->writeData("abc", 3), 3);
  EXPECT_EQ(again.receive(3), QByteArray("abc"));
  EXPECT_EQ(m->portName(), again.path());
}

TEST_F(SerialPortTest, ReceivedBytesAreSignalledAndRead) {
  *ports = {usbPort(vci.path(), kVci)};
  auto m = make(vci.path());
  QSignalSpy ready(m.get(), &SerialPortManager::dataReady);
  QTimer byName;
  byName.setInterval(60000);
  EXPECT_FALSE(m->connectReadyRead(&byName, "noSuchMethod"));
  EXPECT_TRUE(m->connectReadyRead(&byName, "start"));
  apptest::DebugCapture debug;
  ASSERT_TRUE(m->openTargetPort());

  const QByteArray reply = QByteArray::fromHex("aa55000e0001") + QByteArray(40, '\x80');
  vci.send(reply);
  QByteArray got;
  EXPECT_TRUE(apptest::waitFor([&] {
    got += m->readAll();
    return got.size() >= reply.size();
  }));
  EXPECT_EQ(got, reply);
  EXPECT_GE(ready.size(), 1);
  EXPECT_TRUE(debug.has("processPendingData called:"));
  EXPECT_TRUE(byName.isActive()) << "the method named was called";
  EXPECT_EQ(m->bytesAvailable(), 0);
}

// A fake sysfs: adapters of several kinds, serial-core ports with and without a UART, a virtual
// console, and a pty named as a USB adapter's node.
TEST(SysfsSerialPorts, ListsUsbAndRealSerialTtysInNameOrder) {
  namespace fs = std::filesystem;
  scratch::TempDir dir;
  const fs::path root = dir.path();
  Pty vci;
  const std::string ptyName = vci.path().mid(5).toStdString();  // "pts/N"

  scratch::AddUsbTty(root, "ttyACM0", "1-2", "4844", "0094", "ttyACM0");
  scratch::WriteFile(root / "devices/pci0000:00/usb1/1-2/product", "PK VCI\n");
  scratch::WriteFile(root / "devices/pci0000:00/usb1/1-2/manufacturer", "Pelko\n");
  scratch::AddUsbTty(root, "ttyUSB0", "1-3", "0403", "6001", "ttyUSB0");
  scratch::AddUsbTty(root, "ttyVCI", "1-5", "4844", "0094", ptyName);
  // usb-serial: the tty's device is the serial port below the interface.
  const fs::path usb4 = root / "devices/pci0000:00/usb1/1-4";
  scratch::WriteFile(usb4 / "idVendor", "10c4\n");
  scratch::WriteFile(usb4 / "idProduct", "ea60\n");
  fs::create_directories(usb4 / "1-4:1.0/ttyUSB1");
  fs::create_directories(root / "class/tty/ttyUSB1");
  fs::create_symlink(usb4 / "1-4:1.0/ttyUSB1", root / "class/tty/ttyUSB1/device");
  // Serial core: a UART behind ttyS0, none behind ttyS1; tty0 has no device.
  fs::create_directories(root / "devices/platform/serial8250");
  for (const char *s : {"ttyS0", "ttyS1"}) {
    fs::create_directories(root / "class/tty" / s);
    fs::create_symlink(root / "devices/platform/serial8250", root / "class/tty" / s / "device");
    scratch::WriteFile(root / "class/tty" / s / "uevent", std::string("DEVNAME=") + s + "\n");
  }
  scratch::WriteFile(root / "class/tty/ttyS0/type", "4\n");
  scratch::WriteFile(root / "class/tty/ttyS1/type", "0\n");
  scratch::WriteFile(root / "class/tty/tty0/uevent", "DEVNAME=tty0\n");

  auto show = [](const SerialPortEntry &e) {
    return QStringLiteral("%1 %2 %3 %4 [%5] [%6]")
        .arg(e.portName, e.systemLocation,
             e.hasVendorIdentifier ? QString::number(e.vendorIdentifier, 16) : QStringLiteral("-"),
             e.hasProductIdentifier ? QString::number(e.productIdentifier, 16) : QStringLiteral("-"))
        .arg(e.description, e.manufacturer);
  };
  QStringList listed;
  for (const SerialPortEntry &e : listSysfsSerialPorts(QString::fromStdString(root.string()))) listed << show(e);
  const QString pty = vci.path();
  EXPECT_EQ(lines(listed), lines({"/dev/ttyACM0 /dev/ttyACM0 4844 94 [PK VCI] [Pelko]",
                                 "/dev/ttyS0 /dev/ttyS0 - - [] []",
                                 "/dev/ttyUSB0 /dev/ttyUSB0 403 6001 [] []",
                                 "/dev/ttyUSB1 /dev/ttyUSB1 10c4 ea60 [] []",
                                 pty + " " + pty + " 4844 94 [] []"}));
  EXPECT_TRUE(listSysfsSerialPorts(QString::fromStdString((root / "nothing").string())).isEmpty());

  // Through the system's lister the manager finds the pty among the adapters and opens it.
  scratch::EnvVar sysfs("PELKO_SYSFS_ROOT", root.string());
  deploySettings().setValue(QStringLiteral("serialport.name"), QString());
  SerialPortManager m(SerialPortLister::system());
  // ttyACM0 comes first in name order; with no such node here, take the pty out of its way.
  fs::remove_all(root / "class/tty/ttyACM0");
  EXPECT_TRUE(m.openTargetPort());
  EXPECT_EQ(m.portName(), pty);
}

}  // namespace
