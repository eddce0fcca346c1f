// Detection over the local sub-detectors: the pass protocol, the USB, pipe and list
// sub-detectors over their platform fakes, and the module detector checking each found
// interface through a fake link whose VCI answers the module-information request.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>

#include "detect_fixture.h"
#include "e2e_fixture.h"
#include "fake_link.h"
#include "platform/serialport.h"
#include "support/log_capture.h"
#include "transport/detect/listdet.h"
#include "transport/detect/moddet.h"
#include "transport/detect/pipedet.h"
#include "transport/detect/usbdet.h"
#include "transport/service/drv211xsock.h"
#include "transport/service/reqwait.h"

using namespace detect_test;

namespace {

// Names a sub-detector reports, in order: "+name" found, "-name" lost.
struct Reports {
  std::vector<std::string> got;
  // Each report is routed back through cbCtx to the Reports that Recorded installed; a nonzero
  // event is a find and gets "+", zero is a loss and gets "-".
  static void Cb(SubDet *sd, const char *name, int event) {
    static_cast<Reports *>(sd->cbCtx)->got.push_back((event ? "+" : "-") + std::string(name));
  }
  // Swaps the recorded names out and leaves the list empty, so each check sees only what was
  // reported since the previous Take.
  std::vector<std::string> Take() {
    std::vector<std::string> r;
    r.swap(got);
    return r;
  }
};

using Names = std::vector<std::string>;

// Redirects a sub-detector's reports into r instead of the detection that would act on them, and
// returns the same sub-detector so it can wrap a Create call.
SubDet *Recorded(SubDet *sd, Reports *r) {
  sd->onDetect = Reports::Cb;
  sd->cbCtx = r;
  return sd;
}

// A name only counts when it equals the model pipe exactly, and each change is reported once
// however many passes see it.
TEST(PipeDet, ReportsTheExactModelPipeFoundOnceAndLostOnce) {
  TempDir dir;
  EnvVar env("PELKO_PIPE_DIR", dir.path());
  Reports rep;
  SubDet *sd = Recorded(PipeDet_Create(nullptr, "pelko_kd305"), &rep);
  ASSERT_NE(sd, nullptr);
  {
    // "pelko_kd3050" starts with the model name but is longer, so it must not match.
    PipeSocket longer(dir.path() + "/pelko_kd3050");
    sd->poll(sd);
    EXPECT_EQ(rep.Take(), Names{});
    PipeSocket exact(dir.path() + "/pelko_kd305");
    sd->poll(sd);
    // The second pass sees the same pipe and must not report it again.
    sd->poll(sd);
    EXPECT_EQ(rep.Take(), Names{"+pelko_kd305"});
  }
  // The inner scope has ended: both sockets were closed and unlinked, so the exact path is gone.
  sd->poll(sd);
  sd->poll(sd);
  EXPECT_EQ(rep.Take(), Names{"-pelko_kd305"});
  {
    PipeSocket exact(dir.path() + "/pelko_kd305");
    sd->poll(sd);
    EXPECT_EQ(rep.Take(), Names{"+pelko_kd305"});
  }
  // A folder that cannot be read loses what was there.
  fs::remove_all(dir.path());
  // The pipe folder no longer exists, so the listing fails and the name that was present is
  // reported lost.
  sd->poll(sd);
  EXPECT_EQ(rep.Take(), Names{"-pelko_kd305"});
  SubDet_Free(sd);
}

// PELKO_PIPE_DIR is not set here, so the limits hold for the default pipe folder: 22 characters
// are accepted, 23 and 70 refused, and an empty name is refused.
TEST(PipeDet, ModelNamesThatFitThePipePathOnly) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"", false}, {"pelko_kd305", true}, {std::string(22, 'a'), true}, {std::string(23, 'a'), false},
               {std::string(70, 'a'), false}};
  for (const Case &c : cases) {
    SubDet *sd = PipeDet_Create(nullptr, c.name.c_str());
    EXPECT_EQ(sd != nullptr, c.ok) << c.name.size();
    // Called for refused names too, so SubDet_Free must accept a null sub-detector.
    SubDet_Free(sd);
  }
}

// Members are built in order: dir exists before env points PELKO_SYSFS_ROOT at it, and bus
// installs its enumeration table on construction and removes it on destruction, after the tests'
// sub-detectors are freed.
class UsbDetTest : public ::testing::Test {
 protected:
  TempDir dir;
  EnvVar env{"PELKO_SYSFS_ROOT", dir.path()};
  FakeUsbBus bus;
  Reports rep;
};

// Matching uses vendor and product together, and each matching adapter is reported under its own
// tty even when the ids repeat.
TEST_F(UsbDetTest, EachAdapterGetsItsOwnPortEvenWithTheSameIds) {
  fs::path root = dir.path();
  AddUsbTty(root, "ttyUSB0", "1-1", "2207", "1005");
  AddUsbTty(root, "ttyUSB1", "1-2", "2207", "1005");
  AddUsbTty(root, "ttyUSB2", "1-3", "1234", "5678");
  AddUsbTty(root, "ttyACM0", "1-4", "4844", "0094");
  SubDet *sd = Recorded(UsbDet_Create(nullptr, 0x2207, 0x1005), &rep);
  ASSERT_NE(sd, nullptr);

  // 1-3 has other ids, 1-4 is not yet wanted, and 1-5 matches but no tty in the fake sysfs belongs
  // to it, so only ttyUSB0 and ttyUSB1 are reported.
  FakeUsbBus::Set({{0x2207, 0x1005, "1-1"}, {0x2207, 0x1005, "1-2"}, {0x1234, 0x5678, "1-3"}, {0x4844, 0x0094, "1-4"},
                   {0x2207, 0x1005, "1-5"}});  // the last has no serial port
  sd->poll(sd);
  EXPECT_EQ(rep.Take(), (Names{"+ttyUSB0", "+ttyUSB1"}));

  // Ids added after creation take part in later passes; ttyUSB0 and ttyUSB1 are still present and
  // are not reported again.
  UsbDet_AddId(sd, 0x4844, 0x0094);
  sd->poll(sd);
  EXPECT_EQ(rep.Take(), Names{"+ttyACM0"});

  // One adapter unplugged; then the enumeration itself fails.
  FakeUsbBus::Set({{0x2207, 0x1005, "1-1"}, {0x4844, 0x0094, "1-4"}});
  sd->poll(sd);
  EXPECT_EQ(rep.Take(), Names{"-ttyUSB1"});
  // The listing now returns -1, and every port still held is reported lost, in the order they were
  // found.
  FakeUsbBus::Set({}, 0, true);
  sd->poll(sd);
  EXPECT_EQ(rep.Take(), (Names{"-ttyUSB0", "-ttyACM0"}));
  SubDet_Free(sd);
}

// The VCI is its vendor and its product: a device that shares only one of them is not
// reported, whether its port is found by its path or by its ids.
TEST_F(UsbDetTest, ADeviceSharingOnlyTheVendorOrTheProductIsNotTheVci) {
  fs::path root = dir.path();
  AddUsbTty(root, "ttyUSB0", "1-1", "2207", "1006");
  AddUsbTty(root, "ttyUSB1", "1-2", "2208", "1005");
  AddUsbTty(root, "ttyUSB2", "1-3", "2207", "1005");
  SubDet *sd = Recorded(UsbDet_Create(nullptr, 0x2207, 0x1005), &rep);
  ASSERT_NE(sd, nullptr);
  // The last two entries have no device path, so only the ids can find a port, and each shares
  // just one id with the VCI.
  FakeUsbBus::Set({{0x2207, 0x1006, "1-1"}, {0x2208, 0x1005, "1-2"}, {0x2207, 0x1006, ""}, {0x2208, 0x1005, ""}});
  sd->poll(sd);
  EXPECT_EQ(rep.Take(), Names{});
  // Only 1-3 carries both ids, so only its tty, ttyUSB2, is reported.
  FakeUsbBus::Set({{0x2207, 0x1006, "1-1"}, {0x2207, 0x1005, "1-3"}, {0x2208, 0x1005, "1-2"}});
  sd->poll(sd);
  EXPECT_EQ(rep.Take(), Names{"+ttyUSB2"});
  SubDet_Free(sd);
}

// An entry with an empty path is still matched through the ids against the fake sysfs, and the
// listing's result of 2 unreadable devices produces two warnings.
TEST_F(UsbDetTest, UnknownPathFallsBackToTheIdsAndBadDescriptorsAreWarned) {
  AddUsbTty(dir.path(), "ttyUSB3", "2-1", "0483", "5740");
  LogCapture log;
  SubDet *sd = Recorded(UsbDet_Create(nullptr, 0x0483, 0x5740), &rep);
  FakeUsbBus::Set({{0x0483, 0x5740, ""}}, 2);
  sd->poll(sd);
  EXPECT_EQ(rep.Take(), Names{"+ttyUSB3"});
  EXPECT_EQ(log.Count("W/USBDET: failed to get usb descriptor.\r\n"), 2);
  // An empty bus ends the pass at once: what was there is lost.
  FakeUsbBus::Set({});
  sd->poll(sd);
  EXPECT_EQ(rep.Take(), Names{"-ttyUSB3"});
  SubDet_Free(sd);
}

// The USB library is set up once for the first sub-detector and shut down only when the last one
// is freed; the fixture's FakeUsbBus reset both counters.
TEST_F(UsbDetTest, TheUsbLibraryIsSharedByAllUsbSubDetectors) {
  SubDet *a = UsbDet_Create(nullptr, 0x2207, 0x1005);
  SubDet *b = UsbDet_Create(nullptr, 0x2207, 0x1005);
  EXPECT_EQ(FakeUsbBus::inits, 1);
  SubDet_Free(a);
  EXPECT_EQ(FakeUsbBus::exits, 0);
  SubDet_Free(b);
  EXPECT_EQ(FakeUsbBus::exits, 1);
}

// ---------------------------------------------------------------------------------------
// Module detector over fake links

// Opens a fake link for each name that has a scripted module-information reply; other
// names do not open. Every link and its VCI live as long as the factory.
class FakeFactory {
 public:
  // One record per open attempt, kept even when the open is refused, so tests can count retries.
  struct Open {
    int drvType;
    std::string name;
  };

  // Installs this object as the link factory for its lifetime, so every link the module detector
  // opens comes from Make.
  FakeFactory() { Drv211_SetLinkFactory(Make, this); }
  ~FakeFactory() { Drv211_SetLinkFactory(nullptr, nullptr); }

  // A name with a record opens; Refuse removes the record so later opens of that name fail.
  void Reply(const std::string &name, Bytes record) {
    std::lock_guard<std::mutex> g(lock_);
    replies_[name] = std::move(record);
  }
  void Refuse(const std::string &name) {
    std::lock_guard<std::mutex> g(lock_);
    replies_.erase(name);
  }
  std::vector<Open> Opens() {
    std::lock_guard<std::mutex> g(lock_);
    return opens_;
  }
  // Runs in each request's send, on the polling thread.
  std::function<void()> onSend;

 private:
  // Records the attempt before checking for a reply, so refused opens are counted too. For a known
  // name it builds a fake link and a VCI scripted with the stored record, then copies the link
  // description into out; links_ and vcis_ keep both alive as long as the factory.
  static int Make(void *ctx, int drvType, const char *name, int, Drv211Link *out) {
    auto *f = static_cast<FakeFactory *>(ctx);
    std::lock_guard<std::mutex> g(f->lock_);
    f->opens_.push_back({drvType, name});
    auto it = f->replies_.find(name);
    if (it == f->replies_.end()) return -1;
    f->links_.push_back(std::make_unique<FakeLink>());
    FakeLink &link = *f->links_.back();
    f->vcis_.push_back(std::make_unique<FakeVci>(link));
    f->vcis_.back()->Reply(87, 13, it->second);
    if (f->onSend) link.onSendEnter = f->onSend;
    *out = *link.link();
    return 0;
  }

  // Make can run on a polling thread other than the test's, so replies_, opens_ and the owned
  // links are only touched under this lock.
  std::mutex lock_;
  std::map<std::string, Bytes> replies_;
  std::vector<Open> opens_;
  std::vector<std::unique_ptr<FakeLink>> links_;
  std::vector<std::unique_ptr<FakeVci>> vcis_;
};

// TearDown closes whatever system a test stored in ds, including none; the environment overrides
// are set before factory, owner and the system exist, and discovery is pointed at the loopback
// address.
class ModDetTest : public ::testing::Test {
 protected:
  void TearDown() override { DetSys_Close(ds); }

  PoolScope pool;
  TempDir pipes;
  TempDir sysfs;
  EnvVar pipeEnv{"PELKO_PIPE_DIR", pipes.path()};
  EnvVar sysfsEnv{"PELKO_SYSFS_ROOT", sysfs.path()};
  EnvVar discoveryEnv{"PELKO_DISCOVERY_ADDR", "127.0.0.1"};
  FakeUsbBus bus;
  FakeFactory factory;
  Owner owner;
  DetSys *ds = nullptr;
};

TEST_F(ModDetTest, APipeVciComesOnlineOnceWithItsInterfaceAndGoesOfflineOnce) {
  LogCapture log;
  factory.Reply("pelko_kd305", ModuleRecord({{10, 0, 0, 127, 0x99, 0x0B}}, "KD305"));
  ds = owner.Create(0, 0, 1);
  ASSERT_NE(ds, nullptr);
  ASSERT_EQ(DetSys_Start(ds), 0);
  std::unique_ptr<PipeSocket> pipe(new PipeSocket(pipes.path() + "/pelko_kd305"));
  // Two passes but a single open below: a pipe already present is not checked again.
  DetSys_Poll(ds);
  DetSys_Poll(ds);

  ASSERT_EQ(factory.Opens().size(), 1u);
  EXPECT_EQ(factory.Opens()[0].drvType, 19);  // the pipe driver
  EXPECT_EQ(factory.Opens()[0].name, "pelko_kd305");
  auto ev = owner.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, DET_MODULE_ONLINE);
  EXPECT_EQ(ev[0].type, 1987u);
  // Kind 6 is the pipe sub-detector's kind, as the order check further down also shows.
  EXPECT_EQ(ev[0].kind, 6u);
  EXPECT_EQ(ev[0].name, "pelko_kd305");
  EXPECT_EQ(ev[0].module, "KD305");
  // Callbacks run on the thread that calls DetSys_Poll, here the test's own.
  EXPECT_EQ(ev[0].thread, std::this_thread::get_id());
  EXPECT_EQ(log.Count("I/MODET: valid ifac pelko_kd305.\r\n"), 1);
  EXPECT_EQ(log.Count("I/MODET: detect mvci KD305.\r\n"), 1);

  // Closing the socket unlinks the pipe, so the next passes lose it.
  pipe.reset();
  DetSys_Poll(ds);
  DetSys_Poll(ds);
  ev = owner.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].event, DET_MODULE_OFFLINE);
  // The lost interface was the module's only one, so it was removed before the offline event.
  EXPECT_EQ(ev[1].name, "");  // no interface left
  auto ifc = owner.IfChanges();
  ASSERT_EQ(ifc.size(), 1u);
  EXPECT_EQ(ifc[0].flag, 0);
  EXPECT_EQ(ifc[0].name, "pelko_kd305");
}

// Each case gets its own factory, owner and system so the counts are per case; the pipe socket
// stays in place across all of them.
TEST_F(ModDetTest, CandidatesThatAreNoVciAreDroppedAndTriedAgain) {
  struct Case {
    const char *what;
    bool opens;
    Bytes reply;
    const char *line;
  } cases[] = {
      {"does not open", false, {}, "I/MODET: invalid ifac pelko_kd305.\r\n"},
      {"empty reply", true, {}, "I/MODET: invalid mvci pelko_kd305.\r\n"},
      // Three entries claimed, one there: never read past the reply.
      {"short record", true, Bytes{3, 1, 0, 0, 127, 0xE5, 0x07}, "I/MODET: invalid mvci pelko_kd305.\r\n"},
  };
  std::unique_ptr<PipeSocket> pipe(new PipeSocket(pipes.path() + "/pelko_kd305"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // This factory replaces the fixture's as the link factory for the case; with no reply scripted
    // the open fails.
    FakeFactory f;
    if (c.opens) f.Reply("pelko_kd305", c.reply);
    Owner o;
    DetSys *d = o.Create(0, 0, 1);
    ASSERT_EQ(DetSys_Start(d), 0);
    DetSys_Poll(d);
    DetSys_Poll(d);
    // A refused candidate is not kept, so the second pass opens it again and logs the same line a
    // second time.
    EXPECT_EQ(f.Opens().size(), 2u);  // the name was not kept as present
    EXPECT_EQ(log.Count(c.line), 2);
    EXPECT_TRUE(o.Events().empty());
    DetSys_Close(d);
    // Closing the system reports OnClose exactly once.
    EXPECT_EQ(o.closes, 1);
  }
}

// Over a real link: a candidate port whose device takes no session (no VCI) is closed and
// taken off the bus, so the serial port is free for whoever opens it next; once the device
// answers as a VCI, the next pass finds it on the same port.
TEST(ModDetRealLink, ACandidateThatIsNoVciLeavesItsPortFreeAndIsFoundOnceItIs) {
  // A simulated VCI on a pseudo-terminal that first refuses sessions; the fake sysfs makes ttyUSB0
  // with the VCI's ids resolve to the simulator's device name.
  PoolScope pool;
  vcisim::SimConfig cfg;
  cfg.refuseSession = true;
  e2e::SimSystem s(e2e::Tp::Pty, cfg);
  ReqWait_GlobalInit(s.sys);
  Drv211Xsock_Install(s.sys);
  TempDir sysfs;
  EnvVar sysfsEnv("PELKO_SYSFS_ROOT", sysfs.path());
  scratch::AddUsbTty(sysfs.path(), "ttyUSB0", "1-1", "2207", "1005", s.name);
  FakeUsbBus bus;
  FakeUsbBus::Set({{0x2207, 0x1005, "1-1"}});
  Owner owner;
  DetSys *ds = owner.Create(1, 0, 0);
  ASSERT_EQ(DetSys_Start(ds), 0);
  LogCapture log;

  DetSys_Poll(ds);
  EXPECT_EQ(log.Count("I/MODET: invalid ifac " + s.name + ".\r\n"), 1);
  EXPECT_TRUE(owner.Events().empty());
  // After the refused check the device must no longer be on the port bus; PortDev_Destroy is
  // handed whatever the lookup returned.
  PortDev *dev = PortBus_FindDevice(s.sys->bus, s.name.c_str());
  EXPECT_EQ(dev, nullptr) << "the port stays on the bus";
  PortDev_Destroy(dev);
  int err = 0;
  // Opening the serial device ourselves succeeds only if the detection let go of it.
  int fd = SerialPort_Ops()->open(("/dev/" + s.name).c_str(), 115200, &err);
  EXPECT_GE(fd, 0) << "the port is still held: " << strerror(err);
  if (fd >= 0) SerialPort_Ops()->close(fd);

  // Once the simulator accepts sessions, the next pass finds the same port; the event is awaited
  // rather than checked at once.
  s.sim.UpdateConfig([](vcisim::SimConfig &c) { c.refuseSession = false; });
  DetSys_Poll(ds);
  ASSERT_TRUE(owner.WaitEvents(1));
  EXPECT_EQ(owner.Events()[0].name, s.name);
  EXPECT_EQ(owner.Events()[0].module, "KD305");
  DetSys_Close(ds);
  // Tears down in the reverse of the install order above.
  Drv211Xsock_Remove();
  ReqWait_GlobalTeardown();
}

// Both ports answer with the same module record, so they become one module: the first port found
// is its first interface and the second arrives as an interface change.
TEST_F(ModDetTest, TwoPortsOfOneVciAreOneModuleWithTwoInterfaces) {
  AddUsbTty(sysfs.path(), "ttyUSB0", "1-1", "2207", "1005");
  AddUsbTty(sysfs.path(), "ttyUSB1", "1-2", "0483", "5740");
  Bytes rec = ModuleRecord({}, "KD305");
  factory.Reply("ttyUSB0", rec);
  factory.Reply("ttyUSB1", rec);
  ds = owner.Create(1, 0, 0);
  // 0x4844/0x0094 has no device here; 0x0483/0x5740 makes ttyUSB1 a candidate next to the built-in
  // ids.
  DetSys_AddUsbId(ds, 0x4844, 0x0094);
  DetSys_AddUsbId(ds, 0x0483, 0x5740);
  ASSERT_EQ(DetSys_Start(ds), 0);
  FakeUsbBus::Set({{0x2207, 0x1005, "1-1"}, {0x0483, 0x5740, "1-2"}});
  DetSys_Poll(ds);
  ASSERT_EQ(factory.Opens().size(), 2u);
  EXPECT_EQ(factory.Opens()[0].drvType, 10);  // serial port driver
  auto ev = owner.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, 2u);
  EXPECT_EQ(ev[0].name, "ttyUSB0");
  ASSERT_EQ(owner.IfChanges().size(), 1u);
  EXPECT_EQ(owner.IfChanges()[0].flag, 1);
  EXPECT_EQ(owner.IfChanges()[0].name, "ttyUSB1");

  FakeUsbBus::Set({{0x0483, 0x5740, "1-2"}});
  DetSys_Poll(ds);
  // Losing one of two interfaces only raises an interface change with flag 0.
  EXPECT_EQ(owner.Events().size(), 1u);  // still one interface: still online
  ASSERT_EQ(owner.IfChanges().size(), 2u);
  EXPECT_EQ(owner.IfChanges()[1].flag, 0);
  EXPECT_EQ(owner.IfChanges()[1].name, "ttyUSB0");

  FakeUsbBus::Set({});
  DetSys_Poll(ds);
  DetSys_Poll(ds);
  ev = owner.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].event, DET_MODULE_OFFLINE);
}

// Stopping the system from the online callback ends the running pass: no later candidate is
// opened.
TEST_F(ModDetTest, StopInsideTheOnlineCallbackEndsThePass) {
  AddUsbTty(sysfs.path(), "ttyUSB0", "1-1", "2207", "1005");
  AddUsbTty(sysfs.path(), "ttyUSB1", "1-2", "2207", "1005");
  factory.Reply("ttyUSB0", ModuleRecord({}, "VCI-A"));
  factory.Reply("ttyUSB1", ModuleRecord({}, "VCI-B"));
  std::unique_ptr<PipeSocket> pipe(new PipeSocket(pipes.path() + "/pelko_kd305"));
  factory.Reply("pelko_kd305", ModuleRecord({}, "VCI-C"));
  owner.stopOnOnline = true;
  ds = owner.Create(1, 0, 1);
  ASSERT_EQ(DetSys_Start(ds), 0);
  FakeUsbBus::Set({{0x2207, 0x1005, "1-1"}, {0x2207, 0x1005, "1-2"}});
  DetSys_Poll(ds);
  EXPECT_EQ(owner.Events().size(), 1u);
  EXPECT_FALSE(DetSys_IsActive(ds));
  EXPECT_EQ(DetSys_GetState(ds) & DETSYS_POLLING, 0u);
  // The pipe (polled first) came online and stopped everything after it.
  ASSERT_EQ(factory.Opens().size(), 1u);
  // The system is no longer active, so polling does nothing.
  DetSys_Poll(ds);  // inactive: nothing
  EXPECT_EQ(factory.Opens().size(), 1u);
}

// onSend blocks the first pass inside its request send, so the second DetSys_Poll runs while
// DETSYS_POLLING is set.
TEST_F(ModDetTest, APollWhileAPollRunsDoesNothing) {
  std::unique_ptr<PipeSocket> pipe(new PipeSocket(pipes.path() + "/pelko_kd305"));
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  factory.onSend = [&] {
    std::unique_lock<std::mutex> g(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(10), [&] { return release; });
  };
  factory.Reply("pelko_kd305", ModuleRecord({}, "KD305"));
  ds = owner.Create(0, 0, 1);
  ASSERT_EQ(DetSys_Start(ds), 0);
  // This pass opens the pipe and stalls in onSend until release is set.
  std::thread poller([&] { DetSys_Poll(ds); });
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return entered; }));
  }
  EXPECT_NE(DetSys_GetState(ds) & DETSYS_POLLING, 0u);
  // Must return without opening anything: the open count stays at the one from the blocked pass.
  DetSys_Poll(ds);  // returns at once
  EXPECT_EQ(factory.Opens().size(), 1u);
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
    cv.notify_all();
  }
  // Once released, the blocked pass finishes, brings the module online and clears the polling
  // flag.
  poller.join();
  EXPECT_EQ(owner.Events().size(), 1u);
  EXPECT_EQ(DetSys_GetState(ds) & DETSYS_POLLING, 0u);
}

// The list sub-detector reports whatever names the owner's provider returns on each pass; with no
// provider it reports nothing.
TEST_F(ModDetTest, ListedPortsComeFromTheOwnersProvider) {
  ds = owner.Create(0, 0, 0);
  ModDet *md = ds->detectors.at(0);
  Reports rep;
  SubDet *sd = Recorded(ListDet_Create(md), &rep);
  ModDet_AddSubDet(md, sd);
  sd->onDetect = Reports::Cb;  // watch the reports instead of opening the ports
  sd->cbCtx = &rep;
  ASSERT_EQ(DetSys_Start(ds), 0);

  DetSys_Poll(ds);  // no provider: nothing listed
  EXPECT_EQ(rep.Take(), Names{});
  static Names listed;
  // Static because the provider is a captureless lambda that reads it on every pass.
  listed = {"ttyS1", "ttyS2"};
  DetSys_SetNameListProvider(
      ds,
      [](DetSys *, void *, std::vector<std::string> *names) {
        *names = listed;
        return 0;
      },
      nullptr);
  DetSys_Poll(ds);
  EXPECT_EQ(rep.Take(), (Names{"+ttyS1", "+ttyS2"}));
  listed = {"ttyS2"};
  DetSys_Poll(ds);
  // A name the provider no longer returns is reported lost.
  EXPECT_EQ(rep.Take(), Names{"-ttyS1"});
  DetSys_SetNameListProvider(ds, nullptr, nullptr);
  DetSys_Poll(ds);
  // Removing the provider loses every name that was still listed.
  EXPECT_EQ(rep.Take(), Names{"-ttyS2"});
}

// Enabling list detection after creation sets the state bit but adds no sub-detector to the
// detector already built; the UDP detector is kept separately from the sub-detectors.
TEST_F(ModDetTest, ListFlagIsReadOnlyWhenTheDetectorIsBuilt) {
  ds = owner.Create(1, 1, 1);
  DetSys_EnableListDetect(ds, 1);
  EXPECT_EQ(DetSys_GetState(ds) & DETSYS_LIST, 0x10000u);
  std::vector<uint32_t> kinds;
  for (SubDet *sd : ds->detectors.at(0)->subs) kinds.push_back(sd->kind);
  EXPECT_EQ(kinds, (std::vector<uint32_t>{6, 2}));  // pipe, then USB; no list sub-detector
  EXPECT_NE(ds->detectors.at(0)->udp, nullptr);
}

// Stop and Poll before Start open nothing; TearDown then closes the system that was never started.
TEST_F(ModDetTest, CloseWithoutStartAndStopWithoutStart) {
  ds = owner.Create(1, 1, 1);
  DetSys_Stop(ds);
  DetSys_Poll(ds);
  EXPECT_EQ(factory.Opens().size(), 0u);
}

}  // namespace
