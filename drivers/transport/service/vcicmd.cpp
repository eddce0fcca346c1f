/*
 * Lays out the payloads of the VCI commands and sends them through the service request helpers,
 * returning the result those give. Multi-byte fields are written big-endian by PutBe32 and
 * PutBe16, and Request turns a missing Mvci into MVCI_RESULT_NONE without traffic. ReadVbatt keeps
 * the last good reading in the Mvci under its lock. Bind and unbind pair the channel callback
 * table with the VCI request, and PackMsg only builds a tag-length-value header in the caller's
 * buffer.
 */
#include "transport/service/vcicmd.h"

#include <cstring>
#include <vector>

#include "transport/service/drv211.h"

namespace {

// 0x01020304 appends 01 02 03 04.
void PutBe32(std::vector<uint8_t> &v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 24));
  v.push_back(static_cast<uint8_t>(x >> 16));
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

void PutBe16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

void PutBytes(std::vector<uint8_t> &v, const uint8_t *data, size_t n) {
  // A null pointer or zero count appends nothing, so the command carries only its fixed fields.
  if (data && n) v.insert(v.end(), data, data + n);
}

int Request(Mvci *mvci, uint8_t sid, uint8_t cmd, const std::vector<uint8_t> &payload) {
  if (!mvci) return MVCI_RESULT_NONE;
  return mvci_svc_reqresp_result(mvci->drv, sid, cmd, payload.data(), payload.size());
}

}  // namespace

// Identifier, a zero word, the bytes 80 03 00, then data: 11 + n bytes.
int VciCmd_SetTiming(Mvci *mvci, uint32_t identifier, const uint8_t *data, size_t n) {
  std::vector<uint8_t> p;
  PutBe32(p, identifier);
  PutBe32(p, 0);
  p.push_back(0x80);
  p.push_back(0x03);
  p.push_back(0x00);
  PutBytes(p, data, n);
  return Request(mvci, MVCI_SID_SETUP, 12, p);
}

int VciCmd_Periodic(Mvci *mvci, const uint8_t *data, size_t n) {
  std::vector<uint8_t> p;
  PutBytes(p, data, n);
  return Request(mvci, MVCI_SID_SETUP, 14, p);
}

// Identifier, protocol, channel, flags: 10 bytes.
int VciCmd_AnnounceChannel(Mvci *mvci, uint8_t protocol, uint32_t identifier, uint8_t channel, uint32_t flags) {
  std::vector<uint8_t> p;
  PutBe32(p, identifier);
  p.push_back(protocol);
  p.push_back(channel);
  PutBe32(p, flags);
  return Request(mvci, MVCI_SID_SETUP, 6, p);
}

// Identifier, a zero word and the three 16-bit times make a 14-byte head before data.
int VciCmd_FastInit(Mvci *mvci, uint32_t identifier, uint16_t t1, uint16_t t2, uint16_t t3, const uint8_t *data,
                    size_t n) {
  std::vector<uint8_t> p;
  PutBe32(p, identifier);
  PutBe32(p, 0);
  PutBe16(p, t1);
  PutBe16(p, t2);
  PutBe16(p, t3);
  PutBytes(p, data, n);
  return Request(mvci, MVCI_SID_LINK, 0, p);
}

// Identifier, a zero word and the address: 9 bytes.
int VciCmd_FiveBaudInit(Mvci *mvci, uint32_t identifier, uint8_t address) {
  std::vector<uint8_t> p;
  PutBe32(p, identifier);
  PutBe32(p, 0);
  p.push_back(address);
  return Request(mvci, MVCI_SID_LINK, 1, p);
}

int VciCmd_ClearRx(Mvci *mvci, uint32_t identifier) {
  std::vector<uint8_t> p;
  PutBe32(p, identifier);
  return Request(mvci, MVCI_SID_LINK, 2, p);
}

int VciCmd_StartRx(Mvci *mvci, const uint8_t *data, size_t n) {
  std::vector<uint8_t> p;
  PutBytes(p, data, n);
  return Request(mvci, MVCI_SID_LINK, 3, p);
}

int VciCmd_ReadVbatt(Mvci *mvci, uint32_t *out) {
  if (!mvci) return MVCI_RESULT_NONE;
  Drv211Msg *reply = mvci_svc_reqresp_timeout(mvci->drv, MVCI_SID_DEVICE, 27, nullptr, 0, 100);
  // A reading counts only with a zero result byte followed by four value bytes; reply 00 00 00 30
  // 39 stores 12345.
  bool fresh = reply && reply->length >= 5 && reply->data[0] == 0;
  uint32_t v;
  {
    // Storing and reading under one lock gives concurrent callers a whole value, either this
    // reading or the last stored one.
    std::lock_guard<std::mutex> g(mvci->vbattLock);
    if (fresh) {
      const uint8_t *d = reply->data;
      mvci->vbatt = static_cast<uint32_t>(d[1]) << 24 | static_cast<uint32_t>(d[2]) << 16 |
                    static_cast<uint32_t>(d[3]) << 8 | d[4];
    }
    v = mvci->vbatt;
  }
  Drv211_FreeMsg(reply);
  if (out) *out = v;
  // A stale value is still handed out, but not reported as a reading.
  return fresh ? MVCI_RESULT_OK : MVCI_RESULT_NONE;
}

int VciCmd_OpenChannel(Mvci *mvci, uint32_t deviceId, uint8_t channel) {
  // The channel comes before the device identifier here: 5 bytes.
  std::vector<uint8_t> p{channel};
  PutBe32(p, deviceId);
  return Request(mvci, MVCI_SID_CHANNEL, 1, p);
}

int VciCmd_SetChannelConfig(Mvci *mvci, uint8_t channel, uint8_t param, const PoolBuf *buf) {
  std::vector<uint8_t> p{channel, param};
  if (buf) PutBytes(p, buf->data, buf->length);
  return Request(mvci, MVCI_SID_CHANNEL, 2, p);
}

int VciCmd_SetChannelParam(Mvci *mvci, uint8_t channel, uint8_t param, uint32_t value) {
  PoolBuf *b = PoolBuf_Alloc(4);
  if (!b) return MVCI_RESULT_NONE;
  // Big-endian, i = 0 taking bits 24 to 31; 500000 (0x0007A120) gives 00 07 A1 20.
  for (int i = 0; i < 4; i++) b->data[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
  int r = VciCmd_SetChannelConfig(mvci, channel, param, b);
  PoolBuf_Release(b);
  return r;
}

int VciCmd_SendMsg(Mvci *mvci, uint8_t channel, const uint8_t *data, size_t n) {
  // Checked before mvci, so an empty send succeeds even without an Mvci.
  if (!data || n == 0) return MVCI_RESULT_OK;
  if (!mvci) return MVCI_RESULT_NONE;
  // The channel byte and the caller's data travel as two buffers of one chain instead of one
  // assembled vector.
  PoolBufChain *chain = PoolBufChain_Create(2);
  if (!chain) return MVCI_RESULT_NONE;
  chain->bufs[0] = PoolBuf_Alloc(1);
  chain->bufs[1] = PoolBuf_New(const_cast<uint8_t *>(data), n);
  int r = MVCI_RESULT_NONE;
  if (chain->bufs[0] && chain->bufs[1]) {
    chain->bufs[0]->data[0] = channel;
    r = mvci_svc_reqresp_buf(mvci->drv, MVCI_SID_CHANNEL, 3, chain);
  }
  // Released on every path; when either allocation failed, r stays MVCI_RESULT_NONE and nothing is
  // sent.
  PoolBufChain_Release(chain);
  return r;
}

int VciCmd_BindChannelRx(Mvci *mvci, uint8_t channel, MvciChanRxCb cb, void *ctx, std::shared_ptr<void> hold) {
  // The callback is claimed before the request, so data the VCI sends once it accepts already
  // finds it; a channel that is already bound fails the claim and nothing is sent.
  if (!mvci || MvciChan_Claim(mvci->chan, channel, cb, ctx, std::move(hold)) != MVCICHAN_OK) return MVCI_RESULT_NONE;
  int r = Request(mvci, MVCI_SID_CHANNEL, 5, {channel});
  // A refused bind must not leave the callback behind: its context is freed by the caller's
  // undo, and the channel number could never be bound again.
  if (r != MVCI_RESULT_OK) MvciChan_Remove(mvci->chan, channel, 0);
  return r;
}

int VciCmd_UnbindChannelRx(Mvci *mvci, uint8_t channel) {
  // The callback is removed before the request is sent and stays removed whatever the VCI answers.
  if (!mvci || MvciChan_Remove(mvci->chan, channel, 1) != MVCICHAN_OK) return MVCI_RESULT_NONE;
  return Request(mvci, MVCI_SID_CHANNEL, 6, {channel});
}

int VciCmd_CloseChannel(Mvci *mvci, uint8_t channel) { return Request(mvci, MVCI_SID_CHANNEL, 7, {channel}); }

int VciCmd_ReleaseChannel(Mvci *mvci, uint32_t identifier) {
  std::vector<uint8_t> p;
  PutBe32(p, identifier);
  return Request(mvci, MVCI_SID_CHANNEL, 8, p);
}

size_t VciCmd_PackMsg(uint8_t *out, size_t capacity, uint32_t identifier, uint32_t secondIdentifier, uint32_t timeout,
                      uint32_t flags, int32_t tag7Value, int32_t tag8Value, int32_t channelConfig) {
  // out[0] is kept for the header length, so entries start at pos 1.
  if (!out || capacity < 6) return VCICMD_NO_HEADER;
  size_t pos = 1;
  uint8_t v[4];
  // Writes one entry when it fits in what is left; false ends the header.
  auto put = [&](uint8_t tag, int vlen) {
    // An entry takes a tag byte, a length byte and vlen value bytes.
    if (pos + 2 + static_cast<size_t>(vlen) > capacity) return false;
    out[pos++] = tag;
    out[pos++] = static_cast<uint8_t>(vlen);
    memcpy(out + pos, v, static_cast<size_t>(vlen));
    pos += static_cast<size_t>(vlen);
    return true;
  };
  // After an entry, the header goes on only while the bytes written plus 6 still fit: capacity 10
  // with 5 bytes written stops (5 + 6 > 10).
  auto roomFor = [&] { return (pos - 1) + 6 <= capacity; };
  // Any break skips the remaining entries and keeps those already written.
  do {
    if (identifier != 0) {
      int n = MvciChan_PackUnsigned(v, identifier);
      // After the identifier the header also stops when capacity < n + 8; a 4-byte identifier
      // value needs capacity 12 or more.
      if (!put(1, n) || capacity < static_cast<size_t>(n) + 8) break;
    }
    if (secondIdentifier != 0 && !put(2, MvciChan_PackUnsigned(v, secondIdentifier))) break;
    if (!roomFor()) break;
    // Values equal to their defaults (time-out 1000, flags 1, tags 7 and 8 at 1, configuration 0)
    // are left out; with every argument at its default nothing is written and 0 is returned.
    if (timeout != 1000 && !put(3, MvciChan_PackUnsigned(v, timeout))) break;
    if (!roomFor()) break;
    if (flags != 1 && !put(4, MvciChan_PackUnsigned(v, flags))) break;
    if (!roomFor()) break;
    if (tag7Value != 1 && !put(7, MvciChan_PackSigned(v, tag7Value))) break;
    if (!roomFor()) break;
    if (tag8Value != 1 && !put(8, MvciChan_PackSigned(v, tag8Value))) break;
    if (channelConfig != 0 && !put(10, MvciChan_PackSigned(v, channelConfig))) break;
  } while (false);
  // One entry with 2 value bytes leaves pos at 5, so out[0] is 4 and 5 is returned, the length
  // byte included.
  size_t len = pos - 1;
  if (len == 0) return VCICMD_NO_HEADER;
  out[0] = static_cast<uint8_t>(len);
  return pos;
}
