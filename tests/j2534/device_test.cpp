/*
 * Checks the device layer against the scripted VCI of peer::DeviceFixture, which supplies dev,
 * drv, vci, link and Connect. The cases cover how the version reply is read and cached, that
 * attach and voltage act without requests, how device and channel ids count up, and how a message
 * nobody claims is logged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "j2534/j2534channel.h"
#include "j2534/j2534device.h"
#include "support/copy_edges.h"
#include "support/log_capture.h"
#include "vci_peer.h"

namespace {

class DeviceTest : public peer::DeviceFixture {};

// Reading bytes 7 to 10 needs an 11-byte reply, so the 2- and 10-byte replies give length 0. The
// third gives major 1, minor 2 and 3 * 256 + 4 = 772.
TEST_F(DeviceTest, VersionIsReadOnceFromAFullReplyAndAShortReplyGivesNone) {
  // Result 0, then bytes 7 to 10: 1, 2 and the 16-bit 0x0304.
  vci.Script(87, 8, Bytes{0, 0xAA});           // too short for the version bytes
  vci.Script(87, 8, Bytes{0, 9, 9, 9, 9, 9, 9, 1, 2, 3});  // 10 bytes: still short
  vci.Script(87, 8, Bytes{0, 9, 9, 9, 9, 9, 9, 1, 2, 3, 4});
  char buf[J2534DEVICE_VERSION_SIZE];
  EXPECT_EQ(J2534Device_ReadVersion(dev, buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(J2534Device_ReadVersion(dev, buf, sizeof buf), 0u);
  EXPECT_EQ(J2534Device_ReadVersion(dev, buf, sizeof buf), 8u);
  EXPECT_STREQ(buf, "v1.2.772");
  EXPECT_EQ(J2534Device_ReadVersion(dev, buf, sizeof buf), 8u);
  EXPECT_EQ(vci.Requests(87, 8).size(), 3u);  // cached once read
  char small[4];
  // The full length 8 is returned even though the 4-byte buffer holds only "v1." and its
  // terminator.
  EXPECT_EQ(J2534Device_ReadVersion(dev, small, sizeof small), 8u);
  EXPECT_STREQ(small, "v1.");
  copyedges::ExpectWholeOrCut("v1.2.772", true, [&](char *b, size_t n) { return J2534Device_ReadVersion(dev, b, n); });
}

TEST_F(DeviceTest, AttachCloseAndProgrammingVoltage) {
  EXPECT_TRUE(J2534Device_IsOpen(dev));
  EXPECT_EQ(J2534Device_Attach(dev, drv, dev->mvci), ERR_DEVICE_IN_USE);
  EXPECT_EQ(J2534Device_SetProgVoltage(dev, 12, VOLTAGE_OFF), STATUS_NOERROR);
  EXPECT_EQ(J2534Device_SetProgVoltage(dev, 12, 5000), ERR_NOT_SUPPORTED);
  // Neither voltage call, accepted or refused, put a request on the VCI.
  EXPECT_TRUE(vci.Requests().empty());
  J2534Device_Close(dev);
  EXPECT_FALSE(J2534Device_IsOpen(dev));
  // The link was released once by the close.
  EXPECT_EQ(link.freeCalls.load(), 1);
  J2534Device_Close(dev);  // a second close does nothing
  // A closed device takes no channel.
  EXPECT_FALSE(J2534Channel_Create(dev, CAN, 0, 500000, 99));
}

TEST_F(DeviceTest, DeviceIdsAndChannelIdsKeepCountingAndSkipNothing) {
  J2534ModuleDesc desc{1, 1, "ttyUSB0"};
  J2534Device *a = J2534Device_Create(&desc);
  J2534Device *b = J2534Device_Create(&desc);
  ASSERT_TRUE(a && b);
  // Each Create takes the next id from a counter that the fixture's device also drew from, so
  // later devices get larger ids.
  EXPECT_EQ(b->deviceId, a->deviceId + 1);
  EXPECT_GT(a->deviceId, dev->deviceId);
  EXPECT_STREQ(a->name, "ttyUSB0");
  EXPECT_EQ(a->interfaceKind, 1u);
  EXPECT_FALSE(J2534Device_IsOpen(a));
  J2534Device_Destroy(a);
  J2534Device_Destroy(b);
  EXPECT_EQ(J2534Device_Create(nullptr), nullptr);
  J2534ModuleDesc noName{1, 1, nullptr};
  // A null descriptor, or one with no name, gives no device.
  EXPECT_EQ(J2534Device_Create(&noName), nullptr);

  auto c1 = Connect(CAN);
  ASSERT_TRUE(c1);
  uint32_t first = J2534Channel_GetId(c1.get());
  J2534Channel_Disconnect(c1.get());
  auto c2 = Connect(CAN);
  ASSERT_TRUE(c2);
  EXPECT_EQ(J2534Channel_GetId(c2.get()), first + 1);  // a freed id is not given again
}

TEST_F(DeviceTest, UnclaimedMessagesAreDumpedOnTheConsole) {
  LogCapture log;
  link.InjectAll(wire::Message(98, 3, {0x01, 0xAB}));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("I/DEVICE: "), std::string::npos);
  // The line carries the byte count, the message's sid and fid and its data in hex, ended by CRLF.
  EXPECT_NE(lines[0].find(" recv 2 bytes data[sid=98,fid=3]:01ab\r\n"), std::string::npos);
}

}  // namespace
