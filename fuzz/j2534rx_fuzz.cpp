// Frames the VCI delivers on channels: unsolicited sid-93 messages through the message
// driver, the channel dispatch and the receive queue of J2534 channels of several
// protocols (one with a block filter), read back with PassThruReadMsgs' engine until the
// queues are empty. Each frame is a channel choice, a 16-bit length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_link.h"
#include "j2534/j2534channel.h"
#include "j2534/j2534device.h"
#include "j2534/j2534filter.h"
#include "transport/service/drv211.h"
#include "transport/service/mvci.h"

namespace {

struct Fixture {
  fuzz::Link link;
  J2534Device *dev = nullptr;
  std::vector<J2534ChannelRef> channels;
};

Fixture *g_fx;

J2534ChannelRef Connect(J2534Device *dev, uint32_t protocolId) {
  uint8_t vch = 0, vproto = 0;
  if (J2534Channel_ProtocolInfo(protocolId, &vch, &vproto) != 0) return nullptr;
  J2534ChannelRef ch = J2534Channel_Create(dev, protocolId, 0, 500000, vch);
  if (!ch) return nullptr;
  J2534Channel_SetVciProtocol(ch.get(), vproto);
  if (J2534Channel_Connect(ch.get()) != 0) {
    J2534Device_RemoveChannel(dev, ch.get());
    return nullptr;
  }
  return ch;
}

void Setup() {
  fuzz::SilenceLog();
  MemPool_Create();
  g_fx = new Fixture;
  g_fx->link.services = {93};
  J2534ModuleDesc desc{7, 3, "127.0.0.1:2021"};
  g_fx->dev = J2534Device_Create(&desc);
  Drv211 *drv = Drv211_OpenLink(g_fx->link.link(), J2534Device_OnRecvDump, J2534Device_OnLinkLost, g_fx->dev);
  Mvci *mvci = Mvci_Create(g_fx->dev->deviceId, drv);
  J2534Device_Attach(g_fx->dev, drv, mvci);
  for (uint32_t p : {CAN, ISO15765, J1850VPW, J1850PWM, ISO14230, SW_CAN_PS, J1939_PS}) {
    J2534ChannelRef ch = Connect(g_fx->dev, p);
    if (ch) g_fx->channels.push_back(ch);
  }
  // A block filter on the CAN channel: frames whose first byte is 0x07 never queue.
  if (!g_fx->channels.empty()) {
    PASSTHRU_MSG mask, pattern;
    memset(&mask, 0, sizeof mask);
    memset(&pattern, 0, sizeof pattern);
    mask.ProtocolID = pattern.ProtocolID = CAN;
    mask.DataSize = pattern.DataSize = 1;
    mask.Data[0] = 0xFF;
    pattern.Data[0] = 0x07;
    unsigned long id = 0;
    J2534Filter_Start(g_fx->channels[0].get(), BLOCK_FILTER, &mask, &pattern, nullptr, &id);
  }
}

void Drain(J2534Channel *ch) {
  static PASSTHRU_MSG msgs[4];
  for (int i = 0; i < 400; i++) {
    unsigned long n = 1 + (i & 3);
    long rc = J2534Channel_ReadMsgs(ch, msgs, &n, 0);
    if (rc != STATUS_NOERROR && rc != ERR_BUFFER_OVERFLOW) break;
    if (n == 0) break;
  }
  J2534Channel_ClearRxQueue(ch);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  int sent = 0;
  while (!in.Empty()) {
    const uint8_t pick = in.Byte();
    std::vector<uint8_t> frame = in.Take(in.U16() & 0x1FFF);
    // The first byte names the VCI channel: one of ours, or whatever the input says.
    if (!(pick & 0x80) && !frame.empty() && !g_fx->channels.empty())
      frame[0] = J2534Channel_GetVciChannel(g_fx->channels[pick % g_fx->channels.size()].get());
    g_fx->link.InjectUnit(93, 0x80, frame);
    // The queue holds 100 frames: drain now and then so that most frames are read.
    if (++sent % 64 == 0)
      for (auto &ch : g_fx->channels) Drain(ch.get());
  }
  for (auto &ch : g_fx->channels) Drain(ch.get());
  return 0;
}
