#include "transport/stack/pelkosess.h"

#include <cstdlib>
#include <new>

#include "transport/base/conlog.h"

namespace {

const char *const kTag = "PELKO_SESS";

struct SessPriv {
  Km4410tNode *listens;
};

SessPriv *Priv(ProtoLayer *l) { return l ? static_cast<SessPriv *>(l->priv) : nullptr; }

void UnlinkPair(Km4410tNode *pair) {
  Km4410tNode *parent = pair->parent;
  if (!parent) return;
  if (pair->prev) pair->prev->next = pair->next;
  else if (parent->pairs == pair) parent->pairs = pair->next;
  if (pair->next) pair->next->prev = pair->prev;
  pair->next = pair->prev = nullptr;
  pair->parent = nullptr;
  parent->pairCount--;
}

void RemoveAllPairs(ProtoLayer *layer, int reason) {
  SessPriv *p = Priv(layer);
  if (!p) return;
  for (Km4410tNode *l = p->listens; l; l = l->next)
    while (l->pairs) PelkoSess_RemovePairNode(l->pairs, reason);
}

// The pair nodes belong to the link the entry served before.
void PelkoSess_Event(ProtoLayer *layer, int code) {
  if (code == PROTO_EVENT_LINK_RESET) RemoveAllPairs(layer, 5);
}

}  // namespace

ProtoLayer *PelkoSess_Create() {
  ProtoLayer *l = new (std::nothrow) ProtoLayer();
  if (!l) return nullptr;
  SessPriv *p = new (std::nothrow) SessPriv{nullptr};
  if (!p) {
    delete l;
    return nullptr;
  }
  l->name = "PELKO-SESS";
  l->type = PELKOSESS_LAYER_TYPE;
  l->recv = PelkoSess_Recv;
  l->deinit = PelkoSess_Deinit;
  l->event = PelkoSess_Event;
  l->priv = p;
  return l;
}

Km4410tNode *PelkoSess_ListenNode(ProtoLayer *layer) {
  SessPriv *p = Priv(layer);
  return p ? p->listens : nullptr;
}

Km4410tNode *PelkoSess_FindPairNode(ProtoLayer *layer) {
  SessPriv *p = Priv(layer);
  for (Km4410tNode *l = p ? p->listens : nullptr; l; l = l->next)
    for (Km4410tNode *n = l->pairs; n; n = n->next)
      if (n->id == PELKOSESS_PAIR_ID) return n;
  return nullptr;
}

Km4410tNode *PelkoSess_AddListenNode(ProtoLayer *layer, Km4410tRecvCb recv, Km4410tCloseCb close,
                                     Km4410tConnectCb connect) {
  SessPriv *p = Priv(layer);
  if (!p) return nullptr;
  if (p->listens) return p->listens;
  Km4410tNode *n = new (std::nothrow) Km4410tNode();
  if (!n) return nullptr;
  n->layer = layer;
  n->recvCb = recv;
  n->closeCb = close;
  n->connectCb = connect;
  n->id = PELKOSESS_LISTEN_ID;
  n->kind = KM4410T_NODE_LISTEN;
  p->listens = n;
  return n;
}

Km4410tNode *PelkoSess_AddPairNode(Km4410tNode *listen, void *priv) {
  if (!listen || listen->kind != KM4410T_NODE_LISTEN) return nullptr;
  Km4410tNode *n = new (std::nothrow) Km4410tNode();
  if (!n) return nullptr;
  n->layer = listen->layer;
  n->recvCb = listen->recvCb;
  n->closeCb = listen->closeCb;
  n->connectCb = listen->connectCb;
  n->priv = priv;
  n->id = PELKOSESS_PAIR_ID;
  n->remoteId = PELKOSESS_PAIR_ID;
  n->kind = KM4410T_NODE_PAIR;
  n->parent = listen;
  n->next = listen->pairs;
  if (listen->pairs) listen->pairs->prev = n;
  listen->pairs = n;
  listen->pairCount++;
  LOGI(kTag, "pelko sess add pair node:%d-%d,priv_data:%p\n", PELKOSESS_PAIR_ID, PELKOSESS_PAIR_ID, priv);
  return n;
}

void PelkoSess_RemovePairNode(Km4410tNode *pair, int reason) {
  if (!pair || pair->kind != KM4410T_NODE_PAIR) return;
  LOGI(kTag, "pelko sess remove pair node %d.\n", pair->id);
  UnlinkPair(pair);
  if (Km4410tCloseCb cb = pair->closeCb) {
    pair->closeCb = nullptr;
    cb(pair, reason);
  }
  // The private pointer is an object with its own destroy function (a message socket):
  // a plain free would leak what it holds.
  if (pair->destroyCb) pair->destroyCb(pair);
  else free(pair->priv);
  delete pair;
}

void PelkoSess_RemoveListenNode(Km4410tNode *listen, int freePriv) {
  if (!listen || listen->kind != KM4410T_NODE_LISTEN) return;
  LOGI(kTag, "pelko sess remove listen node.\n");
  while (listen->pairs) PelkoSess_RemovePairNode(listen->pairs, 5);
  SessPriv *p = Priv(listen->layer);
  if (p) {
    if (listen->prev) listen->prev->next = listen->next;
    else if (p->listens == listen) p->listens = listen->next;
    if (listen->next) listen->next->prev = listen->prev;
  }
  if (!listen->priv) {
    LOGI(kTag, "listen node no priv data.\n");
  } else if (freePriv) {
    free(listen->priv);
    listen->priv = nullptr;
  }
  if (listen->destroyCb) listen->destroyCb(listen);
  delete listen;
}

void PelkoSess_Deinit(ProtoLayer *layer) {
  SessPriv *p = Priv(layer);
  if (!p) return;
  LOGI(kTag, "pelko sess protocol deinit.\n");
  while (p->listens) PelkoSess_RemoveListenNode(p->listens, 1);
  delete p;
  layer->priv = nullptr;
}

int PelkoSess_Recv(ProtoLayer *layer, const uint8_t *bytes, int count) {
  LOGD(kTag, "pelko sess recv %d bytes data.\n", count);
  Km4410tNode *pair = PelkoSess_FindPairNode(layer);
  if (!pair) {
    LOGI(kTag, "pelko sess no pair node %d found,build it.\n", PELKOSESS_PAIR_ID);
    Km4410tNode *listen = PelkoSess_ListenNode(layer);
    if (!listen) return count;
    Km4410tNode *n = PelkoSess_AddPairNode(listen, nullptr);
    if (n && n->connectCb) n->connectCb(n, 0);
    // The connect callback may have removed it again.
    pair = PelkoSess_FindPairNode(layer);
  }
  if (pair && pair->recvCb) pair->recvCb(pair, bytes, count);
  return count;
}
