/*
 * Keeps session nodes in two levels of doubly linked lists, with each new node pushed at the head:
 * the layer's listen nodes, and under each listen node its pair nodes plus a count. Pair nodes
 * copy the listen node's callbacks when they are made. Lookups walk listen nodes in order and
 * return the first match.
 */
#include "transport/stack/sessnode.h"

#include <cstdlib>
#include <new>

#include "transport/base/conlog.h"
#include "transport/stack/stkreg.h"

SessNodeList *SessNode_List(ProtoLayer *layer) { return layer ? static_cast<SessNodeList *>(layer->priv) : nullptr; }

SessNode *SessNode_AddListen(SessNodeList *list, ProtoLayer *layer, int id, SessNodeRecvCb recv,
                             SessNodeCloseCb close, SessNodeConnectCb connect) {
  if (!list) return nullptr;
  SessNode *n = new (std::nothrow) SessNode();
  if (!n) return nullptr;
  n->layer = layer;
  n->recvCb = recv;
  n->closeCb = close;
  n->connectCb = connect;
  // Ids are stored in 16 bits. 10000 stays 10000, but 70000 would be stored as 4464, and the
  // finders, which compare against the int, would then never match 70000.
  n->id = static_cast<uint16_t>(id);
  n->kind = SESSNODE_LISTEN;
  n->next = list->listens;
  if (list->listens) list->listens->prev = n;
  list->listens = n;
  return n;
}

void SessNode_UnlinkListen(SessNodeList *list, SessNode *listen) {
  if (!list || !listen) return;
  // A node with no prev counts as the head only when the list says so; otherwise the head is left
  // as it is.
  if (listen->prev) listen->prev->next = listen->next;
  else if (list->listens == listen) list->listens = listen->next;
  if (listen->next) listen->next->prev = listen->prev;
  listen->next = listen->prev = nullptr;
}

void SessNode_FreeListen(SessNode *listen, int freePriv, const char *tag) {
  // The list is taken from the node's own layer. Pair nodes are not touched here, so they must
  // already be gone.
  SessNode_UnlinkListen(SessNode_List(listen->layer), listen);
  if (!listen->priv) {
    LOGI(tag, "listen node no priv data.\n");
  } else if (freePriv) {
    free(listen->priv);
    listen->priv = nullptr;
  }
  // With freePriv set, priv was freed and cleared above, so the destroy callback sees null.
  if (listen->destroyCb) listen->destroyCb(listen);
  delete listen;
}

SessNode *SessNode_AddPair(SessNode *listen, ProtoLayer *layer, int id) {
  if (!listen) return nullptr;
  SessNode *n = new (std::nothrow) SessNode();
  if (!n) return nullptr;
  n->layer = layer ? layer : listen->layer;
  n->recvCb = listen->recvCb;
  n->closeCb = listen->closeCb;
  n->connectCb = listen->connectCb;
  n->id = static_cast<uint16_t>(id);
  n->kind = SESSNODE_PAIR;
  n->parent = listen;
  n->next = listen->pairs;
  if (listen->pairs) listen->pairs->prev = n;
  listen->pairs = n;
  listen->pairCount++;
  return n;
}

void SessNode_UnlinkPair(SessNode *pair) {
  SessNode *parent = pair ? pair->parent : nullptr;
  // A node with no parent is left as it is, so unlinking the same node twice does not lower the
  // count twice.
  if (!parent) return;
  if (pair->prev) pair->prev->next = pair->next;
  else if (parent->pairs == pair) parent->pairs = pair->next;
  if (pair->next) pair->next->prev = pair->prev;
  pair->next = pair->prev = nullptr;
  pair->parent = nullptr;
  parent->pairCount--;
}

SessNode *SessNode_FindListen(const SessNodeList *list, int id) {
  for (SessNode *l = list ? list->listens : nullptr; l; l = l->next)
    if (l->id == id) return l;
  return nullptr;
}

SessNode *SessNode_FindPair(const SessNodeList *list, int id) {
  for (SessNode *l = list ? list->listens : nullptr; l; l = l->next)
    for (SessNode *n = l->pairs; n; n = n->next)
      if (n->id == id) return n;
  return nullptr;
}

SessNode *SessNode_FirstPair(const SessNodeList *list) {
  for (SessNode *l = list ? list->listens : nullptr; l; l = l->next)
    if (l->pairs) return l->pairs;
  return nullptr;
}

bool SessNode_HasPair(const SessNode *listen, const SessNode *pair, int id) {
  for (SessNode *n = listen ? listen->pairs : nullptr; n; n = n->next)
    if (n == pair && n->id == id) return true;
  return false;
}
