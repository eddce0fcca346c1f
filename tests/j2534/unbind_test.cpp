// A channel leaves the receive dispatch before it can be freed, also when the device's close
// has sealed the device under a disconnect, while the VCI keeps sending the channel frames;
// a connect that the device's end overtakes takes its channel down again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "j2534/j2534channel.h"
#include "j2534/j2534device.h"
#include "j2534/j2534periodic.h"
#include "transport/service/mvcichan.h"
#include "vci_peer.h"

namespace {

using namespace std::chrono_literals;

class UnbindTest : public peer::DeviceFixture {
 protected:
  bool Sealed() {
    std::lock_guard<std::mutex> g(dev->useLock);
    return dev->sealed != 0;
  }
  MvciChanEntry *Binding(uint8_t vciChannel) {
    std::lock_guard<std::mutex> g(dev->useLock);
    return dev->mvci ? MvciChan_Find(static_cast<MvciChanTable *>(dev->mvci->chan->priv), vciChannel) : nullptr;
  }
};

// The disconnect wins the channel but is still stopping its periodic message when the close
// seals the device; a caller's exchange in flight keeps the service object up meanwhile. When
// the disconnect is done and its caller lets go, no frame may reach the channel any more.
TEST_F(UnbindTest, ADisconnectOvertakenByTheCloseUnbindsBeforeTheChannelGoes) {
  auto ch = Connect(CAN);
  ASSERT_TRUE(ch);
  PASSTHRU_MSG pm = peer::Msg(CAN, {0, 0, 1, 0x23, 0x3E});
  unsigned long msgId = 0;
  ASSERT_EQ(J2534Periodic_StartMsg(ch.get(), &pm, &msgId, 100), STATUS_NOERROR);

  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    uint8_t i = 0;
    while (!stop) vci.PushFrame(99, {0, 0, 1, 0x23, i++});
  });

  std::promise<void> stopArrived, releaseStop;
  auto release = releaseStop.get_future().share();
  std::atomic<bool> armed{true};
  vci.onRequest = [&](const peer::Req &r) {
    if (r.sid == 90 && r.cmd == 14 && armed.exchange(false)) {
      stopArrived.set_value();
      release.wait();
    }
  };
  ASSERT_NE(J2534Device_UseMvci(dev), nullptr);  // the exchange in flight
  auto disconnect = std::async(std::launch::async, [&] { return J2534Channel_Disconnect(ch.get()); });
  stopArrived.get_future().wait();
  auto closer = std::async(std::launch::async, [&] { J2534Device_Close(dev); });
  while (!Sealed()) std::this_thread::sleep_for(1ms);
  releaseStop.set_value();
  ASSERT_EQ(disconnect.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(disconnect.get(), STATUS_NOERROR);
  vci.onRequest = nullptr;

  ch.reset();  // the last reference of a caller
  EXPECT_EQ(Binding(99), nullptr);
  std::this_thread::sleep_for(50ms);  // frames keep coming
  J2534Device_DoneMvci(dev);
  ASSERT_EQ(closer.wait_for(30s), std::future_status::ready);
  stop = true;
  pusher.join();
  EXPECT_FALSE(J2534Device_IsOpen(dev));
}

// The link drops while the channel is announced, after its bind: the announcement's result
// counts for nothing, so only the dead channel tells the connect. It is taken down again and
// the caller learns that the device is gone (the RP1210 driver's only close is this one).
TEST_F(UnbindTest, AConnectWhoseLinkDropsBeforeItEndsReportsTheDeviceGone) {
  vci.onRequest = [&](const peer::Req &r) {
    if (r.sid == 90 && r.cmd == 6) link.Lost(0);
  };
  J2534ChannelRef ch = J2534Channel_Create(dev, CAN, 0, 500000, 99);
  ASSERT_TRUE(ch);
  EXPECT_EQ(J2534Channel_Connect(ch.get()), ERR_DEVICE_NOT_CONNECTED);
  vci.onRequest = nullptr;
  EXPECT_FALSE(J2534Channel_IsConnected(ch.get()));
  EXPECT_EQ(Binding(99), nullptr);
}

}  // namespace
