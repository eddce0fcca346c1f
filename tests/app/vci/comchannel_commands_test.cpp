// The command set against the simulated VCI over TCP loopback: results and texts of the single
// commands (wrong lengths and the serial-number cases included), the chains, the token, the
// jumps and the firmware download. The download's delivery rules are shown with a recording
// sender as well, where a reply can be cut short without waiting out five attempts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <functional>
#include <memory>
#include <vector>

#include "apptest.h"
#include "cmdsim.h"
#include "core/globals.h"
#include "vci/comchannel.h"
#include "vcitest.h"

using cmdsim::Bytes;
using cmdsim::CmdAction;

namespace {

// Flash address given to every download here; the firmware test checks that the simulator recorded
// this same base for the image.
constexpr quint32 kFlashBase = 0x10020000;

// Copies the characters into a byte vector; given a std::string built with an explicit length,
// embedded zero bytes survive, which the "code cut at zero" case relies on.
Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Creates any missing parent folders, then writes the content; returns an empty string if the file
// cannot be opened, so callers assert on the result before using it.
QString writeFile(const QString &path, const QByteArray &content) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {};
  f.write(content);
  return path;
}

// Turns a spy on downloadSignal into the list of percentages, in emission order, taking the first
// argument of each emission.
std::vector<int> progress(const QSignalSpy &spy) {
  std::vector<int> v;
  for (const auto &args : spy) v.push_back(args.at(0).toInt());
  return v;
}

// Each test gets a fresh simulator on loopback and a channel connected to it over TCP; records,
// scripts and configuration changes apply only within that test.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port; ServeTcp returns the chosen one, or a
    // non-positive value with the reason in LastError.
    int port = sim.ServeTcp(0, apptest::ownLoopback().toStdString());
    ASSERT_GT(port, 0) << sim.LastError();
    // globals() is shared by the whole process, so the link flags are set again before every
    // connection instead of being left from an earlier test.
    Globals &g = globals();
    g.link_awake = true;
    g.wifi_connect_flag = 1;
    g.port_connect_flag = 0;
    ch.setVciAddress(apptest::ownLoopback(), quint16(port));
    ch.connectToVci();
  }
  void TearDown() override {
    // The streamed front() is only evaluated when the expectation fails, that is when anomalies is
    // not empty, so it never reads an empty list.
    auto st = sim.Status();
    EXPECT_TRUE(st.anomalies.empty()) << st.anomalies.front();
  }
  // Command codes of every frame the simulator received, in arrival order, for checking which
  // commands a chain sent.
  std::vector<uint16_t> codes() const {
    std::vector<uint16_t> out;
    for (const auto &r : sim.Records()) out.push_back(r.code);
    return out;
  }

  cmdsim::CmdSim sim;
  ComChannel ch;
};

}  // namespace

TEST_F(Commands, ReadAllInfoAndConnectDeviceFillGlobals) {
  Globals &g = globals();
  // Set to true first, so the later EXPECT_FALSE shows that connectDevice cleared it.
  g.serial_connect_failed = true;
  QString version, sn, type, code, voltage;
  ASSERT_TRUE(ch.readAllInfo(version, sn, type, code, voltage));
  EXPECT_EQ(version, "2.5");
  EXPECT_EQ(sn, "PK2305000017");
  EXPECT_EQ(type, "VCI-35");
  EXPECT_EQ(code, "KD305A10017");
  EXPECT_EQ(voltage, "12.6V");
  EXPECT_EQ(g.vci_SN, "PK2305000017");
  EXPECT_EQ(g.vci_type, "VCI-35");
  EXPECT_EQ(codes(), (std::vector<uint16_t>{cmdsim::kVersion, cmdsim::kSerialNumber, cmdsim::kDeviceCode,
                                            cmdsim::kVoltage}));

  sim.UpdateConfig([](cmdsim::CmdConfig &c) {
    c.serialNumber = "PK2399000001";
    // The type text is the byte in hex with no padding: 0x35 gives "VCI-35", 0x07 gives "VCI-7",
    // and 0x4A (below) gives "VCI-4A".
    c.deviceType = 0x07;
  });
  QString v2, sn2, type2;
  ASSERT_TRUE(ch.connectDevice(v2, sn2, type2));
  EXPECT_EQ(sn2, "PK2399000001");
  EXPECT_EQ(type2, "VCI-7");  // no leading zero
  EXPECT_EQ(g.vci_SN, "PK2399000001");
  EXPECT_FALSE(g.serial_connect_failed);

  // A chain stops at the first step that fails.
  sim.ClearRecords();
  // Refusing the second step leaves only two records: the device code and voltage commands are
  // never sent.
  sim.Script(cmdsim::kSerialNumber, CmdAction::Refuse(0x22));
  EXPECT_FALSE(ch.readAllInfo(version, sn, type, code, voltage));
  EXPECT_EQ(codes(), (std::vector<uint16_t>{cmdsim::kVersion, cmdsim::kSerialNumber}));
}

// The version and the update mark shown belong to the VCI they were read for: the same VCI read
// again keeps them; another one, of the same type, takes both away until its own are known.
TEST_F(Commands, AnotherVciTakesTheEarlierOnesVersionAndUpdateMarkAway) {
  Globals &g = globals();
  QString version, sn, type;
  ASSERT_TRUE(ch.connectDevice(version, sn, type));
  g.current_ver = version;  // as the device controller records it
  g.update_point = true;    // the cloud offers newer firmware for this VCI
  // Reading the same serial number again must leave both the version and the update mark.
  ASSERT_TRUE(ch.connectDevice(version, sn, type));
  EXPECT_EQ(g.current_ver, "2.5");
  EXPECT_TRUE(g.update_point);

  // Only the serial number changes and the type stays VCI-35, so the reset follows the serial
  // number, not the type.
  sim.UpdateConfig([](cmdsim::CmdConfig &c) { c.serialNumber = "PK2399000001"; });
  ASSERT_TRUE(ch.connectDevice(version, sn, type));
  EXPECT_EQ(sn, "PK2399000001");
  EXPECT_EQ(type, "VCI-35");
  EXPECT_TRUE(g.current_ver.isEmpty());
  EXPECT_FALSE(g.update_point);
}

TEST_F(Commands, SingleCommandsByTheVcisResultBytes) {
  // Each case: what the VCI answers, the call, and what it must give. "kept" means the output
  // was not touched.
  struct Case {
    const char *name;
    uint16_t code;
    CmdAction action;
    std::function<bool(ComChannel &, QString &)> call;
    bool ok;
    QString text;
  };
  // Each adapter gives one reader the table's shape, so every case runs the same script, call and
  // check steps.
  auto version = [](ComChannel &c, QString &out) { return c.readVersion(out); };
  auto voltage = [](ComChannel &c, QString &out) { return c.readVoltage(out); };
  auto devcode = [](ComChannel &c, QString &out) { return c.readDeviceCode(out); };
  // On success the serial and the type are joined with "|", so one expected string checks both; on
  // failure out keeps whatever the reader left in it.
  auto serial = [](ComChannel &c, QString &out) {
    QString type = "kept";
    bool ok = c.readDeviceSn(out, type);
    if (ok) out += "|" + type;
    return ok;
  };
  // Wraps a no-argument bool member of ComChannel; it never writes out, so those cases expect
  // "kept".
  auto status = [](bool (ComChannel::*m)()) {
    return [m](ComChannel &c, QString &) { return (c.*m)(); };
  };
  Bytes sixteenChars = cmdsim::SerialNumberBytes("ABCDEFGHIJKLMNOP", 0x4A);  // 15 go out
  Bytes zeroFirst = cmdsim::SerialNumberBytes("", 0x35);
  // The version text matches the byte pairs 4,3 and 2,1 read as 16-bit numbers (0x0403 = 1027,
  // 0x0201 = 513). The voltage cases are millivolts cut to one decimal: 0x3039 = 12345 gives
  // "12.3V", 0x2694 = 9876 gives "9.8V" and 5 gives "0.0V", while zero is a failure.
  const Case cases[] = {
      {"version bytes", cmdsim::kVersion, CmdAction::Reply({1, 2, 3, 4}), version, true, "1027.513"},
      {"version short", cmdsim::kVersion, CmdAction::Reply({1, 2, 3}), version, false, "kept"},
      {"version long", cmdsim::kVersion, CmdAction::Reply({1, 2, 3, 4, 5}), version, false, "kept"},
      {"version refused", cmdsim::kVersion, CmdAction::Refuse(0x31), version, false, "kept"},
      {"voltage 12345", cmdsim::kVoltage, CmdAction::Reply({0x30, 0x39}), voltage, true, "12.3V"},
      {"voltage 65535", cmdsim::kVoltage, CmdAction::Reply({0xFF, 0xFF}), voltage, true, "65.5V"},
      {"voltage 10000", cmdsim::kVoltage, CmdAction::Reply({0x27, 0x10}), voltage, true, "10.0V"},
      // Below ten volts the text is the true value (not "98.7V" or "5.V").
      {"voltage 9876", cmdsim::kVoltage, CmdAction::Reply({0x26, 0x94}), voltage, true, "9.8V"},
      {"voltage 500", cmdsim::kVoltage, CmdAction::Reply({0x01, 0xF4}), voltage, true, "0.5V"},
      {"voltage 5", cmdsim::kVoltage, CmdAction::Reply({0x00, 0x05}), voltage, true, "0.0V"},
      {"voltage zero", cmdsim::kVoltage, CmdAction::Reply({0x00, 0x00}), voltage, false, "kept"},
      {"voltage short", cmdsim::kVoltage, CmdAction::Reply({0x30}), voltage, false, "kept"},
      {"code cut at zero", cmdsim::kDeviceCode, CmdAction::Reply(bytesOf(std::string("AB\0CDEFGHIJ", 11))), devcode,
       true, "AB"},
      {"code wrong length", cmdsim::kDeviceCode, CmdAction::Reply(bytesOf("KD305A1001")), devcode, false, "kept"},
      {"sn of 15 characters", cmdsim::kSerialNumber, CmdAction::Reply(sixteenChars), serial, true,
       "ABCDEFGHIJKLMNO|VCI-4A"},
      {"sn empty", cmdsim::kSerialNumber, CmdAction::Reply(zeroFirst), serial, true, "|VCI-35"},
      {"sn wrong length", cmdsim::kSerialNumber, CmdAction::Reply(Bytes(15, 0x41)), serial, false, "kept"},
      {"doip connect ok", cmdsim::kDoipConnect, CmdAction::Reply({0x07, 0x00}), status(&ComChannel::doip_connect),
       true, "kept"},
      {"doip connect byte 26", cmdsim::kDoipConnect, CmdAction::Reply({0x00, 0x01}),
       status(&ComChannel::doip_connect), false, "kept"},
      {"doip connect refused", cmdsim::kDoipConnect, CmdAction::Refuse(0x05), status(&ComChannel::doip_connect),
       false, "kept"},
      {"doip change long", cmdsim::kDoipChange, CmdAction::Reply({0x00, 0x00, 0x00}),
       status(&ComChannel::doip_change), false, "kept"},
      {"enter app", cmdsim::kEnterApp, CmdAction::Default(), status(&ComChannel::enterapp_doip), true, "kept"},
  };
  for (const Case &c : cases) {
    // Clearing the script first keeps one case's answer from reaching the next; out and vci_SN
    // start as "kept", so any output left untouched can be seen.
    sim.ClearScript();
    sim.Script(c.code, c.action);
    QString out = "kept";
    globals().vci_SN = "kept";
    EXPECT_EQ(c.call(ch, out), c.ok) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
    // A successful serial read must also store the part before "|" in the globals, and a failed
    // one must leave the global as it was.
    if (c.code == cmdsim::kSerialNumber) {
      EXPECT_EQ(globals().vci_SN, c.ok ? out.section('|', 0, 0) : "kept") << c.name;
    }
  }
}

TEST_F(Commands, DoipChainsSendTheirFramesAndStopAtTheFirstRefusal) {
  using Codes = std::vector<std::pair<uint16_t, Bytes>>;
  // Expected frames of openDoip1, in order, each with its payload.
  const Codes doip1 = {{cmdsim::kEnterApp, {}},
                       {cmdsim::kDoipChange, {0x1A, 0x01}},
                       {cmdsim::kDoipChange2, {0x00}},
                       {cmdsim::kDoipConnect, {0x01}}};
  // Same as doip1 except for the kDoipSpecial frame between the two change frames.
  const Codes doip2 = {{cmdsim::kEnterApp, {}},
                       {cmdsim::kDoipChange, {0x1A, 0x01}},
                       {cmdsim::kDoipSpecial, {0x00, 0x8C, 0x64}},
                       {cmdsim::kDoipChange2, {0x00}},
                       {cmdsim::kDoipConnect, {0x01}}};
  struct Chain {
    const char *name;
    bool (ComChannel::*run)();
    Codes frames;
  };
  for (const Chain &chain : {Chain{"openDoip1", &ComChannel::openDoip1, doip1},
                             Chain{"openDoip2", &ComChannel::openDoip2, doip2}}) {
    // refuseAt == size: nothing refused.
    for (size_t refuseAt = 0; refuseAt <= chain.frames.size(); ++refuseAt) {
      sim.ClearScript();
      sim.ClearRecords();
      // Only step refuseAt is refused; when refuseAt equals the chain length nothing is scripted
      // and the chain must succeed.
      if (refuseAt < chain.frames.size()) sim.Script(chain.frames[refuseAt].first, CmdAction::Refuse(0x11));
      EXPECT_EQ((ch.*chain.run)(), refuseAt == chain.frames.size()) << chain.name << " " << refuseAt;
      auto rec = sim.Records();
      // The chain sends every step up to and including the refused one: refusing step 1 of doip1
      // leaves two records, and refusing nothing leaves all four.
      ASSERT_EQ(rec.size(), std::min(refuseAt + 1, chain.frames.size())) << chain.name << " " << refuseAt;
      for (size_t i = 0; i < rec.size(); ++i) {
        EXPECT_EQ(rec[i].code, chain.frames[i].first) << chain.name << " " << i;
        EXPECT_EQ(rec[i].data, chain.frames[i].second) << chain.name << " " << i;
      }
    }
  }
  sim.ClearRecords();
  // Disconnecting sends a single frame with payload 0x00, after which the simulator no longer
  // reports a DoIP connection.
  EXPECT_TRUE(ch.doip_disconnect());
  ASSERT_EQ(sim.Records().size(), 1u);
  EXPECT_EQ(sim.Records()[0].data, Bytes{0x00});
  EXPECT_FALSE(sim.Status().doipConnected);
}

TEST_F(Commands, TokenForANumber) {
  apptest::DebugCapture dbg;
  Globals &g = globals();
  ASSERT_TRUE(ch.gettoken("12345"));
  QByteArray expected;
  // TokenFor gives the simulator's token bytes for the number; the channel must store them as
  // uppercase hex, 64 characters for 32 bytes.
  for (uint8_t b : cmdsim::TokenFor(12345)) expected.append(char(b));
  EXPECT_EQ(g.vci_token, QString::fromLatin1(expected.toHex().toUpper()));
  EXPECT_EQ(g.vci_token.size(), 64);

  ASSERT_TRUE(ch.gettoken("18446744073709551615"));  // twenty digits, the largest
  // 2^64 − 1 goes out as eight 0xFF bytes, so the number travels as a 64-bit value.
  EXPECT_EQ(sim.Records().back().data, Bytes(8, 0xFF));

  const size_t sent = sim.Records().size();
  // A sign, a letter, an empty string, a leading space, 2^64 (one past the largest), a plus sign
  // and an exponent: seven inputs, each rejected before a frame is sent, hence seven debug lines.
  for (const char *bad : {"-1", "12a", "", " 12", "18446744073709551616", "+5", "1e3"}) {
    g.vci_token = "kept";
    EXPECT_FALSE(ch.gettoken(QString::fromLatin1(bad))) << bad;
    EXPECT_EQ(g.vci_token, "kept") << bad;
  }
  EXPECT_EQ(sim.Records().size(), sent);  // nothing went out for bad input
  EXPECT_EQ(dbg.count("Failed to convert QString to uint64_t"), 7);

  // A reply of the wrong length empties the token.
  sim.Script(cmdsim::kToken, CmdAction::Reply(Bytes(31, 0xAB)));
  // 31 bytes instead of 32 makes gettoken fail, empty the stored token and log E102 exactly once.
  EXPECT_FALSE(ch.gettoken("7"));
  EXPECT_TRUE(g.vci_token.isEmpty());
  EXPECT_EQ(apptest::fileLogCount("Failed to get token E102"), 1);
  EXPECT_TRUE(dbg.has("------the token is null------"));
}

TEST_F(Commands, JumpToBootAndBack) {
  ASSERT_TRUE(ch.jumpToBoot());
  EXPECT_TRUE(sim.Status().inBootLoader);
  ASSERT_TRUE(ch.jumpToApp());
  EXPECT_FALSE(sim.Status().inBootLoader);
  // Each jump is followed by a mode query, which decides whether the jump counts as done.
  EXPECT_EQ(codes(), (std::vector<uint16_t>{cmdsim::kJumpToBoot, cmdsim::kQueryMode, cmdsim::kEnterApp,
                                            cmdsim::kQueryMode}));
  EXPECT_EQ(apptest::fileLogCount("Successfully jump to APP!"), 1);

  // The mode query's answer decides: still in the application after the jump to boot.
  sim.Script(cmdsim::kQueryMode, CmdAction::Reply({0x01}).Times(1));
  EXPECT_FALSE(ch.jumpToBoot());
  sim.Script(cmdsim::kQueryMode, CmdAction::Reply({0x00}).Times(1));
  EXPECT_FALSE(ch.jumpToApp());
  EXPECT_EQ(apptest::fileLogCount("Failed to jump to APP!"), 1);
}

TEST_F(Commands, FirmwareArrivesByteForByteWithItsProgress) {
  ASSERT_TRUE(ch.jumpToBoot());
  // A folder name outside Latin-1, and an image that does not end on a frame boundary.
  QByteArray image(300 * 1024 + 123, '\0');
  // A fixed seed gives the same image on every run, so a failure can be reproduced.
  QRandomGenerator rng(7);
  for (char &c : image) c = char(rng.generate() & 0xFF);
  const QString path = writeFile(apptest::tempDir() + QStringLiteral("/固件 ファーム/mvci.bin"), image);
  ASSERT_FALSE(path.isEmpty());

  QSignalSpy spy(&ch, &ComChannel::downloadSignal);
  ASSERT_TRUE(ch.DownloadFirmware(path, kFlashBase, 1024));
  const int frames = (image.size() + 1023) / 1024;
  std::vector<int> got = progress(spy);
  ASSERT_EQ(got.size(), size_t(frames) + 1);
  // One emission per frame, i × 1024 × 100 / size rounded down and computed in 64 bits, then a
  // final 100; frame 150 gives 153600 × 100 / 307323 = 49.
  for (int i = 0; i < frames; ++i) EXPECT_EQ(got[size_t(i)], int(qint64(i) * 1024 * 100 / image.size())) << i;
  EXPECT_EQ(got.back(), 100);

  uint32_t base = 0;
  Bytes flash = sim.FlashImage(&base);
  EXPECT_EQ(base, kFlashBase);
  // Flash is written in whole frames: 301 × 1024 bytes, with the tail of the last frame padded
  // with 0xFF.
  ASSERT_EQ(flash.size(), size_t(frames) * 1024);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(flash.data()), image.size()), image);
  for (size_t i = size_t(image.size()); i < flash.size(); ++i) ASSERT_EQ(flash[i], 0xFF) << i;  // padding
  EXPECT_EQ(sim.FlashBlocks().size(), size_t(frames));
}

TEST_F(Commands, FirmwareEdgeSizes) {
  ASSERT_TRUE(ch.jumpToBoot());
  struct Case {
    const char *name;
    int size;
    quint16 perFrame;
    bool ok;
    std::vector<int> progress;
    size_t blocks;
  };
  // An empty file sends no block and reports only 100; 2048 bytes make two blocks with 0, 50, 100;
  // 10 bytes make one block with 0, 100; a frame size of 0 fails with no progress and no block.
  const Case cases[] = {
      {"empty file", 0, 1024, true, {100}, 0},
      {"two whole frames", 2048, 1024, true, {0, 50, 100}, 2},
      {"one short frame", 10, 1024, true, {0, 100}, 1},
      {"frame size 0", 2048, 0, false, {}, 0},
  };
  for (const Case &c : cases) {
    sim.ClearFlash();
    sim.ClearRecords();
    // The case name is part of the file name, so each case writes and reads its own file.
    const QString path = writeFile(apptest::tempDir() + "/fw-" + c.name + ".bin", QByteArray(c.size, '\x5A'));
    QSignalSpy spy(&ch, &ComChannel::downloadSignal);
    EXPECT_EQ(ch.DownloadFirmware(path, kFlashBase, c.perFrame), c.ok) << c.name;
    EXPECT_EQ(progress(spy), c.progress) << c.name;
    EXPECT_EQ(sim.FlashBlocks().size(), c.blocks) << c.name;
  }
  QSignalSpy spy(&ch, &ComChannel::downloadSignal);
  // A missing file fails before any progress is emitted or any frame is sent.
  EXPECT_FALSE(ch.DownloadFirmware(apptest::tempDir() + "/no such file.bin", kFlashBase, 1024));
  EXPECT_TRUE(spy.isEmpty());
  EXPECT_TRUE(sim.Records().empty());
}

// ---- delivery rules, with a sender that plays the link ---------------------------------------

namespace {

// A whole reply to any command.
QByteArray wholeReply(quint16 seq) { return vcitest::reply(seq, vcitest::hex("00")); }

// The channel talks to a FakeSender that records each frame and answers through sender.answer; the
// 256-byte image makes exactly four blocks of 64.
class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    vcitest::useFakeSerialLink(ch, sender);
    path = writeFile(apptest::tempDir() + "/fw.bin", QByteArray(4 * 64, '\x11'));
  }
  ComChannel ch;
  vcitest::FakeSender sender{ch};
  QString path;
};

}  // namespace

TEST_F(Delivery, ABlockIsDeliveredOnlyOnAWholeReply) {
  // A cut or foreign answer leaves bytes in rBuffer but is no acknowledgement: the block is
  // sent once more (next sequence, same address and data), and a second failure ends it.
  sender.answer = [](const QByteArray &, int i) { return i == 1 || i == 2 ? wholeReply(0).left(17) : wholeReply(0); };
  QSignalSpy spy(&ch, &ComChannel::downloadSignal);
  EXPECT_FALSE(ch.DownloadFirmware(path, kFlashBase, 64));
  ASSERT_EQ(sender.frames.size(), 3u);
  // 68 bytes are the 64 data bytes plus the 4 bytes before them.
  EXPECT_EQ(sender.frames[1].mid(13, 68), sender.frames[2].mid(13, 68));  // address and data
  EXPECT_EQ(quint8(sender.frames[2][3]), quint8(sender.frames[1][3]) + 1);  // next sequence
  // Only the first block was acknowledged, so 0 is the only progress reported.
  EXPECT_EQ(progress(spy), (std::vector<int>{0}));

  // One failure, then the resend is acknowledged: the download goes on.
  sender.frames.clear();
  // A two-byte answer that is not a reply at all fails once, like the cut one above.
  sender.answer = [](const QByteArray &, int i) { return i == 1 ? QByteArray("\x13\x37") : wholeReply(0); };
  QSignalSpy spy2(&ch, &ComChannel::downloadSignal);
  EXPECT_TRUE(ch.DownloadFirmware(path, kFlashBase, 64));
  // Four blocks plus one resend make five frames.
  EXPECT_EQ(sender.frames.size(), 5u);
  EXPECT_EQ(progress(spy2), (std::vector<int>{0, 25, 50, 75, 100}));
}

TEST_F(Delivery, ALinkLostDuringTheDownloadEndsAtZero) {
  apptest::DebugCapture dbg;
  sender.answer = [](const QByteArray &, int i) {
    if (i == 2) globals().port_connect_flag = 0;  // the port went away with this block
    return wholeReply(0);
  };
  QSignalSpy spy(&ch, &ComChannel::downloadSignal);
  EXPECT_FALSE(ch.DownloadFirmware(path, kFlashBase, 64));
  // 0 and 25 for the two blocks delivered, then 0 in place of 100 when the link is gone.
  EXPECT_EQ(progress(spy), (std::vector<int>{0, 25, 0}));
  EXPECT_TRUE(dbg.has("Download failure....."));
}
