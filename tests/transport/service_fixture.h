// A device's view of the service layer: a driver over the fake link with the fake VCI
// behind it, and the Mvci on top.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "fake_link.h"
#include "transport/service/drv211.h"
#include "transport/service/mvci.h"

struct DeviceMsg {
  uint8_t sid, fid;
  Bytes data;
};

// What the device's own callbacks receive.
struct DeviceSink {
  std::mutex lock;
  std::vector<DeviceMsg> msgs;
  int linkLost = 0;

  static void OnMsg(Drv211 *d, Drv211Msg *m) {
    auto *s = static_cast<DeviceSink *>(Drv211_GetContext(d));
    std::lock_guard<std::mutex> g(s->lock);
    s->msgs.push_back({m->sid, m->fid, Bytes(m->data, m->data + m->length)});
  }
  std::vector<DeviceMsg> Msgs() {
    std::lock_guard<std::mutex> g(lock);
    return msgs;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock);
    msgs.clear();
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Mvci_Destroy(mvci);
    Drv211_Close(drv);
  }

  // Opens the driver and creates the Mvci with the VCI announcing these services.
  void Open(const Bytes &services, Drv211LinkCb linkCb = nullptr) {
    vci.Reply(87, 7, services);
    drv = Drv211_OpenLink(link.link(), DeviceSink::OnMsg, linkCb, &dev);
    ASSERT_NE(drv, nullptr);
    mvci = Mvci_Create(7, drv);
    ASSERT_NE(mvci, nullptr);
    vci.ClearRequests();
  }

  PoolScope pool;
  FakeLink link;
  FakeVci vci{link};
  DeviceSink dev;
  Drv211 *drv = nullptr;
  Mvci *mvci = nullptr;
};
