/*
 * Runs the KM4410T session layer over an ICAP link. Km4410t_Recv answers connect requests,
 * completes local connects, closes pairs on close or no-node messages, and hands data to a pair's
 * receive callback. Pair ids come from a mutex-guarded pool shared by every layer in the process,
 * while each layer keeps its listen and pair nodes in a session-node list held as its private
 * state. Control messages leave through SendMsg as ICAP control packets, and data leaves through
 * Km4410t_Send as a buffer chain. Km4410t_CloseNode frees a pair node and returns its id to the
 * pool.
 */
#include "transport/stack/km4410t.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "transport/base/conlog.h"
#include "transport/stack/icap.h"
#include "transport/base/poolbuf.h"

namespace {

const char *const kTag = "KM4410T";
const int kNoPairId = 0;  // every pair id is in use

// Pair ids come from one process-wide pool: the counter wraps back to the first id and
// skips ids still in use, so a long-running host never runs out while ids are returned.
std::mutex g_idLock;
// Indexed by the id itself, so entries below the first pair id are never used.
std::vector<bool> g_idUsed(KM4410T_LAST_PAIR_ID + 1, false);
// Starts one below the first id, so the first allocation gives 10,001.
int g_idNext = KM4410T_FIRST_PAIR_ID - 1;
int g_idCount = 0;

int AllocPairId() {
  std::lock_guard<std::mutex> g(g_idLock);
  const int span = KM4410T_LAST_PAIR_ID - KM4410T_FIRST_PAIR_ID + 1;
  // Tries each id of the range at most once, starting after the last one given out; after 65,535
  // the next candidate is 10,001. A full pass with no free id returns kNoPairId.
  for (int i = 0; i < span; i++) {
    g_idNext = g_idNext >= KM4410T_LAST_PAIR_ID ? KM4410T_FIRST_PAIR_ID : g_idNext + 1;
    if (!g_idUsed[g_idNext]) {
      g_idUsed[g_idNext] = true;
      g_idCount++;
      return g_idNext;
    }
  }
  return kNoPairId;
}

void FreePairId(int id) {
  std::lock_guard<std::mutex> g(g_idLock);
  // Out-of-range or already free ids are ignored, so a repeated free does not lower the count
  // twice.
  if (id >= KM4410T_FIRST_PAIR_ID && id <= KM4410T_LAST_PAIR_ID && g_idUsed[id]) {
    g_idUsed[id] = false;
    g_idCount--;
  }
}

uint16_t Be16(const uint8_t *b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }
void PutBe16(uint8_t *b, int v) {
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}

// Builds the node head plus at most two extra bytes, the room msg has, and sends them as an ICAP
// control packet with the KM4410T code, returning Icap_SendCtrl's result.
int SendMsg(ProtoLayer *layer, int src, int dst, int type, const uint8_t *extra, int extraLen) {
  if (!layer || !layer->lower) return KM4410T_NOT_SENT;
  uint8_t msg[KM4410T_HEAD_LEN + 2];
  PutBe16(msg, src);
  PutBe16(msg + 2, dst);
  msg[4] = static_cast<uint8_t>(type);
  if (extraLen > 0) memcpy(msg + KM4410T_HEAD_LEN, extra, static_cast<size_t>(extraLen));
  return Icap_SendCtrl(layer->lower, KM4410T_DATA_CODE, msg, KM4410T_HEAD_LEN + extraLen);
}

// Drops every pair node without telling the other side: they belong to a link that is
// gone.
void DropPairs(ProtoLayer *layer) {
  // Km4410t_CloseNode unlinks each pair, so the loop ends once the list holds no pair.
  while (SessNode *pair = SessNode_FirstPair(SessNode_List(layer))) {
    pair->notifyRemote = 0;
    Km4410t_CloseNode(pair, SESSNODE_CLOSE_LOCAL);
  }
}

void Km4410t_Event(ProtoLayer *layer, int code) {
  if (code == PROTO_EVENT_LINK_RESET) DropPairs(layer);
}

// Clearing notifyRemote first keeps the close from sending a close message back to the side that
// reported it. With a close callback the owner closes the node; otherwise it is closed here with
// the same reason.
void CloseByRemote(ProtoLayer *layer, int dst, int reason, const char *why) {
  SessNode *node = Km4410t_FindPairNode(layer, dst);
  if (!node) return;
  node->notifyRemote = 0;
  if (node->closeCb) {
    LOGD(kTag, "%s\n", why);
    node->closeCb(node, reason);
  } else {
    Km4410t_CloseNode(node, reason);
  }
}

}  // namespace

// The layer has a receive, a deinit and an event handler; its send, init and option slots are
// empty.
const ProtoOps kKm4410tOps = {"KM4410T", KM4410T_LAYER_TYPE, Km4410t_Recv, nullptr,
                             nullptr,   Km4410t_Deinit,     nullptr,      Km4410t_Event};

ProtoLayer *Km4410t_Create() {
  // The node list is the layer's private state; it is deleted here if the layer cannot be made,
  // otherwise by Km4410t_Deinit.
  SessNodeList *p = new (std::nothrow) SessNodeList{nullptr};
  if (!p) return nullptr;
  ProtoLayer *l = ProtoLayer_New(&kKm4410tOps, p);
  if (!l) delete p;
  return l;
}

SessNode *Km4410t_FindListenNode(ProtoLayer *layer, int id) { return SessNode_FindListen(SessNode_List(layer), id); }

SessNode *Km4410t_FindPairNode(ProtoLayer *layer, int id) { return SessNode_FindPair(SessNode_List(layer), id); }

int Km4410t_PairIdsInUse() {
  std::lock_guard<std::mutex> g(g_idLock);
  return g_idCount;
}

SessNode *Km4410t_AddListenNode(ProtoLayer *layer, int id, SessNodeRecvCb recv, SessNodeCloseCb close,
                                SessNodeConnectCb connect) {
  SessNodeList *p = SessNode_List(layer);
  if (!p || id < 0 || id > KM4410T_MAX_LISTEN_ID) return nullptr;
  // An existing listen node is returned unchanged, keeping its callbacks.
  if (SessNode *found = SessNode_FindListen(p, id)) return found;
  return SessNode_AddListen(p, layer, id, recv, close, connect);
}

SessNode *Km4410t_AddPairNode(SessNode *listen, ProtoLayer *layer, void *priv, int remoteListenId) {
  if (!listen || listen->kind != SESSNODE_LISTEN) return nullptr;
  int id = AllocPairId();
  if (id == kNoPairId) return nullptr;
  SessNode *n = SessNode_AddPair(listen, layer, id);
  // A failed add returns its id to the pool.
  if (!n) {
    FreePairId(id);
    return nullptr;
  }
  n->priv = priv;
  n->remoteId = static_cast<uint16_t>(remoteListenId);
  return n;
}

int Km4410t_Connect(SessNode *pair, int remoteListenId) {
  if (!pair || pair->kind != SESSNODE_PAIR) return KM4410T_CONNECT_FAILED;
  uint8_t listenId[2];
  PutBe16(listenId, remoteListenId);
  // A connect request goes to no node in particular: destination 0.
  int sent = SendMsg(pair->layer, pair->id, 0, KM4410T_MSG_CONNECT, listenId, sizeof listenId);
  if (sent <= 0) return KM4410T_CONNECT_FAILED;
  return KM4410T_OK;
}

int Km4410t_Send(SessNode *pair, PoolBufChain *chain) {
  if (!pair || pair->kind != SESSNODE_PAIR || !chain) return KM4410T_NOT_SENT;
  ProtoLayer *icap = pair->layer ? pair->layer->lower : nullptr;
  if (!icap) return KM4410T_NOT_SENT;
  // Empty slots are skipped, so pieces and dataLen count only real buffers. For pieces of 100 and
  // 20 bytes, out gets five slots and the length passed is 125.
  uint32_t pieces = 0;
  size_t dataLen = 0;
  for (uint32_t i = 0; i < chain->count; i++) {
    if (chain->bufs[i]) {
      pieces++;
      dataLen += chain->bufs[i]->length;
    }
  }
  // [ICAP head][node head][data pieces...][XOR]
  PoolBufChain *out = PoolBufChain_Create(pieces + 3);
  PoolBuf *head = PoolBuf_Alloc(KM4410T_HEAD_LEN);
  if (!out || !head) {
    PoolBuf_Release(head);
    PoolBufChain_Release(out);
    return KM4410T_NOT_SENT;
  }
  PutBe16(head->data, pair->id);
  PutBe16(head->data + 2, pair->remoteId);
  head->data[4] = KM4410T_MSG_DATA;
  out->bufs[1] = head;
  uint32_t k = 2;
  for (uint32_t i = 0; i < chain->count; i++) {
    if (!chain->bufs[i]) continue;
    // Each piece gets its own reference for out, which is released once the send returns.
    PoolBuf_AddRef(chain->bufs[i]);
    out->bufs[k++] = chain->bufs[i];
  }
  // The length covers the node head and the data. Slot 0 and the last slot, for the ICAP head and
  // XOR, are left empty here.
  int r = Icap_SendData(icap, KM4410T_DATA_CODE, out, static_cast<int>(dataLen) + KM4410T_HEAD_LEN);
  PoolBufChain_Release(out);
  return r;
}

void Km4410t_CloseNode(SessNode *pair, int reason) {
  if (!pair || pair->kind != SESSNODE_PAIR) return;
  // Unlinking first keeps the node out of lookups while its callbacks run; the pointer is invalid
  // once this returns.
  SessNode_UnlinkPair(pair);
  // Only local closes can send a close message, and only when notifyRemote is set, which happens
  // after a successful connect on either side.
  if (reason == SESSNODE_CLOSE_LOCAL || reason == SESSNODE_CLOSE_LOCAL_OTHER) {
    if (pair->notifyRemote) {
      LOGD(kTag, "node close and need to notify remote.\n");
      SendMsg(pair->layer, pair->id, pair->remoteId, KM4410T_MSG_CLOSE, nullptr, 0);
    } else {
      LOGD(kTag, "node close but do not need to notify remote.\n");
    }
  }
  if (pair->destroyCb) pair->destroyCb(pair);
  FreePairId(pair->id);
  delete pair;
}

void Km4410t_FreeNode(SessNode *listen, int reason, int freePriv) {
  if (!listen || listen->kind != SESSNODE_LISTEN) return;
  LOGI(kTag, "km4410t remove listen node.\n");
  // Each pass removes one pair from the list, so the loop ends when no pair is left.
  while (SessNode *pair = listen->pairs) {
    int id = pair->id;
    if (SessNodeCloseCb cb = pair->closeCb) {
      // The callback is cleared before it runs, so it is never called twice for this node.
      pair->closeCb = nullptr;
      cb(pair, reason);
      // The callback may have closed the node itself.
      if (!SessNode_HasPair(listen, pair, id)) continue;
    }
    Km4410t_CloseNode(pair, reason);
  }
  if (listen->priv && freePriv) LOGI(kTag, "km4410t free node->priv_data.\n");
  SessNode_FreeListen(listen, freePriv, kTag);
}

void Km4410t_CloseListenNode(SessNode *listen) { Km4410t_FreeNode(listen, SESSNODE_CLOSE_LOCAL, 0); }

void Km4410t_Deinit(ProtoLayer *layer) {
  SessNodeList *p = SessNode_List(layer);
  if (!p) return;
  LOGI(kTag, "km4410t protocol deinit.\n");
  while (p->listens) Km4410t_FreeNode(p->listens, SESSNODE_CLOSE_LOCAL, 1);
  // Every listen node, and with it every pair, is freed first; priv is cleared so the layer no
  // longer points at the deleted list.
  delete p;
  layer->priv = nullptr;
}

int Km4410t_Recv(ProtoLayer *layer, const uint8_t *bytes, int count) {
  if (!bytes || count < KM4410T_HEAD_LEN) {
    LOGI(kTag, "km4410t recv error data size %d,ignored.\n", count);
    return KM4410T_IGNORED;
  }
  int src = Be16(bytes);
  int dst = Be16(bytes + 2);
  int type = bytes[4];
  int need;
  switch (type) {
    // Connect carries a 2-byte listen id and a connect reply a 1-byte result, hence 7 and 6 bytes.
    // Unknown types are dropped before any length check.
    case KM4410T_MSG_CONNECT: need = 7; break;
    case KM4410T_MSG_CONNECT_REPLY: need = 6; break;
    case KM4410T_MSG_CLOSE:
    case KM4410T_MSG_NO_NODE:
    case KM4410T_MSG_DATA: need = KM4410T_HEAD_LEN; break;
    default: return KM4410T_IGNORED;
  }
  if (count < need) {
    LOGI(kTag, "km4410t recv error data size %d,ignored.\n", count);
    return KM4410T_IGNORED;
  }
  switch (type) {
    case KM4410T_MSG_CONNECT: {
      int listenId = Be16(bytes + 5);
      int result = KM4410T_CONNECT_OK;
      // When no pair is made, the reply's source is the requested listen id. On success it is the
      // new pair's id, which the requester stores as its remote id.
      int replySrc = listenId;
      SessNode *listen = Km4410t_FindListenNode(layer, listenId);
      if (!listen) {
        result = KM4410T_CONNECT_NO_LISTEN;
      } else if (SessNode *n = Km4410t_AddPairNode(listen, layer, nullptr, src)) {
        n->notifyRemote = 1;
        replySrc = n->id;
        if (n->connectCb) n->connectCb(n, 0);
      } else {
        result = KM4410T_CONNECT_NO_ID;
      }
      uint8_t r = static_cast<uint8_t>(result);
      // The reply goes out for every outcome, so the requester learns the result either way.
      SendMsg(layer, replySrc, src, KM4410T_MSG_CONNECT_REPLY, &r, 1);
      break;
    }
    case KM4410T_MSG_CONNECT_REPLY: {
      SessNode *n = Km4410t_FindPairNode(layer, dst);
      if (!n) break;
      n->remoteId = static_cast<uint16_t>(src);
      // notifyRemote is set only on success, but the callback hears every result.
      if (bytes[5] == KM4410T_CONNECT_OK) n->notifyRemote = 1;
      if (n->connectCb) n->connectCb(n, bytes[5]);
      break;
    }
    case KM4410T_MSG_CLOSE:
      CloseByRemote(layer, dst, SESSNODE_CLOSE_BY_REMOTE, "pair node closed due remote.");
      break;
    case KM4410T_MSG_NO_NODE:
      CloseByRemote(layer, dst, SESSNODE_CLOSE_COMM_ERROR, "pair node closed due comm error.");
      break;
    case KM4410T_MSG_DATA: {
      SessNode *n = Km4410t_FindPairNode(layer, dst);
      if (!n) {
        LOGI(kTag, "km4410t no pair node %d found.\n", dst);
        // Source and destination are swapped, so the sender's pair gets a no-node message and is
        // closed as a comm error.
        SendMsg(layer, dst, src, KM4410T_MSG_NO_NODE, nullptr, 0);
        break;
      }
      if (n->recvCb) n->recvCb(n, bytes + KM4410T_HEAD_LEN, count - KM4410T_HEAD_LEN);
      break;
    }
  }
  // A message of a known type with enough bytes returns count, even when no node matched.
  return count;
}
