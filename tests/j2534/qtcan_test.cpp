// A third-party client: Qt's J2534 CAN bus plugin ("passthrucan") loads the built driver by
// path, its device name, and talks CAN at 500 kbit/s to the simulated VCI, which echoes every
// frame sent on a plain CAN channel. 11- and 29-bit frames go out and come back; a pass filter
// keeps one id out.
#include <gtest/gtest.h>

#include <QCanBus>
#include <QCanBusDevice>
#include <QCanBusFrame>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QVariant>

#include <functional>
#include <memory>
#include <string>

#include "support/scratch.h"
#include "vcisim.h"

namespace {

QCoreApplication &App() {
  static int argc = 1;
  static char name[] = "j2534_qtcan_test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication *app = new QCoreApplication(argc, argv);  // lives until exit
  return *app;
}

bool WaitFor(const std::function<bool()> &done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

QCanBusDevice::Filter PassOnly(quint32 id, bool extended) {
  QCanBusDevice::Filter f;
  f.frameId = id;
  f.frameIdMask = extended ? 0x1FFFFFFFu : 0x7FFu;
  f.type = QCanBusFrame::DataFrame;
  f.format = extended ? QCanBusDevice::Filter::MatchExtendedFormat : QCanBusDevice::Filter::MatchBaseFormat;
  return f;
}

QCanBusFrame Frame(quint32 id, bool extended, const QByteArray &payload) {
  QCanBusFrame f(id, payload);
  f.setExtendedFrameFormat(extended);
  return f;
}

TEST(QtPassThruCan, FramesComeBackEchoedAndThePassFilterKeepsOneIdOut) {
  App();
  ASSERT_TRUE(QCanBus::instance()->plugins().contains(QStringLiteral("passthrucan")));
  scratch::DriverScratch world{78};
  vcisim::SimConfig cfg;
  vcisim::VciSim sim(cfg);
  ASSERT_FALSE(sim.ServePipe(world.pipes.path()).empty()) << sim.LastError();

  QString error;
  std::unique_ptr<QCanBusDevice> bus(
      QCanBus::instance()->createDevice(QStringLiteral("passthrucan"), QStringLiteral(PELKO_J2534_LIB), &error));
  ASSERT_TRUE(bus) << error.toStdString();
  bus->setConfigurationParameter(QCanBusDevice::BitRateKey, 500000);
  bus->setConfigurationParameter(QCanBusDevice::RawFilterKey,
                                 QVariant::fromValue(QList<QCanBusDevice::Filter>{
                                     PassOnly(0x7E8, false), PassOnly(0x18DAF110, true)}));
  QList<QCanBusFrame> got;
  QObject::connect(bus.get(), &QCanBusDevice::framesReceived, [&] {
    while (bus->framesAvailable()) {
      QCanBusFrame f = bus->readFrame();
      if (!f.hasLocalEcho()) got.append(f);
    }
  });
  ASSERT_TRUE(bus->connectDevice()) << bus->errorString().toStdString();
  ASSERT_TRUE(WaitFor([&] { return bus->state() == QCanBusDevice::ConnectedState; })) << bus->errorString().toStdString();
  auto can = sim.Status().channels[99];  // the VCI's CAN channel
  EXPECT_TRUE(can.bound);
  EXPECT_EQ(can.baud, 500000u);

  // The id kept out goes first: once the others are back, its echo would have come before them.
  ASSERT_TRUE(bus->writeFrame(Frame(0x123, false, QByteArray("\x09", 1))));
  ASSERT_TRUE(bus->writeFrame(Frame(0x7E8, false, QByteArray("\x02\x10\x03", 3))));
  ASSERT_TRUE(bus->writeFrame(Frame(0x18DAF110, true, QByteArray("\x03\x22\xF1\x90\x00", 5))));
  EXPECT_TRUE(WaitFor([&] { return got.size() >= 2; })) << bus->errorString().toStdString();
  ASSERT_EQ(got.size(), 2);
  EXPECT_EQ(got[0].frameId(), 0x7E8u);
  EXPECT_FALSE(got[0].hasExtendedFrameFormat());
  EXPECT_EQ(got[0].payload(), QByteArray("\x02\x10\x03", 3));
  EXPECT_EQ(got[1].frameId(), 0x18DAF110u);
  EXPECT_TRUE(got[1].hasExtendedFrameFormat());
  EXPECT_EQ(got[1].payload(), QByteArray("\x03\x22\xF1\x90\x00", 5));
  EXPECT_EQ(bus->error(), QCanBusDevice::NoError) << bus->errorString().toStdString();

  bus->disconnectDevice();
  EXPECT_TRUE(WaitFor([&] { return bus->state() == QCanBusDevice::UnconnectedState; }));
}

}  // namespace
