/*
 * Runs the PELKO-SESS session layer on the shared session-node helpers. The layer's private state
 * is a listen-node list, incoming bytes go to pair node PELKOSESS_PAIR_ID, and a link reset
 * empties every pair node. Deinit frees the list and clears the layer's pointer, after which every
 * lookup here returns null.
 */
#include "transport/stack/pelkosess.h"

#include <cstdlib>
#include <new>

#include "transport/base/conlog.h"

namespace {

const char *const kTag = "PELKO_SESS";

// Each removal unlinks the first pair node, so the loop takes the next one each time and ends only
// when no listen node has a pair left.
void RemoveAllPairs(ProtoLayer *layer, int reason) {
  while (SessNode *pair = SessNode_FirstPair(SessNode_List(layer))) PelkoSess_RemovePairNode(pair, reason);
}

// The pair nodes belong to the link the entry served before.
void PelkoSess_Event(ProtoLayer *layer, int code) {
  if (code == PROTO_EVENT_LINK_RESET) RemoveAllPairs(layer, SESSNODE_CLOSE_LOCAL);
}

}  // namespace

const ProtoOps kPelkoSessOps = {"PELKO-SESS", PELKOSESS_LAYER_TYPE, PelkoSess_Recv, nullptr,
                               nullptr,      PelkoSess_Deinit,     nullptr,        PelkoSess_Event};

ProtoLayer *PelkoSess_Create() {
  // Starts with no listen nodes, so the lookups below return null until a listen node is added.
  SessNodeList *p = new (std::nothrow) SessNodeList{nullptr};
  if (!p) return nullptr;
  ProtoLayer *l = ProtoLayer_New(&kPelkoSessOps, p);
  // The layer was not made, so nothing else would own the list.
  if (!l) delete p;
  return l;
}

SessNode *PelkoSess_ListenNode(ProtoLayer *layer) {
  SessNodeList *p = SessNode_List(layer);
  return p ? p->listens : nullptr;
}

SessNode *PelkoSess_FindPairNode(ProtoLayer *layer) {
  return SessNode_FindPair(SessNode_List(layer), PELKOSESS_PAIR_ID);
}

SessNode *PelkoSess_AddListenNode(ProtoLayer *layer, SessNodeRecvCb recv, SessNodeCloseCb close,
                                  SessNodeConnectCb connect) {
  SessNodeList *p = SessNode_List(layer);
  if (!p) return nullptr;
  if (p->listens) return p->listens;
  return SessNode_AddListen(p, layer, PELKOSESS_LISTEN_ID, recv, close, connect);
}

SessNode *PelkoSess_AddPairNode(SessNode *listen, void *priv) {
  if (!listen || listen->kind != SESSNODE_LISTEN) return nullptr;
  SessNode *n = SessNode_AddPair(listen, nullptr, PELKOSESS_PAIR_ID);
  if (!n) return nullptr;
  n->priv = priv;
  n->remoteId = PELKOSESS_PAIR_ID;
  LOGI(kTag, "pelko sess add pair node:%d-%d,priv_data:%p\n", PELKOSESS_PAIR_ID, PELKOSESS_PAIR_ID, priv);
  return n;
}

void PelkoSess_RemovePairNode(SessNode *pair, int reason) {
  if (!pair || pair->kind != SESSNODE_PAIR) return;
  LOGI(kTag, "pelko sess remove pair node %d.\n", pair->id);
  SessNode_UnlinkPair(pair);
  // The callback is cleared before it is called, so it runs at most once for this node even if it
  // reaches back into removal.
  if (SessNodeCloseCb cb = pair->closeCb) {
    pair->closeCb = nullptr;
    cb(pair, reason);
  }
  // The private pointer is an object with its own destroy function (a message socket):
  // a plain free would leak what it holds.
  if (pair->destroyCb) pair->destroyCb(pair);
  else free(pair->priv);
  delete pair;
}

void PelkoSess_RemoveListenNode(SessNode *listen, int freePriv) {
  if (!listen || listen->kind != SESSNODE_LISTEN) return;
  LOGI(kTag, "pelko sess remove listen node.\n");
  while (listen->pairs) PelkoSess_RemovePairNode(listen->pairs, SESSNODE_CLOSE_LOCAL);
  SessNode_FreeListen(listen, freePriv, kTag);
}

void PelkoSess_Deinit(ProtoLayer *layer) {
  SessNodeList *p = SessNode_List(layer);
  if (!p) return;
  LOGI(kTag, "pelko sess protocol deinit.\n");
  while (p->listens) PelkoSess_RemoveListenNode(p->listens, 1);
  delete p;
  // With priv cleared, later SessNode_List calls return null, so lookups and AddListenNode on this
  // layer fail instead of reading the deleted list.
  layer->priv = nullptr;
}

int PelkoSess_Recv(ProtoLayer *layer, const uint8_t *bytes, int count) {
  LOGD(kTag, "pelko sess recv %d bytes data.\n", count);
  SessNode *pair = PelkoSess_FindPairNode(layer);
  if (!pair) {
    LOGI(kTag, "pelko sess no pair node %d found,build it.\n", PELKOSESS_PAIR_ID);
    SessNode *listen = PelkoSess_ListenNode(layer);
    // Without a listen node the bytes are dropped but still reported as consumed.
    if (!listen) return count;
    SessNode *n = PelkoSess_AddPairNode(listen, nullptr);
    if (n && n->connectCb) n->connectCb(n, PELKOSESS_CONNECT_OK);
    // The connect callback may have removed it again.
    pair = PelkoSess_FindPairNode(layer);
  }
  if (pair && pair->recvCb) pair->recvCb(pair, bytes, count);
  return count;
}
