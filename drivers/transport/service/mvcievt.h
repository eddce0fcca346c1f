// Event services of the VCI: sid 96 (two listener lists) and sid 98 (one list). Their
// events come as unsolicited messages with cmd 255.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "transport/base/list.h"
#include "transport/service/mvci.h"
#include "transport/base/poolbuf.h"

// What the values of a sid-96 event mean is the VCI's business, not the driver's: the
// fields are named after where they sit in the record (bytes 0-1 of each are not read).
struct MvciEvt96Entry {  // 18 bytes
  uint32_t be32At2;   // bytes 2-5, big-endian
  uint32_t rawAt6;    // bytes 6-9, as stored
  uint16_t be16At10;  // bytes 10-11, big-endian
  uint8_t byteAt12;
  uint8_t byteAt13;
  uint32_t be32At14;  // bytes 14-17, big-endian
};

struct MvciEvt96Rec {  // a 23-byte head, then the entries
  uint32_t be32At2;       // bytes 2-5, big-endian
  uint8_t bytesAt6[16];   // bytes 6-21 as they are
  uint8_t byteAt22;
  List *entries;          // MvciEvt96Entry *, wire order, freed with the record
};

// Results of adding a listener.
enum MvciEvtResult {
  MVCIEVT_OK = 0,
  MVCIEVT_ERR_ARG = -1,  // no service, no listener
  MVCIEVT_ERR_NO_MEMORY = -2,
};

// Kind 0 event: (the Mvci, data byte 1, the record); kind 1 event: (identifier, 4 words).
typedef void (*MvciEvt96Fn0)(void *owner, uint8_t code, const MvciEvt96Rec *rec);
typedef void (*MvciEvt96Fn1)(uint16_t id, const uint32_t words[4]);
// (the Mvci, 0, the event bytes after byte 0, ctx); the buffer lives for the call.
typedef void (*MvciEvt98Fn)(void *owner, int code, PoolBuf *buf, void *ctx);

MvciSvc *MvciEvt96_Create(Mvci *mvci, Drv211 *drv);
void MvciEvt96_Destroy(MvciSvc *svc);
int MvciEvt96_OnMsg(MvciSvc *svc, Drv211Msg *msg);
// MvciEvtResult. Removing returns when no call of the listener runs on another thread.
int MvciEvt96_AddListener0(MvciSvc *svc, MvciEvt96Fn0 fn);
int MvciEvt96_AddListener1(MvciSvc *svc, MvciEvt96Fn1 fn);
void MvciEvt96_RemoveListener0(MvciSvc *svc, MvciEvt96Fn0 fn);
void MvciEvt96_RemoveListener1(MvciSvc *svc, MvciEvt96Fn1 fn);

// Null unless len >= 23 and (len - 23) is a multiple of 18.
MvciEvt96Rec *MvciEvt96_ParseRecord(const uint8_t *bytes, uint32_t len);
void MvciEvt96_FreeRecord(MvciEvt96Rec *rec);

MvciSvc *MvciEvt98_Create(Mvci *mvci, Drv211 *drv);
void MvciEvt98_Destroy(MvciSvc *svc);
int MvciEvt98_OnMsg(MvciSvc *svc, Drv211Msg *msg);
int MvciEvt98_AddListener(MvciSvc *svc, MvciEvt98Fn fn, void *ctx);
void MvciEvt98_RemoveListener(MvciSvc *svc, MvciEvt98Fn fn, void *ctx);
