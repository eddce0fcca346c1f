// The program's link to the VCI on any bytes: the commands' reading of a reply (serial number,
// version, device code, voltage, token and the status replies) handed over by a sender double,
// and the serial and TCP receive paths fed in chunks of any size. A reply the paths take must be
// a whole reply by the frame table, and no command may read outside the reply it got.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>

#include "app_fuzz.h"
#include "fuzz_common.h"
#include "core/globals.h"
#include "vci/comchannel.h"

namespace {

// Plays both links: every request is answered with the next piece of the input.
struct InputSender : ComSender {
  explicit InputSender(ComChannel &c) : ch(c) {}
  ComChannel &ch;
  fuzz::Input *in = nullptr;

  bool take() {
    ++ch.frame_seq;
    const std::vector<uint8_t> piece = in->Take(in->Byte());
    globals().rBuffer = QByteArray(reinterpret_cast<const char *>(piece.data()), static_cast<int>(piece.size()));
    return ch.checkReplyFrame();
  }
  bool sendBinary(const quint8 *, int) override { return take(); }
  bool sendWifiData(const char *, int) override { return take(); }
};

ComChannel *g_channel;
InputSender *g_sender;

void commands(fuzz::Input &in) {
  ComChannel &ch = *g_channel;
  Globals &g = globals();
  g.link_awake = true;
  g.wifi_connect_flag = in.Byte() & 1;
  g.port_connect_flag = g.wifi_connect_flag ? 0 : 1;
  g.rBuffer.clear();
  g_sender->in = &in;
  QString a, b, c, d, e;
  while (!in.Empty()) {
    switch (in.Byte() % 14) {
      case 0: ch.readVersion(a); break;
      case 1: ch.readDeviceSn(a, b); break;
      case 2: ch.readDeviceCode(a); break;
      case 3: ch.readVoltage(a); break;
      case 4: ch.gettoken(QString::number(in.U16())); break;
      case 5: ch.enterapp_doip(); break;
      case 6: ch.doip_change(); break;
      case 7: ch.doip_connect(); break;
      case 8: ch.readVersionRaw(a); break;
      case 9: ch.readDeviceSnRaw(a, b); break;
      case 10: ch.readAllInfo(a, b, c, d, e); break;
      case 11: ch.openDoip2(); break;
      case 12: ch.jumpToBoot(); break;
      default: ch.jumpToApp(); break;
    }
  }
}

// A whole reply by the table (two frames that check out, one after the other somewhere).
bool frameAt(const QByteArray &b, int i, int *end) {
  const auto *s = reinterpret_cast<const uint8_t *>(b.constData());
  const int n = b.size();
  if (i + 9 > n || s[i] != 0xAA || s[i + 1] != 0x55) return false;
  const int len = s[i + 4] << 8 | s[i + 5];
  const int inv = s[i + 6] << 8 | s[i + 7];
  if (len == 0 || (len ^ 0xFFFF) != inv || i + 9 + len > n) return false;
  uint8_t x = 0;
  for (int k = i; k < i + 8 + len; ++k) x ^= s[k];
  if (x != s[i + 8 + len]) return false;
  *end = i + 9 + len;
  return true;
}

bool holdsReply(const QByteArray &b) {
  for (int i = 0; i < b.size(); ++i) {
    int e1 = 0;
    if (!frameAt(b, i, &e1)) continue;
    for (int j = e1; j < b.size(); ++j) {
      int e2 = 0;
      if (frameAt(b, j, &e2)) return true;
    }
  }
  return false;
}

void chunks(fuzz::Input &in, bool tcp) {
  ComChannel &ch = *g_channel;
  Globals &g = globals();
  g.rBuffer.clear();
  ch.recvBuffer.clear();
  reply_ready = 0;
  while (!in.Empty()) {
    const std::vector<uint8_t> piece = in.Take(in.Byte() % 64 + 1);
    const QByteArray chunk(reinterpret_cast<const char *>(piece.data()), static_cast<int>(piece.size()));
    if (tcp) {
      ch.recvBuffer.append(chunk);
      ch.rBuffer_splicing();
      if (reply_ready) {
        if (!holdsReply(g.rBuffer) || !ch.recvBuffer.isEmpty()) abort();
        reply_ready = 0;
        g.rBuffer.clear();
      }
      if (ch.recvBuffer.size() > ComChannel::kRecvBufferCap) abort();
    } else {
      ch.processReceivedData(chunk);
      if (ch.checkReplyFrame() != holdsReply(g.rBuffer)) {
        // The parser may pass over frames hidden inside a bad head's bytes, never the reverse.
        if (ch.checkReplyFrame()) abort();
      }
      if (ch.checkReplyFrame()) g.rBuffer.clear();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  appfuzz::init("appvci");
  g_channel = appfuzz::keep(new ComChannel());
  g_sender = appfuzz::keep(new InputSender(*g_channel));
  g_channel->setSender(g_sender);
  appfuzz::ready();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 8192) return 0;
  appfuzz::tick();
  fuzz::Input in(data, size);
  switch (in.Byte() % 3) {
    case 0: commands(in); break;
    case 1: chunks(in, true); break;
    default: chunks(in, false); break;
  }
  appfuzz::settle();
  return 0;
}
