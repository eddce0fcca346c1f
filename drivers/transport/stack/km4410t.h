// KM4410T session layer (log tag "KM4410T", layer type 8): multiplexes an ICAP link into
// numbered nodes. Listen nodes (ids 0..9,999, given by the caller) accept connections;
// pair nodes (ids from one process-wide pool, 10,001..65,535) carry one connection each.
//
// Message (the payload of an ICAP data packet of code 5, big-endian): source node id (2),
// destination node id (2), type (1: 0 connect, 1 connect reply, 2 close, 3 no such node,
// 0x40 data), then by type: the listen id to connect to (2), the result (1), or the data.
//
// Nodes are session nodes (sessnode.h). Node lists belong to the port-loop thread: create
// and close nodes there (or before the loop touches the layer).
#pragma once

#include <cstdint>

#include "transport/stack/sessnode.h"
#include "transport/stack/stkreg.h"

struct PoolBufChain;

enum {
  KM4410T_LAYER_TYPE = 8,
  KM4410T_HEAD_LEN = 5,
  KM4410T_DATA_CODE = 5,  // ICAP data code of every KM4410T packet
  KM4410T_MAX_LISTEN_ID = 9999,
  KM4410T_FIRST_PAIR_ID = 10001,
  KM4410T_LAST_PAIR_ID = 65535,
};

// A send gives the payload length when written (never 0: the node head is part of it).
enum Km4410tResult {
  KM4410T_OK = 0,
  KM4410T_NOT_SENT = -1,        // no link below, not a pair node, or the send failed
  KM4410T_IGNORED = -2,         // Km4410t_Recv: too short, or of an unknown type
  KM4410T_CONNECT_FAILED = -3,  // Km4410t_Connect: the request could not be sent
};

enum Km4410tMsgType {
  KM4410T_MSG_CONNECT = 0,
  KM4410T_MSG_CONNECT_REPLY = 1,
  KM4410T_MSG_CLOSE = 2,
  KM4410T_MSG_NO_NODE = 3,
  KM4410T_MSG_DATA = 0x40,
};

enum Km4410tConnectResult {
  KM4410T_CONNECT_OK = 0,
  KM4410T_CONNECT_NO_LISTEN = 1,
  KM4410T_CONNECT_NO_ID = 2,
};

ProtoLayer *Km4410t_Create();
int Km4410t_Recv(ProtoLayer *layer, const uint8_t *bytes, int count);
void Km4410t_Deinit(ProtoLayer *layer);

// Find-or-create; null when id is outside 0..9,999.
SessNode *Km4410t_AddListenNode(ProtoLayer *layer, int id, SessNodeRecvCb recv, SessNodeCloseCb close,
                                SessNodeConnectCb connect);
// A pair node under the listen node (callbacks copied from it); null when every pair id is
// in use. remoteListenId is the listen id it will connect to.
SessNode *Km4410t_AddPairNode(SessNode *listen, ProtoLayer *layer, void *priv, int remoteListenId);
// Sends the connect request: 0 sent, 1 failed.
int Km4410t_Connect(SessNode *pair, int remoteListenId);
// One data message from the chain's pieces: the ICAP result (payload length, 0, -1); 0 for
// a node that is not a pair node.
int Km4410t_Send(SessNode *pair, PoolBufChain *chain);
// Unlinks and frees a pair node; reasons 5 and 6 (local closes) tell the other side when
// it has to be told.
void Km4410t_CloseNode(SessNode *pair, int reason);
// Frees a listen node and its pair nodes (each gets its close callback with the reason).
void Km4410t_FreeNode(SessNode *listen, int reason, int freePriv);
void Km4410t_CloseListenNode(SessNode *listen);

SessNode *Km4410t_FindListenNode(ProtoLayer *layer, int id);
SessNode *Km4410t_FindPairNode(ProtoLayer *layer, int id);
// Pair ids in use in the process.
int Km4410t_PairIdsInUse();
