// PELKO-SESS session layer (log tag "PELKO_SESS", layer type 11), above the maker framing
// in the "PELKO-SESS" stack. It adds no header: every payload goes to its single pair node,
// number 10000, under the layer's listen node, number 1.
//
// Nodes are session nodes (sessnode.h), as in KM4410T. A pair node owns its private
// pointer: when the node is removed, its destroy callback releases it when one is set, else
// the pointer is freed with free().
//
// Node lists belong to the port-loop thread: create and remove nodes there (or before the
// loop touches the layer).
#pragma once

#include <cstdint>

#include "transport/stack/sessnode.h"
#include "transport/stack/stkreg.h"

enum {
  PELKOSESS_LAYER_TYPE = 11,
  PELKOSESS_LISTEN_ID = 1,
  PELKOSESS_PAIR_ID = 10000,
  PELKOSESS_CONNECT_OK = 0,  // a pair node's connect callback: the node is connected
};

ProtoLayer *PelkoSess_Create();
// Delivers the bytes to pair node 10000; when there is none yet but a listen node, builds
// it first (its connect callback is called with PELKOSESS_CONNECT_OK). Returns count.
int PelkoSess_Recv(ProtoLayer *layer, const uint8_t *bytes, int count);
void PelkoSess_Deinit(ProtoLayer *layer);

// The layer's listen node, created on first use with these callbacks (a later call returns
// it unchanged). Null without the layer's state.
SessNode *PelkoSess_AddListenNode(ProtoLayer *layer, SessNodeRecvCb recv, SessNodeCloseCb close,
                                  SessNodeConnectCb connect);
// A new pair node 10000 at the head of the listen node's pair list (so it is the one that
// receives), callbacks copied from the listen node. Null on a bad listen node.
SessNode *PelkoSess_AddPairNode(SessNode *listen, void *priv);
// Unlinks the pair node, calls its close callback with the reason, releases its private
// pointer and frees it.
void PelkoSess_RemovePairNode(SessNode *pair, int reason);
// Removes each pair node (reason 5), unlinks the listen node, frees its private pointer
// when freePriv is set, and frees it.
void PelkoSess_RemoveListenNode(SessNode *listen, int freePriv);

SessNode *PelkoSess_ListenNode(ProtoLayer *layer);
// The pair node that receives (pair node 10000 of any listen node), or null.
SessNode *PelkoSess_FindPairNode(ProtoLayer *layer);
