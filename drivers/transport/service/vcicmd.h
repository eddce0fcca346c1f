// VCI service commands issued by the J2534 layer. Each lays out its payload, sends it on the
// Mvci's driver and returns the reply's result byte: 0 success, 255 no reply or local
// failure, any other value the VCI's refusal. All block their caller (16000 ms unless said).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/service/mvci.h"
#include "transport/service/mvcichan.h"
#include "transport/base/poolbuf.h"

enum {
  VCICMD_NO_HEADER = 0,  // VciCmd_PackMsg wrote nothing
};

// sid 90
int VciCmd_SetTiming(Mvci *mvci, uint32_t identifier, const uint8_t *data, size_t n);
int VciCmd_Periodic(Mvci *mvci, const uint8_t *data, size_t n);
int VciCmd_AnnounceChannel(Mvci *mvci, uint8_t protocol, uint32_t identifier, uint8_t channel, uint32_t flags);

// sid 89
int VciCmd_FastInit(Mvci *mvci, uint32_t identifier, uint16_t t1, uint16_t t2, uint16_t t3, const uint8_t *data,
                    size_t n);
int VciCmd_FiveBaudInit(Mvci *mvci, uint32_t identifier, uint8_t address);
int VciCmd_ClearRx(Mvci *mvci, uint32_t identifier);
int VciCmd_StartRx(Mvci *mvci, const uint8_t *data, size_t n);

// sid 87, 100 ms. out always receives this device's last good reading (0 before any);
// the result is 0 only when this call got a fresh reading, else 255.
int VciCmd_ReadVbatt(Mvci *mvci, uint32_t *out);

// sid 93
int VciCmd_OpenChannel(Mvci *mvci, uint32_t deviceId, uint8_t channel);
int VciCmd_SetChannelParam(Mvci *mvci, uint8_t channel, uint8_t param, uint32_t value);
int VciCmd_SetChannelConfig(Mvci *mvci, uint8_t channel, uint8_t param, const PoolBuf *buf);
// n == 0 or no data: 0 without traffic.
int VciCmd_SendMsg(Mvci *mvci, uint8_t channel, const uint8_t *data, size_t n);
// 255 without traffic when the channel is bound already. A refused bind is undone. hold, when
// given, owns ctx and is kept by the binding (see MvciChan_Claim).
int VciCmd_BindChannelRx(Mvci *mvci, uint8_t channel, MvciChanRxCb cb, void *ctx,
                         std::shared_ptr<void> hold = nullptr);
// 255 without traffic when the channel is not bound; returns once no callback of the
// channel runs any more, so its context may be freed after.
int VciCmd_UnbindChannelRx(Mvci *mvci, uint8_t channel);
int VciCmd_CloseChannel(Mvci *mvci, uint8_t channel);
int VciCmd_ReleaseChannel(Mvci *mvci, uint32_t identifier);

// Message header: length byte, then {tag, value length, value} entries for the values that
// differ from their defaults: tag 1 identifier, 2 second identifier, 3 time-out, 4 transmit
// flags, 7 and 8 two signed values the VCI defines (the drivers send 1 and -2), 10 the
// channel's configuration value. Returns the header size, or 0 when capacity < 6 or no entry
// was written; an entry that does not fit ends the header.
size_t VciCmd_PackMsg(uint8_t *out, size_t capacity, uint32_t identifier, uint32_t secondIdentifier, uint32_t timeout,
                      uint32_t flags, int32_t tag7Value, int32_t tag8Value, int32_t channelConfig);
