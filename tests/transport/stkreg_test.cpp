// Stack registry and stack builder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "transport/stack/icap.h"
#include "transport/stack/km4410t.h"
#include "transport/port/portdev.h"
#include "transport/stack/stkbldr.h"
#include "transport/stack/stkreg.h"

namespace {

// Call log shared by the four recording callbacks below. SetUp clears it, so each test compares
// only the hooks it caused, in order, against an expected vector.
std::vector<std::string> g_calls;

// Each hook appends one fixed string, with the event code where there is one. A whole-vector
// comparison then checks both which hooks ran and their order.
void TopDeinit(ProtoLayer *) { g_calls.push_back("deinit top"); }
void BottomDeinit(ProtoLayer *) { g_calls.push_back("deinit bottom"); }
void TopEvent(ProtoLayer *, int code) { g_calls.push_back("event top " + std::to_string(code)); }
void BottomEvent(ProtoLayer *, int code) { g_calls.push_back("event bottom " + std::to_string(code)); }

// Hand-built layers that record what the registry does to them.
void GiveLayers(StkEntry *e) {
  // Both layers come from new and are reachable afterwards only through the entry's framing and
  // session fields.
  ProtoLayer *bottom = new ProtoLayer();
  ProtoLayer *top = new ProtoLayer();
  bottom->deinit = BottomDeinit;
  bottom->event = BottomEvent;
  top->deinit = TopDeinit;
  top->event = TopEvent;
  // The upper/lower links make bottom the framing layer and top the session layer. The builder
  // test checks the same shape on real layers.
  bottom->upper = top;
  top->lower = bottom;
  e->framing = bottom;
  e->session = top;
}

class StkRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    reg = StkReg_Create();
    a = PortDev_Create("a", nullptr, 0, 17, nullptr);
    b = PortDev_Create("b", nullptr, 0, 17, nullptr);
  }
  // The registry is destroyed before the two devices whose stack pointers its entries set.
  void TearDown() override {
    StkReg_Destroy(reg);
    PortDev_Destroy(a);
    PortDev_Destroy(b);
  }
  StkReg *reg = nullptr;
  PortDev *a = nullptr, *b = nullptr;
};

// Entries are keyed by device and stack id. The same pair returns the same entry, another device
// gets a new one, and a null device gets nullptr. The last argument is the name length counting
// the terminator: "ICAP-KM4410T" has 12 characters, so 13.
TEST_F(StkRegTest, OneEntryPerDeviceAndStack) {
  StkEntry *ea = StkReg_FindOrCreate(reg, a, STACK_ICAP_KM4410T, "ICAP-KM4410T", 13);
  ASSERT_NE(ea, nullptr);
  EXPECT_TRUE(StkReg_IsNew(ea));
  EXPECT_EQ(a->stack.load(), ea);
  // A new entry starts with inUse 1 and ownerKind 0, and it is stored in the device's stack
  // pointer.
  EXPECT_EQ(ea->inUse, 1);
  EXPECT_EQ(ea->ownerKind, 0);
  EXPECT_EQ(StkReg_FindOrCreate(reg, a, STACK_ICAP_KM4410T, "ICAP-KM4410T", 13), ea);
  StkEntry *eb = StkReg_FindOrCreate(reg, b, STACK_ICAP_KM4410T, "ICAP-KM4410T", 13);
  EXPECT_NE(eb, ea);
  EXPECT_EQ(StkReg_FindOrCreate(reg, nullptr, STACK_ICAP_KM4410T, "x", 2), nullptr);
}

// An entry moved to another device must not carry the old link's state.
TEST_F(StkRegTest, DetachedEntryIsReusedWithItsLinkStateReset) {
  StkEntry *e = StkReg_FindOrCreate(reg, a, STACK_ICAP_KM4410T, "ICAP-KM4410T", 13);
  GiveLayers(e);
  // Detach clears the links both ways, device to entry and entry to device, yet calls no layer
  // hook.
  StkReg_Detach(e);
  EXPECT_EQ(a->stack.load(), nullptr);
  EXPECT_EQ(StkEntry_GetDev(e), nullptr);
  EXPECT_TRUE(g_calls.empty());

  // Reuse on another device keeps the layers and sends event code 1 to each, bottom first, then
  // top. No deinit runs.
  EXPECT_EQ(StkReg_FindOrCreate(reg, b, STACK_ICAP_KM4410T, "ICAP-KM4410T", 13), e);
  EXPECT_EQ(b->stack.load(), e);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"event bottom 1", "event top 1"}));
}

// The session layer may still send through the framing layer while it is taken down.
TEST_F(StkRegTest, DestroyTakesLayersDownFromTheTop) {
  StkEntry *e = StkReg_FindOrCreate(reg, a, STACK_ICAP_KM4410T, "ICAP-KM4410T", 13);
  GiveLayers(e);
  StkReg_Destroy(reg);
  // Cleared so TearDown does not destroy this registry a second time.
  reg = nullptr;
  EXPECT_EQ(g_calls, (std::vector<std::string>{"deinit top", "deinit bottom"}));
  EXPECT_EQ(a->stack.load(), nullptr);
}

int g_opened = 0;
void OnOpen(IcapSession *, int) { g_opened++; }

TEST_F(StkRegTest, IcapBuilderLinksLayersOnceAndSetsOwnerKind) {
  // The ICAP builder puts the ICAP framing layer under the KM4410T session layer, links them both
  // ways and makes the entry their owner.
  StkEntry *e = StkBldr_BuildIcapKm4410t(reg, a, STACK_OWNER_DETECT, nullptr);
  ASSERT_NE(e, nullptr);
  ProtoLayer *icap = e->framing, *km = e->session;
  ASSERT_NE(icap, nullptr);
  ASSERT_NE(km, nullptr);
  EXPECT_STREQ(icap->name, "ICAP");
  EXPECT_EQ(icap->type, ICAP_LAYER_TYPE);
  EXPECT_STREQ(km->name, "KM4410T");
  EXPECT_EQ(km->type, KM4410T_LAYER_TYPE);
  EXPECT_EQ(icap->upper, km);
  EXPECT_EQ(km->lower, icap);
  EXPECT_EQ(icap->owner, e);
  EXPECT_EQ(km->owner, e);
  EXPECT_EQ(e->id, STACK_ICAP_KM4410T);
  EXPECT_STREQ(e->name, "ICAP-KM4410T");
  EXPECT_EQ(e->ownerKind, STACK_OWNER_DETECT);

  // A generic build for the same device and stack returns the existing entry and layers; only
  // ownerKind changes.
  EXPECT_EQ(StkBldr_Build(reg, a, STACK_ICAP_KM4410T, STACK_OWNER_SOCKET, OnOpen), e);
  EXPECT_EQ(e->framing.load(), icap);
  EXPECT_EQ(e->ownerKind, STACK_OWNER_SOCKET);
}

// The maker-framing stack and the RAW stack: names, ids, layer types and links.
TEST_F(StkRegTest, BuildsThePelkoSessAndRawStacks) {
  LogCapture log;
  StkEntry *pe = StkBldr_Build(reg, a, STACK_PELKO_SESS, STACK_OWNER_DETECT, nullptr);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->id, 10);
  EXPECT_STREQ(pe->name, "PELKO-SESS");
  // "PELKO-SESS" has 10 characters, so 11 with the terminator.
  EXPECT_EQ(pe->nameLen, 11);
  EXPECT_EQ(pe->ownerKind, STACK_OWNER_DETECT);
  ProtoLayer *frame = pe->framing.load();
  ProtoLayer *sess = pe->session.load();
  ASSERT_NE(frame, nullptr);
  ASSERT_NE(sess, nullptr);
  EXPECT_STREQ(frame->name, "PELKO");
  EXPECT_EQ(frame->type, 6);
  EXPECT_EQ(sess->type, 11);
  EXPECT_EQ(frame->upper, sess);
  EXPECT_EQ(sess->lower, frame);
  EXPECT_EQ(frame->owner, pe);
  EXPECT_EQ(sess->owner, pe);
  EXPECT_EQ(a->stack.load(), pe);
  // A second build reuses the layers and only sets the owner kind.
  EXPECT_EQ(StkBldr_Build(reg, a, STACK_PELKO_SESS, STACK_OWNER_SOCKET, nullptr), pe);
  EXPECT_EQ(pe->framing.load(), frame);
  EXPECT_EQ(pe->ownerKind, STACK_OWNER_SOCKET);

  // The RAW stack has a framing layer only, and its session stays null.
  StkEntry *re = StkBldr_Build(reg, b, STACK_RAW, STACK_OWNER_SOCKET, nullptr);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->id, 12);
  EXPECT_STREQ(re->name, "RAW");
  ASSERT_NE(re->framing.load(), nullptr);
  EXPECT_STREQ(re->framing.load()->name, "RAW");
  EXPECT_EQ(re->framing.load()->type, 4);
  EXPECT_EQ(re->session.load(), nullptr);
  // An unknown stack id builds nothing and returns nullptr.
  EXPECT_EQ(StkBldr_Build(reg, b, 99, STACK_OWNER_SOCKET, nullptr), nullptr);
}

}  // namespace
