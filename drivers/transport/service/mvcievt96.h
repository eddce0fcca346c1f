// Event service sid 96: two listener lists, one per kind of event (data byte 0 of the
// event: 0 a record, 1 an identifier with four words).
#pragma once

#include <cstdint>

#include "transport/base/list.h"
#include "transport/service/mvcievt.h"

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

// Kind 0 event: (the Mvci, data byte 1, the record); kind 1 event: (identifier, 4 words).
typedef void (*MvciEvt96Fn0)(void *owner, uint8_t code, const MvciEvt96Rec *rec);
typedef void (*MvciEvt96Fn1)(uint16_t id, const uint32_t words[4]);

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
