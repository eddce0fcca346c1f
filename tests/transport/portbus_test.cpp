// Port bus: driver registration, probing, events and device removal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "transport/base/list.h"
#include "transport/port/portbus.h"
#include "transport/port/portdev.h"
#include "transport/port/portdrivers.h"
#include "transport/stack/stkreg.h"

namespace {

// A driver of type 16 whose attach result and calls the test controls.
struct FakeDrv {
  // FakeAttach returns this value; a nonzero one makes the probe come back refused, and the bus
  // logs it as the error number (7 gives "error 7").
  int attachResult = 0;
  // Counts of calls into the fake operations; SetUp resets them all by assigning a fresh FakeDrv.
  int attached = 0, released = 0, opened = 0, closed = 0, exited = 0;
} g_fake;

int FakeAttach(PortDev *) {
  g_fake.attached++;
  return g_fake.attachResult;
}
void FakeRelease(PortDev *) { g_fake.released++; }
void Nop(PortDev *) {}
int Zero(PortDev *) { return 0; }
int NoMatch(PortDev *, int) { return 0; }
// The fake open and close set the device state themselves, so that removing the driver can tell an
// open device from a closed one.
int FakeOpen(PortDev *d) {
  g_fake.opened++;
  d->state = PORTDEV_OPEN;
  return 0;
}
int FakeInfo(PortDev *, int, void *) { return 0; }
int FakeClose(PortDev *d) {
  g_fake.closed++;
  d->state = PORTDEV_CLOSED;
  return 0;
}
int FakeWrite(PortDev *, const uint8_t *, int n) { return n; }
int FakeWriteBuf(PortDev *, PoolBufChain *) { return 0; }
int FakeRead(PortDev *, uint8_t *, int) { return 0; }

// The DrvType goes to the bus on success, and FakeExit deletes it later; if the bus refuses it, it
// is deleted here and the 1 is passed back, which is what PortBus_InitDriverModule returns.
int FakeInitWithType(PortBus *bus, DrvReg *reg, uint8_t type) {
  DrvType *d = new DrvType();
  d->reg = reg;
  d->type = type;
  strcpy(d->name, "FAKE");
  // Positional initialisation, so the functions must follow the field order of DrvOps; the last
  // entry is the read operation.
  d->ops = DrvOps{FakeAttach, FakeRelease, Nop, Zero, Zero, NoMatch, FakeOpen, FakeInfo, FakeClose, FakeWrite,
                  FakeWriteBuf, FakeRead};
  d->devs = nullptr;
  if (PortBus_AddDriver(bus, d) != 0) {
    delete d;
    return 1;
  }
  return 0;
}
int FakeInit16(PortBus *bus, DrvReg *reg) { return FakeInitWithType(bus, reg, 16); }
int FakeInit17(PortBus *bus, DrvReg *reg) { return FakeInitWithType(bus, reg, 17); }
void FakeExit(DrvType *d) {
  g_fake.exited++;
  delete d;
}
// The low half (1) and the high half (2) of the last field show up in the init log as "Version:
// 1.2".
const DrvModule kFake16 = {FakeInit16, FakeExit, "test", "fake driver module", 1 | (2u << 16)};
// Type 17 is the misc driver's, which the standard modules already registered, so this module is
// refused with "driver type 17 exists.".
const DrvModule kFake17 = {FakeInit17, FakeExit, "test", "fake misc twin", 1};

struct EventRec {
  void *obj;
  int event;
};

// The LogCapture member is constructed before SetUp runs, so it also holds the lines logged by
// PortBus_Create. The bus has no loop and no event callback.
class PortBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakeDrv{};
    bus = PortBus_Create(nullptr, PortDrivers_Standard, PORTDRIVERS_COUNT, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
  }
  void TearDown() override { PortBus_Deinit(bus); }
  static void Record(PortBus *, void *obj, int event, void *ctx) {
    static_cast<std::vector<EventRec> *>(ctx)->push_back({obj, event});
  }
  PortBus *bus = nullptr;
  LogCapture log;
};

TEST_F(PortBusTest, InitLogsModuleAndRefusesSecondDriverOfSameType) {
  EXPECT_EQ(log.Count("I/PORT_BUS: PortBus_Create PortBus init in static mode."), 1);
  EXPECT_EQ(log.Count("  Name: misc driver module"), 1);
  EXPECT_EQ(log.Count("driver misc driver module is ready."), 1);
  EXPECT_EQ(log.Count("PortBus init use time:"), 1);

  // The port drivers come up in the system's order.
  std::vector<std::string> ready;
  // Keeps the text before " is ready." in log order, so the comparison below checks the order in
  // which the modules came up, not just their presence.
  for (const std::string &l : log.Lines()) {
    size_t at = l.find(" is ready.");
    if (at != std::string::npos) ready.push_back(l.substr(0, at));
  }
  EXPECT_EQ(ready, (std::vector<std::string>{"I/PORT_BUS: driver sock driver module",
                                             "I/PORT_BUS: driver tty driver module",
                                             "I/PORT_BUS: driver misc driver module",
                                             "I/PORT_BUS: driver pipe driver module"}));

  EXPECT_EQ(PortBus_InitDriverModule(bus, &kFake17), 1);
  EXPECT_EQ(log.Count("driver type 17 exists."), 1);

  ASSERT_EQ(PortBus_InitDriverModule(bus, &kFake16), 0);
  EXPECT_EQ(log.Count("  Version: 1.2"), 1);
}

TEST_F(PortBusTest, ProbeGivesDriverNumberAndRaisesEvent) {
  ASSERT_EQ(PortBus_InitDriverModule(bus, &kFake16), 0);
  std::vector<EventRec> events;
  PortBus_AddListener(bus, Record, &events);

  PortDev *a = PortDev_Create("a", nullptr, 0, 16, nullptr);
  PortDev *b = PortDev_Create("b", nullptr, 0, 16, nullptr);
  EXPECT_EQ(PortBus_ProbeDevice(bus, a), PORTBUS_PROBE_OK);
  EXPECT_EQ(PortBus_ProbeDevice(bus, b), PORTBUS_PROBE_OK);
  // A second probe of an attached device gives HAS_DRIVER and raises no event, which is why only
  // two events are recorded.
  EXPECT_EQ(PortBus_ProbeDevice(bus, a), PORTBUS_PROBE_HAS_DRIVER);
  // Numbers are handed out in probe order, starting at 1.
  EXPECT_EQ(a->number, 1u);
  EXPECT_EQ(b->number, 2u);
  EXPECT_EQ(a->state.load(), PORTDEV_CLOSED);
  EXPECT_STREQ(a->drv->name, "FAKE");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].obj, a);
  EXPECT_EQ(events[0].event, PORTBUS_EV_DEV_PROBED);

  PortDev *found = PortBus_FindDevice(bus, "b");
  EXPECT_EQ(found, b);
  // Each successful lookup is paired with one Destroy here, while b still gets the Destroy for its
  // creation below.
  PortDev_Destroy(found);
  EXPECT_EQ(PortBus_FindDevice(bus, "c"), nullptr);
  PortBus_RemoveListener(bus, Record, &events);
  PortDev_Destroy(a);
  PortDev_Destroy(b);
}

TEST_F(PortBusTest, NameThatNoDriverClaimsIsLost) {
  // Without the fake module no driver takes type 16, so the probe fails and the device is never
  // listed.
  PortDev *d = PortDev_Create("COM9", nullptr, 0, 16, nullptr);
  EXPECT_EQ(PortBus_ProbeDevice(bus, d), PORTBUS_PROBE_NO_DRIVER);
  EXPECT_EQ(log.Count("W/PORT_BUS: driver lost for device COM9."), 1);
  EXPECT_EQ(PortBus_FindDevice(bus, "COM9"), nullptr);
  PortDev_Destroy(d);
}

// A refused device is destroyed by its creator: the bus must not keep it listed (the later
// lookup and the bus's own teardown would touch freed memory).
TEST_F(PortBusTest, RefusedAttachLeavesNothingBehind) {
  ASSERT_EQ(PortBus_InitDriverModule(bus, &kFake16), 0);
  g_fake.attachResult = 7;
  PortDev *d = PortDev_Create("refused", nullptr, 0, 16, nullptr);
  EXPECT_EQ(PortBus_ProbeDevice(bus, d), PORTBUS_PROBE_REFUSED);
  EXPECT_EQ(log.Count("E/PORT_BUS: can not probe refused,error 7"), 1);
  EXPECT_EQ(PortBus_FindDevice(bus, "refused"), nullptr);
  // The refused attach also leaves no data listener on the device.
  EXPECT_EQ(List_Count(d->dataListeners), 0u);
  PortDev_Destroy(d);
}

struct Dispatch {
  PortBus *bus;
  int selfCalls = 0, addedCalls = 0, otherCalls = 0;
};
void Added(PortBus *, void *, int, void *ctx) { static_cast<Dispatch *>(ctx)->addedCalls++; }
// Removes itself and adds another listener in the middle of a dispatch; the test expects each
// listener to run once per dispatch, the new one already in the current dispatch.
void SelfRemoving(PortBus *bus, void *, int, void *ctx) {
  Dispatch *d = static_cast<Dispatch *>(ctx);
  d->selfCalls++;
  PortBus_RemoveListener(bus, SelfRemoving, ctx);
  PortBus_AddListener(bus, Added, ctx);
}
void Other(PortBus *, void *, int, void *ctx) { static_cast<Dispatch *>(ctx)->otherCalls++; }

TEST_F(PortBusTest, DispatchCallsEachListenerOnceWhileTheyChangeTheList) {
  Dispatch d{bus};
  PortBus_AddListener(bus, SelfRemoving, &d);
  PortBus_AddListener(bus, Other, &d);
  PortBus_DispatchEvent(bus, nullptr, 9);
  EXPECT_EQ(d.selfCalls, 1);
  EXPECT_EQ(d.otherCalls, 1);
  EXPECT_EQ(d.addedCalls, 1);  // added during the dispatch: called in the same one

  // SelfRemoving is gone by now, so its count stays at 1 while the other two run again.
  PortBus_DispatchEvent(bus, nullptr, 9);
  EXPECT_EQ(d.selfCalls, 1);
  EXPECT_EQ(d.otherCalls, 2);
  EXPECT_EQ(d.addedCalls, 2);
  PortBus_RemoveListener(bus, Other, &d);
  PortBus_RemoveListener(bus, Added, &d);
}

// Removal events reach listeners outside the bus lock: a listener may use the bus.
struct Removal {
  PortBus *bus;
  std::vector<std::string> removed;
  int lookups = 0;
};
// Looks the device up again from inside the listener, which works only if the event is raised
// outside the bus lock; the device is expected to be off the list already, so the count stays 0.
void OnRemoved(PortBus *bus, void *obj, int event, void *ctx) {
  if (event != PORTBUS_EV_DEV_REMOVED) return;
  Removal *r = static_cast<Removal *>(ctx);
  r->removed.push_back(static_cast<PortDev *>(obj)->name);
  PortDev *again = PortBus_FindDevice(bus, static_cast<PortDev *>(obj)->name);
  r->lookups += again != nullptr;
  PortDev_Destroy(again);
}

TEST_F(PortBusTest, RemovingDriverClosesReleasesAndReportsItsDevices) {
  ASSERT_EQ(PortBus_InitDriverModule(bus, &kFake16), 0);
  Removal r{bus, {}, 0};
  PortBus_AddListener(bus, OnRemoved, &r);
  PortDev *open = PortDev_Create("open", nullptr, 0, 16, nullptr);
  PortDev *closed = PortDev_Create("closed", nullptr, 0, 16, nullptr);
  ASSERT_EQ(PortBus_ProbeDevice(bus, open), 0);
  ASSERT_EQ(PortBus_ProbeDevice(bus, closed), 0);
  ASSERT_EQ(PortDev_Open(open), 0);
  // The creator's references are dropped right away, yet removing the driver later still reports
  // both devices by name, so the bus keeps them until then.
  PortDev_Destroy(open);
  PortDev_Destroy(closed);

  // PortBus_InitDriverModule does not return the DrvType it registered, so it is found by its type
  // in the bus's driver list.
  DrvType *fake = nullptr;
  for (ListNode *n = bus->drivers->head; n; n = n->next)
    if (static_cast<DrvType *>(n->elem)->type == 16) fake = static_cast<DrvType *>(n->elem);
  ASSERT_NE(fake, nullptr);
  // Removing the driver closes only the open devices, releases every device, raises one removal
  // event per device in probe order and then calls the module's exit function.
  PortBus_RemoveDriver(fake);
  EXPECT_EQ(g_fake.closed, 1);  // only the open one
  EXPECT_EQ(g_fake.released, 2);
  EXPECT_EQ(g_fake.exited, 1);
  EXPECT_EQ(r.removed, (std::vector<std::string>{"open", "closed"}));
  EXPECT_EQ(r.lookups, 0);
  PortBus_RemoveListener(bus, OnRemoved, &r);
}

TEST_F(PortBusTest, RemovingDeviceDetachesItsStackEntry) {
  ASSERT_EQ(PortBus_InitDriverModule(bus, &kFake16), 0);
  StkReg *reg = StkReg_Create();
  PortDev *d = PortDev_Create("d", nullptr, 0, 16, nullptr);
  ASSERT_EQ(PortBus_ProbeDevice(bus, d), 0);
  // Creating the entry binds it to d: the device's stack pointer then points at it.
  StkEntry *e = StkReg_FindOrCreate(reg, d, STACK_ICAP_KM4410T, "ICAP-KM4410T", 13);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(d->stack.load(), e);
  // Removing the device clears the binding on both sides, and a second removal no longer finds the
  // device.
  EXPECT_EQ(PortBus_RemoveDevice(bus, d), 0);
  EXPECT_EQ(StkEntry_GetDev(e), nullptr);
  EXPECT_EQ(d->stack.load(), nullptr);
  EXPECT_EQ(PortBus_RemoveDevice(bus, d), PORTBUS_NOT_FOUND);
  PortDev_Destroy(d);
  StkReg_Destroy(reg);
}

}  // namespace
