#include "transport/stack/stkbldr.h"

#include "transport/base/conlog.h"
#include "transport/stack/icap.h"
#include "transport/stack/km4410t.h"
#include "transport/stack/pelkoframe.h"
#include "transport/stack/pelkosess.h"
#include "transport/stack/raw.h"

namespace {

const char *const kTag = "STK_BLDR";
const char kIcapName[] = "ICAP-KM4410T";
const char kPelkoName[] = "PELKO-SESS";
const char kRawName[] = "RAW";

void LogSessionOpen(IcapSession *, int result) {
  if (result == 0) LOGI(kTag, "an icap session opened.\n");
  else LOGI(kTag, "an icap session open failed, code: %d.\n", result);
}

}  // namespace

StkEntry *StkBldr_BuildIcapKm4410t(StkReg *reg, PortDev *dev, int ownerKind, IcapSessionOpenCb onSessionOpen) {
  StkEntry *e = StkReg_FindOrCreate(reg, dev, STACK_ICAP_KM4410T, kIcapName, sizeof kIcapName);
  if (!e) return nullptr;
  {
    // Under the registry lock: two threads building on one device get one set of layers.
    std::lock_guard<std::mutex> g(reg->lock);
    if (!e->framing.load()) {
      ProtoLayer *icap = Icap_Create();
      ProtoLayer *km = Km4410t_Create();
      if (!icap || !km) {
        delete icap;
        if (km) km->deinit(km);
        delete km;
        return nullptr;
      }
      icap->owner = e;
      if (icap->init(icap) != 0) {
        delete icap;
        km->deinit(km);
        delete km;
        return nullptr;
      }
      km->owner = e;
      icap->upper = km;
      km->lower = icap;
      e->session = km;
      e->framing = icap;  // published last: the loop thread starts feeding it from here
    }
    e->ownerKind = ownerKind;
  }
  IcapSessionOpenCb cb = onSessionOpen ? onSessionOpen : LogSessionOpen;
  ProtoLayer *icap = e->framing.load();
  icap->option(icap, ICAP_OPT_ON_OPEN, &cb);
  return e;
}

namespace {

void DropLayer(ProtoLayer *l, bool inited) {
  if (!l) return;
  if (inited && l->deinit) l->deinit(l);
  delete l;
}

// Gives the entry its layers when it has none yet (framing layer initialised first, both
// linked and owned by the entry) and sets the owner kind. Under the registry lock, so two
// threads building on one device get one set of layers.
StkEntry *Assemble(StkReg *reg, StkEntry *e, int ownerKind, ProtoLayer *(*makeFraming)(), ProtoLayer *(*makeSession)()) {
  if (!e) return nullptr;
  std::lock_guard<std::mutex> g(reg->lock);
  if (StkReg_IsNew(e)) {
    ProtoLayer *framing = makeFraming();
    ProtoLayer *session = makeSession ? makeSession() : nullptr;
    if (!framing || (makeSession && !session)) {
      DropLayer(framing, false);
      DropLayer(session, true);
      return nullptr;
    }
    framing->owner = e;
    if (framing->init && framing->init(framing) != 0) {
      DropLayer(framing, false);
      DropLayer(session, true);
      return nullptr;
    }
    if (session) {
      session->owner = e;
      framing->upper = session;
      session->lower = framing;
      e->session = session;
    }
    e->framing = framing;  // published last: the loop thread starts feeding it from here
  }
  e->ownerKind = ownerKind;
  return e;
}

}  // namespace

StkEntry *StkBldr_BuildPelkoSess(StkReg *reg, PortDev *dev, int ownerKind) {
  StkEntry *e = StkReg_FindOrCreate(reg, dev, STACK_PELKO_SESS, kPelkoName, sizeof kPelkoName);
  return Assemble(reg, e, ownerKind, PelkoFrame_Create, PelkoSess_Create);
}

StkEntry *StkBldr_BuildRaw(StkReg *reg, PortDev *dev, int ownerKind) {
  StkEntry *e = StkReg_FindOrCreate(reg, dev, STACK_RAW, kRawName, sizeof kRawName);
  return Assemble(reg, e, ownerKind, Raw_Create, nullptr);
}

StkEntry *StkBldr_Build(StkReg *reg, PortDev *dev, int stackId, int ownerKind, IcapSessionOpenCb onSessionOpen) {
  switch (stackId) {
    case STACK_ICAP_KM4410T: return StkBldr_BuildIcapKm4410t(reg, dev, ownerKind, onSessionOpen);
    case STACK_PELKO_SESS: return StkBldr_BuildPelkoSess(reg, dev, ownerKind);
    case STACK_RAW: return StkBldr_BuildRaw(reg, dev, ownerKind);
    default: return nullptr;
  }
}
