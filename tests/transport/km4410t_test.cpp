// KM4410T session: nodes, connects both ways, data, closes, the pair-id pool.
#include <gtest/gtest.h>

#include <vector>

#include "icap_peer.h"
#include "support/log_capture.h"
#include "transport/stack/km4410t.h"
#include "transport/base/poolbuf.h"
#include "wire_fixture.h"

namespace {

using peer::Bytes;
using peer::KmMsg;

// Collects what the session layer's callbacks report, in arrival order. SetUp assigns a fresh Seen
// before each test, so every list and count starts empty.
struct Seen {
  std::vector<std::pair<SessNode *, int>> connects, closes;
  std::vector<Bytes> data;
  int destroyed = 0;
} g_seen;

// Copies the bytes it is handed, so a data message with no data shows up as an empty entry, which
// ShortMessagesAreIgnored relies on.
void OnRecv(SessNode *, const uint8_t *d, int n) { g_seen.data.emplace_back(d, d + n); }
void OnClose(SessNode *n, int reason) { g_seen.closes.push_back({n, reason}); }
void OnConnect(SessNode *n, int result) { g_seen.connects.push_back({n, result}); }
void OnDestroy(SessNode *) { g_seen.destroyed++; }

class KmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen{};
    // The session must be established before the listen node is added and before any message is
    // fed in.
    s.Establish();
    listen = Km4410t_AddListenNode(s.km, 0, OnRecv, OnClose, OnConnect);
    ASSERT_NE(listen, nullptr);
  }
  void Recv(const Bytes &m) { Km4410t_Recv(s.km, m.data(), static_cast<int>(m.size())); }
  // KM4410T messages the stack wrote, read back by the peer's deframer.
  std::vector<peer::Km> Sent() {
    std::vector<peer::Km> out;
    // Every packet the stack wrote must be a type-45 data packet. Its payload is read as src (2,
    // high byte first), dst (2), type (1) and the rest, so it must be at least 5 bytes long.
    for (const peer::Packet &p : s.Packets()) {
      EXPECT_EQ(p.type, 0x45);
      const Bytes &b = p.payload;
      out.push_back({static_cast<uint16_t>(b[0] << 8 | b[1]), static_cast<uint16_t>(b[2] << 8 | b[3]), b[4],
                     Bytes(b.begin() + 5, b.end())});
    }
    // Clearing the wire means the next Sent returns only messages written after this call.
    s.ClearWire();
    return out;
  }

  LogCapture log;
  wire::Stack s;
  SessNode *listen = nullptr;
};

TEST_F(KmTest, ListenIdsAreLimited) {
  // Adding listen id 0 again returns the existing node. Ids 0 to 9999 are accepted; 10000 and -1
  // are refused.
  EXPECT_EQ(Km4410t_AddListenNode(s.km, 0, nullptr, nullptr, nullptr), listen);
  EXPECT_NE(Km4410t_AddListenNode(s.km, 9999, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(Km4410t_AddListenNode(s.km, 10000, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(Km4410t_AddListenNode(s.km, -1, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(KmTest, RemoteConnectToListenNodeCreatesPairNode) {
  // Node 300 connects to listen id 0 (bytes 00 00). The stack creates a pair node with the first
  // pair id, owned by the listen node, and answers with type 1, result 0.
  Recv(KmMsg(300, 0, 0, {0x00, 0x00}));
  ASSERT_EQ(g_seen.connects.size(), 1u);
  SessNode *n = g_seen.connects[0].first;
  EXPECT_EQ(g_seen.connects[0].second, 0);
  EXPECT_EQ(n->id, KM4410T_FIRST_PAIR_ID);
  EXPECT_EQ(n->remoteId, 300);
  EXPECT_EQ(n->notifyRemote, 1);
  EXPECT_EQ(n->parent, listen);
  EXPECT_EQ(listen->pairCount, 1);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].src, KM4410T_FIRST_PAIR_ID);
  EXPECT_EQ(sent[0].dst, 300);
  EXPECT_EQ(sent[0].type, 1);
  EXPECT_EQ(sent[0].rest, Bytes{0});

  // A connect to a listen id nobody listens on: refused, with that id as the source.
  Recv(KmMsg(301, 0, 0, {0x00, 0x2A}));
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].src, 42);
  EXPECT_EQ(sent[0].dst, 301);
  EXPECT_EQ(sent[0].rest, Bytes{1});
}

TEST_F(KmTest, LocalConnectAndData) {
  SessNode *n = Km4410t_AddPairNode(listen, nullptr, nullptr, 17);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->layer, s.km);
  // The connect goes to dst 0 with type 0. Its listen id 17 is written high byte first as 00 11.
  EXPECT_EQ(Km4410t_Connect(n, 17), 0);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].src, n->id);
  EXPECT_EQ(sent[0].dst, 0);
  EXPECT_EQ(sent[0].type, 0);
  EXPECT_EQ(sent[0].rest, (Bytes{0x00, 0x11}));

  // The reply with result 0 gives the node its remote id (200) and reaches the connect callback.
  Recv(KmMsg(200, n->id, 1, {0}));
  EXPECT_EQ(n->remoteId, 200);
  ASSERT_EQ(g_seen.connects.size(), 1u);
  EXPECT_EQ(g_seen.connects[0].second, 0);

  // Data out: node head, then the pieces as given.
  uint8_t p1[] = {1, 2, 3}, p2[] = {4, 5};
  PoolBufChain *c = PoolBufChain_Create(2);
  c->bufs[0] = PoolBuf_New(p1, 3);
  c->bufs[1] = PoolBuf_New(p2, 2);
  // The count is 10: a 5-byte head (node id, dst 00 C8, type 40) followed by the 3 + 2 bytes of
  // the two pieces.
  EXPECT_EQ(Km4410t_Send(n, c), 10);
  PoolBufChain_Release(c);
  int errors = -1;
  auto packets = s.Packets(&errors);
  EXPECT_EQ(errors, 0);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload, (Bytes{static_cast<uint8_t>(n->id >> 8), static_cast<uint8_t>(n->id), 0x00, 200, 0x40,
                                       1, 2, 3, 4, 5}));
  s.ClearWire();

  // Data in.
  Recv(KmMsg(200, n->id, 0x40, {7, 8, 9}));
  EXPECT_EQ(g_seen.data, (std::vector<Bytes>{{7, 8, 9}}));
  // A listen node has no remote and sends nothing.
  EXPECT_EQ(Km4410t_Send(listen, nullptr), KM4410T_NOT_SENT);
}

TEST_F(KmTest, DataForUnknownNodeIsAnsweredNoSuchNode) {
  // Data for a node that does not exist is not delivered. It is answered with type 3, sent from
  // the unknown id back to the sender.
  Recv(KmMsg(200, 12345, 0x40, {1}));
  EXPECT_EQ(log.Count("I/KM4410T: km4410t no pair node 12345 found."), 1);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].src, 12345);
  EXPECT_EQ(sent[0].dst, 200);
  EXPECT_EQ(sent[0].type, 3);
  EXPECT_TRUE(g_seen.data.empty());
}

TEST_F(KmTest, RemoteClosesReachTheCloseCallback) {
  SessNode *a = Km4410t_AddPairNode(listen, nullptr, nullptr, 17);
  SessNode *b = Km4410t_AddPairNode(listen, nullptr, nullptr, 17);
  a->notifyRemote = b->notifyRemote = 1;
  // A remote close of type 2 reaches the callback as reason 4; type 3 reaches it as reason 1. The
  // node stops owing the remote a close notice.
  Recv(KmMsg(200, a->id, 2));
  Recv(KmMsg(201, b->id, 3));
  ASSERT_EQ(g_seen.closes.size(), 2u);
  EXPECT_EQ(g_seen.closes[0], std::make_pair(a, 4));
  EXPECT_EQ(g_seen.closes[1], std::make_pair(b, 1));
  EXPECT_EQ(a->notifyRemote, 0);
  EXPECT_EQ(listen->pairCount, 2);  // the owner closes them

  // Without a close callback the layer closes the node itself.
  b->closeCb = nullptr;
  b->destroyCb = OnDestroy;
  Recv(KmMsg(201, b->id, 2));
  EXPECT_EQ(g_seen.destroyed, 1);
  EXPECT_EQ(listen->pairCount, 1);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(KmTest, LocalCloseTellsTheRemoteOnlyWhenItMust) {
  SessNode *a = Km4410t_AddPairNode(listen, nullptr, nullptr, 17);
  SessNode *b = Km4410t_AddPairNode(listen, nullptr, nullptr, 17);
  a->remoteId = 200;
  a->notifyRemote = 1;
  // The id is saved first because the node may be gone after the close. Only a still owes the
  // remote a notice, so only a's close sends a type-2 message to 200.
  int aId = a->id;
  Km4410t_CloseNode(a, 5);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].src, aId);
  EXPECT_EQ(sent[0].dst, 200);
  EXPECT_EQ(sent[0].type, 2);
  Km4410t_CloseNode(b, 4);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(listen->pairCount, 0);
  EXPECT_EQ(Km4410t_PairIdsInUse(), 0);
}

// Messages shorter than their type needs are ignored (and never read past their end).
TEST_F(KmTest, ShortMessagesAreIgnored) {
  SessNode *n = Km4410t_AddPairNode(listen, nullptr, nullptr, 17);
  // Each message is shorter than its type needs: under the 5-byte head, a connect without its
  // 2-byte listen id, or a connect reply without its result byte.
  const std::vector<Bytes> cases = {
      {0x01, 0x2C},                                  // 2 bytes
      {0x01, 0x2C, 0x00, 0x11},                      // one byte short of the head
      KmMsg(300, 0, 0),                              // connect without its listen id
      KmMsg(300, 0, 0, {0x00}),                      // connect with half of it
      KmMsg(200, n->id, 1),                          // connect reply without its result
  };
  for (const Bytes &m : cases) {
    // Heap copies of exactly the message size, so a read past the end is caught.
    std::vector<uint8_t> exact(m);
    EXPECT_EQ(Km4410t_Recv(s.km, exact.data(), static_cast<int>(exact.size())), KM4410T_IGNORED);
  }
  // Each ignored message logs the size error exactly once.
  EXPECT_EQ(log.Count("km4410t recv error data size"), static_cast<int>(cases.size()));
  EXPECT_TRUE(g_seen.connects.empty());
  EXPECT_EQ(listen->pairCount, 1);
  EXPECT_TRUE(Sent().empty());
  // The head alone is a data message without data.
  Bytes head = KmMsg(200, n->id, 0x40);
  std::vector<uint8_t> exact(head);
  // The return value is the 5 bytes consumed, and the data callback gets an empty payload.
  EXPECT_EQ(Km4410t_Recv(s.km, exact.data(), static_cast<int>(exact.size())), 5);
  EXPECT_EQ(g_seen.data, (std::vector<Bytes>{{}}));
  // A message of unknown type gets no answer.
  Recv(KmMsg(200, n->id, 0x41));  // unknown type
  EXPECT_TRUE(Sent().empty());
}

// Pair ids wrap back to the first id and skip ids in use; only a full pool refuses.
TEST_F(KmTest, PairIdsWrapAndSkipIdsInUse) {
  // The number of pair ids in the inclusive range from first to last.
  const int span = KM4410T_LAST_PAIR_ID - KM4410T_FIRST_PAIR_ID + 1;
  std::vector<SessNode *> nodes;
  for (int i = 0; i < span; i++) {
    SessNode *n = Km4410t_AddPairNode(listen, nullptr, nullptr, 17);
    ASSERT_NE(n, nullptr) << i;
    nodes.push_back(n);
  }
  EXPECT_EQ(nodes.front()->id, KM4410T_FIRST_PAIR_ID);
  EXPECT_EQ(nodes.back()->id, KM4410T_LAST_PAIR_ID);
  // With the pool full, adding another node fails, and a remote connect is answered with the no-id
  // result from source 0, the listen id.
  EXPECT_EQ(Km4410t_AddPairNode(listen, nullptr, nullptr, 17), nullptr);
  Recv(KmMsg(300, 0, 0, {0x00, 0x00}));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rest, Bytes{KM4410T_CONNECT_NO_ID});
  EXPECT_EQ(sent[0].src, 0);

  // Nodes were handed ids in order, so this index holds id 20000. Freeing it lets the next remote
  // connect get exactly 20000: allocation wraps around and skips the ids still in use.
  Km4410t_CloseNode(nodes[20000 - KM4410T_FIRST_PAIR_ID], 4);
  Recv(KmMsg(300, 0, 0, {0x00, 0x00}));
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rest, Bytes{KM4410T_CONNECT_OK});
  EXPECT_EQ(sent[0].src, 20000);
}

TEST_F(KmTest, DeinitClosesEveryNodeAndReturnsIds) {
  SessNode *a = Km4410t_AddPairNode(listen, nullptr, nullptr, 17);
  SessNode *b = Km4410t_AddPairNode(listen, nullptr, nullptr, 17);
  // Only a keeps a close callback, so Deinit reports exactly one close (reason 5). Destroy runs
  // for a, b and the listen node, which makes 3.
  b->closeCb = nullptr;
  a->destroyCb = b->destroyCb = OnDestroy;
  listen->destroyCb = OnDestroy;
  Km4410t_Deinit(s.km);
  ASSERT_EQ(g_seen.closes.size(), 1u);
  EXPECT_EQ(g_seen.closes[0].second, 5);
  EXPECT_EQ(g_seen.destroyed, 3);
  EXPECT_EQ(Km4410t_PairIdsInUse(), 0);
  EXPECT_EQ(log.Count("I/KM4410T: km4410t protocol deinit."), 1);
  EXPECT_EQ(log.Count("I/KM4410T: listen node no priv data."), 1);
}

}  // namespace
