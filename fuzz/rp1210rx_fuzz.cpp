// Frames the VCI delivers to the RP1210 library's channels: unsolicited sid-93 messages
// through the message driver and the channel dispatch into the engine under the RP1210
// profile, which takes frames on VCI channels 30 (J1939) and 31 (J1708), then out again
// in the layout a client reads, as RP1210_ReadMessage does. Each frame is a channel
// choice, a 16-bit length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_link.h"
#include "j2534/j2534channel.h"
#include "j2534/j2534device.h"
#include "rp1210/rp1210msg.h"
#include "rp1210/rp1210proto.h"
#include "transport/service/drv211.h"
#include "transport/service/mvci.h"

namespace {

const uint32_t kCfgJ1708Converted = 49;  // the client's own configuration word

struct Fixture {
  fuzz::Link link;
  J2534Device *dev = nullptr;
  std::vector<J2534ChannelRef> channels;
};

Fixture *g_fx;
volatile long g_sink;

void Setup() {
  fuzz::SilenceLog();
  MemPool_Create();
  g_fx = new Fixture;
  g_fx->link.services = {93};
  J2534ModuleDesc desc{7, 3, "127.0.0.1:2021"};
  g_fx->dev = J2534Device_Create(&desc);
  J2534Device_SetProfile(g_fx->dev, &J2534_PROFILE_RP1210);
  Drv211 *drv = Drv211_OpenLink(g_fx->link.link(), J2534Device_OnRecvDump, J2534Device_OnLinkLost, g_fx->dev);
  Mvci *mvci = Mvci_Create(g_fx->dev->deviceId, drv);
  J2534Device_Attach(g_fx->dev, drv, mvci);
  // The protocols of the RP1210 connect strings, each on its VCI channel as a client
  // connect makes it.
  for (const char *name : {"J1939", "J1708", "CAN", "ISO15765"}) {
    const RP1210Proto *row = RP1210Proto_Find(name);
    if (!row) continue;
    J2534ChannelRef ch = J2534Channel_Create(g_fx->dev, row->protocolId, 0, row->defaultBaud, row->vciChannel);
    if (!ch) continue;
    J2534Channel_SetVciProtocol(ch.get(), row->vciProtocol);
    if (J2534Channel_Connect(ch.get()) != 0) {
      J2534Device_RemoveChannel(g_fx->dev, ch.get());
      continue;
    }
    if (row->protocolId == J1708_PS) J2534Channel_SetConfig(ch.get(), kCfgJ1708Converted, 1);
    g_fx->channels.push_back(ch);
  }
}

// Reads like a client: each message laid out for the client, echo on and off, into a
// buffer of the size a careful client gives and one that is too short.
void Drain(J2534Channel *ch, bool echo) {
  static PASSTHRU_MSG msg;
  static unsigned char out[PASSTHRU_MSG_DATA_SIZE + 16];
  long sink = 0;
  for (int i = 0; i < 400; i++) {
    unsigned long n = 1;
    long rc = J2534Channel_ReadMsgs(ch, &msg, &n, 0);
    if ((rc != STATUS_NOERROR && rc != ERR_BUFFER_OVERFLOW) || n == 0) break;
    if (msg.DataSize > PASSTHRU_MSG_DATA_SIZE) __builtin_trap();
    long size = (i & 7) == 7 ? 6 : static_cast<long>(sizeof out);
    long w = RP1210Msg_ToApi(ch->ProtocolID, &msg, echo, out, size);
    if (w > size) __builtin_trap();
    sink += w;
  }
  J2534Channel_ClearRxQueue(ch);
  g_sink = sink;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  int sent = 0;
  bool echo = false;
  while (!in.Empty()) {
    const uint8_t pick = in.Byte();
    echo = pick & 0x40;
    std::vector<uint8_t> frame = in.Take(in.U16() & 0x1FFF);
    // The first byte names the VCI channel: one of ours (30 and 31 first), or whatever the
    // input says.
    if (!(pick & 0x80) && !frame.empty() && !g_fx->channels.empty())
      frame[0] = J2534Channel_GetVciChannel(g_fx->channels[pick % g_fx->channels.size()].get());
    g_fx->link.InjectUnit(93, 0x80, frame);
    if (++sent % 64 == 0)
      for (auto &ch : g_fx->channels) Drain(ch.get(), echo);
  }
  for (auto &ch : g_fx->channels) Drain(ch.get(), echo);
  return 0;
}
