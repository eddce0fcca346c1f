/*
 * Maps a connect string to a row of a fixed protocol table and reads the options after its ':'.
 * RP1210_ParseProtocol zeroes opts with the default baud and copies the name. It looks the name up
 * with RP1210Proto_Find, and only for rows that take options splits the rest at commas and hands
 * each token to ReadToken. Each token sets at most one field.
 */
#include "rp1210/rp1210proto.h"

#include <cstring>

#include "j2534.h"

namespace {

const RP1210Proto kProtos[] = {
    {"CAN", CAN, 99, 14, RP1210PROTO_DEFAULT_BAUD, true, true},
    {"J1939", J1939_PS, 30, 19, RP1210PROTO_DEFAULT_BAUD, true, true},
    {"J1708", J1708_PS, 31, 20, 9600, true, false},
    {"J1850_104K", J1850VPW, 23, 15, RP1210PROTO_DEFAULT_BAUD, false, false},
    {"J1850_416K", J1850PWM, 24, 16, RP1210PROTO_DEFAULT_BAUD, false, false},
    {"ISO15765", ISO15765, 100, 3, RP1210PROTO_DEFAULT_BAUD, true, true},
};

// The decimal number at the start of [s, end). False when there is no digit there or
// the number does not fit 32 bits; anything after the digits is ignored.
bool ParseU32(const char *s, const char *end, uint32_t *value) {
  uint64_t v = 0;
  const char *p = s;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // The check runs after each digit, so the sum is rejected before it can grow far. For example,
    // "4294967296" fails.
    if (v > 0xFFFFFFFFull) return false;
  }
  if (p == s) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

void ReadToken(const char *tok, const char *end, const RP1210Proto *proto, RP1210ConnectOpts *opts) {
  struct Key {
    const char *key;
    uint32_t RP1210ConnectOpts::*field;
  };
  static const Key kKeys[] = {
      {"SampleLocation=", &RP1210ConnectOpts::sampleLocation},
      {"PROP_SEG=", &RP1210ConnectOpts::propSeg},
      {"PHASE_SEG1=", &RP1210ConnectOpts::phaseSeg1},
      {"PHASE_SEG2=", &RP1210ConnectOpts::phaseSeg2},
      {"TSEG1=", &RP1210ConnectOpts::tseg1},
      {"TSEG2=", &RP1210ConnectOpts::tseg2},
      {"SJW=", &RP1210ConnectOpts::sjw},
      {"IDSize=", &RP1210ConnectOpts::idSize},
  };
  size_t len = static_cast<size_t>(end - tok);
  uint32_t v;
  static const char kBaud[] = "Baud=";
  // Prefixes are compared case-sensitively. Unknown tokens change nothing.
  if (len >= sizeof kBaud - 1 && memcmp(tok, kBaud, sizeof kBaud - 1) == 0) {
    if (!ParseU32(tok + sizeof kBaud - 1, end, &v) || v == 0) return;
    // For example, "Baud=500" gives 500000 and "Baud=1000" gives 1000000, but "Baud=1001" stays
    // 1001. On J1708 the value is never scaled.
    if (proto->baudInKbit && v <= 1000) v *= 1000;
    opts->baud = v;
    return;
  }
  for (const Key &k : kKeys) {
    size_t klen = strlen(k.key);
    if (len >= klen && memcmp(tok, k.key, klen) == 0) {
      // The first matching key wins. A value that is not a number leaves the field as it was, zero
      // or set by an earlier token.
      if (ParseU32(tok + klen, end, &v)) opts->*k.field = v;
      return;
    }
  }
}

}  // namespace

const RP1210Proto *RP1210Proto_Find(const char *name) {
  if (!name) return nullptr;
  for (const RP1210Proto &p : kProtos)
    if (strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

void RP1210_ParseProtocol(const char *text, RP1210ConnectOpts *opts) {
  memset(opts, 0, sizeof *opts);
  opts->baud = RP1210PROTO_DEFAULT_BAUD;
  if (!text) return;
  const char *colon = strchr(text, ':');
  size_t nameLen = colon ? static_cast<size_t>(colon - text) : strlen(text);
  if (nameLen >= sizeof opts->name) {
    // A cut name must not turn into a valid one: keep it visibly too long for any row.
    memcpy(opts->name, text, sizeof opts->name - 1);
    return;
  }
  memcpy(opts->name, text, nameLen);

  const RP1210Proto *proto = RP1210Proto_Find(opts->name);
  // Unknown names and the J1850 rows keep RP1210PROTO_DEFAULT_BAUD.
  if (!proto || !proto->takesOptions) return;
  opts->baud = proto->defaultBaud;
  if (!colon) return;

  const char *tok = colon + 1;
  for (;;) {
    const char *comma = strchr(tok, ',');
    // An empty token, as in ",,", has length 0 and matches no key.
    const char *end = comma ? comma : tok + strlen(tok);
    ReadToken(tok, end, proto, opts);
    if (!comma) break;
    tok = comma + 1;
  }
}
