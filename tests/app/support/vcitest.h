// What the channel's tests share: bytes from hex text, the VCI's reply frames (built by the
// simulated VCI's frame builder) and a sender double that plays the link.
#pragma once

#include <QByteArray>
#include <functional>
#include <vector>

#include "cmdsim.h"
#include "core/globals.h"
#include "vci/comchannel.h"

namespace vcitest {

inline QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

// One reply frame: AA 55, seq, L, ~L, payload, XOR of everything before it.
inline QByteArray replyFrame(quint16 seq, const QByteArray &payload) {
  const cmdsim::Bytes f = cmdsim::BuildReplyFrame(seq, cmdsim::Bytes(payload.begin(), payload.end()));
  return QByteArray(reinterpret_cast<const char *>(f.data()), static_cast<int>(f.size()));
}

// A whole reply: the acknowledgement of `code`, then the result frame "01 00 00" + results
// (its count field left at zero: the channel judges a reply by its length alone).
inline QByteArray reply(quint16 seq, const QByteArray &results, quint16 code = 0) {
  const char ack[] = {0x01, 0x00, 0x02, static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return replyFrame(seq, QByteArray(ack, sizeof ack)) + replyFrame(seq, hex("01 00 00") + results);
}

// Plays both senders: records each frame (in `frames`, and by link), moves the sequence on and
// replaces rBuffer as the real senders do, with what `answer` gives for the frame and its index.
// Reports a whole reply as the real senders do, unless `fail`.
struct FakeSender : ComSender {
  explicit FakeSender(ComChannel &c) : ch(c) {}
  ComChannel &ch;
  std::vector<QByteArray> frames, serial, wifi;
  std::function<QByteArray(const QByteArray &frame, int index)> answer = [](const QByteArray &req, int) {
    return reply(static_cast<quint16>(quint8(req[2]) << 8 | quint8(req[3])), hex("00 00"));
  };
  bool fail = false;

  bool take(const QByteArray &frame) {
    frames.push_back(frame);
    ++ch.frame_seq;
    globals().rBuffer = answer(frame, static_cast<int>(frames.size()) - 1);
    return !fail && ch.checkReplyFrame();
  }
  bool sendBinary(const quint8 *frame, int len) override {
    serial.emplace_back(reinterpret_cast<const char *>(frame), len);
    return take(serial.back());
  }
  bool sendWifiData(const char *frame, int len) override {
    wifi.emplace_back(frame, len);
    return take(wifi.back());
  }
};

// A channel on an awake serial link whose sender is the double.
inline void useFakeSerialLink(ComChannel &ch, FakeSender &sender) {
  Globals &g = globals();
  g.link_awake = true;
  g.wifi_connect_flag = 0;
  g.port_connect_flag = 1;
  g.rBuffer.clear();
  ch.setSender(&sender);
}

}  // namespace vcitest
