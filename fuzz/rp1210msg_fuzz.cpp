// RP1210 message layouts: a client's send bytes to the engine's message and back to the
// bytes a client reads, for every protocol id that has a layout (and some that do not).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "j2534.h"
#include "rp1210/rp1210msg.h"

namespace {
volatile long g_sink;
const unsigned long kProtocols[] = {CAN, ISO15765, J1850VPW, ISO9141, ISO14230, J1939_PS, CAN_PS, ISO15765_PS,
                                    0x8009,  0x800B, 0x8011, 0x8012, 0x1000C, 0x1000D, 0, 0xFFFFFFFFul};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t sel = in.Byte();
  const unsigned long proto = kProtocols[sel & 15];
  const int j1708 = (sel >> 4) & 1;
  const int echo = (sel >> 5) & 1;
  std::vector<uint8_t> bytes = in.Rest();
  static PASSTHRU_MSG msg;
  memset(&msg, 0, sizeof msg);
  long rc = RP1210Msg_FromApi(proto, bytes.empty() ? nullptr : bytes.data(), static_cast<long>(bytes.size()), j1708,
                              &msg);
  if (rc == 0 && msg.DataSize > PASSTHRU_MSG_DATA_SIZE) __builtin_trap();
  // The received side: the same bytes as a message's data.
  static PASSTHRU_MSG rx;
  memset(&rx, 0, sizeof rx);
  rx.ProtocolID = proto;
  rx.DataSize = bytes.size() < PASSTHRU_MSG_DATA_SIZE ? bytes.size() : PASSTHRU_MSG_DATA_SIZE;
  if (rx.DataSize) memcpy(rx.Data, bytes.data(), rx.DataSize);
  rx.Timestamp = 0x12345678;
  // An output buffer of exactly the size the input suggests, so that a write past the
  // claimed size lands outside it.
  const long outSize = static_cast<long>((sel >> 6) == 3 ? 8 : bytes.size() + 8);
  std::vector<uint8_t> out(static_cast<size_t>(outSize));
  long n = RP1210Msg_ToApi(proto, &rx, echo, out.data(), outSize);
  if (n > outSize) __builtin_trap();
  long m = rc == 0 ? RP1210Msg_ToApi(proto, &msg, echo, out.data(), outSize) : 0;
  g_sink = rc + n + m;
  return 0;
}
