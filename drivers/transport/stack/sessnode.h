// Session nodes: the node records and node lists shared by the two session layers
// (KM4410T and PELKO-SESS). A session layer keeps a list of listen nodes; each listen node
// keeps the list of its pair nodes, and each pair node carries one connection.
//
// These functions build, link, unlink and find nodes, and free a listen node the same way
// for both layers: what a session layer tells the other side, and what it logs or frees
// along with a pair node, stays in that layer. Node lists belong to the port-loop thread (or
// to the thread that builds the layer before the loop touches it).
#pragma once

#include <cstdint>

struct ProtoLayer;
struct SessNode;

enum SessNodeKind { SESSNODE_LISTEN = 10, SESSNODE_PAIR = 11 };

// Reasons a node is closed with (its close callback gets them).
enum SessNodeCloseReason {
  SESSNODE_CLOSE_COMM_ERROR = 1,   // no connection came about, or the other side has no such node
  SESSNODE_CLOSE_BY_REMOTE = 4,    // the other side closed it
  SESSNODE_CLOSE_LOCAL = 5,        // closed on this side; the other side is told
  SESSNODE_CLOSE_LOCAL_OTHER = 6,  // another local close, told the same way
};

typedef void (*SessNodeRecvCb)(SessNode *node, const uint8_t *data, int len);
typedef void (*SessNodeCloseCb)(SessNode *node, int reason);
typedef void (*SessNodeConnectCb)(SessNode *node, int result);
// Called just before a node is freed.
typedef void (*SessNodeDestroyCb)(SessNode *node);

struct SessNode {
  SessNode *next;
  SessNode *prev;
  ProtoLayer *layer;           // the owning session layer
  SessNodeRecvCb recvCb;
  SessNodeCloseCb closeCb;
  void *priv;                  // the owner's object (a message socket)
  uint16_t id;
  uint16_t remoteId;
  int pairCount;               // listen nodes
  int notifyRemote;            // a local close tells the other side
  int kind;                    // SessNodeKind
  SessNode *pairs;             // listen nodes: head of the pair list
  SessNode *parent;            // pair nodes: their listen node
  SessNodeConnectCb connectCb;
  SessNodeDestroyCb destroyCb;
};

// A session layer's private state: the head of its listen-node list.
struct SessNodeList {
  SessNode *listens;
};

// The listen-node list that is the session layer's private state; null without a layer.
SessNodeList *SessNode_List(ProtoLayer *layer);

// A new listen node at the head of the list, or null when out of memory.
SessNode *SessNode_AddListen(SessNodeList *list, ProtoLayer *layer, int id, SessNodeRecvCb recv,
                             SessNodeCloseCb close, SessNodeConnectCb connect);
// Takes the listen node out of the list (its pair nodes stay with it).
void SessNode_UnlinkListen(SessNodeList *list, SessNode *listen);
// Takes the listen node out of its layer's list, frees its private pointer with free() when
// freePriv is set (logs under the layer's tag when it has none), calls its destroy callback
// and frees it. Its pair nodes are gone already.
void SessNode_FreeListen(SessNode *listen, int freePriv, const char *tag);
// A new pair node at the head of the listen node's pair list, counted there, with the
// listen node's callbacks; layer null means the listen node's layer. Null when out of memory.
SessNode *SessNode_AddPair(SessNode *listen, ProtoLayer *layer, int id);
// Takes the pair node out of its listen node's list and count.
void SessNode_UnlinkPair(SessNode *pair);

SessNode *SessNode_FindListen(const SessNodeList *list, int id);
// The first pair node with this id under any listen node, or null.
SessNode *SessNode_FindPair(const SessNodeList *list, int id);
// The first pair node under any listen node, or null.
SessNode *SessNode_FirstPair(const SessNodeList *list);
// True while the pair node, still with this id, is in the listen node's list (a callback
// may have freed it).
bool SessNode_HasPair(const SessNode *listen, const SessNode *pair, int id);
